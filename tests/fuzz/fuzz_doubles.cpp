/*
 * Feeds a reader from inside one process: through a socket pair, a pipe, a scratch file, or a
 * loopback listener that plays the far side. For the listener, one thread accepts and queues
 * connections under queue_mutex_, and serving threads take them from there, read the opening and
 * send a copy of the answer kept under mutex_. The answer therefore has to be set before the code
 * under test connects. A failure to set any of this up aborts the process, so it is not mistaken
 * for a result of the reader.
 */
#include "fuzz_doubles.hpp"

#include <fcntl.h>
#include <pthread.h>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include <cstdio>
#include <fstream>

#include "support/fake_app.hpp"

namespace fuzz {
namespace {

[[noreturn]] void give_up(const char* what) {
    std::perror(what);
    std::abort();
}

} // namespace

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

std::pair<platform::TcpStream, platform::TcpStream> stream_pair() {
    // The static makes the first call switch SIGPIPE off for the whole process; later calls skip
    // it.
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) give_up("socketpair");
    return {platform::TcpStream(platform::UniqueFd(fds[0])), platform::TcpStream(platform::UniqueFd(fds[1]))};
}

// The callers send before the reader runs on the same thread, so the whole input waits in the
// socket's buffers. Empty input skips the write, and the reader then meets the end of the stream
// at once.
void send_and_end(platform::TcpStream& peer, std::string_view bytes) {
    if (!bytes.empty() && !peer.write_all(bytes)) give_up("writing the input");
    ::shutdown(peer.fd(), SHUT_WR);
}

void drain(platform::TcpStream& peer) {
    (void)peer.set_read_timeout(std::chrono::milliseconds(5000));
    char buffer[16384];
    for (;;) {
        auto n = peer.read_some(buffer);
        // A read error or the timeout ends this just as the end of the stream does.
        if (!n || *n == 0) return;
    }
}

platform::UniqueFd filled_pipe(std::string_view bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) give_up("pipe2");
    platform::UniqueFd read_end(fds[0]);
    // Closed when this function returns, which is what lets the reader see the end of the pipe
    // after the last byte.
    platform::UniqueFd write_end(fds[1]);
    // A pipe holds 64 KiB; the inputs are far shorter.
    for (std::size_t at = 0; at < bytes.size();) {
        auto n = ::write(write_end.get(), bytes.data() + at, bytes.size() - at);
        if (n <= 0) give_up("writing the pipe");
        at += static_cast<std::size_t>(n);
    }
    return read_end;
}

const std::filesystem::path& scratch() {
    static const testing_support::TempDir folder;
    return folder.path();
}

