#pragma once

#include <cstdint>

#include "tensor/function_ref.h"

namespace tensor {

// The process-wide worker pool that ops use for intra-op parallelism.
//
// Any number of threads may call parallelFor at once: each call splits its range into chunks that the
// caller and idle workers take from a shared queue, so concurrent callers share the cores instead of
// multiplying threads, and a caller never waits on work that only it could run. Calls from inside a chunk
// run inline. Idle workers spin briefly (less once they find themselves preempted), then park on a
// condition variable. A call takes in as many workers as recent calls could use without one that was
// descheduled mid-chunk holding them up (tensor/internal/team_size.h): on a busy machine fewer, else all.

// The number of threads an op may use, the caller included (default: the number of cores, at most 8).
int numThreads();
// The threads the next call would take in, the caller included: numThreads() on a quiet machine, fewer
// while recent calls saw a worker descheduled or a thread of the pool waiting for its core.
int teamThreads();
// How many times so far a thread of the pool found it had waited a millisecond or more for its core
// behind another runnable thread (a busy neighbour, which takes a worker off the team).
uint64_t poolNeighbours();
// Changes the thread count (at least 1); waits for running work to finish first.
void setNumThreads(int n);

// Calls fn(chunkBegin, chunkEnd) over [begin, end) in chunks of at least `grain` elements. Runs inline
// when the range is small or only one thread is configured. The first exception thrown by fn is rethrown
// in the caller after every chunk has finished.
void parallelFor(int64_t begin, int64_t end, int64_t grain, FunctionRef<void(int64_t, int64_t)> fn);
// parallelFor whose chunks take their work from one another (each runs until none is left anywhere), so
// the region ends with the last claim however few its chunks: the caller's wait after it ran out of work
// then tells of a descheduled worker even with one chunk per thread.
void parallelForBalanced(int64_t begin, int64_t end, int64_t grain, FunctionRef<void(int64_t, int64_t)> fn);

}  // namespace tensor
