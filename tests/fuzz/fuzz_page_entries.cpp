// The fuzz entries of what the page asks of the window: its invoke messages,
// read, judged and answered through a dispatcher of stand-in commands or the
// shell's own listener table and opener check, and the app:// requests,
// answered from the tests' small page.
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app_context/app_context.hpp"
#include "commands/dispatcher.hpp"
#include "fuzz_doubles.hpp"
#include "fuzz_entries.hpp"
#include "shell/built_ins.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_scheme.hpp"
#include "support/fake_app.hpp"
#include "support/fixture_page.hpp"

using fuzz::require;

namespace {

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c > 0x7e || (c < 0x20 && c != '\t')) return false;
    return true;
}

// Stand-ins for the program's commands, each answering on the caller's
// thread: what it was given, the same from a task, and a body that throws.
struct PageSide {
    testing_support::FakeApp app;
    commands::AppStates states;
    commands::Dispatcher dispatcher{app, states, [](std::function<void()> run) { run(); }};
    const app_context::AppContext context = app_context::build_app_context({});

    PageSide() {
        dispatcher.add("echo", commands::Kind::sync, [](const commands::Call& c) { return commands::Answer(c.args); });
        dispatcher.add("echo_task", commands::Kind::task, "echoing",
                       [](const commands::Call& c) { return commands::Answer(c.args); });
        dispatcher.add("throws", commands::Kind::sync,
                       [](const commands::Call&) -> commands::Answer { throw std::runtime_error("thrown"); });
    }
};

// The built-ins as the shell runs them, but for opening the link: what the
// listener table answers, and whether the opener lets the link go out.
commands::Answer built_in(PageSide& side, shell::EventListeners& listeners, const app_context::Judgement& judged,
                          const commands::Call& call) {
    if (judged.facility == "event" && judged.command == "listen") {
        auto id = listeners.listen(call);
        if (id) {
            const auto& now = listeners.of(call.args["event"].get<std::string>());
            require(!now.empty() && now.back().event_id == id->get<std::uint64_t>(), "a listener answered, not kept");
        }
        return id;
    }
    if (judged.facility == "event" && judged.command == "unlisten") {
        auto done = listeners.unlisten(call);
        if (done)
            for (const auto& l : listeners.of(call.args["event"].get<std::string>()))
                require(l.event_id != call.args["eventId"].get<std::uint64_t>(), "a listener removed, still kept");
        return done;
    }
    if (judged.facility == "opener" && judged.command == "open_url") {
        auto url = shell::url_to_open(side.context.grant, call);
        if (!url) return std::move(url).take_error();
        // Only the web, mail and telephone links go to the user's handlers.
        require(url->starts_with("https://") || url->starts_with("mailto:") || url->starts_with("tel:"),
                "a link of another kind let out");
        return app::Json();
    }
    return platform::fail(shell::not_available(call.cmd));
}

