#pragma once
// Another program on the machine that binds each watched port the moment it
// is free, and clients that send through the desktop's proxy the whole time:
// what a change of what carries traffic must never send anything to.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"

namespace testing_support {

// Tries every watched port again and again (about every half millisecond)
// from the moment it is made, and keeps a Squatter on each it could bind.
class PortSquatters {
public:
    PortSquatters() : thread_([this] { run(); }) {}
    ~PortSquatters() {
        stopping_ = true;
        thread_.join();
    }
    PortSquatters(const PortSquatters&) = delete;
    PortSquatters& operator=(const PortSquatters&) = delete;

    void watch(std::uint16_t port) {
        if (port == 0) return;
        std::lock_guard lock(mutex_);
        watched_.emplace(port, nullptr);
    }
    // "port P: C connections, B bytes" for each squatter that got anything.
    std::vector<std::string> reached() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> got;
        for (const auto& [port, s] : watched_)
            if (s && (s->connections() > 0 || s->bytes() > 0))
                got.push_back("port " + std::to_string(port) + ": " + std::to_string(s->connections()) +
                              " connections, " + std::to_string(s->bytes()) + " bytes");
        return got;
    }
    // How many of the watched ports a squatter holds.
    int taken() {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& [port, s] : watched_) n += s ? 1 : 0;
        return n;
    }

private:
    void run() {
        while (!stopping_) {
            {
                std::lock_guard lock(mutex_);
                for (auto& [port, s] : watched_)
                    if (!s) s = Squatter::take(port);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    std::mutex mutex_;
    std::map<std::uint16_t, std::unique_ptr<Squatter>> watched_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// `count` clients, each sending `request` again and again until the end of
// the object; `request` answers what came back (it reads the desktop's proxy
// afresh each time, as a browser does).
class SteadyClients {
public:
    SteadyClients(int count, std::function<std::string()> request) : request_(std::move(request)) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                while (!stopping_) {
                    (void)request_();
                    ++sent_;
                }
            });
    }
    ~SteadyClients() { stop(); }
    void stop() {
        stopping_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    int sent() const { return sent_; }

private:
    std::function<std::string()> request_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> sent_{0};
    std::vector<std::thread> threads_;
};

} // namespace testing_support
