#include "tensor/internal/pool_activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace tensor::internal {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Time = PoolActivity::Clock::time_point;

// Times are offsets from an arbitrary origin; an absent one was never reported.
struct Case {
    const char* what;
    std::optional<microseconds> started, ended, switched;
    microseconds now;
    bool spins;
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
    };
    for (const Case& c : cases) {
        PoolActivity activity;
        if (c.started) activity.regionStarted(origin + *c.started);
        if (c.ended) activity.regionEnded(origin + *c.ended);
        if (c.switched) activity.switchedOut(origin + *c.switched);
        EXPECT_EQ(activity.keepSpinning(origin + c.now), c.spins) << c.what;
    }
}

}  // namespace
}  // namespace tensor::internal
