/*
 * Drives a wired-memory manager through starts and ends of tickets and checks the limit each call
 * returns. A policy adds up the sizes of its tickets, and the manager decides whether the new sum
 * is applied now, held back or refused. Device report, limit setter and clock are replaced, so the
 * tests see each applied value and move time by hand. Tests with waiting or cancelled starts use
 * real threads and wait for an observable state before going on.
 */
#include "model-runtime/memory/wired_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tensor/eval.h"
#include "tensor/memory.h"

namespace brevon::memory {
namespace {

using namespace std::chrono_literals;

// A GPU-like device whose limit setter records every value, and a manual clock.
class WiredMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hooks are process-wide and capture this fixture, so TearDown has to remove them
        // before the fixture is destroyed. They read its members at call time, which lets a test
        // change the device after SetUp.
        tensor::setDeviceReportForTesting([this] { return tensor::DeviceReport{deviceType, recommended}; });
        tensor::setWiredLimitSetterForTesting([this](size_t bytes) {
            // Throws before recording, so a refused value does not show up in the applied list.
            if (refuseAbove && bytes > *refuseAbove) throw std::runtime_error("refused");
            applied.push_back(static_cast<Bytes>(bytes));
            return size_t{0};
        });
        manager.setClockForTesting([this] { return now; });
    }
    void TearDown() override {
        tensor::setDeviceReportForTesting(nullptr);
        tensor::setWiredLimitSetterForTesting(nullptr);
    }

    WiredMemoryTicket ticket(Bytes size, const PolicyPointer& policy,
                             WiredMemoryTicketKind kind = WiredMemoryTicketKind::active) {
        return policy->ticket(size, manager, kind);
    }

    std::string deviceType = "gpu";
    size_t recommended = 0;
    std::optional<size_t> refuseAbove;
    std::vector<Bytes> applied;
    // Starts at the real time but moves only when a test adds to it, so the cool-down does not
    // depend on how fast a test runs.
    WiredMemoryManager::Clock::time_point now = WiredMemoryManager::Clock::now();
    WiredMemoryManager manager;
    PolicyPointer sum = std::make_shared<const WiredKeyedSumPolicy>("00000000-0000-4000-8000-000000000001");
};

TEST_F(WiredMemoryTest, LimitRisesAtOnceAndShrinksWithHysteresis) {
    auto big = ticket(1000, sum);
    auto small = ticket(500, sum);
    EXPECT_EQ(big.start(), 1000);
    EXPECT_EQ(small.start(), 1500);
    now += 500ms;
    // The sum falls from 1500 to 1000, but 500 ms after the last change is too soon. At 1100 ms
    // the cool-down has passed.
    EXPECT_EQ(small.end(), 1500);  // a third smaller, but within the cool-down
    now += 600ms;
    auto tiny = ticket(200, sum);
    // From 1500 to 1200 is a drop of 20 %, so the size of the decrease holds it back now, not the
    // time.
    EXPECT_EQ(tiny.start(), 1500);  // desired 1200: less than a quarter below, held back
    EXPECT_EQ(tiny.end(), 1000);    // exactly a third below, after the cool-down: applied
    EXPECT_EQ(big.end(), 0);        // the last ticket restores the baseline at once
    // Values that were held back are absent: the setter is called for real changes of the limit
    // alone.
    EXPECT_EQ(applied, (std::vector<Bytes>{1000, 1500, 1000, 0}));
    EXPECT_FALSE(manager.baseline().has_value());
}

TEST_F(WiredMemoryTest, QuarterDecreaseIsAppliedAfterTheCoolDown) {
    auto keep = ticket(300, sum);
    auto drop = ticket(100, sum);
    keep.start();
    drop.start();  // 400
    now += 2s;
    // (400 - 300) / 400 is exactly the threshold, which therefore counts as large enough.
    EXPECT_EQ(drop.end(), 300);  // exactly 25 %
}

TEST_F(WiredMemoryTest, ReservationsCountOnlyOnceAnActiveTicketJoins) {
    auto reserve = ticket(700, sum, WiredMemoryTicketKind::reservation);
    // A reservation alone leaves the limit at the baseline of 0. Once an active ticket joins, both
    // count: 700 + 300 = 1000.
    EXPECT_EQ(reserve.start(), 0);
    EXPECT_EQ(manager.currentLimit(), 0);
    auto active = ticket(300, sum);
    EXPECT_EQ(active.start(), 1000);
}

