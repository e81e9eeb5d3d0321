/*
 * Admits callers of enter() at once or queues a waiter that lives on their own stack; leave() and
 * a withdrawal both pass the turn on through admitWaiters(). The running count, the current
 * setting and the queue change together under one mutex, and the setting is empty exactly while
 * the count is zero.
 */
#include "BrevonEval/gateway/internal/soft_prompt_phases.h"

#include "support/check.h"

namespace brevon::gateway::internal {

bool SoftPromptPhases::enter(bool setting, const http::CancellationFlag* cancellation) {
    std::unique_lock lock(mutex_);
    // A non-empty queue holds back even a matching setting, so newcomers cannot overtake an older
    // waiter.
    if (waiters_.empty() && (running_ == 0 || phase_ == setting)) {
        ++running_;
        phase_ = setting;
        return true;
    }
    Waiter waiter;
    waiter.setting = setting;
    auto place = waiters_.insert(waiters_.end(), &waiter);
    for (;;) {
        if (cancellation == nullptr) {
            waiter.wake.wait(lock, [&] { return waiter.granted; });
        } else {
            waiter.wake.wait_for(lock, kCancellationPoll, [&] { return waiter.granted || cancellation->cancelled(); });
        }
        // A grant wins over a cancellation: admitWaiters() has already counted this caller in
        // running_, so it must return true and later call leave().
        if (waiter.granted) return true;
        if (cancellation != nullptr && cancellation->cancelled()) {
            waiters_.erase(place);
            // The withdrawn waiter may have been the one holding the others back.
            admitWaiters();
            return false;
        }
    }
}

void SoftPromptPhases::leave() {
    std::lock_guard lock(mutex_);
    BREVON_CHECK(running_ > 0, "SoftPromptPhases::leave without enter");
    if (--running_ == 0) phase_.reset();
    admitWaiters();
}

std::optional<bool> SoftPromptPhases::phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

std::size_t SoftPromptPhases::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

// Admits from the front until a setting clashes: with nothing running, a queue of on, on, off, on
// starts two and stops at off.
void SoftPromptPhases::admitWaiters() {
    while (!waiters_.empty()) {
        Waiter* next = waiters_.front();
        if (running_ != 0 && phase_ != next->setting) return;
        waiters_.pop_front();
        ++running_;
        phase_ = next->setting;
        next->granted = true;
        // Notifying with the mutex held keeps the waiter from returning, and so destroying its
        // condition variable, before this call is done.
        next->wake.notify_one();
    }
}

}  // namespace brevon::gateway::internal
