// Loopback benchmark of the local proxies against a direct SOCKS5 connection.
// Every way goes through one SOCKS5 upstream, Debian's dante server, to one
// origin process; the bridge, the LAN share, privoxy and tinyproxy each run in
// a process of their own, so their memory and CPU are theirs alone.
//
// Columns: bulk MB/s (one large answer, median of the rounds, taken in turn
// over the ways like the requests); requests per second one at a time (the
// origin by name, as a browser asks) and 32 at once (each on a new
// connection, taken in turn over the ways, so the upstream's drift reaches
// all alike), and the slowest of the 32 at once: a request that waited out a
// SYN sent again (a second) hides in the rate and shows there; the latency a
// small request adds over direct (p50, p99); one write-write-read exchange
// through a tunnel (the far side answers in two small writes: delayed-ACK
// stalls show here, median of 20 after the first 40); memory per idle tunnel
// at 1,000 and 5,000 tunnels, taken once the threads that served them have
// ended, the proxy's own resident memory and that plus what the kernel grows
// by for it: every slab cache, the kernel stacks and the page tables, less
// what as many direct tunnels grow them by just after (direct's own in
// brackets on its row); and the proxy's CPU seconds per GB moved.
// Direct speaks SOCKS5 through a plain client of the benchmark's own, not the
// program's. "plain forwarder" relays SOCKS5 to the upstream in a process of
// its own, one read and one write a message: what one more relaying process
// costs on this machine, in the same run.
// A second table takes the large answer down and an upload as large up, each
// through a tunnel of every way in (CONNECT, or SOCKS5 for direct, the
// forwarder and the share's SOCKS5 way in), as HTTPS carries a download and
// an upload, with the proxy's CPU for each and the upstream's: danted reads
// an upload on one thread, so what a way makes each byte cost it limits
// the upload's speed. A "splicing forwarder" row, the plain forwarder
// moving every message through a pipe instead, shows what splicing does
// there: the bytes it hands on reach danted in page-sized pieces, which cost
// danted more than copied ones. "HTTP bridge, a second process" is the
// bridge again: the gap between its two rows is what the run's noise alone
// makes of a way. The table's ratios are each round's against direct's and
// the plain forwarder's in the same round (the median over the rounds), and
// the rounds take the ways in an order of their own each time: on a machine
// shared with other work, two ways taken seconds apart see the same load,
// two medians of their own rounds do not.
// A third gives, for the 32 clients at once, the CPU each request costs the
// whole machine and the proxy alone, how often the proxy's threads were
// switched in for it, how busy the machine's CPUs were, the requests' times
// (p50, p99.9, slowest), the worst block against direct's block of the same
// turn, the slowest connect of a client, and how many SYNs the namespace sent
// again and how often a listener's queue overflowed meanwhile.
// A last table takes small requests back to back, each on a new connection,
// the origin named by host name, as a browser sends them.
//
// Run inside the loopback-only namespace, as root (dante drops to nobody):
//   scripts/in-netns build/bench/bench_proxies [--short] [--bulk-mib N] [--requests N] [--rounds N]
//                                              [--blocks N] [--tunnels N,N] [--back-to-back N]
//                                              [--ways bridge,share,privoxy,tinyproxy]
//                                              [--bulk-only] [--x32-runs N]
// A whole run takes about six minutes on a quiet 15-core machine (it took
// 14 at a load of 35 to 40); --short (128 MiB, 3 rounds, 1,000 requests, 5
// blocks, 1,000 tunnels) about two (3 at a load of 38).
// --bulk-only takes only the bulk rows and the tunnel table (--bulk-only
// --rounds 9 about three minutes); --x32-runs N only the 32 at once, N
// runs of the blocks one after the other, a line per way and run (with
// --ways share-socks5: direct, the forwarder and the share's SOCKS5 way in);
// its lines also give, for the ways spoken to in SOCKS5, the slowest answer
// to a greeting (the proxy slow to take up its client) and to a CONNECT (its
// dial to the upstream, or a wait for one), beside direct's from dante.
// The rows "one origin" repeat small requests to an origin that keeps its
// connections (each still on a new connection to the proxy, and direct as
// ever on a new SOCKS5 connection); "SOCKS5 in" speaks SOCKS5 to the share.
// "in a tunnel" sends each small request in a CONNECT tunnel of its own, as
// HTTPS goes through the bridge.
// --ways also takes bridge-one, bridge-tunnel, share-one and share-socks5 for one row.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_bridge/http_bridge.hpp"
#include "http_bridge/loopback_doubles.hpp"
#include "lan_share/lan_share.hpp"
#include "platform/process.hpp"
#include "support/fake_app.hpp"

namespace {

using platform::SocketAddress;
using platform::TcpStream;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSmallBody = 512;
std::uint64_t g_bulk_bytes = 512ull << 20;

// --- the origin process -------------------------------------------------

// Takes an upload: the body's Content-Length bytes, the first of them
// already in `got` past the head, answered once all have come.
void take_upload(TcpStream& s, const std::string& got, std::size_t head_end) {
    const auto at = got.find("Content-Length: ");
    if (at == std::string::npos || at > head_end) return;
    std::uint64_t left = std::stoull(got.substr(at + 16));
    left -= std::min<std::uint64_t>(left, got.size() - head_end - 4);
    std::vector<char> buffer(1 << 16);
    while (left > 0) {
        auto n = s.read_some(std::span<char>(buffer.data(), std::min<std::uint64_t>(left, buffer.size())));
        if (!n || *n == 0) return;
        left -= *n;
    }
    if (!s.write_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")) return;
    s.shutdown_write();
    (void)doubles::read_to_end(s);
}

// "/bulk" answers g_bulk_bytes, a PUT to "/upload" takes its body, anything
// else answers kSmallBody bytes.
void serve_http(TcpStream& s) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = s.read_some(buffer);
        if (!n || *n == 0) return;
        head.append(buffer, *n);
    }
    if (head.starts_with("PUT /upload ")) return take_upload(s, head, head.find("\r\n\r\n"));
    const bool bulk = head.find(" /bulk ") != std::string::npos;
    const std::uint64_t length = bulk ? g_bulk_bytes : kSmallBody;
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    if (!bulk) reply.append(kSmallBody, 's');
    if (!s.write_all(reply)) return;
    if (bulk) {
        const std::string chunk(1 << 16, 'b');
        for (std::uint64_t left = length; left > 0;) {
            auto n = std::min<std::uint64_t>(left, chunk.size());
            if (!s.write_all(std::string_view(chunk.data(), n))) return;
            left -= n;
        }
    }
    s.shutdown_write();
    (void)doubles::read_to_end(s);
}

// As an origin that keeps its connections: every request on a connection
// gets the small answer, and one that says "Connection: close" is its last.
void serve_http_keeping(TcpStream& s) {
    std::string got;
    char buffer[4096];
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSmallBody) + "\r\n\r\n" + std::string(kSmallBody, 's');
    for (;;) {
        std::size_t end;
        while ((end = got.find("\r\n\r\n")) == std::string::npos) {
            auto n = s.read_some(buffer);
            if (!n || *n == 0) return;
            got.append(buffer, *n);
        }
        const bool last = got.find("Connection: close") < end;
        got.erase(0, end + 4);
        if (!s.write_all(reply)) return;
        if (last) {
            s.shutdown_write();
            (void)doubles::read_to_end(s);
            return;
        }
    }
}

// Each byte asked is answered in two writes of one byte, as a TLS handshake
// or SSH answers in pieces.
void serve_two_pieces(TcpStream& s) {
    // Each piece leaves at once, as a server that flushes its records does.
    (void)s.set_no_delay();
    char c;
    for (;;) {
        auto n = s.read_some(std::span<char>(&c, 1));
        if (!n || *n == 0) return;
        // A moment between the pieces, as a server working out its second
        // record, so they cannot travel as one along the way.
        if (!s.write_all("a")) return;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (!s.write_all("b")) return;
    }
}

// Each byte comes straight back.
void serve_echo(TcpStream& s) {
    (void)s.set_no_delay();
    char c;
    while (s.read_exact(std::span<char>(&c, 1)) && s.write_all(std::string_view(&c, 1))) {}
}

// The plain forwarder: each connection relayed to the SOCKS5 upstream as it
// stands, on one thread that waits on all of them at once and does one read
// and one write for each message, nothing else. In a process of its own,
// it is what one more relaying process costs a request on this machine, in
// the same run. Splicing, it moves each message through a pipe of the
// direction's instead, its bytes never copied: what that does to an upload
// and to the upstream that reads it, beside the copying one.
SocketAddress g_forward_to;

