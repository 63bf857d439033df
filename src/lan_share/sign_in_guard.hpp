#pragma once
// What the share remembers of wrong sign-ins, and when it answers a sign-in.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "app_handle/timings.hpp"

namespace lan_share {

// Wrong sign-ins remembered per address and over the whole share. After a
// few from one address, every sign-in from it, right or wrong, is answered
// later and later. While several addresses guess wrong, the sign-ins of
// every address that has guessed wrong also take turns over the share, one
// a turn, so many addresses get no more guesses than one does; an address
// that has signed in rightly, or never wrongly, is not held by the turns.
// One warning per burst; a burst is forgotten after a quiet spell.
class SignInGuard {
public:
    static constexpr int kFreeFailures = 3;
    // Wrong sign-ins over the share, from two addresses or more, before
    // turns are taken.
    static constexpr int kShareFreeFailures = 3 * kFreeFailures;

    SignInGuard(const app::Timings& timings, std::function<void(const std::string&)> warn);
    // The address's own delay: how long to hold the answer to its sign-in.
    std::chrono::milliseconds delay_for(const std::string& address);
    // When the answer to a sign-in from `address` may be given: after its
    // own delay and, while the share takes turns, at the address's turn,
    // which this reserves. Until failed(), succeeded() or given_up(), the
    // sign-in counts as a guess under way: sign-ins sent all at once are no
    // way around the turns.
    std::chrono::steady_clock::time_point answer_time(const std::string& address);
    void failed(const std::string& address);
    void succeeded(const std::string& address);
    // The client went before its answer: nothing is judged.
    void given_up(const std::string& address);

private:
    using Clock = std::chrono::steady_clock;
    struct Record {
        int failures = 0;
        int under_way = 0;      // sign-ins waiting for their answer
        bool signed_in = false; // rightly, since it was last forgotten
        Clock::time_point last;
    };
    std::chrono::milliseconds own_delay(const std::string& address, Clock::time_point now) const;
    bool taking_turns(Clock::time_point now) const;
    void forget_quiet(Clock::time_point now);
    // The address's record, made when missing (and afresh when forgotten),
    // its time now.
    Record& record_for(const std::string& address, Clock::time_point now);
    // A sign-in under way from `address` has its answer.
    void answered(const std::string& address);
    app::Timings timings_;
    std::function<void(const std::string&)> warn_;
    std::mutex mutex_; // guards everything below
    std::map<std::string, Record> records_;
    int share_failures_ = 0;
    int share_under_way_ = 0;
    Clock::time_point share_last_;
    bool turns_said_ = false; // in this burst of the share's
    Clock::time_point next_turn_;
};

} // namespace lan_share