// Creates no folders: one named inside `name` must exist already. The stream is a temporary, so
// the file is flushed and closed before the path is handed back.
std::filesystem::path put_file(const std::string& name, std::string_view bytes) {
    const std::filesystem::path p = scratch() / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

// The first call makes both doubles, whichever is asked for. They are never deleted, because their
// detached threads go on using them while the process shuts down.
PeerDouble& PeerDouble::instance(Opening opening) {
    // Each serves until the process ends.
    static PeerDouble* socks5 = new PeerDouble(Opening::socks5);
    static PeerDouble* http = new PeerDouble(Opening::http_head);
    return opening == Opening::socks5 ? *socks5 : *http;
}

// A thread that runs `(self->*body)()` for good. Started with pthread_create
// and the object itself as its argument, so nothing is allocated for it.
template <void (PeerDouble::*body)()>
void start_for_good(PeerDouble* self) {
    pthread_t thread;
    const auto run = [](void* arg) -> void* {
        (static_cast<PeerDouble*>(arg)->*body)();
        return nullptr;
    };
    if (::pthread_create(&thread, nullptr, run, self) != 0) give_up("starting a peer double's thread");
    ::pthread_detach(thread);
}

PeerDouble::PeerDouble(Opening opening) : opening_(opening) {
    auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    if (!listener) give_up("binding a peer double");
    listener_.emplace(std::move(listener).value());
    auto address = listener_->local_address();
    if (!address) give_up("a peer double's address");
    address_ = *address;
    // Comes last, since the new thread uses listener_ at once. address_ is not written again after
    // this, so it can be read without a lock.
    start_for_good<&PeerDouble::accept_clients>(this);
}

void PeerDouble::accept_clients() {
    for (;;) {
        auto client = listener_->accept();
        if (!client) continue;
        bool one_more = false;
        {
            std::lock_guard lock(queue_mutex_);
            waiting_.push_back(std::move(client).value());
            // Side by side: a dialer greets its next connection before it
            // has a request for it, and that one must not hold up the rest.
            one_more = idle_ < waiting_.size();
            if (one_more) ++idle_; // the new thread's, counted before it runs
        }
        if (one_more) start_for_good<&PeerDouble::serve_clients>(this);
        queued_.notify_one();
    }
}

void PeerDouble::serve_clients() {
    for (;;) {
        platform::TcpStream client;
        {
            std::unique_lock lock(queue_mutex_);
            queued_.wait(lock, [this] { return !waiting_.empty(); });
            --idle_;
            client = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Runs without the lock, so a slow client stops neither the accepting thread nor the other
        // serving ones. The thread counts as idle again only once the client is finished.
        serve(std::move(client));
        std::lock_guard lock(queue_mutex_);
        ++idle_;
    }
}

void PeerDouble::set_answer(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    answer_.assign(bytes);
}

bool PeerDouble::take_socks5(platform::TcpStream& client) {
    // Gives exactly `count` bytes, or an empty string when the read fails. Zero bytes also come
    // back empty, so the callers compare sizes instead of testing for emptiness where zero is
    // possible.
    auto take = [&](std::size_t count) {
        std::string bytes(count, '\0');
        return client.read_exact(bytes).ok() ? bytes : std::string();
    };
    auto greeting = take(2);
    if (greeting.size() != 2 ||
        take(static_cast<unsigned char>(greeting[1])).size() != static_cast<unsigned char>(greeting[1]))
        return false;
    // Picks "no authentication" whatever methods the client offered. The length is spelled out
    // because the bytes contain a zero, which would end a plain C string early.
    if (!client.write_all(std::string_view("\x05\x00", 2))) return false;
    auto head = take(4);
    if (head.size() != 4) return false;
    // The address type sets how much follows: 4 bytes for IPv4, 16 for IPv6, and for a name a
    // length byte first. The port adds two, so a name of 11 bytes means 13 more to read.
    std::size_t address_bytes = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
    if (head[3] == 3) {
        auto length = take(1);
        if (length.empty()) return false;
        address_bytes = static_cast<unsigned char>(length[0]);
    }
    if (take(address_bytes + 2).size() != address_bytes + 2) return false;
    return client.write_all(std::string_view("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)).ok();
}

void PeerDouble::serve(platform::TcpStream client) {
    (void)client.set_read_timeout(std::chrono::milliseconds(5000));
    if (opening_ == Opening::socks5) {
        if (!take_socks5(client)) return;
    } else {
        std::string head;
        char buffer[4096];
        // Searches everything gathered so far, as the blank line may be split between two reads.
        // Bytes that arrive in the same read after the head are dropped.
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto n = client.read_some(buffer);
            if (!n || *n == 0) return;
            head.append(buffer, *n);
        }
    }
    std::string answer;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the lock is not held during a write that may block. A client served from
        // here on keeps this answer even if set_answer is called meanwhile.
        answer = answer_;
    }
    if (!answer.empty() && !client.write_all(answer)) return;
    ::shutdown(client.fd(), SHUT_WR);
    drain(client);
    // Lingering for zero seconds turns the close at the end of this function into a reset. It is
    // set after the drain because an early reset could throw away answer bytes the client has not
    // read yet.
    const linger reset{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// "a\n--\nb" gives "a" and "b"; further marks stay in the second part. Both views point into
// `input`, which must outlive them.
std::pair<std::string_view, std::string_view> split_input(std::string_view input) {
    constexpr std::string_view kMark = "\n--\n";
    auto at = input.find(kMark);
    if (at == std::string_view::npos) return {input, {}};
    return {input.substr(0, at), input.substr(at + kMark.size())};
}

} // namespace fuzz
