// The control client: status lines, chunked bodies and their limits, and
// whole requests against a loopback server that answers a canned reply.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "chain/chain_control.hpp"
#include "platform/socket.hpp"

namespace {

using chain::ReplyReader;

// A reader over fixed bytes, handed out `step` bytes at a time, failing with
// `failure` at the end when one is given.
ReplyReader reader_of(std::string bytes, std::size_t step = 3, std::optional<std::string> failure = std::nullopt) {
    // Values captured by copy are const inside this lambda, so a shared pointer carries the
    // position; it also keeps copies of the reader's function at the same place in the data.
    auto pos = std::make_shared<std::size_t>(0);
    auto data = std::make_shared<std::string>(std::move(bytes));
    return ReplyReader([=](char* buf, std::size_t n) -> platform::Result<std::size_t> {
        if (*pos >= data->size()) {
            if (failure) return platform::fail(*failure);
            return std::size_t{0};
        }
        // With the default step of 3, the bytes of "4\r\nWiki" come as the size line and then Wik,
        // so lines and chunks get split across reads.
        const std::size_t k = std::min({n, step, data->size() - *pos});
        std::copy_n(data->data() + *pos, k, buf);
        *pos += k;
        return k;
    });
}

TEST(ChainControl, StatusLines) {
    // The code is the second word, whatever the first says, and a plus sign or a missing reason is
    // accepted. 65535 passes and 65536 does not: the value has to fit 16 bits.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},         {"HTTP/1.1 +204\r\n", 204},        {"anything 401 Unauthorized\n", 401},
        {"HTTP/1.1 65535 X\r\n", 65535},      {"HTTP/1.1\r\n", std::nullopt},    {"HTTP/1.1 OK 200\r\n", std::nullopt},
        {"HTTP/1.1 65536\r\n", std::nullopt}, {"HTTP/1.1 -1\r\n", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [line, code] : cases) {
        auto got = chain::parse_status_line(line);
        if (code) {
            ASSERT_TRUE(got.ok()) << line;
            EXPECT_EQ(*got, *code) << line;
        } else {
            ASSERT_FALSE(got.ok()) << line;
            EXPECT_EQ(got.error(), "the chain gave an unreadable reply") << line;
        }
    }
}

TEST(ChainControl, ChunkedBodies) {
    struct Case {
        std::string bytes;
        std::optional<std::string> body; // or the error's beginning in `error`
        std::string error;
    };
    const std::string nine_mib = std::to_string(0) + "900000\r\n";
    // Sizes are hexadecimal and the limit is 8 MiB. 900000 is 9 MiB and is refused on its size
    // line; 800000 is exactly 8 MiB, gets past the limit and fails because no data follows.
    // 10000000000000000 is 2 to the 64th and overflows. A space after the digits is refused, an
    // extension after a semicolon is skipped.
    const Case cases[] = {
        {"4\r\nWiki\r\n5;x=1\r\npedia\r\n0\r\n\r\n", "Wikipedia", ""},
        {"\r\n+3\r\nabc\r\n0\r\ntrailer: ignored\r\n", "abc", ""},
        {"3 ;ext\r\nabc\r\n0\r\n", std::nullopt, "the chain framed its reply in a way we cannot read"},
        {"zz\r\n", std::nullopt, "the chain framed its reply in a way we cannot read"},
        {"+\r\n", std::nullopt, "the chain framed its reply in a way we cannot read"},
        {"-1\r\n", std::nullopt, "the chain framed its reply in a way we cannot read"},
        {"10000000000000000\r\n", std::nullopt, "the chain framed its reply in a way we cannot read"},
        {"900000\r\n", std::nullopt, "the chain sent more than we are willing to hold"},
        {"800000\r\n", std::nullopt, "the chain stopped mid-reply: "},
        {"5\r\nab", std::nullopt, "the chain stopped mid-reply: "},
        {"3\r\nabc\r\n", std::nullopt, "the chain stopped mid-reply: the stream ended early"}, // no last chunk
        {"", std::nullopt, "the chain stopped mid-reply: the stream ended early"},
        {"2\r\n\xC3\x28\r\n0\r\n", std::nullopt, "the chain sent something that is not text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 40));
        auto reader = reader_of(c.bytes);
        auto got = chain::read_chunked_body(reader);
        if (c.body) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, *c.body);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        }
    }
}

TEST(ChainControl, ChunksAddingUpPastTheLimitAreRefused) {
    // 0x400000 is 4 MiB, so two chunks reach the limit exactly without either being too large
    // alone. One more byte must then be refused, which shows that the sum is checked.
    std::string bytes = "400000\r\n" + std::string(0x400000, 'a') + "\r\n";
    bytes += "400000\r\n" + std::string(0x400000, 'b') + "\r\n";
    auto exactly = reader_of(bytes + "0\r\n", 1 << 16);
    auto fits = chain::read_chunked_body(exactly);
    ASSERT_TRUE(fits.ok()) << fits.error();
    EXPECT_EQ(fits->size(), 8u << 20);
    auto over = reader_of(bytes + "1\r\nc\r\n0\r\n", 1 << 16);
    auto refused = chain::read_chunked_body(over);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the chain sent more than we are willing to hold");
}

