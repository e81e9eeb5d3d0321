#include "tensor/kernels/parallel.h"

#include <algorithm>
#include <atomic>

#include "tensor/thread_pool.h"

namespace tensor::kernels {

int parallelThreads() { return tensor::numThreads(); }

namespace {

void forEach(int64_t count, FunctionRef<void(int64_t)> task, bool balanced) {
    if (count <= 0) return;
    if (count == 1) {
        task(0);
        return;
    }
    const auto chunk = [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) task(i);
    };
    if (balanced)
        tensor::parallelForBalanced(0, count, 1, chunk);
    else
        tensor::parallelFor(0, count, 1, chunk);
}

}  // namespace

void parallelFor(int64_t count, FunctionRef<void(int64_t)> task) { forEach(count, task, false); }

void parallelForBalanced(int64_t count, FunctionRef<void(int64_t)> task) { forEach(count, task, true); }

void parallelForDynamic(int64_t count, FunctionRef<void(int64_t)> task) {
    if (count <= 0) return;
    if (count == 1) {
        task(0);
        return;
    }
    // The pool splits a range into a few chunks per thread; here each of them takes items from one counter
    // until none is left, so the chunks that start late find the items already taken.
    std::atomic<int64_t> next{0};
    const int64_t runners = std::min<int64_t>(count, 4 * static_cast<int64_t>(parallelThreads()));
    tensor::parallelFor(0, runners, 1, [&](int64_t, int64_t) {
        for (int64_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed))
            task(i);
    });
}

}  // namespace tensor::kernels
