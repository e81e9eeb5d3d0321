#pragma once

// An unbounded stream of values from one producer to one consumer. The producer never waits: yield()
// buffers. The consumer's next() waits for a value, returns absent once the producer has finished and the
// buffer is drained, or throws the failure the producer finished with.
//
// Termination happens once: by the producer's finish() (`finished`), or by the consumer's cancel() or
// the destruction of the consumer end (`cancelled`). The termination handler runs at that moment, on the
// terminating thread; after a cancellation, yields report `terminated` and the values are dropped.
//
// A coroutine reads with `co_await stream.nextAsync()`, which suspends instead of blocking; the coroutine
// is resumed on the shared executor when a value or the end arrives.
//
// Thread safety: the producer end may be used from any thread (it is copyable and shared); the consumer
// end is owned by one consumer.

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/async/task.h"

namespace brevon::generation {

enum class StreamTermination { finished, cancelled };
enum class YieldResult { enqueued, terminated };

namespace detail {

template <class T>
struct StreamState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> buffer;
    bool finished = false;    // no more values will come
    bool terminated = false;  // finished or cancelled
    std::exception_ptr failure;
    std::function<void(StreamTermination)> onTermination;
    std::coroutine_handle<> waiter;  // a consumer suspended in nextAsync()

    // Called with the lock held; the caller resumes what it returns after releasing the lock.
    std::coroutine_handle<> takeWaiter() { return std::exchange(waiter, nullptr); }

    static void resume(std::coroutine_handle<> handle) {
        if (handle) async::Executor::shared().post(handle);
    }

    void terminate(StreamTermination how, std::exception_ptr error) {
        std::function<void(StreamTermination)> handler;
        std::coroutine_handle<> resumed;
        {
            std::lock_guard lock(mutex);
            if (terminated) return;
            terminated = true;
            finished = true;
            failure = error;
            if (how == StreamTermination::cancelled) buffer.clear();
            handler = std::move(onTermination);
            onTermination = nullptr;
            resumed = takeWaiter();
        }
        changed.notify_all();
        resume(resumed);
        if (handler) handler(how);
    }

    // The next value, the end (absent), or the failure; the caller has seen a value or the end is there.
    std::optional<T> takeReady(std::unique_lock<std::mutex>& lock) {
        if (!buffer.empty()) {
            T value = std::move(buffer.front());
            buffer.pop_front();
            return value;
        }
        if (failure) {
            auto error = std::exchange(failure, nullptr);
            lock.unlock();
            std::rethrow_exception(error);
        }
        return std::nullopt;
    }
};

}  // namespace detail

template <class T>
class AsyncStream {
public:
    class Continuation {
    public:
        YieldResult yield(T value) const {
            std::coroutine_handle<> resumed;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->terminated) return YieldResult::terminated;
                state_->buffer.push_back(std::move(value));
                resumed = state_->takeWaiter();
            }
            state_->changed.notify_all();
            detail::StreamState<T>::resume(resumed);
            return YieldResult::enqueued;
        }
        // Ends the stream; with a failure, the consumer's next() throws it after the buffered values.
        void finish(std::exception_ptr failure = nullptr) const {
            state_->terminate(StreamTermination::finished, std::move(failure));
        }
        bool isTerminated() const {
            std::lock_guard lock(state_->mutex);
            return state_->terminated;
        }
        // Set before handing out the consumer end; runs once at termination.
        void setOnTermination(std::function<void(StreamTermination)> handler) const {
            // A stream already terminated never calls a handler set afterwards.
            std::lock_guard lock(state_->mutex);
            if (!state_->terminated) state_->onTermination = std::move(handler);
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::StreamState<T>> state_;
    };

    static std::pair<AsyncStream, Continuation> make() {
        auto state = std::make_shared<detail::StreamState<T>>();
        return {AsyncStream(state), Continuation(state)};
    }

    AsyncStream(AsyncStream&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    // Dropping the stream cancels it.
    ~AsyncStream() { cancel(); }

    // Waits for the next value; absent at the end; throws the producer's failure.
    std::optional<T> next() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return !state_->buffer.empty() || state_->finished; });
        return state_->takeReady(lock);
    }

    struct NextAwaiter {
        detail::StreamState<T>* state;
        bool await_ready() const {
            if (!state) return true;
            std::lock_guard lock(state->mutex);
            return !state->buffer.empty() || state->finished;
        }
        bool await_suspend(std::coroutine_handle<> handle) {
            std::lock_guard lock(state->mutex);
            if (!state->buffer.empty() || state->finished) return false;
            state->waiter = handle;
            return true;
        }
        std::optional<T> await_resume() {
            if (!state) return std::nullopt;
            std::unique_lock lock(state->mutex);
            return state->takeReady(lock);
        }
    };
    // `co_await stream.nextAsync()`: next() without blocking the thread.
    NextAwaiter nextAsync() { return NextAwaiter{state_.get()}; }

    // Stops reading: the producer's yields report `terminated` from now on.
    void cancel() {
        if (state_) state_->terminate(StreamTermination::cancelled, nullptr);
    }

private:
    explicit AsyncStream(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::StreamState<T>> state_;
};

}  // namespace brevon::generation
