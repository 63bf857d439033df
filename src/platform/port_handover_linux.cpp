/*
 * Lets a child's bind() end with a listening socket this process already holds. offer() stores a
 * duplicate with its address and inode; prepare() makes the channel and filter before the fork;
 * the child installs the filter and sends back its listener; receive() starts a thread that
 * answers the trapped binds. The offers are shared between the starting side and that thread, and
 * `handed` marks one as settled, whether given to the child or let go. The child waits for one
 * byte, so its program begins after that outcome is known.
 */
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/port_handover_internal.hpp"

namespace platform {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kThisArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kThisArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "the port handover knows no audit architecture for this machine"
#endif

std::string system_reason(int error) { return std::error_code(error, std::generic_category()).message(); }

// Brings a raw address into the form in which offers and binds are compared, with the port in host
// order. A family other than IPv4 or IPv6, or a length too short for the family's struct, gives
// nothing.
std::optional<SocketAddress> address_of(const sockaddr_storage& storage, std::size_t length) {
    SocketAddress a;
    if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 s{};
        std::memcpy(&s, &storage, sizeof s);
        a.v6 = true;
        std::memcpy(a.ip.data(), &s.sin6_addr, 16);
        a.port = ntohs(s.sin6_port);
        return a;
    }
    if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in s{};
        std::memcpy(&s, &storage, sizeof s);
        std::memcpy(a.ip.data(), &s.sin_addr, 4);
        a.port = ntohs(s.sin_port);
        return a;
    }
    return std::nullopt;
}

// Descriptors of the same socket share an inode, which is how answer_one() recognises an offered
// socket in the child. 0 means it could not be read.
std::uint64_t inode_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// The number on the line of the /proc file `path` that begins with
// `name`, written in `base`.
std::optional<unsigned long> proc_value(const std::string& path, std::string_view name, int base) {
    // The "e" opens the file close-on-exec, so a child started meanwhile by another thread does
    // not keep it across its exec.
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return std::nullopt;
    char line[256];
    std::optional<unsigned long> found;
    while (!found && std::fgets(line, sizeof line, f))
        if (std::string_view(line).starts_with(name)) found = std::strtoul(line + name.size(), nullptr, base);
    std::fclose(f);
    return found;
}

// The process a thread belongs to (its thread group).
std::optional<pid_t> process_of(pid_t thread) {
    const auto tgid = proc_value("/proc/" + std::to_string(thread) + "/status", "Tgid:", 10);
    if (!tgid) return std::nullopt;
    return static_cast<pid_t>(*tgid);
}

// A descriptor's flags as the system shows them, close-on-exec included.
std::optional<int> descriptor_flags(pid_t process, int fd) {
    // The kernel prints this field in octal, hence base 8.
    const auto flags = proc_value("/proc/" + std::to_string(process) + "/fdinfo/" + std::to_string(fd), "flags:", 8);
    if (!flags) return std::nullopt;
    return static_cast<int>(*flags);
}

// The child's socket `fd` as it is now: a copy of it and its flags.
struct ChildSocket {
    UniqueFd copy;
    int flags = 0;
};

std::optional<ChildSocket> child_socket(pid_t thread, int fd) {
    // The trapped call names the thread that made it, while pidfd_open without flags takes a
    // process, so the thread group is looked up first.
    const auto process = process_of(thread);
    if (!process) return std::nullopt;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *process, 0)));
    if (!pidfd.valid()) return std::nullopt;
    ChildSocket socket;
    // The copy refers to the child's own socket, so its options and inode can be read here. Its
    // close-on-exec flag is its own and set by the system, which is why the child's flag has to
    // come from /proc.
    socket.copy = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
    if (!socket.copy.valid()) return std::nullopt;
    const auto flags = descriptor_flags(*process, fd);
    if (!flags) return std::nullopt;
    socket.flags = *flags;
    return socket;
}

} // namespace

int socket_option(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
    return value;
}

PortHandover::PortHandover() = default;
PortHandover::~PortHandover() = default;

