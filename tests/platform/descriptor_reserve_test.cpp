// The descriptors below the open-file limit that sockets and pipes leave to
// the program's own files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <optional>
#include <vector>

#include "platform/open_files.hpp"
#include "platform/socket.hpp"
#include "platform/splice_pipe.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;

// Connections and pipes made until the system refuses: a file can still be
// written, and so can as many more as the reserve holds.
TEST(DescriptorReserve, ConnectionsAndPipesLeaveTheLastDescriptorsToFiles) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    ASSERT_TRUE(listener.ok()) << listener.error();
    ASSERT_TRUE(listener->set_nonblocking().ok());
    const auto at = *listener->local_address();
    testing_support::TempDir dir;
    // A limit a little above what is open now.
    rlimit low{512, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<platform::TcpStream> held;
    std::vector<platform::SplicePipe> pipes;
    for (int i = 0; i < 600; ++i) {
        if (auto pipe = platform::SplicePipe::open()) pipes.push_back(std::move(*pipe));
        auto c = platform::connect_tcp(at, 5s);
        if (!c) break;
        held.push_back(std::move(c).value());
        // Each connection's other end, as a listener takes it.
        auto taken = listener->take_waiting();
        if (taken && *taken) held.push_back(std::move((*taken)->stream));
    }
    std::vector<std::ofstream> files;
    for (std::uint64_t i = 0; i < platform::kDescriptorsKeptForFiles - 1; ++i) {
        files.emplace_back(dir.path() / ("file-" + std::to_string(i)));
        EXPECT_TRUE(files.back().is_open()) << "file " << i << " with " << held.size() << " sockets open";
    }
    const std::size_t sockets = held.size();
    files.clear();
    held.clear();
    pipes.clear();
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_GT(sockets, 200u) << "sockets are made up to the reserve";
}

} // namespace
