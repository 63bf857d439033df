#pragma once
// The headless harness driven line by line from a test: requests on its
// standard input, answers and events collected from its standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace testing_support {

inline std::filesystem::path harness_path() {
    return std::filesystem::path(CORBELLANE_TEST_BIN_DIR) / "tools" / "corbellane-harness" / "corbellane-harness";
}

class Harness {
public:
    using Json = nlohmann::ordered_json;

    // `env` is added to the test's own environment, replacing what it names;
    // `args` follow the timings scale of 0.05. Desktop settings go to GIO's
    // keyfile backend unless `env` names another, so no test reaches the
    // user's own (give XDG_CONFIG_HOME too). `wrapper` (a program and its
    // arguments) runs the harness when given, as setpriv does for another user.
    // `open_file_limit` lowers both of the harness's limits on open descriptors.
    explicit Harness(std::map<std::string, std::string> env, std::vector<std::string> args = {},
                     std::vector<std::string> wrapper = {}, std::optional<rlim_t> open_file_limit = std::nullopt) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        env.try_emplace("GSETTINGS_BACKEND", "keyfile");
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
        }
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Debian's own Tor (installed on the machines that run the Tor
        // network tests) is not offered unless a test asks for it.
        if (std::find(args.begin(), args.end(), "--tor-system-root") == args.end())
            args.insert(args.begin(), {"--tor-system-root", "/nonexistent"});
        args.insert(args.begin(), {harness_path().string(), "--timings-scale", "0.05"});
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (open_file_limit) {
                rlimit lowered{*open_file_limit, *open_file_limit};
                if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(126);
            }
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            platform::read_lines(fd, [this](std::string_view line) {
                auto j = Json::parse(line, nullptr, false);
                std::lock_guard lock(mutex_);
                if (!j.is_discarded()) lines_.push_back(std::move(j));
                cv_.notify_all();
            });
            ::close(fd);
        });
    }
    ~Harness() {
        if (to_ >= 0) ::close(to_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    void send(int id, const std::string& cmd, Json args) {
        Json request{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
        std::string text = request.dump() + "\n";
        EXPECT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // One request line exactly as written (a key given twice, say).
    void send_text(std::string line) {
        line += "\n";
        EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The first line from the `from`-th on that satisfies `pred`, waited for generously.
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred, std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        cv_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (!pred(lines_[i])) continue;
                found = lines_[i];
                return true;
            }
            return false;
        });
        return found;
    }
    // How many lines it has written so far (where a later wait_for may begin).
    std::size_t line_count() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    // Whether a line so far satisfies `pred` (no waiting).
    bool seen(const std::function<bool(const Json&)>& pred) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), pred);
    }
    std::optional<Json> answer(int id) {
        return wait_for([id](const Json& l) { return l.contains("id") && l["id"] == id; });
    }
    // Ends its input, as the end of a session does, and waits for it to exit;
    // its exit status.
    int finish() {
        ::close(std::exchange(to_, -1));
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid() const { return pid_; }
    // Ends the harness's input, as the end of a piped request file does.
    void close_input() {
        if (to_ >= 0) ::close(std::exchange(to_, -1));
    }
    // The harness's wait status once it has exited within `limit` (reaped),
    // nullopt while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void kill_hard() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int to_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Json> lines_;
};

// Numbered requests to a harness and their answers.
class HarnessRequests {
public:
    using Json = Harness::Json;
    explicit HarnessRequests(Harness& h) : h_(h) {}
    // The answer's value; a missing answer or an error fails the test.
    Json ok(const std::string& cmd, Json args = Json::object()) {
        auto a = ask(cmd, std::move(args));
        EXPECT_TRUE(a && a->contains("ok")) << cmd << ": " << (a ? a->dump() : "no answer");
        return a && a->contains("ok") ? (*a)["ok"] : Json();
    }
    // The answer's error text; a missing answer or a value fails the test.
    std::string error(const std::string& cmd, Json args = Json::object()) {
        auto a = ask(cmd, std::move(args));
        EXPECT_TRUE(a && a->contains("error")) << cmd << ": " << (a ? a->dump() : "no answer");
        return a ? a->value("error", "") : "";
    }
    // The answer's error text and the kind beside it ("" for none).
    std::pair<std::string, std::string> error_and_kind(const std::string& cmd, Json args = Json::object()) {
        auto a = ask(cmd, std::move(args));
        EXPECT_TRUE(a && a->contains("error")) << cmd << ": " << (a ? a->dump() : "no answer");
        if (!a) return {};
        return {a->value("error", ""), a->value("errorKind", "")};
    }

private:
    std::optional<Json> ask(const std::string& cmd, Json args) {
        const int id = ++id_;
        h_.send(id, cmd, std::move(args));
        return h_.answer(id);
    }
    Harness& h_;
    int id_ = 0;
};

