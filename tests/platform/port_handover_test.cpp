// A port this program holds goes to a child at the moment the child binds
// it: never free in between, connections already waiting go with it, and
// every other bind is the child's own.
#include "platform/port_handover.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace {

using platform::PortHandover;
using Step = PortHandover::Step;

// Binds `kind` ("tcp" or "udp") on host:port, blocking or not, says how it
// went ("bound PORT NONBLOCKING CLOEXEC" or "failed ERRNO") and then
// accepts one client, greeting it with "child".
constexpr const char* kBinder = R"(
import socket, sys, fcntl, os, select, time
kind, host, port, nonblocking = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET,
                  socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
s.setblocking(not nonblocking)
try:
    s.bind((host, port))
except OSError as e:
    print("failed", e.errno, flush=True)
    time.sleep(60)
status = fcntl.fcntl(s.fileno(), fcntl.F_GETFL)
descriptor = fcntl.fcntl(s.fileno(), fcntl.F_GETFD)
print("bound", s.getsockname()[1], int(bool(status & os.O_NONBLOCK)), int(bool(descriptor & fcntl.FD_CLOEXEC)),
      flush=True)
if kind == "tcp":
    s.listen()
    select.select([s], [], [])
    c, _ = s.accept()
    c.sendall(b"child\n")
time.sleep(60)
)";

platform::ProcessSpec binder(const std::string& kind, const std::string& host, std::uint16_t port, bool nonblocking) {
    platform::ProcessSpec run;
    run.program = "/usr/bin/python3";
    run.args = {"-c", kBinder, kind, host, std::to_string(port), nonblocking ? "1" : "0"};
    return run;
}

std::string first_line(platform::Child& child) {
    auto out = child.take_stdout();
    std::string line;
    platform::read_lines_while(out.get(), [&](std::string_view l) {
        line = l;
        return false;
    });
    return line;
}

// A listening socket on 127.0.0.1 at a port the system picks, with address
// reuse on as the program's own listeners have it.
platform::UniqueFd listening(bool nonblocking) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
    const int one = 1;
    EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    return fd;
}

std::uint16_t port_of(const platform::UniqueFd& fd) {
    auto bound = platform::bound_address(fd);
    return bound ? bound->port : 0;
}

// The steps an offer was told, in order.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Step> steps;
    std::string why;
    PortHandover::Told told() {
        return [this](Step step, const std::string& reason) {
            {
                std::lock_guard lock(mutex);
                steps.push_back(step);
                if (!reason.empty()) why = reason;
            }
            changed.notify_all();
        };
    }
    std::vector<Step> taken() {
        std::lock_guard lock(mutex);
        return steps;
    }
    // The steps once there are `count` of them (or what came in 20 s): the
    // hand is told once the child's bind has been answered, which may be
    // after the child has said so.
    std::vector<Step> taken(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return steps.size() >= count; });
        return steps;
    }
};

