#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brevon::http::internal {

// Threads for handlers and streaming producers. A task never waits for a free thread: when every thread is
// busy a new one starts, up to `maxThreads`; threads stay until the pool is joined.
//
// Thread safety: submit() from any thread; join() once, from the owner.
class HandlerPool {
public:
    explicit HandlerPool(std::size_t maxThreads);
    ~HandlerPool();

    void submit(std::function<void()> task);
    // Runs the queued tasks to the end and joins the threads.
    void join();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t maxThreads_;
    bool stopping_ = false;
};

}  // namespace brevon::http::internal
