#pragma once

// An unbounded stream of values from one producer to one consumer. The producer never waits: yield()
// buffers. The consumer's next() waits for a value, returns absent once the producer has finished and the
// buffer is drained, or throws the failure the producer finished with.
//
// Termination happens once: by the producer's finish() (`finished`), or by the consumer's cancel() or
// the destruction of the consumer end (`cancelled`). The termination handler runs at that moment, on the
// terminating thread; after a cancellation, yields report `terminated` and the values are dropped.
//
// Thread safety: the producer end may be used from any thread (it is copyable and shared); the consumer
// end is owned by one consumer.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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

    void terminate(StreamTermination how, std::exception_ptr error) {
        std::function<void(StreamTermination)> handler;
        {
            std::lock_guard lock(mutex);
            if (terminated) return;
            terminated = true;
            finished = true;
            failure = error;
            if (how == StreamTermination::cancelled) buffer.clear();
            handler = std::move(onTermination);
            onTermination = nullptr;
        }
        changed.notify_all();
        if (handler) handler(how);
    }
};

}  // namespace detail

template <class T>
class AsyncStream {
public:
    class Continuation {
    public:
        YieldResult yield(T value) const {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->terminated) return YieldResult::terminated;
                state_->buffer.push_back(std::move(value));
            }
            state_->changed.notify_all();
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
        if (!state_->buffer.empty()) {
            T value = std::move(state_->buffer.front());
            state_->buffer.pop_front();
            return value;
        }
        if (state_->failure) {
            auto failure = std::exchange(state_->failure, nullptr);
            std::rethrow_exception(failure);
        }
        return std::nullopt;
    }

    // Stops reading: the producer's yields report `terminated` from now on.
    void cancel() {
        if (state_) state_->terminate(StreamTermination::cancelled, nullptr);
    }

private:
    explicit AsyncStream(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::StreamState<T>> state_;
};

}  // namespace brevon::generation
