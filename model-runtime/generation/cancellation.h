#pragma once

// A cooperative stop request shared between the code that starts an operation and the operation itself.
//
// Thread safety: every member may be called from any thread. Callbacks run on the thread that calls
// cancel() (or at once on the registering thread when already cancelled), outside the token's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace brevon::generation {

class CancellationToken {
public:
    CancellationToken() : state_(std::make_shared<State>()) {}

    bool isCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
    // Sets the flag once and runs the registered callbacks.
    void cancel() const;

    // Runs `callback` when cancel() is called (at once when already cancelled). Returns an id for remove().
    std::uint64_t onCancel(std::function<void()> callback) const;
    void remove(std::uint64_t id) const;

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::mutex mutex;
        std::uint64_t nextId = 1;
        std::map<std::uint64_t, std::function<void()>> callbacks;
    };
    std::shared_ptr<State> state_;
};

inline void CancellationToken::cancel() const {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
        callbacks.swap(state_->callbacks);
    }
    for (auto& [id, callback] : callbacks) callback();
}

inline std::uint64_t CancellationToken::onCancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load(std::memory_order_acquire)) {
            const auto id = state_->nextId++;
            state_->callbacks.emplace(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

inline void CancellationToken::remove(std::uint64_t id) const {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id);
}

}  // namespace brevon::generation
