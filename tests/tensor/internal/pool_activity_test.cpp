#include "tensor/internal/pool_activity.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace tensor::internal {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Time = PoolActivity::Clock::time_point;

// Times are offsets from an arbitrary origin; an absent one was never reported. A switch's wait for a core
// is unknown unless given.
struct Case {
    const char* what;
    std::optional<microseconds> started, ended, switched;
    microseconds now;
    bool spins;
    std::optional<microseconds> waited = std::nullopt;
};

TEST(PoolActivity, WorkersSpinOnWhileRegionsRunOrJustEndedAndNotBesideABusyNeighbour) {
    const Time origin = PoolActivity::Clock::now();
    const Case cases[] = {
        {"an engine that never ran a region", {}, {}, {}, milliseconds(1), false},
        {"a region running for 1 ms", milliseconds(1), {}, {}, milliseconds(2), true},
        {"a region running for longer than kLongest", milliseconds(1), {}, {}, milliseconds(12), false},
        {"a region ended 100 us ago", milliseconds(1), microseconds(1900), {}, milliseconds(2), true},
        {"a region ended 300 us ago", milliseconds(1), microseconds(1700), {}, milliseconds(2), false},
        {"a region started after the last one ended", milliseconds(3), milliseconds(2), {}, milliseconds(5), true},
        {"a running region, a thread switched out 50 ms ago",
         milliseconds(99),
         {},
         milliseconds(50),
         milliseconds(100),
         false},
        {"a running region, a thread switched out 150 ms ago",
         milliseconds(199),
         {},
         milliseconds(50),
         milliseconds(200),
         true},
        {"a running region, a thread switched out 50 ms ago after waiting 3 ms for a core",
         milliseconds(99),
         {},
         milliseconds(50),
         milliseconds(100),
         false,
         milliseconds(3)},
        {"a running region, a thread switched out 50 ms ago after waiting 40 us for a core",
         milliseconds(99),
         {},
         milliseconds(50),
         milliseconds(100),
         true,
         microseconds(40)},
    };
    for (const Case& c : cases) {
        PoolActivity activity;
        if (c.started) activity.regionStarted(origin + *c.started);
        if (c.ended) activity.regionEnded(origin + *c.ended);
        if (c.switched) activity.switchedOut(origin + *c.switched, c.waited);
        EXPECT_EQ(activity.keepSpinning(origin + c.now), c.spins) << c.what;
        // Every switch after a long wait for a core (or an unknown one) counts as a neighbour.
        const bool neighbour = c.switched && (!c.waited || *c.waited >= PoolActivity::kNeighbourWait);
        EXPECT_EQ(activity.neighbours(), neighbour ? 1u : 0u) << c.what;
    }
}

// Two threads spinning on one core, one of them at a low priority: that one spends most of its time waiting
// for the core, and little of it on the core.
TEST(PoolActivity, RunQueueWaitCountsTheTimeAThreadWaitedForItsCore) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    std::atomic<bool> started{false}, done{false};
    std::optional<std::chrono::nanoseconds> waited;
    std::chrono::nanoseconds onCore{};
    const auto cpuTime = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    // Holds the core until the other thread is done.
    std::thread holder([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        started = true;
        while (!done.load()) {
        }
    });
    std::thread low([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        while (!started.load()) std::this_thread::yield();
        const auto before = runQueueWait();
        const auto cpu0 = cpuTime();
        const auto until = std::chrono::steady_clock::now() + milliseconds(200);
        while (std::chrono::steady_clock::now() < until) {
        }
        const auto after = runQueueWait();
        if (before && after) {
            waited = *after - *before;
            onCore = cpuTime() - cpu0;
        }
        done = true;
    });
    low.join();
    holder.join();
    if (!waited) GTEST_SKIP() << "this system does not count a thread's wait for a core";
    EXPECT_GE(*waited, milliseconds(80));
    EXPECT_GT(*waited, onCore);
}

}  // namespace
}  // namespace tensor::internal