[[noreturn]] void forward_plainly(platform::TcpListener& listener, bool splicing) {
    // A connection's two sockets, which of them has ended its input, and
    // when splicing, the pipe toward each ([i] carries what fd[i] reads).
    struct Pair {
        int fd[2];
        bool ended[2] = {false, false};
        int pipe[2][2] = {{-1, -1}, {-1, -1}};
    };
    struct Side {
        Pair* pair;
        int i;
    };
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener.fd(), &e);
    std::vector<epoll_event> events(256);
    char buffer[1 << 16];
    const int one = 1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(g_forward_to.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        for (int k = 0; k < n; ++k) {
            auto* side = static_cast<Side*>(events[k].data.ptr);
            if (side == nullptr) {
                const int client = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (up < 0 || ::connect(up, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                    ::close(client);
                    if (up >= 0) ::close(up);
                    continue;
                }
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto* pair = new Pair{{client, up}};
                for (int i : {0, 1})
                    if (splicing && ::pipe2(pair->pipe[i], O_CLOEXEC) == 0)
                        ::fcntl(pair->pipe[i][1], F_SETPIPE_SZ, 256 * 1024);
                for (int i : {0, 1}) {
                    epoll_event add{};
                    add.events = EPOLLIN;
                    add.data.ptr = new Side{pair, i};
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, pair->fd[i], &add);
                }
                continue;
            }
            Pair& p = *side->pair;
            const int from = p.fd[side->i], onto = p.fd[1 - side->i];
            const int* pipe = p.pipe[side->i];
            const ssize_t got = splicing ? ::splice(from, nullptr, pipe[1], nullptr, 256 * 1024, SPLICE_F_MOVE)
                                         : ::read(from, buffer, sizeof buffer);
            if (got > 0) {
                for (ssize_t sent = 0; sent < got;) {
                    const auto left = static_cast<std::size_t>(got - sent);
                    const ssize_t w = splicing ? ::splice(pipe[0], nullptr, onto, nullptr, left, SPLICE_F_MOVE)
                                               : ::write(onto, buffer + sent, left);
                    if (w <= 0) break;
                    sent += w;
                }
                continue;
            }
            // Its end of stream goes on to the other side; once both sides
            // have ended, both close.
            ::epoll_ctl(ep, EPOLL_CTL_DEL, from, nullptr);
            ::shutdown(onto, SHUT_WR);
            p.ended[side->i] = true;
            const bool both = p.ended[1 - side->i];
            delete side;
            if (both) {
                for (int i : {0, 1}) {
                    ::close(p.fd[i]);
                    for (int end : p.pipe[i])
                        if (end >= 0) ::close(end);
                }
                delete &p;
            }
        }
    }
}

// Accepts and holds every connection, on one thread, until its peer closes
// it: the upstream then lets its side go too, so the next count starts from
// nothing.
void hold_until_closed(platform::TcpListener& listener) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<TcpStream> held(1);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = 0;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener.fd(), &e);
    std::vector<std::size_t> free_slots;
    std::vector<epoll_event> events(256);
    for (;;) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            const std::size_t slot = events[i].data.u64;
            if (slot == 0) {
                auto c = listener.accept();
                if (!c) continue;
                std::size_t at = held.size();
                if (!free_slots.empty()) {
                    at = free_slots.back();
                    free_slots.pop_back();
                } else {
                    held.emplace_back();
                }
                held[at] = std::move(c).value();
                epoll_event add{};
                add.events = EPOLLIN | EPOLLRDHUP;
                add.data.u64 = at;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, held[at].fd(), &add);
                continue;
            }
            char scratch[256];
            const ssize_t got = ::recv(held[slot].fd(), scratch, sizeof scratch, MSG_DONTWAIT);
            if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
            ::epoll_ctl(ep, EPOLL_CTL_DEL, held[slot].fd(), nullptr);
            // Closed with a reset, so neither side waits out TIME_WAIT: dante
            // binds each outgoing socket before connecting, and tens of
            // thousands of waiting ports would leave it none to bind.
            const linger reset{1, 0};
            ::setsockopt(held[slot].fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            held[slot].close();
            free_slots.push_back(slot);
        }
    }
}

// --- child processes -------------------------------------------------------

struct ChildServer {
    pid_t pid = -1;
    int lifeline = -1; // closing it ends the child
    std::vector<std::uint16_t> ports;
};

// Forks a child that runs `setup` (which answers the ports it listens on),
// reports them, and lives until the parent closes the lifeline or dies.
ChildServer fork_server(const std::function<std::vector<std::uint16_t>()>& setup) {
    int report[2], life[2];
    if (::pipe(report) != 0 || ::pipe(life) != 0) std::abort();
    ChildServer child;
    child.pid = ::fork();
    if (child.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(report[0]);
        ::close(life[1]);
        ::signal(SIGPIPE, SIG_IGN);
        auto ports = setup();
        std::string text;
        for (auto p : ports) text += std::to_string(p) + " ";
        text += "\n";
        if (::write(report[1], text.data(), text.size()) < 0) ::_exit(1);
        char c;
        while (::read(life[0], &c, 1) > 0) {}
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(life[0]);
    child.lifeline = life[1];
    std::string text;
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') text.push_back(c);
    ::close(report[0]);
    std::istringstream in(text);
    for (unsigned p; in >> p;) child.ports.push_back(static_cast<std::uint16_t>(p));
    return child;
}

void end_child(ChildServer& child) {
    if (child.pid <= 0) return;
    ::close(child.lifeline);
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    child.pid = -1;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::filesystem::path p = std::filesystem::path(dir) / name;
        if (std::filesystem::exists(p)) return p;
    }
    return std::nullopt;
}

std::uint16_t free_port() {
    auto l = platform::TcpListener::bind(SocketAddress::loopback(0));
    return l ? l->local_address()->port : 0;
}

// An outside program run as a child for the length of the benchmark.
struct Peer {
    std::string label;
    std::unique_ptr<platform::Child> child;
    SocketAddress address;
    std::string skipped;
};

Peer start_peer(const std::string& label, const std::string& program, const std::filesystem::path& dir,
                const std::function<std::string(std::uint16_t)>& config, std::vector<std::string> args_before_config,
                std::vector<std::string> args_after_config = {}, std::uint16_t fixed_port = 0) {
    Peer peer{label, nullptr, {}, ""};
    auto path = find_program(program);
    if (!path) {
        peer.skipped = "not installed";
        return peer;
    }
    const std::uint16_t port = fixed_port ? fixed_port : free_port();
    const auto file = dir / (program + ".conf");
    std::ofstream(file) << config(port);
    platform::ProcessSpec launch;
    launch.program = *path;
    launch.args = std::move(args_before_config);
    launch.args.push_back(file.string());
    launch.args.insert(launch.args.end(), args_after_config.begin(), args_after_config.end());
    launch.pipe_output = false;
    auto child = platform::spawn(launch);
    if (!child) {
        peer.skipped = child.error();
        return peer;
    }
    peer.child = std::move(child).value();
    peer.address = SocketAddress::loopback(port);
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        if (platform::connect_tcp(peer.address, 1s).ok()) return peer;
        if (peer.child->try_wait()) break;
        std::this_thread::sleep_for(20ms);
    }
    peer.child->terminate();
    peer.child.reset();
    peer.skipped = "did not start listening";
    return peer;
}

// --- what a process costs --------------------------------------------------

// The process and its children (tinyproxy and dante fork helpers).
std::vector<pid_t> family(pid_t pid) {
    std::vector<pid_t> out{pid};
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream in(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        in >> state >> ppid;
        if (ppid == pid) out.push_back(std::stoi(name));
    }
    return out;
}

// Resident KiB of the processes.
double resident_kib(const std::vector<pid_t>& pids) {
    double total = 0;
    for (pid_t pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) total += std::stod(line.substr(6));
    }
    return total;
}

// A process's /proc stat fields after its name: [1] its parent, [11] and
// [12] its own CPU ticks, [13] and [14] those of its children it has reaped.
std::vector<std::string> stat_fields(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    std::vector<std::string> fields;
    auto close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream in(line.substr(close + 2));
    for (std::string f; in >> f;) fields.push_back(f);
    return fields.size() > 14 ? fields : std::vector<std::string>{};
}

double ticks_to_seconds(double ticks) { return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// CPU seconds the processes have used.
double cpu_seconds(const std::vector<pid_t>& pids) {
    double ticks = 0;
    for (pid_t pid : pids)
        if (const auto f = stat_fields(std::to_string(pid)); !f.empty()) ticks += std::stod(f[11]) + std::stod(f[12]);
    return ticks_to_seconds(ticks);
}

// The CPU ticks of a process tree read from /proc: by pid, its own and its
// reaped children's.
std::map<pid_t, std::pair<double, double>> tree_ticks(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents; // (pid, parent)
    std::vector<std::pair<double, double>> ticks;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto f = stat_fields(name);
        if (f.empty()) continue;
        parents.emplace_back(std::stoi(name), std::stoi(f[1]));
        ticks.emplace_back(std::stod(f[11]) + std::stod(f[12]), std::stod(f[13]) + std::stod(f[14]));
    }
    std::vector<pid_t> tree = {root};
    std::map<pid_t, std::pair<double, double>> out;
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (std::size_t k = 0; k < parents.size(); ++k) {
            if (parents[k].first == tree[i]) out[tree[i]] = ticks[k];
            if (parents[k].second == tree[i]) tree.push_back(parents[k].first);
        }
    return out;
}

