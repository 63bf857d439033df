// The file dialogs a worker thread asks for and waits on.
#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/shell_internal.hpp"

namespace shell {

namespace {

// The user data of one chooser's "response" signal. Its share of the promise keeps that alive for
// as long as the handler is connected.
struct OpenDialog {
    Shell::Impl* shell;
    std::shared_ptr<std::promise<std::optional<std::filesystem::path>>> answer;
};

} // namespace

// Blocks the calling thread until settle_dialog fulfils the promise. An empty result stands alike
// for a cancelled dialog, a call on the main thread and dialogs already closed.
std::optional<std::filesystem::path> Shell::Impl::ask_path(const app::FileDialog& dialog, bool save) {
    // Waiting here on the main thread would stop the very loop that shows
    // the dialog; only worker threads may ask.
    if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
    auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto result = answer->get_future();
    {
        // The flag is read and the promise listed under one lock, so a close under the same lock
        // either is seen here or finds the promise in the list.
        std::lock_guard lock(dialogs_mutex);
        if (dialogs_closed) return std::nullopt;
        pending_dialogs.push_back(answer);
    }
    on_main_thread([this, dialog, save, answer] { show_file_dialog(dialog, save, answer); });
    return result.get();
}

// Answers a waiting dialog once; false when it was answered already.
bool Shell::Impl::settle_dialog(const std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>& answer,
                                std::optional<std::filesystem::path> value) {
    std::lock_guard lock(dialogs_mutex);
    // The list records who is still waiting. Entry and promise are dealt with under one lock, so a
    // second call finds nothing and never reaches set_value, which throws on a promise already
    // fulfilled.
    auto it = std::find(pending_dialogs.begin(), pending_dialogs.end(), answer);
    if (it == pending_dialogs.end()) return false;
    pending_dialogs.erase(it);
    answer->set_value(std::move(value));
    return true;
}

void Shell::Impl::show_file_dialog(const app::FileDialog& dialog, bool save,
                                   const std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>& answer) {
    // This runs as a posted task and may come after shutdown. The worker still has to be answered,
    // or it would stay blocked in ask_path.
    if (shut_down) {
        settle_dialog(answer, std::nullopt);
        return;
    }
    GtkWidget* chooser =
        gtk_file_chooser_dialog_new(dialog.title.c_str(), window ? as<GtkWindow>(window) : nullptr,
                                    save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                    GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* files = as<GtkFileChooser>(chooser);
    if (!dialog.filter_pattern.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
        // Splits at either character: "*.conf; *.txt" gives "*.conf", "" and "*.txt", and the loop
        // skips the empty piece.
        gchar** patterns = g_strsplit_set(dialog.filter_pattern.c_str(), "; ", -1);
        for (gchar** p = patterns; *p; ++p)
            if (**p) gtk_file_filter_add_pattern(filter, *p);
        g_strfreev(patterns);
        gtk_file_chooser_add_filter(files, filter); // takes the filter
    }
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
        if (!dialog.proposed_name.empty()) gtk_file_chooser_set_current_name(files, dialog.proposed_name.c_str());
    }
    gtk_window_set_modal(as<GtkWindow>(chooser), TRUE);
    // The connection owns the OpenDialog: its closure deletes it once the handler is gone, which
    // destroying the chooser brings about.
    g_signal_connect_data(
        chooser, "response", callback(on_dialog_response), new OpenDialog{this, answer},
        [](gpointer p, GClosure*) { delete static_cast<OpenDialog*>(p); }, GConnectFlags{});
    gtk_widget_show(chooser);
}

void Shell::Impl::on_dialog_response(GtkDialog* chooser, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    std::optional<std::filesystem::path> path;
    // Any other response, closing the window included, leaves the path empty.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(as<GtkFileChooser>(chooser))) {
            path = std::filesystem::path(name);
            g_free(name);
        }
    }
    // The result is ignored, since the chooser has to be destroyed even when the dialog was
    // answered before.
    open->shell->settle_dialog(open->answer, std::move(path));
    gtk_widget_destroy(as<GtkWidget>(chooser));
}

} // namespace shell
