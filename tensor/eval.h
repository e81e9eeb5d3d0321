#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "tensor/array.h"

namespace tensor {

// Evaluation points. The core computes eagerly, so after any op its result exists; these calls are the
// synchronisation points callers write, and they materialise deferred arrays they are given.
void eval(const std::vector<Array>& arrays);
template <class... Arrays>
void eval(const Array& first, const Arrays&... rest) {
    eval(std::vector<Array>{first, rest...});
}
void asyncEval(const std::vector<Array>& arrays);
template <class... Arrays>
void asyncEval(const Array& first, const Arrays&... rest) {
    asyncEval(std::vector<Array>{first, rest...});
}
// Waits until all work queued on the stream has finished (nothing is ever queued in an eager core).
void synchronize(StreamOrDevice s = {});

// Something that holds arrays to evaluate together (a cache, an optimizer state).
class Evaluatable {
public:
    virtual ~Evaluatable() = default;
    virtual std::vector<Array> innerState() const = 0;
};
void eval(const Evaluatable& e);

// The process-wide recursive evaluation lock. Ops never take it, so concurrent generations do not
// serialise on it; code that changes process-wide evaluation settings (the wired limit) holds it.
std::recursive_mutex& evaluationLock();

// Function compilation is the identity in this core. A function-local static holding the result is
// initialised once, thread-safely, by the language.
template <class F>
F compile(F f, bool shapeless = false) {
    (void)shapeless;
    return f;
}

}  // namespace tensor