void page_message(PageSide& side, std::string_view text, bool own_page) {
    const app_context::Caller caller{side.context.main_window().label, own_page};
    shell::EventListeners listeners;
    int to_program = 0, to_built_in = 0, answers = 0;
    commands::Answer answer = app::Json();
    const shell::PageCallRoutes routes{
        [&](shell::PageCall call, commands::Reply reply) {
            ++to_program;
            require(call.args.is_object(), "arguments that are not an object");
            side.dispatcher.invoke(call.cmd, std::move(call.args), std::move(reply));
        },
        [&](const app_context::Judgement& judged, shell::PageCall call) -> commands::Answer {
            ++to_built_in;
            require(call.cmd == "plugin:" + judged.facility + "|" + judged.command, "a built-in named otherwise");
            return built_in(side, listeners, judged,
                            commands::Call{call.cmd, std::move(call.args), side.app, side.states});
        },
    };
    shell::take_page_message(text, side.context.grant, caller, routes, [&](const commands::Answer& a) {
        ++answers;
        answer = a;
    });
    require(answers == 1, "a call not answered exactly once");

    const auto call = shell::read_page_call(text);
    if (!call) {
        require(to_program + to_built_in == 0 && !answer.ok() && answer.error() == shell::kMessageNotUnderstood,
                "a message that is no call handed on");
    } else {
        const bool built_in = call->cmd.starts_with("plugin:");
        require(to_program == (!built_in && own_page ? 1 : 0), "a program command from the wrong page");
        require(to_built_in == 0 || built_in, "a built-in reached otherwise");
        if (to_program && (call->cmd == "echo" || call->cmd == "echo_task"))
            require(answer.ok() && answer.value() == call->args, "the arguments changed on the way");
        if (!answer.ok()) require(!answer.error().empty(), "a failure with no sentence");
    }

    // What the page's script reads back: one JSON object, in ASCII, with the
    // value or the sentence as they were.
    const std::string envelope = shell::answer_envelope(answer);
    require(is_ascii(envelope), "an answer that is not plain ASCII");
    const app::Json read = app::Json::parse(envelope, nullptr, false);
    require(read.is_object() && read.contains("ok") != read.contains("error"), "an answer the page cannot read");
    if (answer.ok()) require(read.contains("ok") && read["ok"] == answer.value(), "the value changed on the way");
    else require(read.contains("error") && read["error"] == answer.error(), "the sentence changed on the way");
}

const app_context::AppContext& scheme_context() { return testing_support::fixture_page_with_a_damaged_file(); }

// Each file's unpacked bytes, to the key that holds them.
const std::map<std::string, std::string>& keys_by_body() {
    static const std::map<std::string, std::string> keys = [] {
        std::map<std::string, std::string> out;
        for (const auto& [key, packed] : scheme_context().assets.files) {
            auto served = app_context::serve_asset(scheme_context(), key);
            if (served && served->key == key) out.emplace(served->bytes, key);
        }
        return out;
    }();
    return keys;
}

bool holds_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

} // namespace

void fuzz_page_messages(const std::uint8_t* data, std::size_t size) {
    static PageSide side;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    page_message(side, text, true);
    page_message(side, text, false);
}

void fuzz_app_requests(const std::uint8_t* data, std::size_t size) {
    // WebKit hands the path as a C string: it ends at the first NUL.
    const std::string path(reinterpret_cast<const char*>(data), size);
    const shell::SchemeAnswer answer = shell::answer_scheme_request(scheme_context(), size ? path.c_str() : nullptr);
    require(answer.status == 200 || answer.status == 404, "a status the scheme never gives");
    if (answer.status != 200) {
        require(!answer.error.empty() && answer.body.empty() && answer.headers.empty(), "a failure with a body");
        // The page's document is there for every other path: only a file
        // that does not unpack fails.
        require(answer.error == app_context::serve_asset(scheme_context(), "/damaged.js").error(),
                "a request the page's document should have answered");
        return;
    }
    // Whatever the path holds ("..", encoded slashes, a query), the answer is
    // one of the page's own files, as that file is served by its key.
    const auto key = keys_by_body().find(answer.body);
    require(key != keys_by_body().end(), "an answer that is none of the page's files");
    const auto by_key = app_context::serve_asset(scheme_context(), key->second);
    require(by_key && answer.content_type == by_key->content_type && !answer.content_type.empty(),
            "a file served with another type");
    require(!answer.headers.empty() &&
                answer.headers[0] == std::pair<std::string, std::string>("Content-Type", answer.content_type),
            "the type missing from the headers");
    const bool document = key->second.ends_with(".html");
    require(answer.headers.size() == (document ? 2u : 1u), "a policy on a file that is no document, or none on one");
    for (const auto& [name, value] : answer.headers)
        require(!holds_line_break(name) && !holds_line_break(value), "a header that breaks its line");
    // A query or a fragment never changes the file.
    if (const auto cut = path.find_first_of("?#"); cut != std::string::npos && path.find('\0') > cut)
        require(shell::answer_scheme_request(scheme_context(), path.substr(0, cut).c_str()).body == answer.body,
                "a query that changed the file");
}