// The address the program's own proxy settings file names for HTTP
// ("http=IP:port;..."), or "" when it names none.
inline std::string http_proxy_named(const std::string& settings) {
    const auto at = settings.find("http=");
    if (at == std::string::npos) return "";
    const auto end = settings.find_first_of(";\"", at);
    return settings.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// A program that binds a port and notes every connection and byte it gets.
class Squatter {
public:
    explicit Squatter(platform::TcpListener listener) : listener_(std::move(listener)) {
        thread_ = std::thread([this] {
            for (;;) {
                auto c = listener_.accept();
                if (stopping_) return;
                if (!c) continue;
                ++connections_;
                (void)c->set_read_timeout(std::chrono::seconds(2));
                char buffer[512];
                for (auto n = c->read_some(buffer); n && *n > 0; n = c->read_some(buffer)) bytes_ += *n;
            }
        });
    }
    ~Squatter() {
        stopping_ = true;
        listener_.wake();
        thread_.join();
    }
    // One on 127.0.0.1:`port` if the port is free now.
    static std::unique_ptr<Squatter> take(std::uint16_t port) {
        auto l = platform::TcpListener::bind(platform::SocketAddress::loopback(port));
        if (!l) return nullptr;
        return std::make_unique<Squatter>(std::move(l).value());
    }
    int connections() const { return connections_; }
    std::size_t bytes() const { return bytes_; }

private:
    platform::TcpListener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<std::size_t> bytes_{0};
    std::thread thread_;
};

// How long a test watches a hold: CORBELLANE_HOLD_SECONDS when set (to run
// the long watch by hand), else three seconds.
inline std::chrono::milliseconds hold_watch_period() {
    const char* set = std::getenv("CORBELLANE_HOLD_SECONDS");
    const int seconds = set && *set ? std::atoi(set) : 3;
    return std::chrono::seconds(seconds > 0 ? seconds : 3);
}

// What a hold did while it was watched: which of the ports a squatter took
// (each as soon as it was free), what they got, and how the desktop's proxy
// answered.
struct HoldWatch {
    std::map<std::uint16_t, std::unique_ptr<Squatter>> squatters; // by port, those taken
    int probes = 0;
    std::vector<std::string> unblocked; // the probes' answers that were not the blocked page
    // "port P: C connections, B bytes" for each squatter that got anything.
    std::vector<std::string> reached() const {
        std::vector<std::string> got;
        for (const auto& [port, s] : squatters)
            if (s->connections() > 0 || s->bytes() > 0)
                got.push_back("port " + std::to_string(port) + ": " + std::to_string(s->connections()) +
                              " connections, " + std::to_string(s->bytes()) + " bytes");
        return got;
    }
};

// For hold_watch_period(), squatters take `ports` as soon as each is free
// while `probe` (a request through the desktop's proxy, answering what came
// back) is made again and again; an answer is right when it holds `blocked`.
inline HoldWatch watch_hold(const std::vector<std::uint16_t>& ports, const std::function<std::string()>& probe,
                            const std::string& blocked) {
    HoldWatch w;
    const auto until = std::chrono::steady_clock::now() + hold_watch_period();
    do {
        for (auto port : ports)
            if (!w.squatters.count(port))
                if (auto s = Squatter::take(port)) w.squatters.emplace(port, std::move(s));
        const std::string answer = probe();
        ++w.probes;
        if (answer.find(blocked) == std::string::npos) w.unblocked.push_back(answer);
    } while (std::chrono::steady_clock::now() < until);
    std::cout << "hold watched for " << hold_watch_period().count() / 1000 << " s: " << w.probes
              << " requests through the proxy, " << w.squatters.size() << " of " << ports.size() << " ports taken, "
              << w.reached().size() << " reached\n";
    return w;
}

} // namespace testing_support
