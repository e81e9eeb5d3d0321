#pragma once

// How many pool workers a parallel region invites besides its caller.
//
// A region ends when its last chunk does. On a shared machine a worker that is descheduled while it holds a
// chunk holds up the whole region for the rest of its wait, so the more workers a region takes in, the more
// often one of them stalls it; with more runnable threads than cores, eight threads then decode slower than
// one. The caller measures each region: the time it waited, after it ran out of chunks, for the chunks that
// workers still held (the tail). A region whose tail is at least 50 µs and half of the region stalled; a
// region of fewer chunks than twice its team is recorded without its tail unless its chunks take their work
// from one another (thread_pool.cpp: that tail is the region's own granularity).
// Every 64 regions the team loses one worker when 4 or more stalled, or when stalled tails of a millisecond or
// more took an eighth of the window's time (half of it when a quarter or more stalled: many more runnable
// threads than cores), and gains one when none did, up to every worker of the pool. The time counts for
// short regions: a decode step's products last tens of microseconds and a neighbour's time slice
// milliseconds, so one stall a window (8 threads on 8 cores, one busy elsewhere) took a quarter of the speed
// while the count stayed below 4. A grow that stalls the next window costs that window's stalls, so each
// such failed grow doubles the clean windows the next grow waits for (up to 64), and each grow that holds a
// window halves them: with one core taken by another process the team settles one below the cores instead
// of trying the last one every other window, while the odd stall of a quiet machine leaves the wait short.
// A window in which a thread of the pool found it had waited a millisecond or more for its core behind
// another runnable thread (PoolActivity's busy neighbour) shrinks the team by one too: with one core busy
// elsewhere, the full team stalled about once a window, on waits shorter than a time slice, and 8-thread
// 1.7B 1-bit decode and prefill kept 0.79 and 0.78 of their quiet speed (0.89 and 0.91 so; 8B 1.07 and 0.93).
// Workers beyond the team park (thread_pool.cpp) and leave the region to those that came first, which are
// the ones that are running. On a quiet machine tails stay a chunk long and the team stays whole.
//
// Thread safety: every member is atomic; record() may run on several callers' threads at once (a window's
// count is approximate then, which only shifts a decision by a few regions).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tensor::internal {

class TeamSize {
public:
    using Duration = std::chrono::nanoseconds;
    static constexpr int kWindow = 64;
    static constexpr int kStallsToShrink = 4;
    static constexpr int kStallsToHalve = kWindow / 4;
    static constexpr int kMaxBackoff = 64;
    static constexpr Duration kStallMinimum = std::chrono::microseconds(50);
    static constexpr int kStalledShareToShrink = 8;  // the window's time over the stalled tails' time
    // Tails that count towards that time: a neighbour's time slice, not the host's or the system's odd
    // hiccup (counted, hiccups of a few hundred microseconds shrank the team of 0.6B decode on a quiet machine
    // whose regions last ten).
    static constexpr Duration kSliceMinimum = std::chrono::milliseconds(1);

    explicit TeamSize(int workers = 0) { reset(workers); }

    // Every worker of a pool of `workers` (besides the callers) joins again.
    void reset(int workers) {
        max_.store(std::max(0, workers), std::memory_order_relaxed);
        helpers_.store(std::max(0, workers), std::memory_order_relaxed);
        regions_.store(0, std::memory_order_relaxed);
        stalls_.store(0, std::memory_order_relaxed);
        stalledTime_.store(0, std::memory_order_relaxed);
        windowTime_.store(0, std::memory_order_relaxed);
        clean_.store(0, std::memory_order_relaxed);
        backoff_.store(1, std::memory_order_relaxed);
        grew_.store(false, std::memory_order_relaxed);
    }

    // Workers the next region may take in.
    int helpers() const { return helpers_.load(std::memory_order_relaxed); }

    // True while the team holds every worker of the pool (no stalls have shrunk it).
    bool whole() const { return helpers_.load(std::memory_order_relaxed) >= max_.load(std::memory_order_relaxed); }

    // One region that took `total`, of which the caller waited `tail` for chunks held by workers, with
    // `neighbours` the pool's count so far of busy neighbours seen (PoolActivity::neighbours). Returns true
    // when this region ended a window and the team grew.
    bool record(Duration total, Duration tail, uint64_t neighbours = 0) {
        if (tail >= kStallMinimum && 2 * tail >= total) {
            stalls_.fetch_add(1, std::memory_order_relaxed);
            if (tail >= kSliceMinimum) stalledTime_.fetch_add(tail.count(), std::memory_order_relaxed);
        }
        windowTime_.fetch_add(total.count(), std::memory_order_relaxed);
        if (regions_.fetch_add(1, std::memory_order_relaxed) + 1 != kWindow) return false;
        const int stalls = stalls_.exchange(0, std::memory_order_relaxed);
        const Duration::rep stalledTime = stalledTime_.exchange(0, std::memory_order_relaxed);
        const Duration::rep windowTime = windowTime_.exchange(0, std::memory_order_relaxed);
        regions_.store(0, std::memory_order_relaxed);
        const int now = helpers_.load(std::memory_order_relaxed), most = max_.load(std::memory_order_relaxed);
        const bool afterGrow = grew_.exchange(false, std::memory_order_relaxed);
        const bool neighbour = neighboursSeen_.exchange(neighbours, std::memory_order_relaxed) != neighbours;
        int next = now;
        if (stalls >= kStallsToShrink || neighbour ||
            (stalls > 0 && kStalledShareToShrink * stalledTime >= windowTime)) {
            next = stalls >= kStallsToHalve ? now / 2 : now - 1;
            clean_.store(0, std::memory_order_relaxed);
            // A neighbour is seen a window or two after the grow that met it (a thread notices once it spins
            // again): seen at all, the next grow waits longer.
            if (afterGrow || neighbour)
                backoff_.store(std::min(2 * backoff_.load(std::memory_order_relaxed), kMaxBackoff),
                               std::memory_order_relaxed);
        } else {
            if (afterGrow)
                backoff_.store(std::max(1, backoff_.load(std::memory_order_relaxed) / 2), std::memory_order_relaxed);
            if (stalls == 0 && now < most &&
                clean_.fetch_add(1, std::memory_order_relaxed) + 1 >= backoff_.load(std::memory_order_relaxed)) {
                next = now + 1;
                clean_.store(0, std::memory_order_relaxed);
                grew_.store(true, std::memory_order_relaxed);
            }
        }
        next = std::clamp(next, 0, most);
        helpers_.store(next, std::memory_order_relaxed);
        return next > now;
    }

private:
    std::atomic<int> max_{0};
    std::atomic<int> helpers_{0};
    std::atomic<int> regions_{0};
    std::atomic<int> stalls_{0};
    std::atomic<Duration::rep> stalledTime_{0};  // the stalled tails of kSliceMinimum or more in this window
    std::atomic<Duration::rep> windowTime_{0};   // every region's time in this window
    std::atomic<int> clean_{0};                  // clean windows since the last change
    std::atomic<int> backoff_{1};                // clean windows the next grow waits for
    std::atomic<bool> grew_{false};
    std::atomic<uint64_t> neighboursSeen_{0};  // the neighbours count at the last window's end
};

}  // namespace tensor::internal
