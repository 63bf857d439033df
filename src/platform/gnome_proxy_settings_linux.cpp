#include "platform/gnome_proxy_settings.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/stored_file.hpp"

namespace platform {
namespace {

constexpr const char* kRootSchema = "org.gnome.system.proxy";
constexpr const char* kRootPath = "/system/proxy/";

enum class Kind { text, number, flag, texts };

struct KeySpec {
    const char* name;  // "http.host"
    const char* child; // "http", or "" for the root schema
    const char* key;   // "host"
    Kind kind;
};

constexpr KeySpec kKeys[] = {
    {"mode", "", "mode", Kind::text},
    {"autoconfig-url", "", "autoconfig-url", Kind::text},
    {"ignore-hosts", "", "ignore-hosts", Kind::texts},
    {"use-same-proxy", "", "use-same-proxy", Kind::flag},
    {"http.host", "http", "host", Kind::text},
    {"http.port", "http", "port", Kind::number},
    {"http.use-authentication", "http", "use-authentication", Kind::flag},
    {"https.host", "https", "host", Kind::text},
    {"https.port", "https", "port", Kind::number},
    {"socks.host", "socks", "host", Kind::text},
    {"socks.port", "socks", "port", Kind::number},
};
constexpr const char* kChildren[] = {"", "http", "https", "socks"};

const KeySpec* spec_of(const std::string& name) {
    for (const auto& k : kKeys)
        if (name == k.name) return &k;
    return nullptr;
}

template <class T, void (*Free)(T*)>
struct GPtr {
    T* p = nullptr;
    GPtr() = default;
    explicit GPtr(T* raw) : p(raw) {}
    GPtr(GPtr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    GPtr& operator=(GPtr&& o) noexcept {
        if (this != &o) {
            if (p) Free(p);
            p = std::exchange(o.p, nullptr);
        }
        return *this;
    }
    ~GPtr() {
        if (p) Free(p);
    }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

void unref_backend(GSettingsBackend* o) { g_object_unref(o); }
void unref_settings(GSettings* o) { g_object_unref(o); }
using Backend = GPtr<GSettingsBackend, unref_backend>;
using Settings = GPtr<GSettings, unref_settings>;
using Variant = GPtr<GVariant, g_variant_unref>;
using Schema = GPtr<GSettingsSchema, g_settings_schema_unref>;
using Key = GPtr<GSettingsSchemaKey, g_settings_schema_key_unref>;

std::string schema_id(const char* child) {
    return *child ? std::string(kRootSchema) + "." + child : std::string(kRootSchema);
}

// The schema of `child`, when it is installed and has every key we use.
Schema lookup_schema(const char* child) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return {};
    Schema schema(g_settings_schema_source_lookup(source, schema_id(child).c_str(), TRUE));
    if (!schema) return {};
    for (const auto& k : kKeys)
        if (std::strcmp(k.child, child) == 0 && !g_settings_schema_has_key(schema.get(), k.key)) return {};
    return schema;
}

bool schemas_installed() {
    for (const char* child : kChildren)
        if (!lookup_schema(child)) return false;
    return true;
}

GnomeProxyValue from_variant(const KeySpec& k, GVariant* v) {
    switch (k.kind) {
        case Kind::text:
            return std::string(g_variant_get_string(v, nullptr));
        case Kind::number:
            return static_cast<std::int32_t>(g_variant_get_int32(v));
        case Kind::flag:
            return static_cast<bool>(g_variant_get_boolean(v));
        case Kind::texts: {
            std::vector<std::string> list;
            gsize n = 0;
            const gchar** items = g_variant_get_strv(v, &n);
            for (gsize i = 0; i < n; ++i) list.emplace_back(items[i]);
            g_free(items);
            return list;
        }
    }
    return std::string();
}

// A floating variant of the key's type, or nothing when the value is of another.
GVariant* to_variant(const KeySpec& k, const GnomeProxyValue& v) {
    switch (k.kind) {
        case Kind::text:
            if (auto* s = std::get_if<std::string>(&v)) return g_variant_new_string(s->c_str());
            return nullptr;
        case Kind::number:
            if (auto* n = std::get_if<std::int32_t>(&v)) return g_variant_new_int32(*n);
            return nullptr;
        case Kind::flag:
            if (auto* b = std::get_if<bool>(&v)) return g_variant_new_boolean(*b);
            return nullptr;
        case Kind::texts:
            if (auto* list = std::get_if<std::vector<std::string>>(&v)) {
                std::vector<const gchar*> items;
                for (const auto& s : *list) items.push_back(s.c_str());
                return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
            }
            return nullptr;
    }
    return nullptr;
}

int compare_paths(gconstpointer a, gconstpointer b, gpointer) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
void unref_value(gpointer v) {
    if (v) g_variant_unref(static_cast<GVariant*>(v));
}

bool is_mode(const GnomeProxyValue& v) {
    const auto* s = std::get_if<std::string>(&v);
    return s && (*s == "none" || *s == "manual" || *s == "auto");
}

// GIO delivers the events of what it makes (the keyfile backend's file
// monitors, a GSettings object's change notices) to the thread-default main
// context of the thread that made it, which on a worker thread is the
// process's default context, the one the window's main loop runs. That loop
// would then call into a backend that this thread is about to end, touching
// freed memory. While an operation holds this, what it makes answers to a
// context of its own that nothing runs and that goes with it.
class OwnEventContext {
public:
    OwnEventContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~OwnEventContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    OwnEventContext(const OwnEventContext&) = delete;
    OwnEventContext& operator=(const OwnEventContext&) = delete;

private:
    GMainContext* context_;
};

// Far more than any desktop's settings (a few kilobytes); GIO would take ten
// times a file's size to read it.
constexpr std::size_t kLargestKeyfile = 16 * 1024 * 1024;

// GIO's keyfile backend opens its file as it stands and waits on a FIFO for
// good, reads a huge file whole, and writes its own over one it cannot parse.
// So the file is looked at first, as the program's own stored files are:
// one that cannot be a settings file (not a plain file, far too large, or,
// with `whole`, not a key file) is set aside whole, and GIO starts a new one.
// When it cannot be set aside, GIO is not let near it.
Result<void> guard_keyfile(const std::filesystem::path& file, bool whole, const SettingsNotice& say) {
    auto stored = read_stored_file(file, kLargestKeyfile);
    if (!stored) return {}; // GIO meets the same reason, and waits on nothing
    std::string why = stored->refusal;
    if (whole && stored->state == StoredFile::State::read) {
        GKeyFile* keys = g_key_file_new();
        if (!g_key_file_load_from_data(keys, stored->bytes.data(), stored->bytes.size(), G_KEY_FILE_NONE, nullptr))
            why = "it is not a settings file";
        g_key_file_free(keys);
    }
    if (why.empty()) return {};
    const std::string sentence = "the desktop's settings file " + file.string() + " cannot be used (" + why + ")";
    auto aside = set_aside_damaged(file);
    if (!aside) return fail(sentence + " and cannot be set aside: " + aside.error());
    if (say) say(sentence + ", so a new one is started; it is kept as " + aside->string());
    return {};
}

class GioStore final : public GnomeProxySettings {
public:
    // `backend` gives the backend for one operation: the keyfile backend keeps
    // what it read in memory and sees later changes of its file only through
    // a main loop, so each operation opens the file afresh. `keyfile` is that
    // file, empty for another backend.
    GioStore(std::function<Backend()> backend, bool sync_default, std::filesystem::path keyfile, SettingsNotice say)
        : backend_(std::move(backend)),
          sync_default_(sync_default),
          keyfile_(std::move(keyfile)),
          say_(std::move(say)) {}

