// Tor's control port: the cookie it writes, the bootstrap it reports and the
// SOCKS listener it opened.
#include <algorithm>
#include <array>
#include <thread>

#include "carrier/carrier.hpp"
#include "platform/hex.hpp"
#include "platform/sentence_text.hpp"
#include "platform/stored_file.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "tor/tor_internal.hpp"

namespace tor {
namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr int kBootstrapLimitSecs = 180; // quoted in the message; the wait itself is a timing

using platform::trim_ascii_end;

// Tor's control port file and its cookie: a line and 32 bytes.
std::optional<std::string> read_file(const fs::path& p) {
    // A file that is absent, unreadable or over 64 KiB gives nullopt, which the polling callers
    // take as "not there yet" and try again.
    auto file = platform::read_stored_file(p, 64 * 1024);
    if (!file || file->state != platform::StoredFile::State::read) return std::nullopt;
    return std::move(file->bytes);
}

} // namespace

std::optional<platform::SocketAddress> control_address(std::string_view text) {
    std::string_view t = platform::trim_white_space(text);
    if (t.size() < 5 || !t.starts_with("PORT=")) return std::nullopt;
    return platform::SocketAddress::parse(platform::trim_white_space(t.substr(5)));
}

// Bytes read past a line end stay in buffer_, and start_ marks where the next line begins. If one
// read brings "250-a\r\n250 OK\r\n", the first call returns seven bytes and sets start_ to 7; the
// second returns "250 OK\r\n" without touching the stream.
platform::Result<std::string> ControlConnection::read_line() {
    const auto too_long = [] { return platform::fail("Tor sent a line longer than 16 KiB"); };
    for (;;) {
        const std::size_t nl = buffer_.find('\n', start_);
        if (nl != std::string::npos) {
            // The length includes the line end, so a line of exactly 16384 bytes with its "\n"
            // still passes.
            if (nl + 1 - start_ > kControlLineLimit) return too_long();
            std::string line = buffer_.substr(start_, nl + 1 - start_);
            start_ = nl + 1;
            return line;
        }
        // Dropping the lines already returned leaves just the unfinished one at the front. The
        // size test below then measures that line alone, and the end-of-stream branch can hand
        // over the whole buffer.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        // Tested before each further read, so a peer that never sends a line end can grow the
        // buffer to no more than the limit plus one chunk.
        if (buffer_.size() > kControlLineLimit) return too_long();
        std::array<char, kReadBuffer> chunk{};
        // The deadline is worked out anew for each read: the time allowed for one read, cut short
        // by the overall limit. Until bound_reads is called no deadline is set here, as until_
        // holds no useful time yet.
        if (each_read_) stream_.set_read_deadline(std::min(steady_clock::now() + *each_read_, until_));
        auto got = stream_.read_some(chunk);
        if (!got) return std::move(got).take_error();
        if (*got == 0) {
            std::string rest = std::move(buffer_);
            buffer_.clear();
            return rest;
        }
        buffer_.append(chunk.data(), *got);
    }
}

// Sends one command and reads its reply to the final line before returning. Replies carry no mark
// of the command they answer, so lines left unread would be taken for the answer to the next one.
// Inner line ends stay in the result; only the end is trimmed.
platform::Result<std::string> tor_control_command(ControlConnection& connection, std::string_view command) {
    std::string line(command);
    line += "\r\n";
    if (auto w = connection.write_all(line); !w)
        return platform::fail("cannot write to the Tor control port: " + w.error());
    std::string reply;
    for (;;) {
        auto got = connection.read_line();
        if (!got) return platform::fail("cannot read the Tor control port: " + got.error());
        // An empty line text means the stream ended before a final line came, so the part already
        // collected is given up rather than returned as a whole reply.
        if (got->empty()) return platform::fail("the Tor control port closed");
        if (!platform::is_valid_utf8(*got))
            return platform::fail("cannot read the Tor control port: stream did not contain valid UTF-8");
        reply += *got;
        // read_line limits a single line; this limits their sum, for a reply made of endless short
        // middle lines.
        if (reply.size() > kControlReplyLimit)
            return platform::fail("cannot read the Tor control port: Tor sent a reply longer than 64 KiB");
        // The fourth character decides: "250 OK" has a space there and ends the reply, "250-..."
        // has a hyphen and goes on. A line under four characters has no such mark and ends it too.
        const std::string_view bare = trim_ascii_end(*got);
        if (bare.size() < 4 || bare[3] == ' ') break;
        // A "-" (a middle line) or "+" (a data line): more follows. A line
        // cut short by the end of the stream is followed by the end.
    }
    return std::string(trim_ascii_end(reply));
}

