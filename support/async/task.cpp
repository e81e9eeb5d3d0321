/*
 * Worker threads share one queue guarded by a mutex: `post` appends a function under the lock and
 * wakes one worker, which takes the oldest item and runs it. A coroutine handle is queued as a
 * function that resumes it, so tasks and plain functions keep one common order. The destructor
 * sets `stopping`, and the workers leave once the queue has drained.
 */
#include "support/async/task.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

namespace brevon::async {

struct Executor::State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    bool stopping = false;

    void work() {
        for (;;) {
            std::function<void()> item;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return stopping || !queue.empty(); });
                if (queue.empty()) return;  // stopping and drained
                item = std::move(queue.front());
                queue.pop_front();
            }
            // Runs with the mutex released, so the item can post more work itself. An exception
            // that leaves it ends the process, because nothing on this thread catches it.
            item();
        }
    }
};

Executor::Executor(std::size_t threadCount) : state_(std::make_unique<State>()) {
    threadCount = std::max<std::size_t>(threadCount, 1);
    state_->threads.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i) {
        state_->threads.emplace_back([s = state_.get()] { s->work(); });
    }
}

Executor::~Executor() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->ready.notify_all();
    // Must not run on one of these workers, which would then be joining itself.
    for (auto& thread : state_->threads) thread.join();
}

Executor& Executor::shared() {
    // Never destroyed: workers may still resume tasks while static objects are torn down at exit.
    static Executor* executor = new Executor(std::max(2u, std::thread::hardware_concurrency()));
    return *executor;
}

void Executor::post(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(work));
    }
    state_->ready.notify_one();
}

void Executor::post(std::coroutine_handle<> handle) {
    post([handle] { handle.resume(); });
}

std::size_t Executor::threadCount() const { return state_->threads.size(); }

}  // namespace brevon::async
