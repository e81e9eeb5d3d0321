#pragma once

// Keeps generations whose soft-prompt settings differ from overlapping. The switch is a property of the one
// shared model, so requests run in phases: a request runs when the current phase is its own setting (or
// nothing runs) and no request of the other setting waits ahead of it; when the last request of a phase
// ends, the oldest waiter's phase begins. Service is first in, first out across settings, so neither setting
// starves the other.
//
// Thread safety: every operation runs under one mutex; enter() blocks its thread while it waits, one
// condition variable per waiter.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "support/http/message.h"

namespace brevon::gateway::internal {

class SoftPromptPhases {
public:
    // True once the caller may run with `setting`; it must then call leave() exactly once. False when
    // `cancellation` was set while it waited (it is withdrawn and holds nothing).
    bool enter(bool setting, const http::CancellationFlag* cancellation);
    void leave();

    // The setting of the running requests; absent while none runs.
    std::optional<bool> phase() const;
    // Requests waiting for their phase.
    std::size_t waiting() const;

    static constexpr std::chrono::milliseconds kCancellationPoll{5};

private:
    struct Waiter {
        bool setting = false;
        bool granted = false;
        std::condition_variable wake;
    };

    void admitWaiters();  // with mutex_ held

    mutable std::mutex mutex_;
    std::optional<bool> phase_;
    std::int64_t running_ = 0;
    std::list<Waiter*> waiters_;  // oldest first; each entry lives on its caller's stack
};

}  // namespace brevon::gateway::internal
