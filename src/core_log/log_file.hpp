#pragma once
// The log's pieces its tests reach: the history ring and core.log's lines.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "profile/records.hpp"

namespace core_log {

inline constexpr std::size_t kLogCapacity = 1000;
inline constexpr std::uintmax_t kLogRotateBytes = 2u * 1024 * 1024;

// The last kLogCapacity entries, oldest first, in room reserved once.
class LogRing {
public:
    LogRing() { entries_.reserve(kLogCapacity); }
    void push(LogEntry entry);
    std::vector<LogEntry> copy() const;

private:
    std::vector<LogEntry> entries_;
    std::size_t head_ = 0; // index of the oldest once full
};

// "{timestamp} [{stream}/{level}] {message}\n"
std::string format_log_line(const LogEntry& entry);
// Appends the entries to `path` in one write; failures are dropped.
void append_log_file(const std::filesystem::path& path, const std::vector<LogEntry>& entries);
// Moves core.log aside as core.previous.log when it is over 2 MiB.
void rotate_log_file(const std::filesystem::path& log_file);

} // namespace core_log
