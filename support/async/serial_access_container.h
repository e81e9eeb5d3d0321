#pragma once

#include <utility>

#include "support/async/async_mutex.h"

namespace brevon::async {

// One stored value behind an AsyncMutex. read(action) holds the lock for the action's whole run, across
// all its suspensions, and gives the action a copy of the value.
//
// Thread safety: read from any thread. value() may only be touched while holding lock().
template <class T>
class SerialAccessContainer {
public:
    explicit SerialAccessContainer(T value) : value_(std::move(value)) {}

    // Waits for the lock, copies the value, runs action(copy) (awaited when it returns a Task), discards the
    // copy, releases the lock whether the action returned or failed, and returns its result or rethrows.
    template <class F>
    Task<detail::ActionResult<F&, T>> read(F action) {
        return lock_.withLock([this, action = std::move(action)]() mutable -> Task<detail::ActionResult<F&, T>> {
            T copy = value_;
            co_return co_await detail::invokeAwaiting(action, std::move(copy));
        });
    }

    AsyncMutex& lock() { return lock_; }
    T& value() { return value_; }

private:
    T value_;
    AsyncMutex lock_;
};

}  // namespace brevon::async