TEST_F(WiredMemoryTest, RepeatedStartsAndUnknownEndsChangeNothing) {
    auto t = ticket(200, sum);
    EXPECT_EQ(t.start(), 200);
    EXPECT_EQ(t.start(), 200);
    EXPECT_EQ(manager.ticketCount(), 1u);
    // This ticket was never started, so its end removes nothing and returns the current limit.
    EXPECT_EQ(ticket(5, sum).end(), 200);
    EXPECT_EQ(t.end(), 0);
    EXPECT_EQ(t.end(), 0);
}

TEST_F(WiredMemoryTest, RefusedLimitLeavesTheStateUnchanged) {
    // The second start asks for 1500 and the setter throws. The caller gets the old limit of 1000
    // back instead of an exception.
    refuseAbove = 1200;
    auto a = ticket(1000, sum);
    auto b = ticket(500, sum);
    a.start();
    EXPECT_EQ(b.start(), 1000);
    EXPECT_EQ(manager.currentLimit(), 1000);
}

// Admits a newcomer only while the group holds nothing.
class OneAtATime : public WiredMemoryPolicy {
public:
    // The front size is the whole group, because canAdmit lets a ticket in while the list is empty
    // and at no other time.
    Bytes limit(Bytes baseline, const std::vector<Bytes>& sizes) const override {
        return baseline + (sizes.empty() ? 0 : sizes.front());
    }
    bool canAdmit(Bytes, const std::vector<Bytes>& sizes, Bytes) const override { return sizes.empty(); }
    std::string identity() const override { return "OneAtATime"; }
};

TEST_F(WiredMemoryTest, RefusedStartWaitsForAnEndOrItsCancellation) {
    PolicyPointer policy = std::make_shared<const OneAtATime>();
    auto first = ticket(100, policy);
    first.start();

    auto second = ticket(200, policy);
    // A value no start returns here, so a missing result would be noticed. It is read after the
    // join, which makes the thread's write visible.
    Bytes secondResult = -1;
    std::thread waiting([&] { secondResult = second.start(); });
    while (manager.waiterCount() == 0) std::this_thread::sleep_for(1ms);
    // Reached after the second start is known to be waiting; ending earlier could let it in
    // without any wait. The end empties the group and admits it with 0 + 200.
    first.end();
    waiting.join();
    EXPECT_EQ(secondResult, 200);
    EXPECT_EQ(manager.ticketCount(), 1u);

    CancellationToken cancel;
    auto third = ticket(300, policy);
    // The second ticket still holds the group, so this start has to wait until it is cancelled.
    std::thread cancelled([&] { third.start(&cancel); });
    while (manager.waiterCount() == 0) std::this_thread::sleep_for(1ms);
    cancel.cancel();
    cancelled.join();
    EXPECT_EQ(manager.waiterCount(), 0u);
    EXPECT_EQ(manager.ticketCount(), 1u);  // the cancelled start registered nothing
}

TEST_F(WiredMemoryTest, CpuDeviceModes) {
    deviceType = "cpu";
    recommended = 4096;
    auto t = ticket(100, sum);
    EXPECT_EQ(t.start(), 4196);  // baseline = recommended working set; recorded, never sent
    EXPECT_EQ(t.end(), 4096);
    EXPECT_TRUE(applied.empty());

    // With the third setting false, a CPU device is not tracked at all: start and end return 0 and
    // no ticket is registered, unlike the recorded 4196 above.
    WiredMemoryManager unmanaged(WiredMemoryManagerConfiguration::make(0.25, 1.0, false));
    auto u = sum->ticket(100, unmanaged);
    EXPECT_EQ(u.start(), 0);
    EXPECT_EQ(unmanaged.ticketCount(), 0u);
    EXPECT_EQ(u.end(), 0);
}