// CPU seconds a process and all its descendants have used, those that have
// ended and been reaped too: the SOCKS5 upstream forks children that come
// and go. A child reaped while the tree is read would be counted twice or
// not at all (its whole life's CPU moves to its parent's reaped children's
// at once, and a child that served a run's every upload holds seconds of
// it), so the tree is read until two readings name the same processes with
// the same reaped children's CPU, and the later one is taken.
double tree_cpu_seconds(pid_t root) {
    auto last = tree_ticks(root);
    for (int tries = 0;; ++tries) {
        auto now = tree_ticks(root);
        const bool same = now.size() == last.size() &&
                          std::equal(now.begin(), now.end(), last.begin(), [](const auto& a, const auto& b) {
                              return a.first == b.first && a.second.second == b.second.second;
                          });
        last = std::move(now);
        if (same || tries == 20) break;
    }
    double total = 0;
    for (const auto& [pid, t] : last) total += t.first + t.second;
    return ticks_to_seconds(total);
}

// How often the processes' threads were switched in: each wake-up of a
// thread that slept is one, and a thread preempted counts too.
double switches(const std::vector<pid_t>& pids) {
    double total = 0;
    for (pid_t pid : pids) {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "status");
            for (std::string line; std::getline(in, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    total += std::stod(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

int thread_count(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// The whole machine's CPU seconds, busy and in all, summed over its CPUs.
std::pair<double, double> machine_cpu_seconds() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    double busy = 0, all = 0;
    // user nice system idle iowait irq softirq steal (guest time is in user).
    for (int i = 0; i < 8; ++i) {
        double v = 0;
        stat >> v;
        all += v;
        if (i != 3 && i != 4) busy += v;
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {busy / tick, all / tick};
}

// What the kernel holds over all, KiB: every slab cache's active objects
// times their size, the threads' kernel stacks and the page tables. Taken
// before and after a way's tunnels open, less the growth of as many direct
// tunnels opened just after (the client's, the upstream's and the far side's
// sockets, with the upstream's helpers as many for both), it leaves what the
// proxy's sockets, watches, threads and queues cost, whichever caches they
// come from. Other work on the machine moves it too: the larger counts of
// tunnels drown that out.
double kernel_kib() {
    double slab_bytes = 0;
    std::ifstream slabs("/proc/slabinfo");
    for (std::string line; std::getline(slabs, line);) {
        std::istringstream fields(line);
        std::string name;
        double active = 0, total = 0, size = 0;
        if (fields >> name >> active >> total >> size) slab_bytes += active * size;
    }
    double other_kib = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);)
        if (line.rfind("KernelStack:", 0) == 0 || line.rfind("PageTables:", 0) == 0)
            other_kib += std::stod(line.substr(line.find(':') + 1));
    return slab_bytes / 1024 + other_kib;
}

// --- the ways --------------------------------------------------------------

std::optional<std::uint64_t> body_bytes(TcpStream& s, const std::string& request) {
    if (!s.write_all(request)) return std::nullopt;
    std::vector<char> buffer(1 << 16);
    std::string head;
    std::uint64_t total = 0;
    bool in_body = false;
    for (;;) {
        auto n = s.read_some(std::span<char>(buffer.data(), buffer.size()));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        if (in_body) {
            total += *n;
            continue;
        }
        head.append(buffer.data(), *n);
        if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
            if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0)
                return std::nullopt;
            total = head.size() - end - 4;
            in_body = true;
        }
    }
    if (!in_body) return std::nullopt;
    return total;
}

struct Way {
    std::string label;
    std::optional<SocketAddress> http_proxy; // none: direct SOCKS5
    std::vector<pid_t> pids;                 // the proxy's processes
    // At most this many small requests one at a time: tinyproxy takes 44 ms
    // over each, and its row is there to compare with, not to be measured
    // finely.
    int most_requests = 1 << 30;
    // The proxy is spoken to in SOCKS5 (at http_proxy), as direct speaks to
    // the upstream.
    bool socks5_in = false;
    // Small requests only, to the origin that keeps its connections: each
    // still on a connection of its own to the proxy.
    bool one_origin = false;
    // Small requests only, each in a CONNECT tunnel of its own, as HTTPS
    // goes through an HTTP proxy.
    bool in_tunnel = false;
    // The plain forwarder: small requests only, the yardstick of a relaying
    // process (its memory, a thread per direction, is nothing to compare).
    bool reference = false;
    // The bridge's and the share's processes: how many threads they run at
    // rest. Threads that served clients wait a few seconds for the next one
    // before they end, and an idle tunnel's memory is taken once they have.
    int threads_at_rest = 0;
    bool small_only() const { return one_origin || in_tunnel || reference; }
    // A bulk answer down a tunnel of the way and an upload up one: every
    // way in, the plain forwarder's too, once.
    bool carries_bulk_tunnels() const { return !one_origin && !in_tunnel; }
};

SocketAddress g_socks;
pid_t g_upstream_pid = 0; // danted, the parent of its children
std::uint16_t g_http_port = 0, g_pieces_port = 0, g_hold_port = 0, g_keeping_port = 0;

// The source address of this thread's connections to a proxy, 127.0.0.1
// unless set: the 32 clients at once each come from an address of their
// own, as many devices on a network do, since the LAN share admits only so
// many unfinished clients from one address.
thread_local SocketAddress t_source = SocketAddress::loopback(0);

// The namespace's TCP counters that tell a dropped or answered-late SYN:
// connections its listeners' queues had no room for, and SYNs sent again.
struct TcpCounters {
    double listen_overflows = 0, listen_drops = 0, syn_retransmits = 0, retransmits = 0;
};

// A "TcpExt:" or "Tcp:" pair of lines of /proc/net/netstat or snmp: names,
// then values.
double counter(const std::string& file, const std::string& group, const std::string& name) {
    std::ifstream in(file);
    for (std::string names, values; std::getline(in, names) && std::getline(in, values);) {
        if (names.rfind(group + ":", 0) != 0) continue;
        std::istringstream n(names), v(values);
        for (std::string key, value; n >> key && v >> value;)
            if (key == name) return std::stod(value);
    }
    return 0;
}

TcpCounters tcp_counters() {
    return {counter("/proc/net/netstat", "TcpExt", "ListenOverflows"),
            counter("/proc/net/netstat", "TcpExt", "ListenDrops"),
            counter("/proc/net/netstat", "TcpExt", "TCPSynRetrans"), counter("/proc/net/snmp", "Tcp", "RetransSegs")};
}

// How long this thread's last connect to a proxy (or to the upstream, for
// direct) took, microseconds: a SYN that had to be sent again shows here.
thread_local double t_last_connect_us = 0;

std::optional<TcpStream> connect_proxy(const SocketAddress& proxy) {
    const auto start = Clock::now();
    const auto took = [&] {
        t_last_connect_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    if (t_source == SocketAddress::loopback(0)) {
        auto s = platform::connect_tcp(proxy, 20s);
        took();
        if (!s) return std::nullopt;
        return std::move(s).value();
    }
    TcpStream s = doubles::connect_from(t_source, proxy);
    took();
    if (!s.valid()) return std::nullopt;
    return s;
}

// A SOCKS5 CONNECT to host:port at `at` as a plain client speaks it (no
// authentication): the greeting, its answer, the request (an IPv4 address
// or a name), its answer. Not the program's own client, so the direct row
// owes nothing to the code the other rows are measured against.
// How long this thread's last SOCKS5 greeting and CONNECT took to be
// answered, microseconds: a slow greeting is the proxy slow to take up its
// client, a slow CONNECT its dial to the upstream (or a wait for one).
thread_local double t_last_greeting_us = 0, t_last_request_us = 0;

std::optional<TcpStream> plain_socks5(const SocketAddress& at, const std::string& host, std::uint16_t port) {
    auto s = connect_proxy(at);
    if (!s) return std::nullopt;
    t_last_greeting_us = t_last_request_us = 0;
    (void)s->set_no_delay();
    std::string request("\x05\x01\x00", 3);
    unsigned char ip[4];
    if (::inet_pton(AF_INET, host.c_str(), ip) == 1) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(ip), 4);
    } else {
        request += '\x03';
        request += static_cast<char>(host.size());
        request += host;
    }
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    char reply[262];
    const auto us_since = [](Clock::time_point t) {
        return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
    };
    auto asked = Clock::now();
    if (!s->write_all(std::string_view("\x05\x01\x00", 3)) || !s->read_exact(std::span<char>(reply, 2)) ||
        reply[0] != 5 || reply[1] != 0)
        return std::nullopt;
    t_last_greeting_us = us_since(asked);
    asked = Clock::now();
    if (!s->write_all(request) || !s->read_exact(std::span<char>(reply, 5)) || reply[1] != 0) return std::nullopt;
    t_last_request_us = us_since(asked);
    // The bound address's rest (an IPv4 or IPv6 address, or a name) and port.
    const std::size_t rest = reply[3] == 1 ? 3 + 2 : reply[3] == 4 ? 15 + 2 : static_cast<unsigned char>(reply[4]) + 2;
    if (!s->read_exact(std::span<char>(reply + 5, rest))) return std::nullopt;
    return s;
}

// The way's SOCKS5 CONNECT to host:port: to the upstream, or to the
// proxy's SOCKS5 way in.
std::optional<TcpStream> socks5_tunnel(const Way& way, const std::string& host, std::uint16_t port) {
    return plain_socks5(way.socks5_in ? *way.http_proxy : g_socks, host, port);
}

