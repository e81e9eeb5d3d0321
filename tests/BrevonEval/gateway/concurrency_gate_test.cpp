/*
 * Checks the gate that limits how many requests run at once and how many may wait, using real
 * threads. A caller takes a slot with acquire, which blocks while there is room to wait and
 * returns false when refused or withdrawn, and gives it back with release only after a true
 * result. Tests that depend on who waits first poll the gate's stats through waitFor before going
 * on, so their order does not rest on thread timing. The stats are compared as whole values, in
 * the order running limit, depth, in flight, queued, completed, rejected.
 */
#include "BrevonEval/gateway/concurrency_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace brevon::gateway {
namespace {

using namespace std::chrono_literals;

// Waits until the gate's stats satisfy `ready` (a waiter has queued), at most five seconds.
template <class Ready>
bool waitFor(const ConcurrencyGate& gate, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polling with a deadline turns a waiter that never queues into a failed assertion instead of
    // a test that hangs.
    while (!ready(gate.stats())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ConcurrencyGateTest, RefusesWhenRunningAndWaitingReachTheDepth) {
    // The depth counts running and waiting callers together, so with 2 and 2 there is no room to
    // wait and the third call returns false at once.
    ConcurrencyGate equal(2, 2);
    EXPECT_TRUE(equal.acquire());
    EXPECT_TRUE(equal.acquire());
    EXPECT_FALSE(equal.acquire());
    EXPECT_EQ(equal.stats(), (ConcurrencyStats{2, 2, 2, 0, 0, 1}));

    ConcurrencyGate deep(1, 3);
    ASSERT_TRUE(deep.acquire());
    auto second = std::async(std::launch::async, [&] { return deep.acquire(); });
    // The second caller must be queued before the third starts, or the hand-over below could go to
    // either.
    ASSERT_TRUE(waitFor(deep, [](const ConcurrencyStats& s) { return s.queued == 1; }));
    auto third = std::async(std::launch::async, [&] { return deep.acquire(); });
    ASSERT_TRUE(waitFor(deep, [](const ConcurrencyStats& s) { return s.queued == 2; }));
    EXPECT_FALSE(deep.acquire());
    EXPECT_EQ(deep.stats(), (ConcurrencyStats{1, 3, 1, 2, 0, 1}));

    // A release hands the slot to the earlier waiter: inFlight stays, queued falls.
    deep.release();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(second.get());
    // One release admits one waiter: the third must still be blocked after the second got its
    // slot.
    EXPECT_EQ(third.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(deep.stats(), (ConcurrencyStats{1, 3, 1, 1, 1, 1}));
    deep.release();
    EXPECT_TRUE(third.get());
    deep.release();
    // Nobody waits: the slot becomes free and the next acquire does not wait.
    EXPECT_EQ(deep.stats(), (ConcurrencyStats{1, 3, 0, 0, 3, 1}));
    EXPECT_TRUE(deep.acquire());
    EXPECT_EQ(deep.stats(), (ConcurrencyStats{1, 3, 1, 0, 3, 1}));
}

TEST(ConcurrencyGateTest, ServesWaitersInArrivalOrder) {
    ConcurrencyGate gate(1, 6);
    ASSERT_TRUE(gate.acquire());
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        // The index is captured by value, as the loop variable changes while the thread is still
        // waiting.
        waiters.emplace_back([&, i] {
            ASSERT_TRUE(gate.acquire());
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            gate.release();
        });
        // Each waiter queues before the next one starts.
        ASSERT_TRUE(waitFor(gate, [i](const ConcurrencyStats& s) { return s.queued == i + 1; }));
    }
    // Starts the chain: each waiter's own release lets in the next. The six completions are this
    // slot and the five waiters.
    gate.release();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(gate.stats(), (ConcurrencyStats{1, 6, 0, 0, 6, 0}));
}

TEST(ConcurrencyGateTest, AWaiterWhoseClientLeftIsWithdrawnAndNeverRuns) {
    ConcurrencyGate gate(1, 3);
    ASSERT_TRUE(gate.acquire());
    http::CancellationFlag gone;
    http::CancellationFlag staying;
    auto first = std::async(std::launch::async, [&] { return gate.acquire(&gone); });
    ASSERT_TRUE(waitFor(gate, [](const ConcurrencyStats& s) { return s.queued == 1; }));
    auto second = std::async(std::launch::async, [&] { return gate.acquire(&staying); });
    ASSERT_TRUE(waitFor(gate, [](const ConcurrencyStats& s) { return s.queued == 2; }));

    // Cancelling the flag has to wake the blocked call by itself, since the slot is still held and
    // no release occurs before the check.
    gone.cancel();
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(first.get());
    // Only queued changed; the slot goes to the next waiter.
    EXPECT_EQ(gate.stats(), (ConcurrencyStats{1, 3, 1, 1, 0, 0}));
    gate.release();
    EXPECT_TRUE(second.get());
    gate.release();
    EXPECT_EQ(gate.stats(), (ConcurrencyStats{1, 3, 0, 0, 2, 0}));
}

TEST(ConcurrencyGateTest, ManyThreadsKeepTheInvariants) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 200;
    ConcurrencyGate gate(3, 8);
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    std::atomic<int> admitted{0};
    std::atomic<int> refused{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                // A refused caller holds no slot, so it must skip the release at the end of the
                // round.
                if (!gate.acquire()) {
                    ++refused;
                    continue;
                }
                ++admitted;
                const int now = ++running;
                int seen = mostRunning.load();
                // Raises the recorded maximum without a lock. If another thread changed it first,
                // the failed exchange reloads seen, and the loop ends once the stored value is at
                // least now.
                while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
                }
                const auto stats = gate.stats();
                if (stats.inFlight > 3 || stats.inFlight + stats.queued > 8 || stats.queued < 0) broken = true;
                std::this_thread::yield();
                // Counted down before the release; afterwards a newly admitted thread could be
                // counted on top of this one, giving 4 where the gate allowed 3.
                --running;
                gate.release();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(broken);
    EXPECT_LE(mostRunning.load(), 3);
    // Each of the 16 times 200, or 3200, attempts must be either admitted or refused.
    EXPECT_EQ(admitted + refused, kThreads * kRounds);
    EXPECT_EQ(gate.stats(), (ConcurrencyStats{3, 8, 0, 0, admitted.load(), refused.load()}));
    EXPECT_EQ(ConcurrencyStats::fromJson(gate.stats().toJson()), gate.stats());
    // Comparing the dumped text also fixes the names and order of the fields.
    EXPECT_EQ(ConcurrencyStats{}.toJson().dump(),
              R"({"maxConcurrency":0,"maxQueueDepth":0,"inFlight":0,"queued":0,"totalCompleted":0,"totalRejected":0})");
}

TEST(ConcurrencyGateDeathTest, ABrokenSizeStopsTheProcess) {
    // The death test matches the pattern against the error output of the dying process. A depth
    // below the running limit is rejected, while equal values are valid, as the first test shows.
    EXPECT_DEATH(ConcurrencyGate(0, 1), "maxConcurrency");
    EXPECT_DEATH(ConcurrencyGate(2, 1), "maxQueueDepth");
}

}  // namespace
}  // namespace brevon::gateway
