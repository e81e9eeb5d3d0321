#include "tensor/internal/team_size.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace tensor::internal {
namespace {

using std::chrono::microseconds;

// Feeds one window of regions of 400 µs, `stalled` of them with a 300 µs tail, the rest with 10 µs.
void window(TeamSize& team, int stalled) {
    for (int i = 0; i < TeamSize::kWindow; ++i) team.record(microseconds(400), microseconds(i < stalled ? 300 : 10));
}

TEST(TeamSize, ShrinksWhenRegionsStallAndGrowsBackWhenTheyDoNot) {
    TeamSize team(7);
    EXPECT_EQ(team.helpers(), 7);
    window(team, 0);
    EXPECT_EQ(team.helpers(), 7) << "never beyond the pool";
    window(team, TeamSize::kStallsToShrink);
    EXPECT_EQ(team.helpers(), 6) << "a few stalls: one worker fewer";
    window(team, TeamSize::kStallsToHalve);
    EXPECT_EQ(team.helpers(), 3) << "many stalls: half the team";
    window(team, TeamSize::kWindow);
    window(team, TeamSize::kWindow);
    window(team, TeamSize::kWindow);
    EXPECT_EQ(team.helpers(), 0) << "the caller alone at worst";
    window(team, TeamSize::kStallsToShrink - 1);
    EXPECT_EQ(team.helpers(), 0) << "a few stalls neither shrink nor grow";
    for (int grown = 1; grown <= 7; ++grown) {
        window(team, 0);
        EXPECT_EQ(team.helpers(), grown);
    }
    team.reset(3);
    EXPECT_EQ(team.helpers(), 3);
}

// One core taken elsewhere: the team one below the cores is clean, the full team stalls.
TEST(TeamSize, GrowsThatStallAtOnceBackOffUpToALimit) {
    TeamSize team(7);
    window(team, TeamSize::kStallsToShrink);
    ASSERT_EQ(team.helpers(), 6);
    // Clean windows before each grow: 1, then 2, 4, ... as every grow stalls its next window.
    for (int wait = 1; wait <= 2 * TeamSize::kMaxBackoff; wait *= 2) {
        const int expected = std::min(wait, TeamSize::kMaxBackoff);
        for (int i = 1; i < expected; ++i) {
            window(team, 0);
            ASSERT_EQ(team.helpers(), 6) << "after " << i << " of " << expected << " clean windows";
        }
        bool grew = false;
        for (int i = 0; i < TeamSize::kWindow; ++i) grew = team.record(microseconds(400), microseconds(10)) || grew;
        ASSERT_TRUE(grew);
        ASSERT_EQ(team.helpers(), 7);
        window(team, TeamSize::kStallsToShrink);
        ASSERT_EQ(team.helpers(), 6);
    }
    // A stall that does not follow a grow leaves the wait as it is; reset() restarts it.
    window(team, TeamSize::kStallsToShrink);
    for (int i = 1; i < TeamSize::kMaxBackoff; ++i) window(team, 0);
    EXPECT_EQ(team.helpers(), 5);
    window(team, 0);
    EXPECT_EQ(team.helpers(), 6);
    // A grow that holds a window halves the wait (a quiet machine's odd stall must not keep it long).
    window(team, 0);
    window(team, TeamSize::kStallsToShrink);
    for (int i = 1; i < TeamSize::kMaxBackoff / 2; ++i) window(team, 0);
    EXPECT_EQ(team.helpers(), 5);
    window(team, 0);
    EXPECT_EQ(team.helpers(), 6);
    team.reset(7);
    window(team, TeamSize::kStallsToShrink);
    window(team, 0);
    EXPECT_EQ(team.helpers(), 7);
}

// Short regions and a neighbour's time slice: one stall a window whose tail outweighs the rest of it.
TEST(TeamSize, OneStallTakingAnEighthOfTheWindowShrinks) {
    TeamSize team(7);
    auto shortWindow = [&](microseconds stalledTail) {
        team.record(stalledTail + microseconds(30), stalledTail);
        for (int i = 1; i < TeamSize::kWindow; ++i) team.record(microseconds(30), microseconds(2));
    };
    shortWindow(microseconds(200));  // 200 us of 2.1 ms: under an eighth
    EXPECT_EQ(team.helpers(), 7);
    shortWindow(microseconds(900));  // over an eighth, but no time slice: the host's odd hiccup
    EXPECT_EQ(team.helpers(), 7);
    shortWindow(microseconds(3000));  // 3 of 4.9 ms
    EXPECT_EQ(team.helpers(), 6);
}

// A thread of the pool waited for its core behind another process: one worker fewer, though no region
// stalled (the neighbour's slices fell between regions), and each sighting doubles the clean windows the
// next grow waits for (it comes a window or two after the grow that met the neighbour).
TEST(TeamSize, AWindowThatSawABusyNeighbourShrinks) {
    TeamSize team(7);
    uint64_t seen = 0;
    auto window = [&](bool neighbour) {
        for (int i = 0; i < TeamSize::kWindow; ++i)
            team.record(microseconds(30), microseconds(2), neighbour && i == 9 ? ++seen : seen);
    };
    window(false);
    EXPECT_EQ(team.helpers(), 7);
    window(true);
    EXPECT_EQ(team.helpers(), 6);
    window(false);
    EXPECT_EQ(team.helpers(), 6) << "one clean window of the two";
    window(false);
    EXPECT_EQ(team.helpers(), 7);
    window(false);  // the grow held: the wait halves
    window(true);   // seen a window late, still doubled
    EXPECT_EQ(team.helpers(), 6);
    window(false);
    EXPECT_EQ(team.helpers(), 6);
    window(false);
    EXPECT_EQ(team.helpers(), 7);
}

TEST(TeamSize, ShortTailsAndTailsOfLongRegionsAreNoStall) {
    TeamSize team(4);
    // A 40 µs tail is too short to be a preempted worker; a 300 µs tail of a 2 ms region is its last chunks.
    for (int i = 0; i < TeamSize::kWindow; ++i) team.record(microseconds(60), microseconds(40));
    for (int i = 0; i < TeamSize::kWindow; ++i) team.record(microseconds(2000), microseconds(300));
    EXPECT_EQ(team.helpers(), 4);
    // Regions the caller ran alone (no tail) count as clean.
    TeamSize alone(2);
    window(alone, TeamSize::kWindow);
    EXPECT_EQ(alone.helpers(), 1);
    for (int i = 0; i < TeamSize::kWindow; ++i) alone.record({}, {});
    EXPECT_EQ(alone.helpers(), 2);
}

}  // namespace
}  // namespace tensor::internal
