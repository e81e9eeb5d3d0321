#pragma once

// How the kernels spread work over threads. The kernels call parallelFor; the core's worker pool
// installs itself as the runner. Without one, a call runs its tasks on short-lived threads.

#include <cstdint>
#include <functional>

namespace tensor::kernels {

// Runs task(i) for every i in [0, count), on up to `threads` threads including the caller, and returns
// when all are done. Tasks must be independent.
using ParallelRunner = std::function<void(int64_t count, const std::function<void(int64_t)>& task)>;

// Installs the runner and the number of threads it serves (0 or an empty runner restores the default).
void setParallelRunner(ParallelRunner runner, int threads);

// Threads available to one kernel call.
int parallelThreads();

// Runs task(i) for i in [0, count); runs inline when count is 1 or only one thread is available.
void parallelFor(int64_t count, const std::function<void(int64_t)>& task);

}  // namespace tensor::kernels
