#pragma once

// A first-in, first-out asynchronous lock. A caller that finds it held is suspended (no thread waits) and
// queued; unlock hands the lock straight to the oldest waiter, so the lock never looks free in between and
// a newcomer cannot overtake. No time-out, no cancellation, not re-entrant: a holder that locks again
// waits for ever.
//
// Thread safety: lock, unlock and withLock may be called from any thread; a resumed waiter continues on
// the executor given at construction.

#include <coroutine>
#include <deque>
#include <mutex>
#include <type_traits>
#include <utility>

#include "support/async/task.h"

namespace brevon::async {

namespace detail {

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};

// The result of awaiting what `f(args...)` returns: a Task's value, or the plain value of a synchronous f.
template <class F, class... Args>
struct AwaitedResult {
    using Returned = std::invoke_result_t<F, Args...>;
    using type = Returned;
};
template <class T>
struct TaskValue {};
template <class T>
struct TaskValue<Task<T>> {
    using type = T;
};

template <class F, class... Args>
using ActionResult = typename std::conditional_t<IsTask<std::invoke_result_t<F, Args...>>::value,
                                                 TaskValue<std::invoke_result_t<F, Args...>>,
                                                 std::type_identity<std::invoke_result_t<F, Args...>>>::type;

// Runs f(args...) and awaits it when it is asynchronous.
template <class F, class... Args>
Task<ActionResult<F, Args...>> invokeAwaiting(F& f, Args&&... args) {
    if constexpr (IsTask<std::invoke_result_t<F, Args...>>::value) {
        co_return co_await f(std::forward<Args>(args)...);
    } else if constexpr (std::is_void_v<std::invoke_result_t<F, Args...>>) {
        f(std::forward<Args>(args)...);
        co_return;
    } else {
        co_return f(std::forward<Args>(args)...);
    }
}

}  // namespace detail

class AsyncMutex {
public:
    explicit AsyncMutex(Executor& executor = Executor::shared()) : executor_(&executor) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    struct LockAwaiter {
        AsyncMutex& mutex;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> handle) {
            std::lock_guard guard(mutex.guard_);
            if (!mutex.isLocked_) {
                mutex.isLocked_ = true;
                return false;  // taken at once
            }
            mutex.waiters_.push_back(handle);
            return true;
        }
        void await_resume() const noexcept {}
    };

    // `co_await lock()` returns once the caller holds the lock.
    LockAwaiter lock() { return LockAwaiter{*this}; }

    // Hands the lock to the oldest waiter (resumed on the executor), or marks it free.
    void unlock() {
        std::coroutine_handle<> next;
        {
            std::lock_guard guard(guard_);
            if (waiters_.empty()) {
                isLocked_ = false;
                return;
            }
            next = waiters_.front();
            waiters_.pop_front();
        }
        executor_->post(next);
    }

    bool isLocked() const {
        std::lock_guard guard(guard_);
        return isLocked_;
    }
    std::size_t waiterCount() const {
        std::lock_guard guard(guard_);
        return waiters_.size();
    }

    // Locks, runs body() (awaited when it returns a Task), unlocks after it returned or failed, and returns
    // its result or rethrows its failure.
    template <class F>
    Task<detail::ActionResult<F&>> withLock(F body) {
        co_await lock();
        try {
            if constexpr (std::is_void_v<detail::ActionResult<F&>>) {
                co_await detail::invokeAwaiting(body);
                unlock();
                co_return;
            } else {
                auto result = co_await detail::invokeAwaiting(body);
                unlock();
                co_return result;
            }
        } catch (...) {
            unlock();
            throw;
        }
    }

private:
    Executor* executor_;
    mutable std::mutex guard_;
    bool isLocked_ = false;
    std::deque<std::coroutine_handle<>> waiters_;
};

}  // namespace brevon::async
