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
    bool slept = false;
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
        {"a running region, a thread switched out 50 ms ago after sleeping and waiting 3 ms for a core",
         milliseconds(99),
         {},
         milliseconds(50),
         milliseconds(100),
         true,
         milliseconds(3),
         true},
        {"a running region, a thread that slept switched out 50 ms ago, its wait not known",
         milliseconds(99),
         {},
         milliseconds(50),
         milliseconds(100),
         false,
         std::nullopt,
         true},
    };
    for (const Case& c : cases) {
        PoolActivity activity;
        if (c.started) activity.regionStarted(origin + *c.started);
        if (c.ended) activity.regionEnded(origin + *c.ended);
        if (c.switched) activity.switchedOut(origin + *c.switched, c.waited, c.slept);
        EXPECT_EQ(activity.keepSpinning(origin + c.now), c.spins) << c.what;
    }
}

// A thread's looks at its switch counts and its total wait for a core, in order: each look reports a switch
// out with the wait since the previous look only, whatever the thread waited to wake from sleeps before it.
TEST(PoolActivity, ASwitchsWaitIsItsOwnNotThatOfEarlierWakeUps) {
    struct Look {
        Switches counts;
        microseconds totalWait;
        bool switched;  // reported as switched out, with:
        microseconds waited{};
        bool slept = false;
    };
    struct Sequence {
        const char* what;
        std::vector<Look> looks;
    };
    const Sequence sequences[] = {
        {"a switch after a wait of 2 ms", {{{0, 1}, milliseconds(2), true, milliseconds(2)}}},
        {"sleeps that took 5 ms to wake from, then a short switch",
         {{{3, 0}, milliseconds(5), false}, {{3, 1}, microseconds(5040), true, microseconds(40)}}},
        {"a sleep and a switch between two looks", {{{1, 1}, milliseconds(3), true, milliseconds(3), true}}},
        {"nothing new, then a switch",
         {{{0, 0}, milliseconds(7), false}, {{0, 1}, milliseconds(8), true, milliseconds(8)}}},
    };
    for (const Sequence& s : sequences) {
        SwitchLog log({0, 0}, microseconds(0));
        for (const Look& l : s.looks) {
            const auto seen =
                log.look(l.counts, [&] { return std::optional<PoolActivity::Clock::duration>(l.totalWait); });
            ASSERT_EQ(seen.has_value(), l.switched) << s.what;
            if (!seen) continue;
            EXPECT_EQ(seen->slept, l.slept) << s.what;
            EXPECT_EQ(seen->waited, std::optional<PoolActivity::Clock::duration>(l.waited)) << s.what;
        }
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
