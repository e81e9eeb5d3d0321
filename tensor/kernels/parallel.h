#pragma once

// How the kernels spread work over threads: through the core's worker pool (tensor/thread_pool.h).

#include <cstdint>

#include "tensor/function_ref.h"

namespace tensor::kernels {

// Threads available to one kernel call (the pool's thread count).
int parallelThreads();

// Runs task(i) for every i in [0, count) on the pool, the caller included, and returns when all are done.
// Tasks must be independent. Runs inline when count is 1, the pool has one thread, or the caller is
// itself a pool task.
void parallelFor(int64_t count, FunctionRef<void(int64_t)> task);

// parallelFor where each index goes to whichever thread is free next, for many items of uneven or unsteady
// cost: a slow or preempted core then holds up one item, not a fixed share of the range.
void parallelForDynamic(int64_t count, FunctionRef<void(int64_t)> task);

// parallelFor of tasks that take their work from one another, each running until none is left anywhere
// (tensor::parallelForBalanced): a worker descheduled while it holds some then counts against the team.
void parallelForBalanced(int64_t count, FunctionRef<void(int64_t)> task);

}  // namespace tensor::kernels