    Result<GnomeProxyKeys> read() override {
        const OwnEventContext events; // outlives everything made below
        auto opened = open_backend();
        if (!opened) return std::move(opened).take_error();
        Backend backend = std::move(opened).value();
        GnomeProxyKeys keys;
        for (const char* child : kChildren) {
            Schema schema = lookup_schema(child);
            if (!schema) return fail("the schema " + schema_id(child) + " is not installed");
            Settings settings(g_settings_new_full(schema.get(), backend.get(), nullptr));
            for (const auto& k : kKeys) {
                if (std::strcmp(k.child, child) != 0) continue;
                Variant value(g_settings_get_value(settings.get(), k.key));
                Variant user(g_settings_get_user_value(settings.get(), k.key));
                keys[k.name] = GnomeProxyKeyState{from_variant(k, value.get()), static_cast<bool>(user)};
            }
        }
        return keys;
    }

    Result<void> check(const GnomeProxyChange& change) override {
        for (const auto& [name, value] : change) {
            const KeySpec* k = spec_of(name);
            if (!k) return fail("the desktop's proxy settings have no key " + name);
            if (!value) continue;
            if (name == "mode" && !is_mode(*value))
                return fail("the desktop's proxy mode cannot be " + std::get<std::string>(*value));
            Schema schema = lookup_schema(k->child);
            if (!schema) return fail("the schema " + schema_id(k->child) + " is not installed");
            Variant v(to_variant(*k, *value));
            if (!v) return fail("the desktop's proxy setting " + name + " takes another type of value");
            g_variant_ref_sink(v.get());
            Key key(g_settings_schema_get_key(schema.get(), k->key));
            if (!g_settings_schema_key_range_check(key.get(), v.get())) {
                gchar* shown = g_variant_print(v.get(), FALSE);
                std::string text = shown;
                g_free(shown);
                return fail("the desktop's proxy setting " + name + " cannot be " + text);
            }
        }
        return {};
    }

