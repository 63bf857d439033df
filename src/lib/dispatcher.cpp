#include "lib/dispatcher.hpp"

#include <exception>
#include <thread>

namespace lib {

Dispatcher::Dispatcher(app::AppHandle& app, AppStates& states) : app_(app), states_(states) {}

Dispatcher::~Dispatcher() { drain(); }

void Dispatcher::add(const std::string& name, Kind kind, Body body) {
    commands_[name] = Entry{kind, std::move(body)};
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
}  // namespace

void Dispatcher::invoke(const std::string& cmd, Json args, Reply reply) {
    auto it = commands_.find(cmd);
    if (it == commands_.end()) {
        reply(platform::fail("Command " + cmd + " not found"));
        return;
    }
    if (!args.is_object()) args = Json::object();
    const std::uint64_t asked = ++asked_;
    if (it->second.kind == Kind::sync) {
        reply(run_body(it->second.body, Call{cmd, std::move(args), app_, states_, asked}));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++outstanding_;
    }
    // The blocking pool: one thread per task, so a long scan or connect never
    // holds up another call.
    std::thread([this, body = it->second.body, cmd, args = std::move(args), reply = std::move(reply), asked]() mutable {
        reply(run_body(body, Call{cmd, std::move(args), app_, states_, asked}));
        std::lock_guard lock(mutex_);
        if (--outstanding_ == 0) idle_.notify_all();
    }).detach();
}

void Dispatcher::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return outstanding_ == 0; });
}

bool Dispatcher::drain_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return outstanding_ == 0; });
}

}  // namespace lib
