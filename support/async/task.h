#pragma once

// Asynchronous operations across the project: C++20 coroutines on a small executor.
//
// An asynchronous operation is a function returning Task<T>. A task is lazy: it starts when it is awaited
// (`co_await task`) and then runs on the awaiting thread until it suspends; whoever resumes it (an
// Executor worker, the holder that releases an AsyncMutex) carries it on. Failures are exceptions: they
// pass out of `co_await` unchanged. Waiting inside a coroutine (for a lock, for a spawned task) suspends
// the coroutine and blocks no thread.
//
// Synchronous code (HTTP handlers, main, tests) enters with syncWait(task), which blocks the calling thread
// until the task has finished. Never call syncWait on an Executor worker: that worker is then blocked and
// may be the one the awaited work needs.
//
// spawn(task) starts a task on the executor as an operation of its own (a child task) and returns a
// JoinHandle to await its result or to ask it to stop. Cancellation is cooperative: a task reads
// `co_await isCancelled()` where it may stop; the flag of a spawned task is seen by every task it awaits.
//
// GCC 12 destroys some temporaries inside a co_await expression twice: never pass a temporary whose
// destructor does work (a lambda capturing a std::string by value, a std::string) directly in a co_await
// expression of a coroutine; name it first and pass it with std::move. Captures by reference are safe.
// A coroutine lambda must outlive its task: call only named lambdas, never a temporary one that captures.

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace brevon::async {

template <class T = void>
class Task;

namespace detail {

struct CancelState {
    std::atomic<bool> cancelled{false};
};

struct PromiseBase {
    std::coroutine_handle<> continuation = std::noop_coroutine();
    std::exception_ptr exception;
    std::shared_ptr<CancelState> cancel;

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            return self.promise().continuation;
        }
        void await_resume() noexcept {}
    };

    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }
    void rethrowIfFailed() {
        if (exception) std::rethrow_exception(exception);
    }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        rethrowIfFailed();
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() { rethrowIfFailed(); }
};

// A coroutine that starts at once and frees itself at the end; the bridge from plain code into tasks.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

}  // namespace detail

// A lazily started asynchronous operation with a result of type T (move-only; awaited once).
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool valid() const noexcept { return static_cast<bool>(handle_); }

    struct Awaiter {
        Handle handle;
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            handle.promise().continuation = parent;
            if constexpr (std::is_base_of_v<detail::PromiseBase, P>) {
                if (!handle.promise().cancel) handle.promise().cancel = parent.promise().cancel;
            }
            return handle;
        }
        T await_resume() { return handle.promise().take(); }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }
    Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }

    // For spawn: the flag this task and the tasks it awaits read through isCancelled().
    void setCancelState(std::shared_ptr<detail::CancelState> state) { handle_.promise().cancel = std::move(state); }

private:
    Handle handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// `co_await isCancelled()` inside a task: whether the spawned operation it runs in was asked to stop.
struct IsCancelled {
    bool result = false;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> self) noexcept {
        if constexpr (std::is_base_of_v<detail::PromiseBase, P>) {
            const auto& state = self.promise().cancel;
            result = state && state->cancelled.load(std::memory_order_acquire);
        }
        return false;  // never actually suspends
    }
    bool await_resume() const noexcept { return result; }
};
inline IsCancelled isCancelled() { return {}; }

// A fixed set of worker threads that resume coroutines and run posted functions, in the order posted.
//
// Thread safety: every operation may be called from any thread.
class Executor {
public:
    explicit Executor(std::size_t threadCount);
    // Runs what is queued to the end, then joins the workers.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // The process-wide executor (created on first use, never destroyed), one worker per core, at least 2.
    static Executor& shared();

    void post(std::function<void()> work);
    void post(std::coroutine_handle<> handle);

    // `co_await executor.schedule()` continues the calling task on a worker of this executor.
    struct ScheduleAwaiter {
        Executor& executor;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { executor.post(handle); }
        void await_resume() const noexcept {}
    };
    ScheduleAwaiter schedule() { return ScheduleAwaiter{*this}; }

    std::size_t threadCount() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

namespace detail {

template <class T>
struct SyncState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
};

template <class T>
Detached runSync(Task<T> task, SyncState<T>& state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state.value.emplace(true);
        } else {
            state.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state.error = std::current_exception();
    }
    // Notified under the lock: the waiter may destroy the state as soon as it sees `finished`.
    std::lock_guard lock(state.mutex);
    state.finished = true;
    state.done.notify_all();
}

}  // namespace detail

// Runs `task` to its end and returns its result or rethrows its failure, blocking the calling thread.
template <class T>
T syncWait(Task<T> task) {
    detail::SyncState<T> state;
    detail::runSync(std::move(task), state);
    std::unique_lock lock(state.mutex);
    state.done.wait(lock, [&] { return state.finished; });
    if (state.error) std::rethrow_exception(state.error);
    if constexpr (!std::is_void_v<T>) return std::move(*state.value);
}

namespace detail {

template <class T>
struct JoinState {
    std::mutex mutex;
    std::condition_variable doneSignal;
    bool done = false;
    std::coroutine_handle<> waiter;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
};

template <class T>
Detached runSpawned(Task<T> task, Executor& executor, std::shared_ptr<JoinState<T>> state) {
    co_await executor.schedule();
    task.setCancelState(state->cancel);
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value.emplace(true);
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    std::coroutine_handle<> waiter;
    {
        std::lock_guard lock(state->mutex);
        state->done = true;
        waiter = std::exchange(state->waiter, {});
        state->doneSignal.notify_all();
    }
    if (waiter) waiter.resume();
}

}  // namespace detail

// The handle of a spawned task: await it (once) for the result, or ask the task to stop. Dropping the
// handle leaves the task running to its end.
template <class T>
class JoinHandle {
public:
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

    // Sets the flag the task reads through isCancelled(); the task decides where it stops.
    void cancel() const { state_->cancel->cancelled.store(true, std::memory_order_release); }
    bool isDone() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    struct Awaiter {
        std::shared_ptr<detail::JoinState<T>> state;
        bool await_ready() const {
            std::lock_guard lock(state->mutex);
            return state->done;
        }
        bool await_suspend(std::coroutine_handle<> handle) {
            std::lock_guard lock(state->mutex);
            if (state->done) return false;
            state->waiter = handle;
            return true;
        }
        T await_resume() {
            if (state->error) std::rethrow_exception(state->error);
            if constexpr (!std::is_void_v<T>) return std::move(*state->value);
        }
    };
    Awaiter operator co_await() const { return Awaiter{state_}; }

    // Blocks the calling thread until the task has ended; then returns its result or rethrows its failure.
    T wait() {
        {
            std::unique_lock lock(state_->mutex);
            state_->doneSignal.wait(lock, [&] { return state_->done; });
        }
        return Awaiter{state_}.await_resume();
    }

private:
    std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `task` on a worker of `executor` as an operation of its own.
template <class T>
JoinHandle<T> spawn(Task<T> task, Executor& executor = Executor::shared()) {
    auto state = std::make_shared<detail::JoinState<T>>();
    detail::runSpawned<T>(std::move(task), executor, state);
    return JoinHandle<T>(std::move(state));
}

}  // namespace brevon::async
