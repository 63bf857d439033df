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
// It reads each client only briefly, and counts the clients still waiting
// when it goes, so nothing that reached it goes uncounted.
class Squatter {
public:
    explicit Squatter(platform::TcpListener listener) : listener_(std::move(listener)) {
        thread_ = std::thread([this] {
            for (;;) {
                auto c = listener_.accept();
                if (stopping_) return;
                if (c) take(*c);
            }
        });
    }
    ~Squatter() {
        stopping_ = true;
        listener_.wake();
        thread_.join();
        if (!listener_.set_nonblocking()) return;
        for (auto w = listener_.take_waiting(); w && *w; w = listener_.take_waiting()) take((*w)->stream);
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
    void take(platform::TcpStream& c) {
        ++connections_;
        (void)c.set_read_timeout(std::chrono::milliseconds(300));
        char buffer[512];
        for (auto n = c.read_some(buffer); n && *n > 0; n = c.read_some(buffer)) bytes_ += *n;
    }
    platform::TcpListener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<std::size_t> bytes_{0};
    std::thread thread_;
};

// "port P: C connections, B bytes" for each of `squatters` (by port) that
// got anything.
inline std::vector<std::string> reached_by(const std::map<std::uint16_t, std::unique_ptr<Squatter>>& squatters) {
    std::vector<std::string> got;
    for (const auto& [port, s] : squatters)
        if (s->connections() > 0 || s->bytes() > 0)
            got.push_back("port " + std::to_string(port) + ": " + std::to_string(s->connections()) + " connections, " +
                          std::to_string(s->bytes()) + " bytes");
    return got;
}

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
    std::vector<std::string> reached() const { return reached_by(squatters); }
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

// A way in that applications use, and how they speak there: the desktop's
// HTTP proxy, the SOCKS address the page shows as "Local proxy", the LAN
// share's port. `address` is read again before each request ("IP:port", or
// "" for none now), as an application that re-reads the desktop's proxy does.
struct WayIn {
    enum class Speaks { http_proxy, socks5 };
    std::string name;
    Speaks speaks = Speaks::http_proxy;
    std::function<std::string()> address;
};

// What a request through a way in sends: a browser's request with its
// cookie, so a squatter that gets one gets what matters.
inline const std::string& kRequestWithCookie() {
    static const std::string text =
        "GET http://www.example.org/ HTTP/1.1\r\nHost: www.example.org\r\nCookie: secret=1\r\n\r\n";
    return text;
}

// One request through `way` at `address`: over SOCKS5 a greeting, a CONNECT
// to www.example.org:80 and, once that succeeds, the request; through the
// HTTP proxy the request itself. Answers what came back (empty when the
// connection was refused or closed).
inline std::string request_through(const WayIn& way, const platform::SocketAddress& address) {
    using namespace std::chrono_literals;
    auto s = platform::connect_tcp(address, 1s);
    if (!s) return "";
    (void)s->set_read_timeout(2s);
    (void)s->set_write_timeout(2s);
    auto read_exactly = [&](std::size_t n) {
        std::string got(n, '\0');
        return s->read_exact(got) ? got : std::string();
    };
    if (way.speaks == WayIn::Speaks::socks5) {
        if (!s->write_all(std::string("\x05\x01\x00", 3))) return "";
        if (read_exactly(2) != std::string("\x05\x00", 2)) return "";
        const std::string host = "www.example.org";
        std::string connect =
            std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host + std::string("\x00\x50", 2);
        if (!s->write_all(connect)) return "";
        const std::string reply = read_exactly(10);
        if (reply.size() != 10 || reply[1] != 0) return "";
    }
    if (!s->write_all(kRequestWithCookie())) return "";
    std::string answer;
    char buffer[1024];
    for (auto n = s->read_some(buffer); n && *n > 0; n = s->read_some(buffer)) answer.append(buffer, *n);
    return answer;
}

// Started before a change that may free ports: a squatter takes each of the
// watched ports from the moment it is free (tried again and again, not once
// the status says anything), while one client for each way in sends
// requests through it the whole time. Ends when it goes, or at stop().
class SquatWatch {
public:
    SquatWatch(std::vector<std::uint16_t> ports, std::vector<WayIn> ways) : ports_(std::move(ports)) {
        squatting_ = std::thread([this] { squat(); });
        for (auto& way : ways) {
            auto& counts = sent_[way.name];
            clients_.emplace_back([this, way = std::move(way), &counts] { send(way, counts); });
        }
    }
    ~SquatWatch() { stop(); }
    SquatWatch(const SquatWatch&) = delete;
    SquatWatch& operator=(const SquatWatch&) = delete;

    // One more port to watch from now on (one the program shows later).
    void watch(std::uint16_t port) {
        std::lock_guard lock(mutex_);
        if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) ports_.push_back(port);
    }
    // Ends the clients and the watching; the squatters stay, to be read.
    void stop() {
        if (stopping_.exchange(true)) return;
        for (auto& c : clients_) c.join();
        squatting_.join();
    }
    // The ports a squatter took so far.
    std::vector<std::uint16_t> taken() {
        std::lock_guard lock(mutex_);
        std::vector<std::uint16_t> out;
        for (const auto& [port, s] : squatters_) out.push_back(port);
        return out;
    }
    // "port P: C connections, B bytes" for each squatter that got anything.
    std::vector<std::string> reached() {
        std::lock_guard lock(mutex_);
        return reached_by(squatters_);
    }
    // The requests sent through the way in of that name so far.
    int requests(const std::string& way) const { return sent_.at(way).requests; }
    // How its answers began: each first line ("" for a refusal or a closed
    // connection) and how many began so.
    std::map<std::string, int> answers(const std::string& way) {
        std::lock_guard lock(mutex_);
        return sent_.at(way).answers;
    }
    // One line of figures, for the test's output.
    std::string summary() {
        std::string out;
        for (const auto& [name, counts] : sent_) out += name + ": " + std::to_string(counts.requests) + " requests; ";
        const auto got = reached();
        out += std::to_string(taken().size()) + " of " + std::to_string(port_count()) + " ports taken, " +
               std::to_string(got.size()) + " reached";
        for (const auto& g : got) out += "; " + g;
        return out;
    }

private:
    struct Sent {
        std::atomic<int> requests{0};
        std::map<std::string, int> answers; // by first line, under mutex_
    };
    std::size_t port_count() {
        std::lock_guard lock(mutex_);
        return ports_.size();
    }
    void squat() {
        while (!stopping_) {
            std::vector<std::uint16_t> free;
            {
                std::lock_guard lock(mutex_);
                for (auto port : ports_)
                    if (!squatters_.count(port)) free.push_back(port);
            }
            for (auto port : free)
                if (auto s = Squatter::take(port)) {
                    std::lock_guard lock(mutex_);
                    squatters_.emplace(port, std::move(s));
                }
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // the pace of the tries
        }
    }
    void send(const WayIn& way, Sent& counts) {
        while (!stopping_) {
            const auto address = platform::SocketAddress::parse(way.address());
            std::string answer;
            if (address) {
                answer = request_through(way, *address);
                ++counts.requests;
                std::lock_guard lock(mutex_);
                ++counts.answers[answer.substr(0, answer.find("\r\n"))];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(address ? 2 : 10)); // the pace of the requests
        }
    }
    std::mutex mutex_;
    std::vector<std::uint16_t> ports_;
    std::map<std::uint16_t, std::unique_ptr<Squatter>> squatters_;
    std::map<std::string, Sent> sent_;
    std::atomic<bool> stopping_{false};
    std::thread squatting_;
    std::vector<std::thread> clients_;
};

} // namespace testing_support
