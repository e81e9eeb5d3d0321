#pragma once

// How many pool workers a parallel region invites besides its caller.
//
// A region ends when its last chunk does. On a shared machine a worker that is descheduled while it holds a
// chunk holds up the whole region for the rest of its wait, so the more workers a region takes in, the more
// often one of them stalls it; with more runnable threads than cores, eight threads then decode slower than
// one. The caller measures each region: the time it waited, after it ran out of chunks, for the chunks that
// workers still held (the tail). A region whose tail is at least 50 µs and half of the region stalled; a
// region of fewer chunks than twice its team is recorded without its tail (thread_pool.cpp: that tail is
// the region's own granularity).
// Every 64 regions the team halves when 4 or more stalled, and grows by one worker when none
// did, up to every worker of the pool. Workers beyond the team leave the region to those that came first,
// which are the ones that are running. On a quiet machine tails stay a chunk long and the team stays whole.
//
// Thread safety: every member is atomic; record() may run on several callers' threads at once (a window's
// count is approximate then, which only shifts a decision by a few regions).

#include <algorithm>
#include <atomic>
#include <chrono>

namespace tensor::internal {

class TeamSize {
public:
    using Duration = std::chrono::nanoseconds;
    static constexpr int kWindow = 64;
    static constexpr int kStallsToShrink = 4;
    static constexpr Duration kStallMinimum = std::chrono::microseconds(50);

    explicit TeamSize(int workers = 0) { reset(workers); }

    // Every worker of a pool of `workers` (besides the callers) joins again.
    void reset(int workers) {
        max_.store(std::max(0, workers), std::memory_order_relaxed);
        helpers_.store(std::max(0, workers), std::memory_order_relaxed);
        regions_.store(0, std::memory_order_relaxed);
        stalls_.store(0, std::memory_order_relaxed);
    }

    // Workers the next region may take in.
    int helpers() const { return helpers_.load(std::memory_order_relaxed); }

    // One region that took `total`, of which the caller waited `tail` for chunks held by workers.
    void record(Duration total, Duration tail) {
        if (tail >= kStallMinimum && 2 * tail >= total) stalls_.fetch_add(1, std::memory_order_relaxed);
        if (regions_.fetch_add(1, std::memory_order_relaxed) + 1 != kWindow) return;
        const int stalls = stalls_.exchange(0, std::memory_order_relaxed);
        regions_.store(0, std::memory_order_relaxed);
        const int now = helpers_.load(std::memory_order_relaxed);
        int next = now;
        if (stalls >= kStallsToShrink)
            next = now / 2;
        else if (stalls == 0)
            next = now + 1;
        helpers_.store(std::clamp(next, 0, max_.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    }

private:
    std::atomic<int> max_{0};
    std::atomic<int> helpers_{0};
    std::atomic<int> regions_{0};
    std::atomic<int> stalls_{0};
};

}  // namespace tensor::internal
