// The Velcor double's SOCKS5 listener forwards only to loopback, or to the
// test's own loopback server standing in for the outside world.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "doubles/velcor-double/velcor_double.hpp"
#include "platform/process.hpp"
#include "support/fake_app.hpp"

namespace {

// A loopback server that answers every connection with "echo:" and what it read.
struct EchoServer {
    // Close-on-exec keeps the listener out of the doubles that the tests start while it is open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    EchoServer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The address is zeroed, so the port is 0 and the system picks one; getsockname then tells
        // which.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // The thread is detached and may outlast the object, so it takes a copy of the descriptor
        // and touches no member.
        std::thread([s = fd] {
            for (int c; (c = ::accept(s, nullptr, nullptr)) >= 0;) {
                char buf[256];
                // One read per connection is enough for the four bytes the tests send. A failed
                // read gives a bare "echo:".
                ssize_t n = ::read(c, buf, sizeof buf);
                std::string reply = "echo:" + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
                (void)!::write(c, reply.data(), reply.size());
                ::close(c);
            }
        }).detach();
    }
    // On Linux this makes the blocked accept fail, which ends the thread's loop. The descriptor is
    // not closed, so its number cannot pass to another file while the thread may still use it.
    ~EchoServer() { ::shutdown(fd, SHUT_RDWR); }
};

// A running connection-mode double and the address it announced.
struct ConnectRun {
    std::unique_ptr<platform::Child> child;
    std::string socks;
    // Returns once the double has said where it listens. If the start fails or the output ends
    // without an address, socks stays empty, which the test checks before using it.
    explicit ConnectRun(std::map<std::string, std::string> env) {
        platform::ProcessSpec launch;
        launch.program = velcor_double::binary();
        launch.args = {"--masque", "--bind", "127.0.0.1:0"};
        launch.set_env = std::move(env);
        auto started = platform::spawn(launch);
        EXPECT_TRUE(started.ok());
        if (!started) return;
        child = std::move(*started);
        std::promise<std::string> announced;
        auto got = announced.get_future();
        // The thread goes on reading after the address is found, since a pipe that nobody empties
        // could fill up and stall the double.
        std::thread([out = child->take_stdout(), p = std::move(announced)]() mutable {
            bool told = false;
            platform::read_lines(out.get(), [&](std::string_view line) {
                auto at = line.find("socks5 listening on ");
                // Only the first announcement counts, as setting a promise twice throws.
                if (!told && at != std::string_view::npos) {
                    // "socks5 listening on " is 20 characters long, so the rest of the line is the
                    // address.
                    p.set_value(std::string(line.substr(at + 20)));
                    told = true;
                }
            });
            // Output that ended without an announcement must still release the waiting
            // constructor.
            if (!told) p.set_value("");
        }).detach();
        EXPECT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        socks = got.get();
    }
};