platform::Result<std::string> tor_getinfo(ControlConnection& connection, std::string_view key) {
    auto reply = tor_control_command(connection, "GETINFO " + std::string(key));
    if (!reply) return reply;
    // The status code stays in the returned text, as the callers search for their keyword inside
    // it. A reply with another code becomes a failure that quotes it.
    if (reply->size() >= 3 && reply->starts_with("250")) return reply;
    return platform::fail("Tor refused GETINFO " + std::string(key) + ": " + platform::sentence_text(*reply));
}

platform::Result<std::uint16_t> tor_socks_listener(ControlConnection& connection) {
    auto reply = tor_getinfo(connection, "net/listeners/socks");
    if (!reply) return std::move(reply).take_error();
    const std::size_t open = reply->find('"');
    if (open == std::string::npos) return platform::fail("Tor did not report a SOCKS listener");
    const std::size_t close = reply->find('"', open + 1);
    const std::string listener =
        reply->substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    auto unreadable = [&] {
        return platform::fail("Tor reported a SOCKS listener we cannot read: " + platform::sentence_text(listener));
    };
    const std::size_t colon = listener.rfind(':');
    if (colon == std::string::npos) return unreadable();
    std::string_view port = std::string_view(listener).substr(colon + 1);
    if (port.starts_with('+')) port.remove_prefix(1);
    // Five digits at most keep the sum below at or under 99999, so it cannot overflow before the
    // test against 65535.
    if (port.empty() || port.size() > 5) return unreadable();
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return unreadable();
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return unreadable();
    return static_cast<std::uint16_t>(value);
}

// "PROGRESS=85 TAG=..." gives 85. A missing keyword, no digits or a number above 255 gives 0,
// which the bootstrap loop treats as no progress yet, so an odd reply leads to another poll and
// not to a failure.
std::uint8_t bootstrap_progress(std::string_view reply) {
    const std::size_t at = reply.find("PROGRESS=");
    if (at == std::string_view::npos) return 0;
    unsigned value = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + 9; i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i, ++digits) {
        // Adding stops once the value has passed 255, so a long run of digits cannot wrap round to
        // a small number; 2550 stays 2550 and is turned into 0 below.
        if (value <= 255) value = value * 10 + static_cast<unsigned>(reply[i] - '0');
    }
    if (digits == 0 || value > 255) return 0;
    return static_cast<std::uint8_t>(value);
}

std::optional<std::string> bootstrap_summary(std::string_view reply) {
    constexpr std::string_view key = "SUMMARY=\"";
    const std::size_t at = reply.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = reply.substr(at + key.size());
    // Without a closing quote, find gives npos and the rest of the reply is taken.
    return std::string(rest.substr(0, rest.find('"')));
}

