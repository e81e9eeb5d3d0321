#include "tensor/kernels/parallel.h"

#include "tensor/thread_pool.h"

namespace tensor::kernels {

int parallelThreads() { return tensor::numThreads(); }

void parallelFor(int64_t count, const std::function<void(int64_t)>& task) {
    if (count <= 0) return;
    if (count == 1) {
        task(0);
        return;
    }
    tensor::parallelFor(0, count, 1, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) task(i);
    });
}

}  // namespace tensor::kernels
