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
// out and kept it waiting for a core for kNeighbourWait or more, workers park after their own kSpin again.
// A hypervisor taking the virtual CPU away is no such sign, nor a short wait: the scheduler's own threads
// moving work between cores preempt a thread for tens of microseconds (13-19 times a second per thread on
// a shared host; counted as neighbours, they had most regions of 8-thread 1-bit decode wake parked workers,
// at 0.77-0.96 of the speed it keeps when only long waits count), where a neighbour's time slice takes
// milliseconds (half the waits of 8 threads on 8 cores, one of them busy, were 4.6 ms or longer). Where the
// system does not tell the wait, every switch counts.
//
// Thread safety: every member is atomic; callers report regions and workers ask from any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tensor::internal {

class PoolActivity {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSpin = std::chrono::microseconds(200);
    static constexpr auto kLongest = std::chrono::milliseconds(10);
    static constexpr auto kContendedHold = std::chrono::milliseconds(100);
    static constexpr auto kNeighbourWait = std::chrono::milliseconds(1);

    void regionStarted(Clock::time_point now) { started_.store(ticks(now), std::memory_order_relaxed); }
    void regionEnded(Clock::time_point now) { ended_.store(ticks(now), std::memory_order_relaxed); }
    // A thread of the pool was switched out by the scheduler, having waited for a core for `waited` since
    // it last was (nullopt: not known). Returns whether that counts as a busy neighbour.
    bool switchedOut(Clock::time_point now, std::optional<Clock::duration> waited) {
        if (waited && *waited < kNeighbourWait) return false;
        switched_.store(ticks(now), std::memory_order_relaxed);
        neighbours_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // How many times so far a thread of the pool counted a busy neighbour (switchedOut).
    uint64_t neighbours() const { return neighbours_.load(std::memory_order_relaxed); }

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
    std::atomic<uint64_t> neighbours_{0};
};

// The time the calling thread has spent runnable but waiting for a core, as the system counts it (it
// includes no hypervisor's steal); nullopt where the system does not say.
std::optional<std::chrono::nanoseconds> runQueueWait();

}  // namespace tensor::internal
