#pragma once

// Admission control for generation: at most maxConcurrency generations run at once, and at most
// maxQueueDepth requests are inside the gate at once (running plus waiting). A request that finds the gate
// full is refused at once; an admitted one runs at once or waits, first in first out, until a running one
// hands its slot over.
//
// A waiter whose cancellation flag is set (its client went away) is withdrawn: it leaves the queue, holds
// nothing and is not admitted, so a vanished client never pins a slot.
//
// Thread safety: every operation runs under one mutex. acquire() blocks its thread while it waits (callers
// are HTTP handler threads); each waiter has a condition variable of its own, so a release wakes exactly the
// waiter it hands the slot to.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "support/http/message.h"
#include "support/json/json.h"

namespace brevon::gateway {

struct ConcurrencyStats {
    std::int64_t maxConcurrency = 0;
    std::int64_t maxQueueDepth = 0;
    std::int64_t inFlight = 0;
    std::int64_t queued = 0;
    std::int64_t totalCompleted = 0;
    std::int64_t totalRejected = 0;

    json::Json toJson() const;
    // All six keys required.
    static ConcurrencyStats fromJson(const json::Json& json);
    bool operator==(const ConcurrencyStats&) const = default;
};

class ConcurrencyGate {
public:
    // Requires maxConcurrency >= 1 and maxQueueDepth >= maxConcurrency (a violation stops the process:
    // callers clamp their settings first).
    ConcurrencyGate(std::int64_t maxConcurrency, std::int64_t maxQueueDepth);
    ConcurrencyGate(const ConcurrencyGate&) = delete;
    ConcurrencyGate& operator=(const ConcurrencyGate&) = delete;

    // True: the caller holds a run slot (at once or after waiting) and must release() it exactly once.
    // False: refused because the gate was full (totalRejected counts it), or withdrawn because
    // `cancellation` was set while waiting (only queued changes); nothing is held either way.
    bool acquire(const http::CancellationFlag* cancellation = nullptr);
    // Gives back the slot of one successful acquire(), handing it straight to the oldest waiter if any.
    void release();
    ConcurrencyStats stats() const;

    // How often a waiter looks at its cancellation flag.
    static constexpr std::chrono::milliseconds kCancellationPoll{5};

private:
    struct Waiter {
        std::condition_variable wake;
        bool granted = false;
    };

    mutable std::mutex mutex_;
    const std::int64_t maxConcurrency_;
    const std::int64_t maxQueueDepth_;
    std::int64_t available_;
    std::int64_t inFlight_ = 0;
    std::int64_t queued_ = 0;
    std::int64_t totalCompleted_ = 0;
    std::int64_t totalRejected_ = 0;
    std::list<Waiter*> waiters_;  // oldest first; each entry lives on its acquirer's stack
};

}  // namespace brevon::gateway
