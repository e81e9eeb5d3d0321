/*
 * Keeps the slot accounts and the waiting line behind one mutex. A slot is counted either in
 * available_ or in inFlight_, so the two add up to maxConcurrency_. release() passes a slot to a
 * waiter without touching either count, so a newcomer cannot overtake the line: available_ stays 0
 * while anyone waits.
 */
#include "BrevonEval/gateway/concurrency_gate.h"

#include "support/check.h"

namespace brevon::gateway {

json::Json ConcurrencyStats::toJson() const {
    return json::Json{{"maxConcurrency", maxConcurrency},
                      {"maxQueueDepth", maxQueueDepth},
                      {"inFlight", inFlight},
                      {"queued", queued},
                      {"totalCompleted", totalCompleted},
                      {"totalRejected", totalRejected}};
}

ConcurrencyStats ConcurrencyStats::fromJson(const json::Json& json) {
    using json::required;
    return {required<std::int64_t>(json, "maxConcurrency"), required<std::int64_t>(json, "maxQueueDepth"),
            required<std::int64_t>(json, "inFlight"),       required<std::int64_t>(json, "queued"),
            required<std::int64_t>(json, "totalCompleted"), required<std::int64_t>(json, "totalRejected")};
}

ConcurrencyGate::ConcurrencyGate(std::int64_t maxConcurrency, std::int64_t maxQueueDepth)
    : maxConcurrency_(maxConcurrency), maxQueueDepth_(maxQueueDepth), available_(maxConcurrency) {
    BREVON_CHECK(maxConcurrency >= 1, "ConcurrencyGate needs maxConcurrency >= 1");
    BREVON_CHECK(maxQueueDepth >= maxConcurrency, "ConcurrencyGate needs maxQueueDepth >= maxConcurrency");
}

bool ConcurrencyGate::acquire(const http::CancellationFlag* cancellation) {
    std::unique_lock lock(mutex_);
    // Running and waiting callers count together: with maxConcurrency 2 and maxQueueDepth 5, two
    // run, three wait and the sixth is refused.
    if (inFlight_ + queued_ >= maxQueueDepth_) {
        ++totalRejected_;
        return false;
    }
    if (available_ >= 1) {
        --available_;
        ++inFlight_;
        return true;
    }
    Waiter waiter;
    ++queued_;
    auto place = waiters_.insert(waiters_.end(), &waiter);
    for (;;) {
        if (cancellation == nullptr) {
            waiter.wake.wait(lock, [&] { return waiter.granted; });
        } else {
            // Setting the flag does not signal this condition variable, so the wait has to time
            // out to notice it.
            waiter.wake.wait_for(lock, kCancellationPoll, [&] { return waiter.granted || cancellation->cancelled(); });
        }
        // A slot handed over wins over a flag set at the same moment: the caller then sees the flag itself.
        if (waiter.granted) return true;
        if (cancellation != nullptr && cancellation->cancelled()) {
            waiters_.erase(place);
            --queued_;
            return false;
        }
    }
}

void ConcurrencyGate::release() {
    std::lock_guard lock(mutex_);
    ++totalCompleted_;
    if (!waiters_.empty()) {
        Waiter* next = waiters_.front();
        waiters_.pop_front();
        --queued_;
        next->granted = true;
        // Notified with the mutex still held: the waiter lives on its acquirer's stack, and once
        // the mutex is free that thread may return and destroy it.
        next->wake.notify_one();
        return;
    }
    BREVON_CHECK(inFlight_ > 0, "ConcurrencyGate::release without a held slot");
    --inFlight_;
    ++available_;
}

ConcurrencyStats ConcurrencyGate::stats() const {
    std::lock_guard lock(mutex_);
    return {maxConcurrency_, maxQueueDepth_, inFlight_, queued_, totalCompleted_, totalRejected_};
}

}  // namespace brevon::gateway