// The process can be seen to have ended while its last lines are still in the pipes. This waits
// for the readers to finish so that the reason is not missed, and lets go of the mutex during each
// sleep because they need it to record that reason.
std::string early_end_reason(Shared& shared, std::uint64_t g, steady_clock::time_point until,
                             const app::Timings& timings) {
    for (;;) {
        {
            std::lock_guard lock(shared.ending_mutex);
            const Shared::Ending& e = shared.ending;
            const bool ours = e.generation == g;
            // Three things end the wait: a newer run owns the record, both pipes are read to the
            // end, or time is up. In the first case the texts belong to another run and just the
            // general message is given.
            if (!ours || e.open_pipes <= 0 || steady_clock::now() >= until) {
                // The refusal goes first because it names the faulty setting, where an [err] line
                // may only report that the start failed.
                if (ours && e.refusal) return "Tor refused its configuration: " + *e.refusal;
                if (ours && e.error) return "Tor stopped before its control port was ready: " + *e.error;
                return "Tor stopped before its control port was ready";
            }
        }
        std::this_thread::sleep_for(timings.tor_control_file_poll);
    }
}

namespace {

struct ControlFiles {
    platform::SocketAddress address;
    std::string cookie;
};

// The control port and the cookie, from the files Tor writes once it
// listens.
platform::Result<ControlFiles> read_control_files(Shared& shared, const fs::path& control_port_file,
                                                  const fs::path& cookie_file, std::uint64_t generation,
                                                  const app::Timings& timings) {
    const auto overtaken = [&] { return shared.generation.load() != generation; };
    // A stop ends these polls as it ends the bootstrap's. A Tor that ended meanwhile (a configuration it refused, above all)
    // ends the wait at once, with its own reason.
    const auto ended = [&] {
        // With no child held this answers false; the polls then end through the generation check
        // or the deadline.
        std::lock_guard lock(shared.child_mutex);
        return shared.child && shared.child->try_wait();
    };
    std::optional<platform::SocketAddress> address;
    // The generation is tested before the process. A stop also ends the process, and in the other
    // order it would be reported as Tor failing by itself.
    for (const auto until = steady_clock::now() + timings.tor_control_file_deadline;;) {
        if (overtaken()) return platform::fail(shared.stopped_while_starting());
        if (ended()) return platform::fail(early_end_reason(shared, generation, until, timings));
        if (steady_clock::now() >= until) return platform::fail("Tor never reported a control port");
        // A file caught half written may not parse as an address; it is then read again after the
        // pause.
        if (auto text = read_file(control_port_file))
            if ((address = control_address(*text))) break;
        std::this_thread::sleep_for(timings.tor_control_file_poll);
    }
    std::string cookie;
    // The cookie has a deadline of its own, so the two waits together can last up to twice
    // tor_control_file_deadline.
    for (const auto until = steady_clock::now() + timings.tor_control_file_deadline;;) {
        if (overtaken()) return platform::fail(shared.stopped_while_starting());
        if (ended()) return platform::fail(early_end_reason(shared, generation, until, timings));
        if (steady_clock::now() >= until) return platform::fail("Tor never wrote its control cookie");
        // An empty file counts as not written yet, since a file can exist before its content does.
        if (auto bytes = read_file(cookie_file); bytes && !bytes->empty()) {
            cookie = std::move(*bytes);
            break;
        }
        std::this_thread::sleep_for(timings.tor_control_file_poll);
    }
    return ControlFiles{*address, std::move(cookie)};
}

} // namespace