Result<void> PortHandover::offer(const UniqueFd& listening, Told told) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto offered = std::make_unique<Offered>();
    std::optional<SocketAddress> address;
    if (::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&storage), &length) == 0)
        address = address_of(storage, length);
    // The duplicate is close-on-exec, so a child does not inherit the listening socket through its
    // exec; it gets it through the handover.
    if (address) offered->listening = UniqueFd(::fcntl(listening.get(), F_DUPFD_CLOEXEC, 0));
    // When the address is known, errno here is the one fcntl left.
    if (!address || !offered->listening.valid())
        return fail(address ? system_reason(errno) : "the socket has no IP address");
    offered->address = *address;
    offered->inode = inode_of(offered->listening.get());
    offered->told = std::move(told);
    // Added once complete, so a failed offer leaves the list as it was.
    offered_.push_back(std::move(offered));
    return {};
}

bool PortHandover::empty() const { return offered_.empty(); }

std::vector<SocketAddress> PortHandover::addresses() const {
    std::vector<SocketAddress> out;
    for (const auto& o : offered_)
        if (!o->let_go.load()) out.push_back(o->address);
    return out;
}

void PortHandover::let_go(const std::string& why) {
    // The exchange claims an offer before anything is done to it: one already handed to the child
    // is left alone, and a second let_go() does not tell `unavailable` again.
    for (const auto& offered : offered_)
        if (!offered->handed.exchange(true)) {
            // Set before `told` runs, so offers() and addresses() already leave this socket out if
            // the callback asks them.
            offered->let_go = true;
            offered->listening.reset();
            if (offered->told) offered->told(Step::unavailable, why);
        }
}

bool PortHandover::offers(const SocketAddress& address) const {
    return std::any_of(offered_.begin(), offered_.end(),
                       [&](const auto& o) { return o->address == address && !o->let_go.load(); });
}

// A jump skips as many instructions as its true or false count says. A matching architecture steps
// over the first allow; a bind then falls through to the notification, and another call number
// skips that to the last allow. The architecture comes first because the same number can mean a
// different call on another one.
HandoverFilter::HandoverFilter() {
    // Every bind() of this machine's own calling convention comes to the
    // program; everything else, and any call of another architecture's,
    // runs as it would.
    code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kThisArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_bind, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // `program` points into the buffer of `code`, so `code` must not grow or be replaced
    // afterwards. Moving the vector keeps that buffer, so a moved filter stays usable.
    program.len = static_cast<unsigned short>(code.size());
    program.filter = code.data();
}

void install_handover_in_child(int channel, const sock_fprog& filter) {
    int said = 0;
    int listener = -1;
    // Without this flag the kernel refuses a filter from a process that lacks the privilege to
    // install one.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        said = errno;
    } else {
        // A trapped call waits only for a kill once this program has taken
        // it, so an ordinary signal never cuts a handover short; a system
        // without that waits as before.
        listener = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                              SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV,
                                              &filter));
        // EINVAL is what a kernel that does not know the second flag answers, so the filter is
        // tried again without it.
        if (listener < 0 && errno == EINVAL)
            listener = static_cast<int>(
                ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
        if (listener < 0) said = errno;
    }
    // One message goes out either way: `said` is 0 with the listener attached, or the errno with
    // no descriptor.
    iovec data{&said, sizeof said};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // A descriptor number means nothing in another process; SCM_RIGHTS makes the kernel give the
    // parent a descriptor of its own for the same listener.
    if (listener >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &listener, sizeof(int));
    }
    // MSG_NOSIGNAL turns a closed channel into an error instead of a SIGPIPE that would end the
    // child.
    while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {}
    char go = 0;
    // Holds the child back until its binds are served or the offers were let go. The byte's value
    // is not looked at.
    while (::read(channel, &go, 1) < 0 && errno == EINTR) {}
    if (listener >= 0) ::close(listener);
}

std::optional<HandoverStart> HandoverStart::prepare(std::shared_ptr<PortHandover> handover) {
    HandoverStart start;
    // A start with no `handover_` makes in_child() and after_fork() do nothing, so callers need no
    // separate path for it. Nothing at all is returned when the channel cannot be made.
    if (!handover || handover->empty()) return start;
    int pair[2] = {-1, -1};
    // SOCK_SEQPACKET keeps the message whole and still reports the end when the other side closes,
    // which receive() relies on.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    start.here_.reset(pair[0]);
    start.there_.reset(pair[1]);
    start.filter_.emplace();
    start.handover_ = std::move(handover);
    return start;
}