// Another process's try at the port, over and over from before the start.
class Squatter {
public:
    explicit Squatter(std::uint16_t port)
        : thread_([this, port] {
              while (!stop_)
                  if (platform::TcpListener::bind(platform::SocketAddress::loopback(port))) ++took_;
          }) {}
    int stop() {
        stop_ = true;
        thread_.join();
        return took_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> took_{0};
    std::thread thread_;
};

std::string read_greeting(platform::TcpStream& client) {
    std::array<char, 64> buffer;
    auto n = client.read_some(buffer);
    return n && *n > 0 ? std::string(buffer.data(), *n) : std::string();
}

struct HandedCase {
    const char* name;
    bool child_nonblocking;
    bool ours_nonblocking; // as a socket the hold answered on is left
};

TEST(PortHandover, AChildThatBindsTheHeldAddressGetsOurVerySocketWithItsOwnFlags) {
    for (const auto& c : {HandedCase{"a blocking child, our socket non-blocking", false, true},
                          HandedCase{"a non-blocking child, our socket blocking", true, false}}) {
        SCOPED_TRACE(c.name);
        auto ours = listening(c.ours_nonblocking);
        const auto port = port_of(ours);
        // Queued on our socket before the child exists.
        auto waiting = platform::connect_tcp(platform::SocketAddress::loopback(port), std::chrono::seconds(5));
        ASSERT_TRUE(waiting.ok()) << waiting.error();
        Heard heard;
        auto handover = std::make_shared<PortHandover>();
        ASSERT_TRUE(handover->offer(ours, heard.told()).ok());
        EXPECT_TRUE(handover->offers(platform::SocketAddress::loopback(port)));
        Squatter squatter(port);
        auto run = binder("tcp", "127.0.0.1", port, c.child_nonblocking);
        run.handover = handover;
        auto child = platform::spawn(run);
        ASSERT_TRUE(child.ok()) << child.error();
        const auto said = first_line(**child);
        EXPECT_EQ(said, "bound " + std::to_string(port) + (c.child_nonblocking ? " 1" : " 0") + " 1");
        ours.reset();
        EXPECT_EQ(read_greeting(*waiting), "child\n");
        EXPECT_EQ(squatter.stop(), 0);
        EXPECT_EQ(heard.taken(2), (std::vector<Step>{Step::handing, Step::handed}));
        // Only the child holds it now: once it ends, the port is free.
        (*child)->terminate();
        EXPECT_TRUE(platform::TcpListener::bind(platform::SocketAddress::loopback(port)).ok());
    }
}

TEST(PortHandover, EveryOtherBindIsTheChildsOwnAndTheHeldSocketStaysOurs) {
    auto ours = listening(false);
    const auto port = port_of(ours);
    struct OtherBind {
        const char* name;
        const char* kind;
        const char* host;
        std::uint16_t port;
    };
    for (const auto& c : {OtherBind{"another port", "tcp", "127.0.0.1", 0},
                          OtherBind{"a datagram socket at the held address", "udp", "127.0.0.1", port},
                          OtherBind{"the same port on IPv6", "tcp", "::1", port}}) {
        SCOPED_TRACE(c.name);
        Heard heard;
        auto handover = std::make_shared<PortHandover>();
        ASSERT_TRUE(handover->offer(ours, heard.told()).ok());
        auto run = binder(c.kind, c.host, c.port, false);
        run.handover = handover;
        auto child = platform::spawn(run);
        ASSERT_TRUE(child.ok()) << child.error();
        const auto said = first_line(**child);
        EXPECT_EQ(said.rfind("bound ", 0), 0u) << said;
        if (c.port != 0) {
            EXPECT_EQ(said.rfind("bound " + std::to_string(c.port) + " ", 0), 0u) << said;
        }
        EXPECT_TRUE(heard.taken().empty());
        // Our socket still listens, and a client is ours to take.
        auto client = platform::connect_tcp(platform::SocketAddress::loopback(port), std::chrono::seconds(5));
        ASSERT_TRUE(client.ok()) << client.error();
        auto taken = platform::TcpListener::adopt(platform::another_descriptor(ours).value()).accept();
        EXPECT_TRUE(taken.ok());
        (*child)->terminate();
    }
}

// Run in a process of its own: with a listening filter on this process
// already, the system refuses the child a second one. The exit code says
// which step went wrong (0: none).
int start_without_the_filter() {
    sock_filter code[] = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getpriority, 0, 1),
                          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
                          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program) < 0) return 10;
    auto ours = listening(false);
    const auto port = port_of(ours);
    std::vector<std::string> heard;
    auto handover = std::make_shared<PortHandover>();
    if (!handover->offer(ours, [&](Step step, const std::string& why) {
            if (step == Step::unavailable) heard.push_back(why);
            ours.reset(); // as the port's owner lets it go
        }))
        return 11;
    auto run = binder("tcp", "127.0.0.1", port, false);
    run.handover = handover;
    auto child = platform::spawn(run);
    if (!child) return 12;
    if (heard.size() != 1 || heard[0].empty()) return 13;
    if (first_line(**child).rfind("bound " + std::to_string(port), 0) != 0) return 14;
    (*child)->terminate();
    return 0;
}

// Where the system will not set the filter up, the offers hear so before
// the child's program runs, and it starts as it would without.
TEST(PortHandoverDeathTest, WithoutTheFilterThePortIsLetGoBeforeTheChildRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(::_exit(start_without_the_filter()), ::testing::ExitedWithCode(0), "");
}

} // namespace
