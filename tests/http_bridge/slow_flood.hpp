#pragma once
// A program that keeps many connections to a listener open, each with a head
// begun and never ended, opening again at once whichever the far side closes.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.hpp"

namespace doubles {

class SlowFlood {
public:
    SlowFlood(platform::SocketAddress at, std::size_t count, std::string begun = "G")
        : thread_([this, at, count, begun = std::move(begun)] { run(at, count, begun); }) {}
    ~SlowFlood() {
        stop_ = true;
        thread_.join();
    }
    SlowFlood(const SlowFlood&) = delete;
    SlowFlood& operator=(const SlowFlood&) = delete;
    // Connections opened so far, the ones opened again included.
    std::size_t opened() const { return opened_; }

private:
    void run(platform::SocketAddress at, std::size_t count, const std::string& begun) {
        using namespace std::chrono_literals;
        std::vector<platform::TcpStream> clients(count);
        std::vector<pollfd> polled(count);
        while (!stop_) {
            for (std::size_t i = 0; i < count && !stop_; ++i) {
                if (clients[i].valid()) continue;
                auto c = platform::connect_tcp(at, 2s);
                if (!c || !c->write_all(begun).ok()) continue;
                clients[i] = std::move(c).value();
                ++opened_;
            }
            for (std::size_t i = 0; i < count; ++i) polled[i] = {clients[i].fd(), POLLIN, 0};
            if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < count; ++i)
                if (polled[i].revents != 0) clients[i].close();
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> opened_{0};
    std::thread thread_;
};

} // namespace doubles