TEST(ChainControl, AReadFailureOnASizeLineIsTheSystemTextAlone) {
    // No bytes at all, so the failure strikes on the first size line and is passed on without the
    // mid-reply prefix.
    auto reader = reader_of("", 3, "Connection reset by peer");
    auto got = chain::read_chunked_body(reader);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Connection reset by peer");
}

// One connection answered with `reply`; the request it got is kept.
class CannedServer {
public:
    explicit CannedServer(std::string reply) {
        // Binding before the thread starts means the port already listens when the constructor
        // returns; a client that connects before accept waits in the queue. Port 0 lets the system
        // choose.
        auto l = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
        address_ = *l->local_address();
        // The thread owns the listener and the reply but writes request_ through this, so the
        // object must not move or die before the join.
        thread_ = std::thread([this, l = std::move(*l), reply = std::move(reply)]() mutable {
            auto c = l.accept();
            if (!c) return;
            (void)c->set_read_timeout(std::chrono::seconds(10));
            char buf[4096];
            // True once the head and the declared body are in. The 16 is the length of
            // "Content-Length: "; a request without that header counts as having no body.
            // Answering earlier could miss a body sent in a separate write.
            auto complete = [this] {
                const auto end = request_.find("\r\n\r\n");
                if (end == std::string::npos) return false;
                const auto at = request_.find("Content-Length: ");
                const std::size_t length = at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
                return request_.size() >= end + 4 + length;
            };
            while (!complete()) {
                auto got = c->read_some(buf);
                if (!got || *got == 0) break;
                request_.append(buf, *got);
            }
            (void)c->write_all(reply);
        });
    }
    // request() may have joined already. The thread waits in accept until a client comes, so a
    // server nobody connects to would hang here.
    ~CannedServer() {
        if (thread_.joinable()) thread_.join();
    }
    chain::ChainController controller() const { return {address_, "s3cret"}; }
    // Joining first makes request_ final before it is read. Call it once, after the client call: a
    // second join would throw.
    const std::string& request() {
        thread_.join();
        return request_;
    }

private:
    platform::SocketAddress address_;
    std::string request_;
    std::thread thread_;
};

TEST(ChainControl, RequestsCarryTheSecretAndEveryFixedHeader) {
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto got = chain::chain_api_request(server.controller(), "PUT", "/proxies/exit", std::string("{\"name\":\"a\"}"));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "ok");
    const std::string port = std::to_string(server.controller().address.port);
    // The host carries the port the system chose, so the text is built here. 12 is the length of
    // {"name":"a"}.
    EXPECT_EQ(server.request(), "PUT /proxies/exit HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                    "\r\nAuthorization: Bearer s3cret\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 12\r\nConnection: close\r\n\r\n{\"name\":\"a\"}");
}

TEST(ChainControl, Replies) {
    struct Case {
        std::string reply;
        bool ok;
        std::string text; // the body, or the error
    };
    // Of two Transfer-Encoding headers the later decides, and header names match in any case. A
    // declared length cuts off what follows it, and 1073741824 is refused as too much although
    // only two bytes arrive. The 404 row reports bad framing instead of its status, so the body is
    // read before the status is judged.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=1\r\npedia\r\n0\r\n\r\n", true,
         "Wikipedia"},
        {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\nTransfer-Encoding: identity\r\n\r\nplain", true, "plain"},
        {"HTTP/1.1 204 No Content\r\n\r\n", true, ""},
        {"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", true, ""},
        // Cut off before its end: in the head, in a declared length, before the last chunk.
        {"HTTP/1.1 200 OK\r\nX: y", false, std::string(chain::kCutShort)},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, std::string(chain::kCutShort)},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, std::string(chain::kCutShort)},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n", false, std::string(chain::kCutShort)},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\nxx", false, std::string(chain::kTooMuch)},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nokay and more", true, "okay"},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n{}", false, "the chain refused that request (401)"},
        {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         "the chain framed its reply in a way we cannot read"},
        {"HTTP/1.1 OK 200\r\n\r\n", false, "the chain gave an unreadable reply"},
        {"", false, "the chain gave an unreadable reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 40));
        CannedServer server(c.reply);
        auto got = chain::chain_api_request(server.controller(), "GET", "/version", std::nullopt);
        ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error());
        EXPECT_EQ(got.ok() ? *got : got.error(), c.text);
    }
}