// SOCKS5 CONNECT through the double; answers the reply code and what came back.
std::pair<int, std::string> through(const std::string& socks, const std::string& host, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    auto colon = socks.rfind(':');
    ::inet_pton(AF_INET, socks.substr(0, colon).c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(socks.substr(colon + 1))));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // -1 cannot be mistaken for a SOCKS reply code, which is a single byte from 0 to 255.
        return {-1, ""};
    }
    // The length is given because the literal holds a zero byte, at which a plain conversion would
    // stop. The bytes offer version 5 and one method, no authentication.
    std::string req = std::string("\x05\x01\x00", 3);
    (void)!::write(fd, req.data(), req.size());
    char choice[2];
    (void)!::read(fd, choice, 2);
    std::string connect = std::string("\x05\x01\x00", 3);
    in_addr v4{};
    // An IPv4 address goes out as type 1 with its four bytes. Anything else goes as a name of type
    // 3 behind a single length byte, so a host may have at most 255 characters. "localhost"
    // therefore reaches the double as a name, and the double has to resolve it.
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        connect += '\x01';
        connect.append(reinterpret_cast<const char*>(&v4), 4);
    } else {
        connect += '\x03';
        connect += static_cast<char>(host.size());
        connect += host;
    }
    // The port goes high byte first: 443 is 0x01BB and is sent as 01 BB.
    connect += static_cast<char>(port >> 8);
    connect += static_cast<char>(port & 0xff);
    (void)!::write(fd, connect.data(), connect.size());
    // Four bytes of header, four of an IPv4 address and two of port. TCP may deliver them in
    // pieces, hence the loop.
    unsigned char reply[10] = {};
    std::size_t got = 0;
    while (got < sizeof reply) {
        ssize_t n = ::read(fd, reply + got, sizeof reply - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::string back;
    if (got == sizeof reply && reply[1] == 0) {
        (void)!::write(fd, "ping", 4);
        char buf[64];
        // Reads until the other side closes, so it relies on the target ending the connection
        // after its answer, as EchoServer does.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) back.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The second byte is the reply code; a reply cut short gives -1.
    return {got == sizeof reply ? reply[1] : -1, back};
}

} // namespace

TEST(VelcorDouble, ForwardsOnlyToLoopbackOrTheTestsStandIn) {
    testing_support::TempDir dir;
    EchoServer echo;
    const std::string stand_in = "127.0.0.1:" + std::to_string(echo.port);
    struct Case {
        std::string host;
        std::uint16_t port;
        bool with_stand_in;
        int reply; // 0 succeeded, 2 not allowed
        std::string back;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", echo.port, false, 0, "echo:ping"},
        {"localhost", echo.port, false, 0, "echo:ping"},
        // The health check's round-trip target answers without a stand-in.
        {"1.1.1.1", 80, false, 0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"1.1.1.1", 443, false, 2, ""},
        {"example.org", 443, false, 2, ""},
        {"1.1.1.1", 80, true, 0, "echo:ping"},
        {"example.org", 443, true, 0, "echo:ping"},
    };
    ConnectRun closed({{"VELCOR_DOUBLE_SOCKS_LOG", (dir.path() / "targets").string()}});
    ConnectRun open({{"VELCOR_DOUBLE_OUTSIDE", stand_in}});
    ASSERT_FALSE(closed.socks.empty());
    ASSERT_FALSE(open.socks.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + (c.with_stand_in ? " with a stand-in" : ""));
        // The case picks the double, so one table covers both.
        auto [reply, back] = through(c.with_stand_in ? open.socks : closed.socks, c.host, c.port);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(back, c.back);
    }
    std::ifstream log(dir.path() / "targets");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "127.0.0.1:" + std::to_string(echo.port) + "\nlocalhost:" + std::to_string(echo.port) +
                       "\n1.1.1.1:80\n1.1.1.1:443\nexample.org:443\n");
}

TEST(VelcorDouble, EndsItselfWhenItsParentIsGone) {
    testing_support::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    // A shell starts the double and is then killed; the double must follow.
    platform::ProcessSpec launch;
    launch.program = "/bin/bash";
    // The shell puts the double in the background and writes its process id to the file. The wait
    // keeps the shell alive as the double's parent until it is terminated from here.
    launch.args = {"-c", "\"$0\" --masque --bind 127.0.0.1:0 & echo $! > \"$1\"; wait",
                   velcor_double::binary().string(), pid_file.string()};
    launch.pipe_output = false;
    auto shell = platform::spawn(launch);
    ASSERT_TRUE(shell.ok());
    int pid = 0;
    ASSERT_TRUE(testing_support::eventually([&] {
        std::ifstream in(pid_file);
        // The shell creates the file before the number is in it. Reading from a missing or empty
        // file fails, and the poll tries again.
        return static_cast<bool>(in >> pid);
    }));
    (*shell)->terminate();
    // An orphan is reaped by another process, perhaps late, so a zombie counts as gone just like a
    // missing entry in /proc.
    auto gone = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The command name stands in parentheses and may itself hold spaces or a closing one, so
        // the last one is sought. The state letter is two places on: in "12 (velcor) Z 1" it is
        // the Z.
        auto close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
    };
    EXPECT_TRUE(testing_support::eventually(gone)) << "the double outlived its parent";
}
