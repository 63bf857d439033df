#pragma once
// The endpoint scan's process, one at a time. A scan claims the slot before
// its process starts, so a second scan is refused (with "a scan is already
// running") without starting one, and a cancel that comes while the process
// starts still ends it. Callable from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace scan_slot {

class ScanSlot {
public:
    ScanSlot() = default;
    // Ends a scan still running.
    ~ScanSlot() { (void)cancel(); }
    ScanSlot(const ScanSlot&) = delete;
    ScanSlot& operator=(const ScanSlot&) = delete;

    // Answers the scan's id.
    platform::Result<std::uint64_t> claim();
    // Gives up a claim whose process never started.
    void release(std::uint64_t scan);
    // Holds the claimed scan's process; when the scan was cancelled meanwhile
    // the process is ended and the answer is "the scan was cancelled".
    platform::Result<void> register_child(std::uint64_t scan, std::unique_ptr<platform::Child> child);
    // nullopt when the scan is no longer held (cancelled); true once its
    // process ended (it is taken out and the claim released).
    std::optional<bool> reap_child(std::uint64_t scan);
    // Ends a running scan; true when one was running or starting.
    bool cancel();

private:
    std::mutex mutex_;
    std::optional<std::uint64_t> claim_; // the scan that holds the slot
    std::uint64_t last_ = 0;
    std::unique_ptr<platform::Child> child_;
};

} // namespace scan_slot
