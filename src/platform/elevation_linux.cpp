#include "platform/elevation.hpp"

#include "platform/elevation_internal.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace platform {
namespace {

constexpr int kNetAdminCapability = 12;             // CAP_NET_ADMIN
constexpr std::uint32_t kCapabilityEffective = 0x1; // VFS_CAP_FLAGS_EFFECTIVE
constexpr int kDeclined = 126;                      // pkexec: the user dismissed the dialog
constexpr int kNotAllowed = 127;                    // pkexec: not authorised, no agent, or pkexec itself failed
constexpr std::chrono::seconds kHelperEndLimit{5};

// The helper's first line, read a byte at a time so nothing after it is
// taken from the stream; nullopt at its end.
std::optional<std::string> first_line(int fd) {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        if (line.size() < elevation::kLongestFirstLine) line.push_back(c);
    }
}

// What pkexec wrote on its error stream (about its first 64 KiB), to its end.
std::string all_of(int fd) {
    std::string all;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (all.size() < elevation::kLongestComplaint) all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
}

// Its last non-blank line.
std::string last_line(std::string all) {
    while (!all.empty() && (all.back() == '\n' || all.back() == '\r' || all.back() == ' ')) all.pop_back();
    const auto nl = all.rfind('\n');
    return nl == std::string::npos ? all : all.substr(nl + 1);
}

bool holds(const std::string& text, std::initializer_list<std::string_view> any) {
    for (auto piece : any)
        if (text.find(piece) != std::string::npos) return true;
    return false;
}

} // namespace

bool running_elevated() { return ::geteuid() == 0; }

std::string could_not_get_permission(const std::string& why) {
    return "could not get the permission for the full tunnel (" + why + ")";
}

bool file_grants_net_admin(const std::filesystem::path& program) {
    // struct vfs_cap_data: magic and flags, then (permitted, inheritable)
    // for capabilities 0-31 and 32-63, all little-endian.
    unsigned char data[24] = {};
    const ssize_t n = ::getxattr(program.c_str(), "security.capability", data, sizeof data);
    if (n < 12) return false;
    auto word = [&](int at) {
        return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
               static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
    };
    const bool effective = word(0) & kCapabilityEffective;
    const bool permitted = (word(4) >> kNetAdminCapability) & 1u;
    return effective && permitted;
}

ElevatedHelper::ElevatedHelper(std::unique_ptr<Child> child, UniqueFd input, UniqueFd output)
    : child_(std::move(child)), input_(std::move(input)), output_(std::move(output)) {}

ElevatedHelper::~ElevatedHelper() {
    close_input();
    if (!child_->wait_for(kHelperEndLimit)) (void)child_->end(); // ours to end only when it runs as us
}

bool ElevatedHelper::send(std::string_view line) {
    if (!input_.valid()) return false;
    std::string text(line);
    text.push_back('\n');
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(input_.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ElevatedHelper::close_input() { input_.reset(); }

bool ElevatedHelper::running() { return !child_->try_wait().has_value(); }

Result<std::unique_ptr<ElevatedHelper>> start_elevated_helper(const ElevatedLaunch& launch) {
    ProcessSpec spec;
    spec.program = launch.pkexec;
    spec.args.push_back(launch.program.string());
    spec.args.insert(spec.args.end(), launch.args.begin(), launch.args.end());
    spec.pipe_input = true;
    // The helper ends when its input closes; pkexec's setuid start would drop
    // the signal anyway.
    spec.parent_death_signal = false;
    auto started = spawn(spec);
    if (!started) return fail(could_not_get_permission(started.error()));
    std::unique_ptr<Child> child = std::move(*started);
    UniqueFd input = child->take_stdin();
    UniqueFd output = child->take_stdout();
    UniqueFd errors = child->take_stderr();

    auto line = first_line(output.get());
    if (elevation::says_ready(line))
        return std::make_unique<ElevatedHelper>(std::move(child), std::move(input), std::move(output));

    // Anything but "ready": the helper is not wanted. Its end, and pkexec's,
    // decide the answer.
    input.reset();
    elevation::Answer answer{std::move(line), all_of(errors.get()), {}};
    answer.status = child->wait();
    return elevation::refusal_of(launch.pkexec.filename().string(), answer);
}

namespace elevation {

bool says_ready(const std::optional<std::string>& first_line) { return first_line && *first_line == "ready"; }

Error refusal_of(std::string_view launcher, const Answer& answer) {
    const auto& line = answer.first_line;
    if (line && line->rfind("failed ", 0) == 0 && line->size() > 7)
        return fail(could_not_get_permission(line->substr(7)));
    const ExitStatus& status = answer.status;
    const std::string& complaint = answer.complaint;
    // However the prompt was declined: the dialog dismissed (126), or the
    // agent answering no, which a text agent does for Ctrl+C and Ctrl+D too
    // (127, "Not authorized" and "This incident has been reported").
    const bool not_allowed = status.signal == 0 && status.code == kNotAllowed;
    if ((status.signal == 0 && status.code == kDeclined) ||
        (not_allowed && holds(complaint, {"Not authorized", "Request dismissed", "This incident has been reported"})))
        return fail(ErrorKind::permission_refused, "permission was refused");
    if (not_allowed && holds(complaint, {"No authentication agent", "no authentication agent", "/dev/tty"}))
        return fail(could_not_get_permission(
            "no authentication agent is running that could ask you; log in to a desktop session and try again"));
    std::string why = std::string(launcher) + " ended with " + status.text();
    if (const auto last = last_line(complaint); !last.empty()) why += ": " + last;
    return fail(could_not_get_permission(why));
}

} // namespace elevation

} // namespace platform