// A stream to 127.0.0.1:port through the way, ready for the first byte of
// the exchange: a SOCKS5 CONNECT for direct, an HTTP CONNECT otherwise.
std::optional<TcpStream> tunnel(const Way& way, std::uint16_t port, const std::string& host = "127.0.0.1") {
    if (!way.http_proxy || way.socks5_in) return socks5_tunnel(way, host, port);
    auto s = connect_proxy(*way.http_proxy);
    if (!s) return std::nullopt;
    (void)s->set_no_delay();
    const std::string target = host + ":" + std::to_string(port);
    if (!s->write_all("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) return std::nullopt;
    // Read as it comes, not a byte at a time: no far side here speaks
    // before the client, so nothing follows the reply's head yet.
    std::string head;
    char buffer[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = s->read_some(buffer);
        if (!n || *n == 0) return std::nullopt;
        head.append(buffer, *n);
    }
    if (head.find(" 200") == std::string::npos || !head.ends_with("\r\n\r\n")) return std::nullopt;
    return std::move(s).value();
}

// `path` at 127.0.0.1:port in a tunnel of the way: a SOCKS5 CONNECT for
// direct and the SOCKS5 way in, an HTTP CONNECT otherwise.
std::optional<std::uint64_t> fetch_through_tunnel(const Way& way, std::uint16_t port, const std::string& path,
                                                  const std::string& host = "127.0.0.1") {
    auto t = tunnel(way, port, host);
    if (!t) return std::nullopt;
    const std::string authority = host + ":" + std::to_string(port);
    return body_bytes(*t, "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
}

// `host` names the origin: its address, or its name as a browser gives it.
std::optional<std::uint64_t> fetch(const Way& way, const std::string& path, const std::string& host = "127.0.0.1") {
    const std::uint16_t port = way.one_origin ? g_keeping_port : g_http_port;
    if (!way.http_proxy || way.socks5_in || way.in_tunnel) return fetch_through_tunnel(way, port, path, host);
    auto s = connect_proxy(*way.http_proxy);
    if (!s) return std::nullopt;
    (void)s->set_no_delay();
    const std::string authority = host + ":" + std::to_string(port);
    return body_bytes(
        *s, "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
}

// The same answer through a CONNECT tunnel of the way (direct: its SOCKS5
// connection), as an HTTPS download is carried.
std::optional<std::uint64_t> fetch_in_tunnel(const Way& way, const std::string& path) {
    return fetch_through_tunnel(way, g_http_port, path);
}

// g_bulk_bytes up to the origin through a tunnel of the way, as an HTTPS
// upload is carried: the bytes sent, once the origin has taken them all and
// answered.
std::optional<std::uint64_t> upload_in_tunnel(const Way& way) {
    auto t = tunnel(way, g_http_port);
    if (!t) return std::nullopt;
    const std::string authority = "127.0.0.1:" + std::to_string(g_http_port);
    if (!t->write_all("PUT /upload HTTP/1.1\r\nHost: " + authority +
                      "\r\nContent-Length: " + std::to_string(g_bulk_bytes) + "\r\nConnection: close\r\n\r\n"))
        return std::nullopt;
    const std::string chunk(1 << 16, 'u');
    for (std::uint64_t left = g_bulk_bytes; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, chunk.size());
        if (!t->write_all(std::string_view(chunk.data(), n))) return std::nullopt;
        left -= n;
    }
    if (!doubles::read_to_end(*t).starts_with("HTTP/1.1 200")) return std::nullopt;
    return g_bulk_bytes;
}

struct Figures {
    bool ok = false;
    std::string failure;
    double bulk_mb_s = 0, cpu_s_per_gb = -1;
    // Through a tunnel of the way, as HTTPS goes: down and up.
    double down_mb_s = 0, down_cpu_s_per_gb = -1, up_mb_s = 0, up_cpu_s_per_gb = -1;
    // The medians of each round's ratio to direct's and the plain
    // forwarder's speed in the same round.
    double down_ratio = 0, up_ratio = 0, down_to_forwarder = 0, up_to_forwarder = 0;
    // The same moves' cost to the SOCKS5 upstream (all its processes).
    double down_upstream_cpu_s_per_gb = 0, up_upstream_cpu_s_per_gb = 0;
    double rps1 = 0, rps32 = 0, p50_us = 0, p99_us = 0, exchange_ms = 0;
    // 32 at once: CPU microseconds per request, the proxy's own and the
    // whole machine's, and the share of the machine's CPUs busy.
    double proxy_us32 = -1, machine_us32 = 0, busy32 = 0, proxy_switches32 = -1;
    // 32 at once: each block's rate, the requests' times and the slowest
    // client's connect, and what the namespace's TCP counters moved by.
    std::vector<double> block_rates32;
    double p50_ms32 = 0, p999_ms32 = 0, slowest_ms32 = 0, slowest_connect_ms32 = 0;
    // Through SOCKS5: the slowest answer to a greeting and to a CONNECT.
    double slowest_greeting_ms32 = 0, slowest_request_ms32 = 0;
    TcpCounters counters32;
    // (user KiB, kernel KiB over all); nothing when the tunnels did not all
    // open. A figure may be below zero: other work moves them too.
    std::vector<std::optional<std::pair<double, double>>> per_tunnel;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Small requests one at a time, taken in turn over every way request by
// request, the origin by name as a browser asks. The upstream's own speed
// drifts over a run (danted's children come and go, and every connection
// leaves a TIME_WAIT entry that later connects step over), and this way the
// drift reaches every row alike.
std::vector<Figures> small_requests(const std::vector<Way>& ways, int requests) {
    std::vector<Figures> figures(ways.size());
    std::vector<std::vector<double>> latencies(ways.size());
    std::vector<double> seconds1(ways.size());
    // The order turns each time, so every way comes after each of the others
    // (tinyproxy's 44 ms leaves the machine idle, and what comes next wakes it).
    for (int i = 0; i < requests; ++i)
        for (std::size_t k = 0; k < ways.size(); ++k) {
            const std::size_t w = (k + static_cast<std::size_t>(i)) % ways.size();
            Figures& f = figures[w];
            if (!f.failure.empty() || i >= ways[w].most_requests) continue;
            auto t = Clock::now();
            if (fetch(ways[w], "/small", "localhost") != kSmallBody) {
                f.failure = "small request";
                continue;
            }
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
            latencies[w].push_back(us);
            seconds1[w] += us / 1e6;
        }
    for (std::size_t w = 0; w < ways.size(); ++w) {
        Figures& f = figures[w];
        f.rps1 = static_cast<double>(latencies[w].size()) / seconds1[w];
        f.p50_us = percentile(latencies[w], 0.5);
        f.p99_us = percentile(latencies[w], 0.99);
    }
    return figures;
}

// 32 clients at once, each from an address of its own, in blocks taken in
// turn over the ways; into `figures`. Every request's time is kept, and each
// block's rate: a request that waits a second (a SYN sent again) hides in a
// rate of thousands a second, and shows as the slowest request and as the
// block that trails direct's.
constexpr int kClients = 32;

int concurrent_per_client(int requests, int blocks) { return std::max(1, requests / blocks * 2 / kClients); }

void concurrent_requests(const std::vector<Way>& ways, std::vector<Figures>& figures, int requests, int blocks) {
    const int per_client = concurrent_per_client(requests, blocks);
    const double per_block = static_cast<double>(per_client) * kClients;
    std::vector<std::vector<double>> latencies(ways.size()), connects(ways.size()), block_rates(ways.size());
    std::vector<double> greetings(ways.size()), requests_answered(ways.size());
    std::vector<double> seconds32(ways.size());
    std::vector<double> proxy_cpu32(ways.size()), machine_busy32(ways.size()), machine_all32(ways.size());
    std::vector<double> proxy_switches32(ways.size());
    std::vector<TcpCounters> counted(ways.size());
    for (int block = 0; block < blocks; ++block)
        for (std::size_t k = 0; k < ways.size(); ++k) {
            const std::size_t w = (k + static_cast<std::size_t>(block)) % ways.size();
            Figures& f = figures[w];
            if (!f.failure.empty()) continue;
            std::atomic<int> failures{0};
            std::vector<std::vector<double>> times(kClients), connect_times(kClients);
            std::vector<double> slowest_greeting(kClients), slowest_request(kClients);
            const double proxy_before = ways[w].pids.empty() ? 0 : cpu_seconds(ways[w].pids);
            const double switches_before = ways[w].pids.empty() ? 0 : switches(ways[w].pids);
            const auto machine_before = machine_cpu_seconds();
            const TcpCounters counters_before = tcp_counters();
            auto start = Clock::now();
            std::vector<std::thread> clients;
            for (int c = 0; c < kClients; ++c)
                clients.emplace_back([&, c] {
                    t_source = SocketAddress::v4(127, 0, 0, static_cast<std::uint8_t>(2 + c), 0);
                    for (int i = 0; i < per_client; ++i) {
                        const auto t = Clock::now();
                        if (fetch(ways[w], "/small") != kSmallBody) ++failures;
                        times[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
                        connect_times[c].push_back(t_last_connect_us);
                        slowest_greeting[c] = std::max(slowest_greeting[c], t_last_greeting_us);
                        slowest_request[c] = std::max(slowest_request[c], t_last_request_us);
                    }
                });
            for (auto& t : clients) t.join();
            const double took = seconds_since(start);
            seconds32[w] += took;
            block_rates[w].push_back(per_block / took);
            const TcpCounters counters_after = tcp_counters();
            counted[w].listen_overflows += counters_after.listen_overflows - counters_before.listen_overflows;
            counted[w].listen_drops += counters_after.listen_drops - counters_before.listen_drops;
            counted[w].syn_retransmits += counters_after.syn_retransmits - counters_before.syn_retransmits;
            counted[w].retransmits += counters_after.retransmits - counters_before.retransmits;
            for (int c = 0; c < kClients; ++c) {
                latencies[w].insert(latencies[w].end(), times[c].begin(), times[c].end());
                connects[w].insert(connects[w].end(), connect_times[c].begin(), connect_times[c].end());
                greetings[w] = std::max(greetings[w], slowest_greeting[c]);
                requests_answered[w] = std::max(requests_answered[w], slowest_request[c]);
            }
            const auto machine_after = machine_cpu_seconds();
            machine_busy32[w] += machine_after.first - machine_before.first;
            machine_all32[w] += machine_after.second - machine_before.second;
            if (!ways[w].pids.empty()) {
                proxy_cpu32[w] += cpu_seconds(ways[w].pids) - proxy_before;
                proxy_switches32[w] += switches(ways[w].pids) - switches_before;
            }
            if (failures > 0) f.failure = std::to_string(failures.load()) + " of the concurrent requests";
        }
    for (std::size_t w = 0; w < ways.size(); ++w) {
        Figures& f = figures[w];
        const double done32 = static_cast<double>(latencies[w].size());
        if (done32 == 0) continue;
        f.rps32 = done32 / seconds32[w];
        f.block_rates32 = block_rates[w];
        f.p50_ms32 = percentile(latencies[w], 0.5) / 1e3;
        f.p999_ms32 = percentile(latencies[w], 0.999) / 1e3;
        f.slowest_ms32 = percentile(latencies[w], 1.0) / 1e3;
        f.slowest_connect_ms32 = percentile(connects[w], 1.0) / 1e3;
        f.slowest_greeting_ms32 = greetings[w] / 1e3;
        f.slowest_request_ms32 = requests_answered[w] / 1e3;
        f.counters32 = counted[w];
        if (!ways[w].pids.empty()) {
            f.proxy_us32 = proxy_cpu32[w] / done32 * 1e6;
            f.proxy_switches32 = proxy_switches32[w] / done32;
        }
        f.machine_us32 = machine_busy32[w] / done32 * 1e6;
        f.busy32 = machine_all32[w] > 0 ? machine_busy32[w] / machine_all32[w] : 0;
    }
}

// The worst of a way's blocks against direct's block of the same turn.
double worst_block_ratio(const Figures& f, const Figures& direct) {
    double worst = 0;
    for (std::size_t b = 0; b < f.block_rates32.size() && b < direct.block_rates32.size(); ++b) {
        const double r = f.block_rates32[b] / direct.block_rates32[b];
        if (worst == 0 || r < worst) worst = r;
    }
    return worst;
}

// Small requests back to back as a browser sends them: each on a new
// connection, the origin named by its host name (the proxy or the upstream
// looks it up), the next sent the moment the last is answered. Each way runs
// bursts of kBurst taken in turn with the others, so within a burst the
// proxy has just served a request of its own when the next one comes.
struct BackToBack {
    bool ok = true;
    double rps = 0, p50_us = 0, p99_us = 0;
};

std::vector<BackToBack> back_to_back(const std::vector<Way>& ways, int requests) {
    constexpr int kBurst = 100;
    std::vector<BackToBack> out(ways.size());
    std::vector<std::vector<double>> latencies(ways.size());
    std::vector<double> seconds(ways.size());
    for (int round = 0; round * kBurst < requests; ++round)
        for (std::size_t k = 0; k < ways.size(); ++k) {
            const std::size_t w = (k + static_cast<std::size_t>(round)) % ways.size();
            if (!out[w].ok || round * kBurst >= ways[w].most_requests) continue;
            const auto start = Clock::now();
            auto last = start;
            for (int i = 0; i < kBurst; ++i) {
                if (fetch(ways[w], "/small", "localhost") != kSmallBody) {
                    out[w].ok = false;
                    break;
                }
                const auto now = Clock::now();
                latencies[w].push_back(std::chrono::duration<double, std::micro>(now - last).count());
                last = now;
            }
            seconds[w] += seconds_since(start);
        }
    for (std::size_t w = 0; w < ways.size(); ++w) {
        out[w].rps = seconds[w] > 0 ? static_cast<double>(latencies[w].size()) / seconds[w] : 0;
        out[w].p50_us = percentile(latencies[w], 0.5);
        out[w].p99_us = percentile(latencies[w], 0.99);
    }
    return out;
}

// Bulk rounds taken in turn over every way, in an order of their own each
// round: the machine's speed drifts over a run by more than the ways differ,
// one way's rounds all at once would take that drift as its own, and a way
// that always came after the same other one would take what that one leaves
// behind (danted's children still busy, its connections still closing).
// Each round takes the plain request, then the answer down a tunnel and the
// upload up one. A tunnel's ratios are each round's against direct's (and
// the plain forwarder's) in the same round, the median over the rounds:
// two ways taken seconds apart on a shared machine see the same load, two
// medians of their own do not.
void bulk_rounds(const std::vector<Way>& ways, std::vector<Figures>& figures, int rounds,
                 std::optional<std::size_t> forwarder = std::nullopt) {
    enum Kind { plain, down, up, kinds };
    // By way, kind and round; 0 where a way did not take the round.
    std::vector<std::array<std::vector<double>, kinds>> speeds(ways.size());
    for (auto& by_kind : speeds)
        for (auto& v : by_kind) v.assign(static_cast<std::size_t>(rounds), 0);
    std::vector<std::array<double, kinds>> cpu(ways.size()), upstream_cpu(ways.size());
    std::vector<std::size_t> order(ways.size());
    for (std::size_t w = 0; w < ways.size(); ++w) order[w] = w;
    std::mt19937 shuffler(57);
    for (int r = 0; r < rounds; ++r) {
        std::shuffle(order.begin(), order.end(), shuffler);
        for (const std::size_t w : order) {
            const Way& way = ways[w];
            Figures& f = figures[w];
            for (const Kind kind : {plain, down, up}) {
                if (!f.failure.empty() || (kind == plain ? way.small_only() : !way.carries_bulk_tunnels())) continue;
                const double cpu_before = way.pids.empty() ? 0 : cpu_seconds(way.pids);
                const double upstream_before = kind == plain ? 0 : tree_cpu_seconds(g_upstream_pid);
                auto start = Clock::now();
                auto got = kind == plain  ? fetch(way, "/bulk")
                           : kind == down ? fetch_in_tunnel(way, "/bulk")
                                          : upload_in_tunnel(way);
                const double t = seconds_since(start);
                if (!got || *got != g_bulk_bytes) {
                    f.failure = kind == plain  ? "bulk transfer"
                                : kind == down ? "bulk transfer in a tunnel"
                                               : "upload in a tunnel";
                    continue;
                }
                if (!way.pids.empty()) cpu[w][kind] += cpu_seconds(way.pids) - cpu_before;
                if (kind != plain) upstream_cpu[w][kind] += tree_cpu_seconds(g_upstream_pid) - upstream_before;
                speeds[w][kind][static_cast<std::size_t>(r)] = static_cast<double>(*got) / 1e6 / t;
            }
        }
    }
    const auto taken = [](std::vector<double> v) {
        std::erase(v, 0.0);
        return v;
    };
    // The median over the rounds both ways took of `w`'s speed over `base`'s.
    const auto paired = [&](std::size_t w, std::size_t base, Kind kind) {
        std::vector<double> ratios;
        for (std::size_t r = 0; r < static_cast<std::size_t>(rounds); ++r)
            if (speeds[w][kind][r] > 0 && speeds[base][kind][r] > 0)
                ratios.push_back(speeds[w][kind][r] / speeds[base][kind][r]);
        return ratios.empty() ? 0.0 : percentile(ratios, 0.5);
    };
    const double gigabytes = static_cast<double>(g_bulk_bytes) * rounds / 1e9;
    for (std::size_t w = 0; w < ways.size(); ++w) {
        Figures& f = figures[w];
        f.bulk_mb_s = percentile(taken(speeds[w][plain]), 0.5);
        f.down_mb_s = percentile(taken(speeds[w][down]), 0.5);
        f.up_mb_s = percentile(taken(speeds[w][up]), 0.5);
        f.down_ratio = paired(w, 0, down);
        f.up_ratio = paired(w, 0, up);
        if (forwarder) {
            f.down_to_forwarder = paired(w, *forwarder, down);
            f.up_to_forwarder = paired(w, *forwarder, up);
        }
        f.down_upstream_cpu_s_per_gb = upstream_cpu[w][down] / gigabytes;
        f.up_upstream_cpu_s_per_gb = upstream_cpu[w][up] / gigabytes;
        if (!ways[w].pids.empty()) {
            f.cpu_s_per_gb = cpu[w][plain] / gigabytes;
            f.down_cpu_s_per_gb = cpu[w][down] / gigabytes;
            f.up_cpu_s_per_gb = cpu[w][up] / gigabytes;
        }
    }
}

// The exchange and the tunnels' memory, into `f`.
void measure(const Way& way, const Way& direct_way, Figures& f, const std::vector<int>& tunnel_counts) {
    if (!f.failure.empty()) return;
    if (way.small_only()) {
        f.ok = true;
        return;
    }
    if (auto t = tunnel(way, g_pieces_port)) {
        (void)t->set_no_delay();
        std::vector<double> exchanges;
        char two[2];
        // The first exchanges of a connection are acknowledged at once; the
        // delayed acknowledgements start after them, so those are skipped.
        for (int i = 0; i < 60; ++i) {
            auto begin = Clock::now();
            if (!t->write_all("?") || !t->read_exact(std::span<char>(two, 2))) break;
            if (i >= 40) exchanges.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
        f.exchange_ms = percentile(exchanges, 0.5);
    }

    // Until the proxy runs no more threads than at rest: those that served
    // clients have ended (they wait 5 s for a next one), so what it holds is
    // what its idle tunnels cost. At most 10 s.
    auto rest = [](const Way& w) {
        if (w.threads_at_rest == 0) return;
        const auto until = Clock::now() + 10s;
        while (thread_count(w.pids.front()) > w.threads_at_rest && Clock::now() < until)
            std::this_thread::sleep_for(100ms);
    };
    // What `count` tunnels of `w` grow the proxy's resident memory and the
    // kernel by, KiB per tunnel; nothing when they did not all open.
    auto growth = [&](const Way& w, int count) -> std::optional<std::pair<double, double>> {
        rest(w);
        const auto pids_before = w.pids.empty() ? w.pids : family(w.pids.front());
        const double user_before = w.pids.empty() ? 0 : resident_kib(pids_before);
        const double kernel_before = kernel_kib();
        std::vector<TcpStream> open;
        for (int i = 0; i < count; ++i) {
            auto t = tunnel(w, g_hold_port);
            if (!t) break;
            open.push_back(std::move(*t));
        }
        std::optional<std::pair<double, double>> grown;
        if (static_cast<int>(open.size()) == count) {
            rest(w);
            auto pids = w.pids.empty() ? w.pids : family(w.pids.front());
            grown = {{w.pids.empty() ? 0 : (resident_kib(pids) - user_before) / count,
                      (kernel_kib() - kernel_before) / count}};
        } else {
            f.failure = "only " + std::to_string(open.size()) + " of " + std::to_string(count) + " tunnels opened";
        }
        open.clear();
        // Let the far sides notice before the next count.
        std::this_thread::sleep_for(3s);
        return grown;
    };
    for (int count : tunnel_counts) {
        auto grown = growth(way, count);
        // Direct's own tunnels at once after, the upstream's helpers as many
        // as for the way's: what they add to the kernel is not the proxy's.
        auto direct = grown && way.http_proxy ? growth(direct_way, count) : grown;
        if (!grown || !direct) {
            f.per_tunnel.push_back(std::nullopt);
            continue;
        }
        f.per_tunnel.push_back(
            std::pair(grown->first, way.http_proxy ? grown->second - direct->second : grown->second));
    }
    f.ok = true;
}

// One byte there and back between this process and another over loopback,
// in microseconds (median): two wake-ups of a process on another core. Every
// proxy puts two more of them on a request's way than direct has (the
// request's and the answer's crossing), so this is the floor of what any of
// them adds. With `idle` between trips both ends have slept that long before
// each, as a proxy and its client have between requests one at a time, so
// the two lines show whether a wake-up after a sleep costs more here.
double wake_round_trip_us(std::uint16_t echo_port, std::chrono::microseconds idle, int trips_wanted) {
    auto s = platform::connect_tcp(SocketAddress::loopback(echo_port), 20s);
    if (!s) return -1;
    (void)s->set_no_delay();
    std::vector<double> trips;
    char b = 'x';
    for (int i = 0; i < trips_wanted; ++i) {
        if (idle.count() > 0) std::this_thread::sleep_for(idle);
        auto t = Clock::now();
        if (!s->write_all(std::string_view(&b, 1)) || !s->read_exact(std::span<char>(&b, 1))) break;
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    return percentile(trips, 0.5);
}

// One small request straight to the origin on a new connection, no proxy
// and no SOCKS5 (median of 2,000, microseconds): what one more loopback hop
// costs a request, its connection, exchange and close, as the hop from a
// client to any proxy does.
double straight_request_us() {
    const std::string authority = "127.0.0.1:" + std::to_string(g_http_port);
    std::vector<double> times;
    for (int i = 0; i < 2000; ++i) {
        auto t = Clock::now();
        auto s = platform::connect_tcp(SocketAddress::loopback(g_http_port), 20s);
        if (!s) break;
        (void)s->set_no_delay();
        if (body_bytes(*s, "GET /small HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n") != kSmallBody)
            break;
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    return percentile(times, 0.5);
}

std::string fixed(double v, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// An added latency with its sign: "+27", or "-27" for a way faster than direct.
std::string added(double us) { return (us < 0 ? "" : "+") + fixed(us, 0); }

} // namespace

int main(int argc, char** argv) {
    int requests = 5000;
    int rounds = 7;
    int back_to_back_requests = 3000;
    int blocks = 10;
    int x32_runs = 0;
    bool bulk_only = false;
    std::vector<int> tunnel_counts = {1000, 5000};
    std::string only; // with --ways, the rows named there (direct is always first)
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--short") {
            g_bulk_bytes = 128ull << 20;
            requests = 1000;
            rounds = 3;
            back_to_back_requests = 500;
            blocks = 5;
            tunnel_counts = {1000};
            continue;
        }
        if (flag == "--bulk-only") {
            bulk_only = true;
            tunnel_counts.clear();
            continue;
        }
        if (i + 1 >= argc) break;
        const std::string value = argv[++i];
        if (flag == "--bulk-mib") g_bulk_bytes = std::stoull(value) << 20;
        else if (flag == "--requests") requests = std::max(64, std::stoi(value));
        else if (flag == "--back-to-back") back_to_back_requests = std::max(100, std::stoi(value));
        else if (flag == "--rounds") rounds = std::max(1, std::stoi(value));
        else if (flag == "--blocks") blocks = std::max(1, std::stoi(value));
        else if (flag == "--x32-runs") x32_runs = std::max(1, std::stoi(value));
        else if (flag == "--ways") only = "," + value + ",";
        else if (flag == "--tunnels") {
            tunnel_counts.clear();
            std::istringstream in(value);
            for (std::string n; std::getline(in, n, ',');) tunnel_counts.push_back(std::stoi(n));
        }
    }
    if (std::getenv("CORBELLANE_IN_NETNS") == nullptr) {
        std::fprintf(stderr, "run inside scripts/in-netns: the benchmark starts servers of its own\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Five thousand tunnels hold some twenty thousand descriptors over all.
    rlimit many{200000, 200000};
    if (::setrlimit(RLIMIT_NOFILE, &many) != 0 && ::getrlimit(RLIMIT_NOFILE, &many) == 0) {
        // Without the right to raise the hard limit, the soft one goes up to it.
        many.rlim_cur = many.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &many) != 0) std::fprintf(stderr, "could not raise the open-file limit\n");
    }

    // The namespace is the benchmark's own: every port it has is there for
    // the tens of thousands of connections a run makes.
    if (std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range << "1024 65000\n";

    // Children first, while this process has no threads of its own.
    const std::uint16_t dante_port = free_port();
    g_socks = SocketAddress::loopback(dante_port);
    ChildServer origin = fork_server([] {
        static doubles::LoopbackServer http(serve_http);
        static doubles::LoopbackServer pieces(serve_two_pieces);
        static doubles::LoopbackServer echo(serve_echo);
        static doubles::LoopbackServer keeping(serve_http_keeping);
        static auto hold = platform::TcpListener::bind(SocketAddress::loopback(0));
        static std::thread holder([] { hold_until_closed(*hold); });
        return std::vector<std::uint16_t>{http.address().port, pieces.address().port, hold->local_address()->port,
                                          echo.address().port, keeping.address().port};
    });
    g_http_port = origin.ports.at(0);
    g_pieces_port = origin.ports.at(1);
    g_hold_port = origin.ports.at(2);
    const std::uint16_t echo_port = origin.ports.at(3);
    g_keeping_port = origin.ports.at(4);
    const auto start_bridge = [] {
        return fork_server([] {
            static auto b = HttpBridge::start(g_socks);
            return std::vector<std::uint16_t>{b ? b->address().port : std::uint16_t(0)};
        });
    };
    ChildServer bridge = start_bridge();
    ChildServer bridge_again = start_bridge();
    g_forward_to = g_socks;
    const auto start_forwarder = [](bool splicing) {
        return fork_server([splicing] {
            static auto plain = platform::TcpListener::bind(SocketAddress::loopback(0));
            static std::thread relaying([splicing] { forward_plainly(*plain, splicing); });
            return std::vector<std::uint16_t>{plain->local_address()->port};
        });
    };
    ChildServer forwarder = start_forwarder(false);
    ChildServer splicing_forwarder = start_forwarder(true);
    ChildServer share = fork_server([] {
        static LanDoor door;
        LanSettings s;
        s.enabled = true;
        s.port = 0;
        auto status = door.start(g_socks, s);
        if (!status) return std::vector<std::uint16_t>{0};
        return std::vector<std::uint16_t>{
            static_cast<std::uint16_t>(std::stoi(status->address->substr(status->address->rfind(':') + 1)))};
    });

    testing_support::TempDir dir;
    Peer dante = start_peer(
        "dante", "danted", dir.path(),
        [&](std::uint16_t port) {
            return "logoutput: /dev/null\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                   "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                   "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                   "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
        },
        {"-f"}, {"-p", (dir.path() / "danted.pid").string()}, dante_port);
    if (!dante.child) {
        std::fprintf(stderr, "the SOCKS5 upstream (danted) did not run: %s\n", dante.skipped.c_str());
        return 1;
    }
    g_upstream_pid = dante.child->pid();
    const std::string socks_text = g_socks.to_string();
    std::vector<Peer> peers;
    peers.push_back(start_peer("privoxy", "privoxy", dir.path(),
                               [&](std::uint16_t port) {
                                   return "listen-address 127.0.0.1:" + std::to_string(port) + "\nforward-socks5 / " +
                                          socks_text + " .\nconfdir /etc/privoxy\nlogdir " + dir.path().string() +
                                          "\nmax-client-connections 12000\n";
                               },
                               {"--no-daemon"}));
    peers.push_back(start_peer("tinyproxy", "tinyproxy", dir.path(),
                               [&](std::uint16_t port) {
                                   return "Port " + std::to_string(port) +
                                          "\nListen 127.0.0.1\nTimeout 600\nMaxClients 12000\n"
                                          "LogLevel Critical\nUpstream socks5 " +
                                          socks_text + "\n";
                               },
                               {"-d", "-c"}));

    const auto bridge_at = SocketAddress::loopback(bridge.ports.at(0));
    const auto share_at = SocketAddress::loopback(share.ports.at(0));
    Way plain_forwarder{"plain forwarder, SOCKS5 in", SocketAddress::loopback(forwarder.ports.at(0)), {forwarder.pid}};
    plain_forwarder.socks5_in = plain_forwarder.reference = true;
    std::vector<Way> ways = {
        {"direct SOCKS5", std::nullopt, {}},
        plain_forwarder,
        {"HTTP bridge", bridge_at, {bridge.pid}},
        {"HTTP bridge, one origin", bridge_at, {bridge.pid}, 1 << 30, false, true},
        {"HTTP bridge, in a tunnel", bridge_at, {bridge.pid}, 1 << 30, false, false, true},
        {"LAN share", share_at, {share.pid}},
        {"LAN share, one origin", share_at, {share.pid}, 1 << 30, false, true},
        {"LAN share, SOCKS5 in", share_at, {share.pid}, 1 << 30, true},
    };
    for (auto& w : ways)
        if (w.http_proxy && !w.reference) w.threads_at_rest = thread_count(w.pids.front());
    for (auto& p : peers)
        if (p.child) ways.push_back({p.label, p.address, {p.child->pid()}, p.label == "tinyproxy" ? 200 : 1 << 30});
    if (!only.empty()) {
        // "bridge" names the HTTP bridge's rows, "share" the LAN share's, a
        // peer its label; "bridge-one", "bridge-tunnel", "share-one" and
        // "share-socks5" one row.
        auto named = [&](const Way& w) {
            const auto comma = w.label.find(',');
            const auto name = w.label.substr(0, comma);
            const auto space = name.rfind(' ');
            std::string key = name.substr(space == std::string::npos ? 0 : space + 1);
            const std::string row = key + (w.one_origin  ? "-one"
                                           : w.socks5_in ? "-socks5"
                                           : w.in_tunnel ? "-tunnel"
                                                         : "");
            return only.find("," + key + ",") != std::string::npos || only.find("," + row + ",") != std::string::npos;
        };
        std::erase_if(ways, [&](const Way& w) { return w.http_proxy && !w.reference && !named(w); });
    }

    const auto end_all = [&] {
        for (auto& p : peers)
            if (p.child) p.child->terminate();
        dante.child->terminate();
        end_child(share);
        end_child(forwarder);
        end_child(splicing_forwarder);
        end_child(bridge);
        end_child(bridge_again);
        end_child(origin);
    };
    if (x32_runs > 0) {
        // Only the 32 at once, run after run: a stall that comes in one run
        // of several shows in its line.
        std::vector<Figures> warm(1);
        concurrent_requests({ways.front()}, warm, requests, blocks);
        std::printf(
            "32 at once, %d runs of %d blocks of %d requests a way, taken in turn:\n| run | way | req/s | "
            "worst block vs direct's | p50 ms | p99.9 ms | slowest ms | slowest connect ms | slowest greeting "
            "answer ms | slowest CONNECT answer ms | SYN retransmits | listen overflows |\n"
            "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
            x32_runs, blocks, concurrent_per_client(requests, blocks) * kClients);
        for (int run = 1; run <= x32_runs; ++run) {
            std::vector<Figures> figures(ways.size());
            concurrent_requests(ways, figures, requests, blocks);
            for (std::size_t w = 0; w < ways.size(); ++w) {
                const Figures& f = figures[w];
                const bool direct = w == 0;
                // Ways in by HTTP have no SOCKS5 answers to time.
                const auto answer = [](double ms) { return ms > 0 ? fixed(ms, 1) : std::string("—"); };
                std::printf("| %d | %s | %.0f%s | %s | %.1f | %.1f | %.1f | %.1f | %s | %s | %.0f | %.0f |%s\n", run,
                            ways[w].label.c_str(), f.rps32,
                            direct ? "" : (" (" + fixed(f.rps32 / figures[0].rps32, 2) + "x)").c_str(),
                            direct ? "—" : fixed(worst_block_ratio(f, figures[0]), 2).c_str(), f.p50_ms32, f.p999_ms32,
                            f.slowest_ms32, f.slowest_connect_ms32, answer(f.slowest_greeting_ms32).c_str(),
                            answer(f.slowest_request_ms32).c_str(), f.counters32.syn_retransmits,
                            f.counters32.listen_overflows, f.failure.empty() ? "" : (" " + f.failure).c_str());
            }
            std::fflush(stdout);
        }
        end_all();
        return 0;
    }
    std::printf(
        "upstream: danted on %s; bulk %llu MiB (median of %d, taken in turn); per way %d small requests (%d bytes) one "
        "at a time by name, taken in turn over the ways, and %d from 32 clients in %d blocks taken in turn\n",
        socks_text.c_str(), static_cast<unsigned long long>(g_bulk_bytes >> 20), rounds, requests,
        static_cast<int>(kSmallBody), blocks * concurrent_per_client(requests, blocks) * kClients, blocks);
    std::printf(
        "one loopback round trip to another process (two wake-ups): p50 %.0f us; "
        "after both ends slept 2 ms, as between requests one at a time: p50 %.0f us\n",
        wake_round_trip_us(echo_port, 0us, 2000), wake_round_trip_us(echo_port, 2000us, 500));
    std::printf("one small request straight to the origin on a connection of its own, no proxy: p50 %.0f us\n",
                straight_request_us());
    std::string header =
        "| way | bulk MB/s | req/s x1 | req/s x32 | x32 slowest ms | added p50 us | added p99 us | w-w-r ms |";
    for (int n : tunnel_counts) header += " KiB/tunnel @" + std::to_string(n) + " user | +kernel |";
    header += " CPU s/GB |";
    // --bulk-only takes the bulk and the exchange alone: the request columns
    // would read 0.
    if (bulk_only) std::printf("(--bulk-only: the request columns are not taken)\n");
    std::printf("%s\n|---|", header.c_str());
    for (std::size_t i = 0; i < 7 + 2 * tunnel_counts.size() + 1; ++i) std::printf("---:|");
    std::printf("\n");
    // danted forks more children as its load first grows; one untimed pass
    // through it keeps that start-up cost out of the direct row, which every
    // other row is compared against.
    {
        std::vector<Figures> warm(1);
        bulk_rounds({ways.front()}, warm, 1);
        (void)small_requests({ways.front()}, requests);
        concurrent_requests({ways.front()}, warm, requests, blocks);
    }
    std::vector<Figures> figures(ways.size());
    std::vector<BackToBack> in_a_row(ways.size());
    if (!bulk_only) {
        figures = small_requests(ways, requests);
        concurrent_requests(ways, figures, requests, blocks);
        in_a_row = back_to_back(ways, back_to_back_requests);
    }
    // The splicing forwarder and the bridge's second process take only the
    // tunnel rounds, in turn with the others; the tables before the tunnel
    // table stay the ways' own.
    Way splicing{"splicing forwarder, SOCKS5 in",
                 SocketAddress::loopback(splicing_forwarder.ports.at(0)),
                 {splicing_forwarder.pid}};
    splicing.socks5_in = splicing.reference = true;
    std::vector<Way> tunnel_ways = ways;
    tunnel_ways.push_back(splicing);
    // The bridge once more, in a process of its own: the same program twice
    // in the same rounds, so its two rows differ by what the run's noise
    // alone makes of a way.
    if (std::any_of(ways.begin(), ways.end(), [&](const Way& w) { return w.pids == std::vector<pid_t>{bridge.pid}; }))
        tunnel_ways.push_back(
            {"HTTP bridge, a second process", SocketAddress::loopback(bridge_again.ports.at(0)), {bridge_again.pid}});
    std::vector<Figures> tunnel_figures = figures;
    tunnel_figures.resize(tunnel_ways.size());
    std::optional<std::size_t> yardstick;
    for (std::size_t w = 0; w < tunnel_ways.size(); ++w)
        if (tunnel_ways[w].pids == plain_forwarder.pids) yardstick = w;
    bulk_rounds(tunnel_ways, tunnel_figures, rounds, yardstick);
    std::copy_n(tunnel_figures.begin(), figures.size(), figures.begin());
    Figures base;
    for (std::size_t w = 0; w < ways.size(); ++w) {
        const Way& way = ways[w];
        Figures& f = figures[w];
        measure(way, ways.front(), f, tunnel_counts);
        if (!f.ok) {
            std::printf("| %s | failed: %s |\n", way.label.c_str(), f.failure.c_str());
            std::fflush(stdout);
            continue;
        }
        const bool direct = !way.http_proxy;
        if (direct) base = f;
        auto with_ratio = [&](double v, double b, int decimals) {
            return fixed(v, decimals) + (direct || b <= 0 ? "" : " (" + fixed(v / b, 2) + "x)");
        };
        if (way.small_only()) {
            // Small requests only: the other columns are the row above's.
            std::string row = "| " + way.label + " | — | " + with_ratio(f.rps1, base.rps1, 0) + " | " +
                              with_ratio(f.rps32, base.rps32, 0) + " | " + fixed(f.slowest_ms32, 1) + " | " +
                              added(f.p50_us - base.p50_us) + " | " + added(f.p99_us - base.p99_us) + " | — |";
            for (std::size_t i = 0; i < tunnel_counts.size(); ++i) row += " — | — |";
            row += " — |";
            std::printf("%s\n", row.c_str());
            std::fflush(stdout);
            continue;
        }
        std::string row = "| " + way.label + " | " + with_ratio(f.bulk_mb_s, base.bulk_mb_s, 0) + " | " +
                          with_ratio(f.rps1, base.rps1, 0) + " | " + with_ratio(f.rps32, base.rps32, 0) + " | " +
                          fixed(f.slowest_ms32, 1) + " | " + (direct ? "+0" : added(f.p50_us - base.p50_us)) + " | " +
                          (direct ? "+0" : added(f.p99_us - base.p99_us)) + " | " + fixed(f.exchange_ms, 2) + " |";
        for (std::size_t i = 0; i < f.per_tunnel.size(); ++i) {
            if (!f.per_tunnel[i]) {
                row += " failed | failed |";
                continue;
            }
            const auto [user, kernel] = *f.per_tunnel[i];
            // Direct: what its own sockets grow the kernel by, which every
            // other row's kernel figure leaves out.
            if (direct) {
                row += " — | (" + fixed(kernel, 1) + ") |";
                continue;
            }
            row += " " + fixed(user, 1) + " | " + fixed(user + kernel, 1) + " |";
        }
        row += " " + (f.cpu_s_per_gb < 0 ? std::string("—") : fixed(f.cpu_s_per_gb, 2)) + " |";
        std::printf("%s\n", row.c_str());
        if (!f.failure.empty()) std::printf("  (%s: %s)\n", way.label.c_str(), f.failure.c_str());
        std::fflush(stdout);
    }
    // The large answer down and an upload as large up, each through a tunnel
    // of the way, as HTTPS carries a download and an upload.
    std::printf(
        "\nbulk through a tunnel of the way (CONNECT, or SOCKS5 for direct and the SOCKS5 ways in), %llu MiB, "
        "median of %d, with the proxy's CPU and the upstream's (danted's, all its processes) for each; a ratio is "
        "the median of each round's against direct's (or the plain forwarder's) in the same round:\n"
        "| way | down MB/s | its CPU s/GB | upstream's | up MB/s | its CPU s/GB | upstream's | up / forwarder's |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|\n",
        static_cast<unsigned long long>(g_bulk_bytes >> 20), rounds);
    for (std::size_t w = ways.size(); w < tunnel_ways.size(); ++w)
        tunnel_figures[w].ok = tunnel_figures[w].failure.empty();
    std::copy(figures.begin(), figures.end(), tunnel_figures.begin());
    for (std::size_t w = 0; w < tunnel_ways.size(); ++w) {
        const Figures& f = tunnel_figures[w];
        if (!f.ok || !tunnel_ways[w].carries_bulk_tunnels()) continue;
        const bool direct = !tunnel_ways[w].http_proxy;
        auto speed = [&](double v, double ratio) {
            return fixed(v, 0) + (direct || ratio <= 0 ? "" : " (" + fixed(ratio, 2) + "x)");
        };
        auto cpu = [](double v) { return v < 0 ? std::string("—") : fixed(v, 2); };
        const bool yard = yardstick && w == *yardstick;
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", tunnel_ways[w].label.c_str(),
                    speed(f.down_mb_s, f.down_ratio).c_str(), cpu(f.down_cpu_s_per_gb).c_str(),
                    fixed(f.down_upstream_cpu_s_per_gb, 2).c_str(), speed(f.up_mb_s, f.up_ratio).c_str(),
                    cpu(f.up_cpu_s_per_gb).c_str(), fixed(f.up_upstream_cpu_s_per_gb, 2).c_str(),
                    direct || yard || f.up_to_forwarder <= 0 ? "—" : (fixed(f.up_to_forwarder, 2) + "x").c_str());
    }
    const auto finish = [&] {
        for (const auto& p : peers)
            if (!p.child) std::printf("%s skipped: %s\n", p.label.c_str(), p.skipped.c_str());
        end_all();
        return 0;
    };
    // --bulk-only took none of the tables below.
    if (bulk_only) return finish();
    // At 32 at once the machine's CPUs are the limit: what each way costs all
    // of them per request, how much of that is the proxy's own, and how often
    // the proxy's threads were woken for it.
    std::printf(
        "\n32 at once, per request: CPU us summed over the machine's CPUs, and the proxy's thread switches; the "
        "requests' times, the worst block against direct's of the same turn, the slowest client's connect, and the "
        "namespace's SYNs sent again and listen-queue overflows over the way's blocks:\n"
        "| way | the machine | the proxy | its switches | the machine busy | p50 ms | p99.9 ms | slowest ms | worst "
        "block | slowest connect ms | SYN retransmits | listen overflows |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t w = 0; w < ways.size(); ++w) {
        const Figures& f = figures[w];
        if (!f.ok) continue;
        std::printf("| %s | %.0f | %s | %s | %.0f %% | %.1f | %.1f | %.1f | %s | %.1f | %.0f | %.0f |\n",
                    ways[w].label.c_str(), f.machine_us32, f.proxy_us32 < 0 ? "—" : fixed(f.proxy_us32, 0).c_str(),
                    f.proxy_switches32 < 0 ? "—" : fixed(f.proxy_switches32, 1).c_str(), 100 * f.busy32, f.p50_ms32,
                    f.p999_ms32, f.slowest_ms32, w == 0 ? "—" : fixed(worst_block_ratio(f, figures[0]), 2).c_str(),
                    f.slowest_connect_ms32, f.counters32.syn_retransmits, f.counters32.listen_overflows);
    }
    // Back to back: the added latency against direct, and against what the
    // plain forwarder adds (one more relaying process, six relayed messages
    // a request: a way with four extra relayed messages is at its limit at
    // 4/6 of it).
    std::printf(
        "\nback to back, one at a time, %d requests a way in bursts of 100 taken in turn, the origin by "
        "name (localhost):\n| way | req/s | p50 us | added p50 us | added p99 us | added / forwarder's |\n"
        "|---|---:|---:|---:|---:|---:|\n",
        back_to_back_requests);
    const BackToBack& direct_b2b = in_a_row.front();
    double forwarder_added = 0;
    for (std::size_t w = 0; w < ways.size(); ++w)
        if (ways[w].reference && in_a_row[w].ok) forwarder_added = in_a_row[w].p50_us - direct_b2b.p50_us;
    for (std::size_t w = 0; w < ways.size(); ++w) {
        const BackToBack& b = in_a_row[w];
        if (!b.ok) {
            std::printf("| %s | failed |\n", ways[w].label.c_str());
            continue;
        }
        const bool direct = !ways[w].http_proxy;
        const double add = b.p50_us - direct_b2b.p50_us;
        std::printf("| %s | %s | %.0f | %s | %s | %s |\n", ways[w].label.c_str(),
                    (fixed(b.rps, 0) + (direct ? "" : " (" + fixed(b.rps / direct_b2b.rps, 2) + "x)")).c_str(),
                    b.p50_us, direct ? "+0" : added(add).c_str(),
                    direct ? "+0" : added(b.p99_us - direct_b2b.p99_us).c_str(),
                    direct || forwarder_added <= 0 ? "—" : fixed(add / forwarder_added, 2).c_str());
    }
    return finish();
}