// Works in a fixed order: control files, connection, authentication, then polling until 100 %, and
// last the SOCKS listener. The status says "connected" only once that listener has answered. No
// lock is held during network calls, so a stop is not blocked by them and is noticed at the next
// check.
platform::Result<platform::SocketAddress> wait_bootstrapped(Shared& shared, const fs::path& control_port_file,
                                                            const fs::path& cookie_file, std::uint64_t generation,
                                                            bool bridged, const app::Timings& timings) {
    const auto overtaken = [&] { return shared.generation.load() != generation; };
    auto files = read_control_files(shared, control_port_file, cookie_file, generation, timings);
    if (!files) return std::move(files).take_error();
    const auto address = files->address;
    const std::string cookie = std::move(files->cookie);

    auto stream = platform::connect_tcp(address, timings.tor_control_connect_timeout);
    if (!stream) return platform::fail("cannot reach the Tor control port: " + stream.error());
    ControlConnection connection(std::move(*stream));
    // The whole bootstrap has its deadline, and a control port that answers
    // a byte at a time meets it as well as one that never answers.
    const auto until = steady_clock::now() + timings.tor_bootstrap_deadline;
    // Set before the first command so that authentication falls under the limit too. The time
    // spent on the files and on connecting is not part of it.
    connection.bound_reads(timings.tor_control_read_timeout, until);
    // The percentage is the last one the loop stored in the status, copied under its lock; 0 to 99
    // are the usual values here.
    const auto too_late = [&] {
        unsigned reached = 0;
        {
            std::lock_guard lock(shared.status_mutex);
            reached = shared.status.bootstrap;
        }
        return platform::fail("Tor did not build a circuit in " + std::to_string(kBootstrapLimitSecs) +
                              "s; it reached " + std::to_string(reached) +
                              (bridged ? "%. If this network blocks these bridges, fetch new ones or choose another "
                                         "transport."
                                       : "%. If this network blocks Tor, turn bridges on."));
    };
    // A read cut off by the overall deadline comes back as a plain read error. Once that deadline
    // has passed, the message about the unfinished circuit replaces it; before then the error
    // itself is returned.
    const auto failed = [&](platform::Result<std::string> reply) -> platform::Result<platform::SocketAddress> {
        if (steady_clock::now() >= until) return too_late();
        return std::move(reply).take_error();
    };

    // The cookie is raw bytes and could hold a line end that would split the command. In hex, 32
    // bytes become 64 plain digits.
    auto auth = tor_control_command(connection, "AUTHENTICATE " + platform::hex_lower(cookie));
    if (!auth) return failed(std::move(auth));
    if (!auth->starts_with("250"))
        return platform::fail("the Tor control port refused authentication: " + platform::sentence_text(*auth));

    for (;;) {
        if (steady_clock::now() >= until) return too_late();
        if (overtaken()) return platform::fail(shared.stopped_while_starting());
        {
            std::lock_guard lock(shared.child_mutex);
            // The lock covers just this look at the child and is released before the query below,
            // which can wait on the network.
            if (!shared.child) return platform::fail(shared.stopped_while_starting());
            if (shared.child->try_wait()) return platform::fail("Tor stopped before it built a circuit");
        }
        auto phase = tor_getinfo(connection, "status/bootstrap-phase");
        if (!phase) return failed(std::move(phase));
        const std::uint8_t progress = bootstrap_progress(*phase);
        {
            std::lock_guard lock(shared.status_mutex);
            shared.status.bootstrap = progress;
            shared.status.bootstrapSummary = bootstrap_summary(*phase);
        }
        // Reaching 100 is the only way out of the polling towards the listener; the deadline,
        // generation and process are checked again after each pause.
        if (progress <= 99) {
            std::this_thread::sleep_for(timings.tor_bootstrap_poll);
            continue;
        }
        auto port = tor_socks_listener(connection);
        if (!port) {
            if (steady_clock::now() >= until) return too_late();
            return std::move(port).take_error();
        }
        // What Tor says it opened must be a SOCKS5 listener before anything
        // is pointed at it (a port of another program, 9, say, is not).
        const auto listener = platform::SocketAddress::loopback(*port);
        if (auto answered = carrier::check_socks5_listener(listener, timings.socket_connect_timeout); !answered)
            return platform::fail("Tor reported its SOCKS listener on " + listener.to_string() + ", but " +
                                  answered.error());
        {
            std::lock_guard lock(shared.status_mutex);
            // The SOCKS check above takes time in which a stop can come. Looking at the generation
            // again under the status lock keeps an overtaken start from marking itself
            // "connected".
            if (overtaken()) return platform::fail(shared.stopped_while_starting());
            shared.status.socksPort = *port;
            shared.status.state = "connected";
            shared.status.bootstrap = 100;
        }
        return platform::SocketAddress::loopback(*port);
    }
}

} // namespace tor