bool HandoverStart::after_fork(pid_t child, std::unique_ptr<PortHandoverServer>& server) {
    if (!handover_) return true;
    // The parent's copy of the child's end must go before receive() reads: while it is open, a
    // child that died early would leave recvmsg waiting instead of reporting the end.
    there_.reset();
    bool unserved = false;
    server = PortHandoverServer::receive(here_.get(), handover_, unserved);
    // A trapped bind whose listener is gone fails with ENOSYS, so a child left in that state could
    // not bind any address. It is killed here and then reaped, leaving no zombie before the next
    // start.
    if (!unserved) return true;
    ::kill(child, SIGKILL);
    int ws = 0;
    while (::waitpid(child, &ws, 0) < 0 && errno == EINTR) {}
    return false;
}

std::unique_ptr<PortHandoverServer> PortHandoverServer::receive(int channel, std::shared_ptr<PortHandover> handover,
                                                                bool& unserved) {
    unserved = false;
    bool started_serving = false;
    int said = 0;
    iovec data{&said, sizeof said};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        // The received descriptor is made close-on-exec as it arrives, leaving no moment in which
        // another fork and exec could carry it along.
        got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    UniqueFd listener;
    if (got > 0)
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
                listener.reset(fd);
            }
    std::unique_ptr<PortHandoverServer> server;
    std::string why;
    const bool came = listener.valid();
    if (!came) {
        // With no listener there are two cases: a message carrying the child's errno, or no usable
        // message because the child ended first.
        why = got > 0 && said != 0 ? system_reason(said) : "the new process ended before it could set it up";
    } else if (auto stop = LoopWake::open(); !stop) {
        why = stop.error();
    } else {
        // The constructor is private, so make_unique could not call it.
        server.reset(new PortHandoverServer(std::move(listener), handover, std::move(stop).value()));
        try {
            // The raw pointer stays good because the server lives on the heap and its destructor
            // joins the thread before the members go.
            server->thread_ = std::thread([s = server.get()] {
                name_this_thread("corbellane-port-handover");
                s->serve();
            });
            started_serving = true;
        } catch (const std::system_error& e) {
            why = std::string("no thread to answer it: ") + e.what();
            // Drops the listener with the server. No thread was started, so the destructor has
            // none to join.
            server.reset();
        }
    }
    // True when the listener came but the wake or the thread could not be made: the filter is in
    // place and nothing will answer it.
    unserved = came && !started_serving;
    // This must come before the byte below: the child's program may bind as soon as it is
    // released, and the port has to be free by then.
    if (!started_serving) handover->let_go(why);
    const char go = 1;
    while (::write(channel, &go, 1) < 0 && errno == EINTR) {}
    return server;
}