// One connection whose answer goes wrong in time: "silent" never answers,
// "trickle" sends a header line every 20 ms without end, "endless" sends a
// body without end. Ends once the client has gone.
class MisbehavingServer {
public:
    explicit MisbehavingServer(std::string how) {
        auto l = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
        address_ = *l->local_address();
        thread_ = std::thread([l = std::move(*l), how = std::move(how)]() mutable {
            auto c = l.accept();
            if (!c) return;
            char buf[4096];
            std::string request;
            // Waits for the end of the head alone, which is enough for the GET requests sent to
            // it.
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto got = c->read_some(buf);
                if (!got || *got == 0) return;
                request.append(buf, *got);
            }
            if (how == "silent") {
                while (true) {
                    auto got = c->read_some(buf);
                    if (!got || *got == 0) return;
                }
            }
            if (how == "trickle") {
                if (!c->write_all("HTTP/1.1 200 OK\r\n")) return;
                while (c->write_all("X-Slow: 1\r\n")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return;
            }
            // Reached by any text other than the two above. The head declares no length, so the
            // body would run until the connection closes.
            if (!c->write_all("HTTP/1.1 200 OK\r\n\r\n")) return;
            const std::string block(1 << 16, 'x');
            while (c->write_all(block)) {}
        });
    }
    // The thread ends only when the client's connection is gone, so a request that kept it open
    // would hang the test here.
    ~MisbehavingServer() { thread_.join(); }
    chain::ChainController controller() const { return {address_, "s3cret"}; }

private:
    platform::SocketAddress address_;
    std::thread thread_;
};

long peak_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Linux counts ru_maxrss in KiB. It is a high-water mark and never falls, so a difference
    // shows only growth beyond the earlier peak.
    return u.ru_maxrss;
}

// Before, a silent port held a request for its 30 s receive limit, a
// trickling one held it for ever, and an endless answer was read whole into
// memory; a stop could cut none of them short.
TEST(ChainControl, EveryRequestEndsByItsDeadlineItsLimitOrAStop) {
    struct Case {
        const char* how;
        bool stop; // a stop comes while it waits
        std::string_view error;
        // Short where the deadline must end it; long where the cap or a stop
        // must come first, however slowly a loaded machine moves the bytes.
        std::chrono::milliseconds deadline;
    };
    using std::chrono::milliseconds;
    // The deadline settles which end is expected: 500 ms where time must run out, ten minutes
    // where the 8 MiB cap or the stop has to come first.
    const Case cases[] = {
        {"silent", false, chain::kNotInTime, milliseconds(500)},
        {"trickle", false, chain::kNotInTime, milliseconds(500)},
        {"endless", false, chain::kTooMuch, milliseconds(600000)},
        {"silent", true, chain::kStoppedMidRequest, milliseconds(600000)},
        {"trickle", true, chain::kStoppedMidRequest, milliseconds(600000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.how) + (c.stop ? " with a stop" : ""));
        MisbehavingServer server(c.how);
        // Atomic, because the stopper thread sets it while the request polls it through give_up.
        std::atomic<bool> stopped{false};
        chain::RequestLimits limits;
        limits.deadline = c.deadline;
        limits.stop_check = std::chrono::milliseconds(20);
        limits.give_up = [&] { return stopped.load(); };
        std::thread stopper;
        if (c.stop)
            stopper = std::thread([&] {
                // 200 ms gives the request time to get under way, so the stop meets it while it
                // waits.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                stopped = true;
            });
        const long before = peak_kib();
        auto got = chain::chain_api_request(server.controller(), "GET", "/version", std::nullopt, limits);
        // Joined before the first ASSERT: an early return that destroyed a joinable thread would
        // end the process.
        if (stopper.joinable()) stopper.join();
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.error);
        // 100 MiB is far above the 8 MiB cap and far below what an unlimited read would collect.
        EXPECT_LT(peak_kib() - before, 100 * 1024) << "KiB more at the peak";
    }
}

// A loopback address nobody listens on.
platform::SocketAddress closed_port() {
    auto l = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    // The address is copied out before the listener closes at the return, and the port then
    // refuses connections.
    return *l->local_address();
}

TEST(ChainControl, NobodyListeningIsNotAnswering) {
    const auto address = closed_port();
    auto got = chain::chain_api_request({address, "x"}, "GET", "/version", std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().starts_with("the chain is not answering: ")) << got.error();
}

TEST(ChainControl, ReadyWaitGivesTheLastFailureAtItsDeadline) {
    const auto address = closed_port();
    // Waits shrink to a hundredth, so the deadline comes quickly.
    const auto timings = app::Timings{}.scaled(0.01);
    auto ready = chain::wait_chain_ready({address, "x"}, timings);
    ASSERT_FALSE(ready.ok());
    EXPECT_TRUE(ready.error().starts_with("the chain did not become ready: the chain is not answering: "))
        << ready.error();
    auto tun = chain::wait_chain_tun({address, "x"}, timings);
    ASSERT_FALSE(tun.ok());
    // Unlike the ready wait, this one gives a fixed text and drops the last failure.
    EXPECT_EQ(tun.error(), chain::kTunNeedsPermission);
}

} // namespace