TEST_F(WiredMemoryTest, ScopedRunEndsTheTicketOnce) {
    auto t = ticket(100, sum);
    // The body sees the limit of 100, so the ticket is started before it runs. Its exception
    // reaches the caller after the ticket has ended.
    EXPECT_THROW(WiredMemoryTicket::withWiredLimit(t,
                                                   [&] {
                                                       EXPECT_EQ(manager.currentLimit(), 100);
                                                       throw std::runtime_error("body failed");
                                                   }),
                 std::runtime_error);
    EXPECT_EQ(manager.ticketCount(), 0u);

    CancellationToken cancel;
    auto other = ticket(50, sum);
    t.start();  // keeps the baseline captured while the scoped ticket comes and goes
    WiredMemoryTicket::withWiredLimit(
        other,
        [&] {
            EXPECT_EQ(manager.ticketCount(), 2u);
            cancel.cancel();  // ends the scoped ticket at once, on a task of its own
            while (manager.ticketCount() != 1u) std::this_thread::sleep_for(1ms);
        },
        &cancel);
    // Cancellation already ended the scoped ticket, and leaving the body must not end anything a
    // second time: the outer ticket is still there.
    EXPECT_EQ(manager.ticketCount(), 1u);
    t.end();
}

TEST_F(WiredMemoryTest, CancellingDuringAnEvaluationNeverBlocksTheCancellingThread) {
    std::mutex gate;
    std::condition_variable changed;
    bool inBody = false, holding = false, releaseEvaluation = false, bodyMayEnd = false;
    // The predicate is checked under the lock before sleeping, so a flag set earlier is not missed
    // and a spurious wake-up does no harm.
    auto waitFor = [&](const bool& flag) {
        std::unique_lock lock(gate);
        changed.wait(lock, [&] { return flag; });
    };
    // Takes the same mutex as the waiters; changing a flag without it could lose the notification
    // between their check and their sleep.
    auto set = [&](bool& flag) {
        std::lock_guard lock(gate);
        flag = true;
        changed.notify_all();
    };

    CancellationToken cancel;
    auto scoped = ticket(100, sum);
    std::thread run([&] {
        WiredMemoryTicket::withWiredLimit(
            scoped,
            [&] {
                set(inBody);
                waitFor(bodyMayEnd);
            },
            &cancel);
    });
    waitFor(inBody);
    EXPECT_EQ(manager.currentLimit(), 100);

    // An evaluation holds the evaluation lock, which setting the wired limit on this device waits for.
    std::thread evaluation([&] {
        std::lock_guard evaluating(tensor::evaluationLock());
        set(holding);
        waitFor(releaseEvaluation);
    });
    // The lock must be held before the cancellation starts, or the ticket could end without
    // meeting any evaluation and the test would prove nothing.
    waitFor(holding);

    std::atomic<bool> cancelReturned{false};
    std::thread canceller([&] {
        cancel.cancel();
        cancelReturned = true;
    });
    // Waits about five seconds at least before giving up. The check after it does not leave the
    // test on failure, because destroying threads that were not joined would terminate the
    // process.
    for (int i = 0; i < 5000 && !cancelReturned; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(cancelReturned.load()) << "cancel() waited for the evaluation";

    set(releaseEvaluation);
    // The evaluation is released before the canceller is joined, so even a cancel that did wait
    // for the lock can finish and the test fails instead of hanging.
    evaluation.join();
    canceller.join();
    set(bodyMayEnd);
    run.join();  // the scoped run returns once the end has happened
    EXPECT_EQ(manager.ticketCount(), 0u);
    EXPECT_EQ(manager.currentLimit(), 0);
}

TEST(WiredMemoryConfiguration, ClampsAndEvents) {
    EXPECT_EQ(WiredMemoryManagerConfiguration::make(1.5).shrinkThresholdRatio, 1.0);
    EXPECT_EQ(WiredMemoryManagerConfiguration::make(-0.1).shrinkThresholdRatio, 0.0);
    // NaN has no place in the range from 0 to 1 and becomes 1.0, whereas numbers outside it go to
    // the nearer end.
    EXPECT_EQ(WiredMemoryManagerConfiguration::make(std::nan(""), std::nan("")).shrinkThresholdRatio, 1.0);
    EXPECT_EQ(WiredMemoryManagerConfiguration::make(0.25, -5).shrinkCooldown, 0.0);
    EXPECT_EQ(WiredMemoryManagerConfiguration{}, WiredMemoryManagerConfiguration::make());
    auto events = WiredMemoryManager::shared().events();
    // With no event pending, next returns an empty optional rather than blocking.
    EXPECT_FALSE(events.next().has_value());
    EXPECT_EQ(rawValue(WiredMemoryEvent::Kind::limitApplyFailed), "limitApplyFailed");
}

}  // namespace
}  // namespace brevon::memory
