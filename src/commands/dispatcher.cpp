#include "commands/dispatcher.hpp"

#include <exception>
#include <memory>
#include <thread>

#include "commands/bodies/unfinished.hpp"
#include "platform/detached_threads.hpp"

namespace commands {

Dispatcher::Dispatcher(app::AppHandle& app, AppStates& states, TaskStarter start_task)
    : app_(app), states_(states), start_task_(std::move(start_task)) {
    if (!start_task_)
        start_task_ = [](std::function<void()> run) { platform::background_threads().start(std::move(run)); };
}

Dispatcher::~Dispatcher() { drain(); }

void Dispatcher::add(const std::string& name, Kind kind, Body body) {
    commands_[name] = Entry{kind, std::move(body), {}};
}

void Dispatcher::add(const std::string& name, Kind kind, std::string label, Body body) {
    commands_[name] = Entry{kind, std::move(body), std::move(label)};
}

namespace {
// A body that throws is a fault of ours, but it must not leave the page's call
// unanswered or end the program.
Answer run_body(const Body& body, const Call& call) {
    try {
        return body(call);
    } catch (const std::exception& e) {
        return platform::fail(std::string("internal error: ") + e.what());
    }
}
} // namespace

void Dispatcher::invoke(const std::string& cmd, Json args, Reply reply, std::vector<std::string> repeated) {
    auto it = commands_.find(cmd);
    if (it == commands_.end()) {
        reply(platform::fail("Command " + cmd + " not found"));
        return;
    }
    if (!args.is_object()) args = Json::object();
    const Entry& entry = it->second;
    const std::uint64_t asked = ++asked_;
    if (entry.kind == Kind::sync) {
        reply(run_body(entry.body, Call{cmd, std::move(args), app_, states_, entry.label, asked, std::move(repeated)}));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++outstanding_;
    }
    const auto finished = [this] {
        std::lock_guard lock(mutex_);
        if (--outstanding_ == 0) idle_.notify_all();
    };
    // Kept outside the task, so the call is answered even when the task's
    // thread never starts.
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    // The blocking pool: one thread per task, so a long scan or connect never
    // holds up another call.
    try {
        start_task_([this, body = entry.body, label = entry.label, cmd, args = std::move(args), shared_reply, finished,
                     asked, repeated = std::move(repeated)]() mutable {
            (*shared_reply)(
                run_body(body, Call{cmd, std::move(args), app_, states_, label, asked, std::move(repeated)}));
            finished();
        });
    } catch (const std::exception& e) {
        // No thread for it (the system's limit of threads, say): this call
        // did not finish, and the program goes on.
        finished();
        (*shared_reply)(platform::fail(bodies::unstarted_text(entry.label.empty() ? cmd : entry.label, e)));
    }
}

void Dispatcher::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return outstanding_ == 0; });
}

bool Dispatcher::drain_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return outstanding_ == 0; });
}

} // namespace commands
