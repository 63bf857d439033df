#pragma once
// The command dispatcher: the one way the page (or the harness) reaches the
// native side. Every call is answered exactly once, with a JSON value or one
// error text.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "commands/states.hpp"
#include "platform/result.hpp"

namespace commands {

using Json = app::Json;
using Answer = platform::Result<Json>;

struct Call {
    std::string cmd;
    Json args; // the JSON object of named arguments
    app::AppHandle& app;
    AppStates& states;
    // A task's words for its work in "{label} did not finish: …"; empty for
    // a command registered without one.
    std::string_view label = {};
    // The call's place in the order the calls were made (from 1), whichever
    // thread its body later runs on.
    std::uint64_t asked = 0;
    // The keys given again in `args` as the caller wrote them, as JSON
    // pointers into it ("/settings/enabled"); `args` holds the later value.
    // Only a caller that sends text has any (the page's arguments are script
    // objects, which cannot hold a key twice).
    std::vector<std::string> repeated = {};
};

using Body = std::function<Answer(const Call&)>;
using Reply = std::function<void(const Answer&)>;
// Runs a task on a thread of its own; throws (std::system_error) when no
// thread can be started. Tests hand in one that fails.
using TaskStarter = std::function<void(std::function<void()>)>;

// Sync bodies run on the caller's thread before invoke returns; task bodies
// run on the blocking pool and answer from there.
enum class Kind { sync, task };

class Dispatcher {
public:
    Dispatcher(app::AppHandle& app, AppStates& states, TaskStarter start_task = {});
    ~Dispatcher(); // waits for outstanding tasks

    void add(const std::string& name, Kind kind, Body body);
    // A task with the label its "did not finish" text names; the body reads
    // it as `Call::label`.
    void add(const std::string& name, Kind kind, std::string label, Body body);
    // Matches the name exactly; an unknown one answers "Command {name} not
    // found". `repeated`: as Call::repeated.
    void invoke(const std::string& cmd, Json args, Reply reply, std::vector<std::string> repeated = {});
    // Blocks until every task started so far has answered.
    void drain();
    // The same, for at most `limit`; true when none is left.
    bool drain_for(std::chrono::milliseconds limit);

    bool knows(const std::string& name) const { return commands_.count(name) > 0; }

private:
    struct Entry {
        Kind kind;
        Body body;
        std::string label;
    };
    app::AppHandle& app_;
    AppStates& states_;
    TaskStarter start_task_;
    std::map<std::string, Entry> commands_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int outstanding_ = 0;
    std::atomic<std::uint64_t> asked_{0};
};

// Every command of the program, registered with the dispatcher.
void register_commands(Dispatcher& dispatcher);

} // namespace commands
