/*
 * Every change to the slot is made under one mutex, and release, register_child and reap_child
 * compare the caller's scan id with the one held, so a late call from a cancelled scan can't touch
 * a newer one.
 */
#include "scan_slot/scan_slot.hpp"

namespace scan_slot {

platform::Result<std::uint64_t> ScanSlot::claim() {
    std::lock_guard lock(mutex_);
    if (claim_) return platform::fail("a scan is already running");
    // Ids start at 1 and count up.
    claim_ = ++last_;
    return *claim_;
}

void ScanSlot::release(std::uint64_t scan) {
    std::lock_guard lock(mutex_);
    if (claim_ == scan) claim_.reset();
}

platform::Result<void> ScanSlot::register_child(std::uint64_t scan, std::unique_ptr<platform::Child> child) {
    {
        std::lock_guard lock(mutex_);
        if (claim_ == scan) {
            child_ = std::move(child);
            return {};
        }
    }
    // Runs after the lock is given up, so ending the process holds up no other caller.
    child->terminate();
    return platform::fail(platform::ErrorKind::scan_cancelled, "the scan was cancelled");
}

std::optional<bool> ScanSlot::reap_child(std::uint64_t scan) {
    std::lock_guard lock(mutex_);
    if (claim_ != scan || !child_) return std::nullopt;
    if (!child_->try_wait()) return false;
    child_.reset();
    claim_.reset();
    return true;
}

bool ScanSlot::cancel() {
    std::unique_ptr<platform::Child> child;
    {
        std::lock_guard lock(mutex_);
        if (!claim_) return false;
        claim_.reset();
        child = std::move(child_);
    }
    if (child) child->terminate();
    return true;
}

} // namespace scan_slot