PortHandoverServer::PortHandoverServer(UniqueFd listener, std::shared_ptr<PortHandover> handover, LoopWake stop)
    : listener_(std::move(listener)), handover_(std::move(handover)), stop_(std::move(stop)) {
    // The running kernel's structs may be larger than those in the headers, so each buffer takes
    // the larger size. If the kernel does not tell, the header sizes serve.
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) sizes = {};
    notification_.resize(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    response_.resize(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
}

PortHandoverServer::~PortHandoverServer() {
    // serve() polls without a timeout, so the wake has to come before the join or the join would
    // not return.
    stop_.wake();
    if (thread_.joinable()) thread_.join();
}

void PortHandoverServer::serve() {
    for (;;) {
        pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // The stop is looked at before the listener, so it wins over a call that waits at the same
        // time.
        if (r < 0 || p[1].revents != 0) return;
        // A waiting call is answered even if a hangup is reported with it; the hangup ends the
        // loop on a later round.
        if ((p[0].revents & POLLIN) != 0) answer_one();
        else if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return; // every process of the child ended
    }
}

void PortHandoverServer::answer_one() {
    // The kernel refuses a receive buffer that is not zeroed, and this one is reused for each
    // call.
    std::fill(notification_.begin(), notification_.end(), 0);
    auto* call = reinterpret_cast<seccomp_notif*>(notification_.data());
    // A call cut short by a signal before it was taken is dropped: it comes
    // again as it restarts.
    if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, call) != 0) return;
    // `go_on` lets the kernel run the bind as the child asked, `bound` makes it return 0 without
    // running, and `none` sends nothing because the call is already gone.
    enum class Answer { go_on, bound, none };
    auto answer = [&](Answer how) {
        if (how == Answer::none) return;
        // The zeroed error and value are what make a `bound` reply read as success in the child.
        std::fill(response_.begin(), response_.end(), 0);
        auto* reply = reinterpret_cast<seccomp_notif_resp*>(response_.data());
        reply->id = call->id;
        if (how == Answer::go_on) reply->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        (void)::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, reply);
    };
    if (call->data.nr != __NR_bind) return answer(Answer::go_on);
    const auto length = static_cast<std::size_t>(call->data.args[2]);
    sockaddr_storage asked{};
    // A length that cannot hold a family, or exceeds the buffer, is left to the kernel, which
    // gives the child its usual answer.
    if (length < sizeof(sa_family_t) || length > sizeof asked) return answer(Answer::go_on);
    iovec here{&asked, length};
    iovec there{reinterpret_cast<void*>(call->data.args[1]), length};
    // The address pointer belongs to the child's memory, so it is copied from there. A failed or
    // partial copy also leaves the bind to the kernel.
    if (::process_vm_readv(static_cast<pid_t>(call->pid), &here, 1, &there, 1, 0) != static_cast<ssize_t>(length))
        return answer(Answer::go_on);
    const auto address = address_of(asked, length);
    if (!address) return answer(Answer::go_on);
    PortHandover::Offered* offered = nullptr;
    for (const auto& o : handover_->offered())
        if (o->address == *address) offered = o.get();
    if (!offered) return answer(Answer::go_on);
    const int fd = static_cast<int>(call->data.args[0]);
    auto socket = child_socket(static_cast<pid_t>(call->pid), fd);
    if (!socket) return answer(Answer::go_on);
    // Everything read above belongs to the call only while it still waits.
    if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &call->id) != 0) return;
    // A bind that came again once the socket was in place (its answer was
    // lost to a signal) is answered as the first was.
    if (inode_of(socket->copy.get()) == offered->inode) return answer(Answer::bound);
    // The swap must give the child the kind of socket it made. A UDP bind to the same address and
    // port, for example, goes on to the kernel, as does a new socket's bind once the offer is
    // settled.
    if (offered->handed || socket_option(socket->copy.get(), SO_TYPE) != SOCK_STREAM ||
        socket_option(socket->copy.get(), SO_DOMAIN) != (address->v6 ? AF_INET6 : AF_INET))
        return answer(Answer::go_on);
    // Told before the next step because the status flags set there, such as O_NONBLOCK, belong to
    // the open socket that the caller's descriptor shares. The caller must have stopped answering
    // on it by then.
    if (offered->told) offered->told(PortHandover::Step::handing, {});
    (void)::fcntl(offered->listening.get(), F_SETFL, socket->flags);
    seccomp_notif_addfd put{};
    put.id = call->id;
    // SETFD puts the socket at the number given in `newfd`, replacing the child's own socket there
    // in one step, so the child goes on using the descriptor it knows.
    put.flags = SECCOMP_ADDFD_FLAG_SETFD;
    put.srcfd = static_cast<std::uint32_t>(offered->listening.get());
    put.newfd = static_cast<std::uint32_t>(fd);
    // Close-on-exec belongs to the descriptor and not to the socket, so F_SETFL could not carry it
    // over and it is passed here.
    put.newfd_flags = static_cast<std::uint32_t>(socket->flags & O_CLOEXEC);
    if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ADDFD, &put) < 0) {
        // Saved at once, since the callback may change errno before the choice below.
        const int error = errno;
        if (offered->told) offered->told(PortHandover::Step::not_handed, system_reason(error));
        // ENOENT means the call no longer waits, so there is nobody to answer. After another error
        // the child's bind runs in the kernel as it would have without an offer.
        return answer(error == ENOENT ? Answer::none : Answer::go_on);
    }
    // Set before the child is released, so a later let_go() passes over this offer.
    offered->handed = true;
    answer(Answer::bound);
    // The child has held the socket since the swap, so dropping this copy does not free the port.
    // The inode stays in the offer, so a repeated bind is still recognised.
    offered->listening.reset();
    if (offered->told) offered->told(PortHandover::Step::handed, {});
}

} // namespace platform