    Result<void> write(const GnomeProxyChange& change) override {
        // Checked first, so that a refused change writes nothing at all.
        if (auto checked = check(change); !checked) return checked;
        const OwnEventContext events; // outlives everything made below
        auto opened = open_backend();
        if (!opened) return std::move(opened).take_error();
        Backend backend = std::move(opened).value();
        for (const auto& [name, value] : change) {
            const KeySpec* k = spec_of(name);
            Schema schema = lookup_schema(k->child);
            Settings settings(g_settings_new_full(schema.get(), backend.get(), nullptr));
            if (!g_settings_is_writable(settings.get(), k->key))
                return fail("GNOME's proxy settings cannot be changed here (" + name + " is locked or read-only)");
        }
        GTree* tree = g_tree_new_full(compare_paths, nullptr, g_free, unref_value);
        for (const auto& [name, value] : change) {
            const KeySpec* k = spec_of(name);
            std::string path = kRootPath;
            if (*k->child) path += std::string(k->child) + "/";
            path += k->key;
            GVariant* v = nullptr; // a key without a value goes back to its default
            if (value) g_variant_ref_sink(v = to_variant(*k, *value));
            g_tree_insert(tree, g_strdup(path.c_str()), v);
        }
        // One write of the backend for the whole change, across the child
        // schemas: GSettings itself would write each schema on its own.
        const gboolean written = G_SETTINGS_BACKEND_GET_CLASS(backend.get())->write_tree(backend.get(), tree, nullptr);
        g_tree_unref(tree);
        if (sync_default_) g_settings_sync();
        if (!written) return fail("the desktop's settings store did not take the change");
        // dconf takes a change into this process's memory first and hands
        // it to its service on the session bus; with no bus the service never
        // gets it, and once the sync above has seen that fail, the values read
        // back are the old ones. What was not kept is not set.
        for (const auto& [name, value] : change) {
            const KeySpec* k = spec_of(name);
            Schema schema = lookup_schema(k->child);
            Settings settings(g_settings_new_full(schema.get(), backend.get(), nullptr));
            Variant user(g_settings_get_user_value(settings.get(), k->key));
            const bool kept = value ? user && from_variant(*k, user.get()) == *value : !user;
            if (!kept)
                return fail("the desktop's settings service did not keep the change (is the session bus running?)");
        }
        return {};
    }

private:
    Result<Backend> open_backend() {
        if (!keyfile_.empty())
            if (auto guarded = guard_keyfile(keyfile_, true, say_); !guarded)
                return fail("the desktop's settings cannot be opened: " + guarded.error());
        Backend backend = backend_();
        if (!backend) return fail("the desktop's settings cannot be opened");
        return backend;
    }

    std::function<Backend()> backend_;
    bool sync_default_;
    std::filesystem::path keyfile_;
    SettingsNotice say_;
};

Backend keyfile_backend(const std::filesystem::path& file) {
    return Backend(g_keyfile_settings_backend_new(file.c_str(), "/", nullptr));
}

// Where GIO's keyfile backend keeps its file when none is named.
std::filesystem::path default_keyfile() {
    return std::filesystem::path(g_get_user_config_dir()) / "glib-2.0" / "settings" / "keyfile";
}

} // namespace

const std::vector<std::string>& gnome_proxy_key_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& k : kKeys) out.emplace_back(k.name);
        return out;
    }();
    return names;
}

std::shared_ptr<GnomeProxySettings> gnome_proxy_settings(const SettingsNotice& say) {
    if (!schemas_installed()) return nullptr;
    // GIO makes its default backend once in a process's life, and the keyfile
    // backend (chosen by GSETTINGS_BACKEND, or where dconf is missing) opens
    // its file then: what would hold it there goes aside first. Whether the
    // text is a key file matters only once the keyfile backend is known to
    // be the one; another backend never reads that file.
    static std::once_flag looked;
    static bool refused = false; // written once, under the flag
    std::call_once(looked, [&] {
        const char* chosen = g_getenv("GSETTINGS_BACKEND");
        if (!chosen || std::strcmp(chosen, "keyfile") == 0) {
            auto guarded = guard_keyfile(default_keyfile(), false, say);
            if (!guarded && say) say(guarded.error() + ", so GNOME's proxy settings are not used");
            refused = !guarded;
        }
    });
    if (refused) return nullptr;
    Backend probe(g_settings_backend_get_default());
    if (!probe) return nullptr;
    const std::string type = G_OBJECT_TYPE_NAME(probe.get());
    // Settings kept only in this process's memory are read by no one.
    if (type == "GMemorySettingsBackend" || type == "GNullSettingsBackend") return nullptr;
    if (type == "GKeyfileSettingsBackend") {
        const std::filesystem::path file = default_keyfile();
        return std::make_shared<GioStore>([file] { return keyfile_backend(file); }, false, file, say);
    }
    return std::make_shared<GioStore>([] { return Backend(g_settings_backend_get_default()); }, true,
                                      std::filesystem::path(), say);
}

std::shared_ptr<GnomeProxySettings> gnome_proxy_settings_in_keyfile(std::filesystem::path keyfile,
                                                                    const SettingsNotice& say) {
    if (!schemas_installed()) return nullptr;
    return std::make_shared<GioStore>([keyfile] { return keyfile_backend(keyfile); }, false, keyfile, say);
}

} // namespace platform
