/*
 * Runs submitted tasks in queue order on threads that are started on demand, with the queue, the
 * idle count and the stop flag guarded by one mutex.
 */
#include "support/http/internal/handler_pool.h"

#include <algorithm>

namespace brevon::http::internal {

HandlerPool::HandlerPool(std::size_t maxThreads) : maxThreads_(std::max<std::size_t>(1, maxThreads)) {}

HandlerPool::~HandlerPool() { join(); }

void HandlerPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // A notified thread counts as idle until it wakes, so idle threads are compared with queued
    // tasks: one idle thread and two tasks start another thread.
    if (idle_ < tasks_.size() && threads_.size() < maxThreads_) {
        threads_.emplace_back([this] { work(); });
    } else {
        ready_.notify_one();
    }
}

void HandlerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (tasks_.empty()) return;  // stopping and drained
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        // Destroys the task's captures before the lock is taken again.
        task = nullptr;
        lock.lock();
    }
}

void HandlerPool::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    ready_.notify_all();
    // Joined without the mutex, which the workers need to finish.
    for (auto& thread : threads) thread.join();
}

}  // namespace brevon::http::internal
