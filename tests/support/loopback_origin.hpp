#pragma once
// A loopback HTTP origin for harness tests: it answers every request with one
// fixed body and closes the connection (a HEAD, while round trips are to fail,
// with nothing).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "platform/socket.hpp"

namespace testing_support {

class LoopbackOrigin {
public:
    explicit LoopbackOrigin(std::string body) {
        auto l = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
        EXPECT_TRUE(l.ok());
        listener_.emplace(std::move(*l));
        address_ = listener_->local_address()->to_string();
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
        thread_ = std::thread([this, answer] {
            for (;;) {
                auto client = listener_->accept();
                if (!client || stopping_) return;
                std::string head;
                char buf[1024];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    auto n = client->read_some(buf);
                    if (!n || *n == 0) break;
                    head.append(buf, *n);
                }
                // A gateway the health check finds too slow: its round trip
                // (a HEAD) gets no answer.
                if (failing_round_trips && head.starts_with("HEAD ")) continue;
                (void)client->write_all(answer);
            }
        });
    }
    ~LoopbackOrigin() {
        stopping_ = true;
        listener_->wake();
        thread_.join();
    }
    LoopbackOrigin(const LoopbackOrigin&) = delete;
    LoopbackOrigin& operator=(const LoopbackOrigin&) = delete;
    const std::string& address() const { return address_; }
    std::atomic<bool> failing_round_trips{false};

private:
    std::optional<platform::TcpListener> listener_;
    std::string address_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace testing_support
