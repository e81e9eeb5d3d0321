#pragma once

// Whether an idle pool worker that has spun kSpin without work spins on or parks.
//
// A worker that parks is woken by a system call of the caller that next offers it a region, and joins it
// late. Counting kSpin from a worker's own last job parked workers in the middle of a forward pass: regions
// of a few chunks reach only the first workers, and a long region leaves those that finished early with
// nothing to do; they were woken about 17 times a token (1.7B 1-bit decode, 8 threads). So a worker spins on
// while a region of the pool runs (up to kLongest) or one ended within kSpin, and an idle engine still
// leaves its cores after kSpin.
//
// A busy neighbour is the exception. Parked workers are placed on free cores as they wake, and workers that
// spin on leave none free: with one core busy elsewhere, 8-thread decode kept 0.5 of its speed instead of
// 0.8. So for kContendedHold after any thread of the pool found that this system's scheduler switched it
// out, workers park after their own kSpin again. A hypervisor taking the virtual CPU away is no such sign.
//
// Thread safety: every member is atomic; callers report regions and workers ask from any thread.

#include <algorithm>
#include <atomic>
#include <chrono>

namespace tensor::internal {

class PoolActivity {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSpin = std::chrono::microseconds(200);
    static constexpr auto kLongest = std::chrono::milliseconds(10);
    static constexpr auto kContendedHold = std::chrono::milliseconds(100);

    void regionStarted(Clock::time_point now) { started_.store(ticks(now), std::memory_order_relaxed); }
    void regionEnded(Clock::time_point now) { ended_.store(ticks(now), std::memory_order_relaxed); }
    // A thread of the pool was switched out by the scheduler (another thread wanted its core).
    void switchedOut(Clock::time_point now) { switched_.store(ticks(now), std::memory_order_relaxed); }

    // True when a worker past its own kSpin should spin on (see above).
    bool keepSpinning(Clock::time_point now) const {
        const auto started = at(started_), ended = at(ended_), switched = at(switched_);
        if (switched != Clock::time_point{} && now - switched < kContendedHold) return false;
        return (started > ended && now - started < kLongest) || now - std::max(started, ended) < kSpin;
    }

private:
    static Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
    static Clock::time_point at(const std::atomic<Clock::rep>& v) {
        return Clock::time_point{Clock::duration(v.load(std::memory_order_relaxed))};
    }

    // Callers write started_ and ended_ (one line) once a region and spinning workers read them; switches,
    // rare, are reported on a line of their own.
    alignas(64) std::atomic<Clock::rep> started_{0};
    std::atomic<Clock::rep> ended_{0};
    alignas(64) std::atomic<Clock::rep> switched_{0};
};

}  // namespace tensor::internal
