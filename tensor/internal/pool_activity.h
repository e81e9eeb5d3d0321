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
// system does not tell the wait, every switch counts. A thread also waits for a core each time it wakes from
// a sleep, and on a shared host a virtual CPU that sat idle took up to 27 ms to run the thread it woke: summed
// into the next switch's wait, those wake-ups made 217 neighbours in one 8-thread 0.6B 1-bit decode run, and
// 11-19 with SwitchLog, which keeps each switch's wait its own.
//
// Thread safety: every member is atomic; callers report regions and workers ask from any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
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
    // it last asked (nullopt: not known); `slept`: it also blocked meanwhile, so the wait holds its wake-ups.
    // Returns whether that counts as a busy neighbour.
    bool switchedOut(Clock::time_point now, std::optional<Clock::duration> waited, bool slept = false) {
        if (waited && (slept || *waited < kNeighbourWait)) return false;
        switched_.store(ticks(now), std::memory_order_relaxed);
        return true;
    }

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

// A thread's context switches so far: voluntary (it blocked) and involuntary (this system's scheduler gave
// its core to another runnable thread; a hypervisor's steal counts as neither).
struct Switches {
    long voluntary = 0, involuntary = 0;
    bool operator==(const Switches&) const = default;
};

// What one thread's switches since it last looked say: whether it was switched out, whether it also slept,
// and how long it waited for a core meanwhile. Each look that finds any switch reads the total wait again,
// so a switch's wait never holds the wake-ups of sleeps before the previous look.
class SwitchLog {
public:
    struct Switch {
        std::optional<PoolActivity::Clock::duration> waited;  // nullopt: the system does not tell
        bool slept = false;
    };

    SwitchLog(Switches now, std::optional<PoolActivity::Clock::duration> waited) : seen_(now), waited_(waited) {}

    // The thread's switches and total wait for a core now (readWait() is called only when a count moved);
    // a Switch when it was switched out since the last look.
    template <class ReadWait>
    std::optional<Switch> look(Switches now, const ReadWait& readWait) {
        if (now == seen_) return std::nullopt;
        const bool preempted = now.involuntary != seen_.involuntary, slept = now.voluntary != seen_.voluntary;
        seen_ = now;
        const std::optional<PoolActivity::Clock::duration> waited = readWait();
        std::optional<PoolActivity::Clock::duration> since;
        if (waited && waited_) since = *waited - *waited_;
        waited_ = waited;
        if (!preempted) return std::nullopt;
        return Switch{since, slept};
    }

private:
    Switches seen_;
    std::optional<PoolActivity::Clock::duration> waited_;
};

// The time the calling thread has spent runnable but waiting for a core, as the system counts it (it
// includes no hypervisor's steal); nullopt where the system does not say.
std::optional<std::chrono::nanoseconds> runQueueWait();

}  // namespace tensor::internal
