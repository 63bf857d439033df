/*
 * Decides how long the answer to a sign-in waits, from the wrong ones remembered per address and
 * over the whole share. A caller asks answer_time, waits until then, and reports back with one of
 * failed, succeeded or given_up, which takes the attempt off the under-way counts. An address's
 * own delay doubles with further failures; once several addresses are guessing, their answers are
 * also spaced one turn apart. The state is guarded by mutex_, which the helpers expect their
 * caller to hold.
 */
#include "lan_share/sign_in_guard.hpp"

#include <algorithm>
#include <vector>

namespace lan_share {

namespace {
// Addresses remembered at most; past them the quiet ones go first.
constexpr std::size_t kAddressesRemembered = 4096;
} // namespace

SignInGuard::SignInGuard(const app::Timings& timings, std::function<void(const std::string&)> warn)
    : timings_(timings), warn_(std::move(warn)) {}

void SignInGuard::forget_quiet(Clock::time_point now) {
    std::erase_if(records_, [&](const auto& entry) { return now - entry.second.last > timings_.lan_sign_in_memory; });
}

std::chrono::milliseconds SignInGuard::own_delay(const std::string& address, Clock::time_point now) const {
    auto it = records_.find(address);
    if (it == records_.end() || it->second.failures < kFreeFailures) return std::chrono::milliseconds(0);
    if (now - it->second.last > timings_.lan_sign_in_memory) return std::chrono::milliseconds(0);
    // The failure that reaches kFreeFailures costs one step, the next two, then four, up to the
    // cap. The limit of 30 keeps the shift within range however many failures are counted.
    const int doublings = std::min(it->second.failures - kFreeFailures, 30);
    const auto delay = timings_.lan_sign_in_delay_step * (1ll << doublings);
    return std::min<std::chrono::milliseconds>(delay, timings_.lan_sign_in_delay_cap);
}

// Attempts still waiting count too, so a parallel burst is noticed before any of it has failed.
// Two guessing addresses are needed; a single one is held back by its own delay alone.
bool SignInGuard::taking_turns(Clock::time_point now) const {
    const int failures = now - share_last_ <= timings_.lan_sign_in_memory ? share_failures_ : 0;
    if (failures + share_under_way_ < kShareFreeFailures) return false;
    int guessing = 0;
    for (const auto& [address, record] : records_) {
        if (record.signed_in) continue;
        const bool failed_lately = record.failures > 0 && now - record.last <= timings_.lan_sign_in_memory;
        if ((failed_lately || record.under_way > 0) && ++guessing >= 2) return true;
    }
    return false;
}

std::chrono::milliseconds SignInGuard::delay_for(const std::string& address) {
    std::lock_guard lock(mutex_);
    return own_delay(address, Clock::now());
}

SignInGuard::Clock::time_point SignInGuard::answer_time(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto at = now + own_delay(address, now);
    Record& record = record_for(address, now);
    // Read before this attempt is counted, so the first sign-in from an address takes no turn.
    const bool guessing = (record.failures > 0 || record.under_way > 0) && !record.signed_in;
    ++record.under_way;
    ++share_under_way_;
    if (guessing && taking_turns(now)) {
        // With a turn of one second and no earlier queue, three guesses arriving together with no
        // delay of their own are answered at 0, 1 and 2 seconds.
        at = std::max(at, next_turn_);
        next_turn_ = at + timings_.lan_sign_in_turn;
    }
    return at;
}

// The record may have been dropped while the sign-in waited, hence the checks before counting
// down.
void SignInGuard::answered(const std::string& address) {
    if (share_under_way_ > 0) --share_under_way_;
    auto it = records_.find(address);
    if (it != records_.end() && it->second.under_way > 0) --it->second.under_way;
}

SignInGuard::Record& SignInGuard::record_for(const std::string& address, Clock::time_point now) {
    if (records_.size() >= kAddressesRemembered) forget_quiet(now);
    // If forgetting the quiet ones freed nothing, the map's first entry goes, whatever its state,
    // to keep the size bounded.
    if (records_.size() >= kAddressesRemembered) records_.erase(records_.begin());
    auto it = records_.find(address);
    if (it != records_.end() && now - it->second.last > timings_.lan_sign_in_memory) records_.erase(it);
    auto& record = records_[address];
    record.last = now;
    return record;
}

void SignInGuard::failed(const std::string& address) {
    // Filled under the lock and sent after it, so a slow warn_ does not hold up other sign-ins.
    std::vector<std::string> warnings;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        answered(address);
        if (++record_for(address, now).failures == kFreeFailures)
            warnings.push_back("repeated wrong sign-ins to the network share from " + address +
                               "; its answers are being slowed down");
        // Over the whole share: a burst ends once the memory passes quiet.
        if (now - share_last_ > timings_.lan_sign_in_memory) {
            share_failures_ = 0;
            turns_said_ = false;
        }
        share_last_ = now;
        ++share_failures_;
        if (!turns_said_ && taking_turns(now)) {
            turns_said_ = true;
            warnings.emplace_back(
                "wrong sign-ins to the network share from several addresses; the answers to those "
                "guessing now take turns");
        }
    }
    if (warn_)
        for (const auto& line : warnings) warn_(line);
}

void SignInGuard::succeeded(const std::string& address) {
    std::lock_guard lock(mutex_);
    answered(address);
    auto& record = record_for(address, Clock::now());
    record.failures = 0;
    // Takes the address out of the turns until its record is dropped; later wrong sign-ins still
    // build up its own delay.
    record.signed_in = true;
}

void SignInGuard::given_up(const std::string& address) {
    std::lock_guard lock(mutex_);
    answered(address);
}

} // namespace lan_share
