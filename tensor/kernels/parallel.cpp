#include "tensor/kernels/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tensor::kernels {
namespace {

struct RunnerSlot {
    std::mutex mutex;
    ParallelRunner runner;
    int threads = 0;
};

RunnerSlot& slot() {
    static RunnerSlot s;
    return s;
}

int defaultThreads() {
    static const int n = std::max(1u, std::thread::hardware_concurrency());
    return n;
}

void runOnFreshThreads(int64_t count, const std::function<void(int64_t)>& task) {
    const int64_t threads = std::min<int64_t>(count, defaultThreads());
    std::atomic<int64_t> next{0};
    auto worker = [&] {
        for (int64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<size_t>(threads - 1));
    for (int64_t t = 1; t < threads; ++t) helpers.emplace_back(worker);
    worker();
    for (auto& h : helpers) h.join();
}

}  // namespace

void setParallelRunner(ParallelRunner runner, int threads) {
    std::lock_guard<std::mutex> lock(slot().mutex);
    slot().runner = std::move(runner);
    slot().threads = slot().runner ? std::max(1, threads) : 0;
}

int parallelThreads() {
    std::lock_guard<std::mutex> lock(slot().mutex);
    return slot().runner ? slot().threads : defaultThreads();
}

void parallelFor(int64_t count, const std::function<void(int64_t)>& task) {
    if (count <= 0) return;
    ParallelRunner runner;
    int threads;
    {
        std::lock_guard<std::mutex> lock(slot().mutex);
        runner = slot().runner;
        threads = runner ? slot().threads : defaultThreads();
    }
    if (count == 1 || threads <= 1) {
        for (int64_t i = 0; i < count; ++i) task(i);
        return;
    }
    if (runner) runner(count, task);
    else runOnFreshThreads(count, task);
}

}  // namespace tensor::kernels
