/*
 * Checks three ways of running work on threads: a pool that keeps a finished thread for the next
 * work until an idle time has passed, a call run on a thread with a chosen stack size, and
 * detached threads that can be waited for as a group. Pool threads change state in their own time,
 * so those tests poll with eventually() under a generous limit.
 */
#include "platform/small_thread.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/detached_threads.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// Counts the entries of /proc/self/task, one per thread plus "." and "..". The number is thus two
// too high and serves only for comparing with another such count; it is 0 when the folder cannot
// be opened.
int running_threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(ReusedThreads, WorkOneAfterAnotherReusesAThreadWorkAtOnceNeverWaitsAndIdleOnesEnd) {
    const int threads_before = running_threads();
    platform::ReusedThreads threads(300ms);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::atomic<int> done{0};
    const auto note = [&] {
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
        ++done;
    };
    // `done` rises while the work is still running, so it does not show that the thread is free. A
    // run() in that gap could start a second thread, and `seen` would then hold two ids.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(threads.run(note));
        ASSERT_TRUE(eventually([&] { return done == i + 1; }, 20s));
        // The thread that did it is back waiting before the next one comes.
        ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }, 20s));
    }
    EXPECT_EQ(seen.size(), 1u);

    // Ten pieces of work that each wait for all the others: none may wait
    // for a free thread.
    std::atomic<int> arrived{0};
    // With nine threads `arrived` would stop at 9 and none of them could finish.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(threads.run([&] {
            ++arrived;
            while (arrived < 10) std::this_thread::sleep_for(1ms);
        }));
    EXPECT_TRUE(eventually([&] { return arrived == 10; }, 20s));
    // The pool still exists here, so its threads have to end through the 300 ms idle time, not
    // through its destructor.
    EXPECT_TRUE(eventually([&] { return running_threads() <= threads_before; }, 20s))
        << running_threads() << " threads, " << threads_before << " before";
}

TEST(ReusedThreads, WorkThatThrowsIsLoggedInOneLineAndTheThreadServesAgain) {
    platform::ReusedThreads threads(20s);
    std::atomic<bool> after{false};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(threads.run([] { throw std::runtime_error("the work broke"); }));
    ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }, 20s));
    // The text is compared as soon as the thread counts as idle, so the line must be logged before
    // that.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a reused thread ended on an exception: the work broke\n");
    ASSERT_TRUE(threads.run([&] { after = true; }));
    EXPECT_TRUE(eventually([&] { return after.load(); }, 20s));
}

// Measures the calling thread, so it has to run inside the work itself. A failed query gives 0,
// which fails the lower bound in the test below.
std::size_t own_stack_bytes() {
    std::size_t bytes = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
    return bytes;
}

TEST(RunWithStack, RunsOnAThreadWithTheAskedStackWaitsForItAndPassesOnWhatItThrows) {
    // No system's default, so a thread of the default size shows.
    constexpr std::size_t kAsked = std::size_t{12} << 20;
    // Plain variables are enough, because run_with_stack returns only after the work has ended.
    std::size_t seen = 0;
    std::thread::id ran_on;
    ASSERT_TRUE(platform::run_with_stack(kAsked, [&] {
        seen = own_stack_bytes();
        ran_on = std::this_thread::get_id();
    }));
    EXPECT_GE(seen, kAsked);
    EXPECT_LT(seen, kAsked + (std::size_t{1} << 20));
    EXPECT_NE(ran_on, std::this_thread::get_id());

    EXPECT_THROW(platform::run_with_stack(kAsked, [] { throw std::runtime_error("the work broke"); }),
                 std::runtime_error);
    bool ran = false;
    // A refused size must not fall back to running the work on the caller's thread, which `ran`
    // would show.
    EXPECT_FALSE(platform::run_with_stack(1, [&] { ran = true; })) << "a stack below the system's least";
    EXPECT_FALSE(ran);
}

TEST(DetachedThreads, WaitAllAnswersOnceEveryThreadStartedHasEnded) {
    platform::DetachedThreads threads;
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    for (int i = 0; i < 3; ++i) threads.start([gate] { gate.wait(); });
    // A wait that runs out of time gives false and can be repeated: the second call still finds
    // the same three threads.
    EXPECT_FALSE(threads.wait_all(50ms)) << "three threads are still held";
    go.set_value();
    EXPECT_TRUE(threads.wait_all(20s));
}

} // namespace
