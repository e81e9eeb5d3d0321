#pragma once

// The seam for reverse-mode differentiation: every primitive op reports what it computed to the calling
// thread's recorder, if one is installed. A gradient tape installs a recorder, runs the forward function
// and gets one OpRecord per primitive in execution order; ops that are compositions of other ops (clip,
// repeat, sort, ...) are seen as their parts. Ops called inside a primitive are not reported.
//
// Without a recorder the cost is one thread-local read per op.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/array.h"

namespace tensor {

struct OpRecord {
    std::string_view op;        // the public op's name: "add", "matmul", "sum", ...
    std::vector<Array> inputs;  // its array arguments in declaration order
    Array output;
    std::vector<int64_t> ints;   // its integer arguments (axes, shapes, flags) in declaration order, flattened
    std::vector<double> floats;  // its floating-point arguments
};

class OpRecorder {
public:
    virtual ~OpRecorder() = default;
    virtual void record(OpRecord record) = 0;
};

namespace detail {
inline thread_local OpRecorder* tOpRecorder = nullptr;
inline thread_local int tOpDepth = 0;
}  // namespace detail

// Installs a recorder for the calling thread while the object lives (nestable; the innermost wins).
class ScopedOpRecorder {
public:
    explicit ScopedOpRecorder(OpRecorder& recorder) : previous_(detail::tOpRecorder), depth_(detail::tOpDepth) {
        detail::tOpRecorder = &recorder;
        detail::tOpDepth = 0;
    }
    ~ScopedOpRecorder() {
        detail::tOpRecorder = previous_;
        detail::tOpDepth = depth_;
    }
    ScopedOpRecorder(const ScopedOpRecorder&) = delete;
    ScopedOpRecorder& operator=(const ScopedOpRecorder&) = delete;

private:
    OpRecorder* previous_;
    int depth_;
};

namespace detail {

// Whether an op called now would be reported (a recorder is installed and no primitive is running).
inline bool recording() { return tOpRecorder != nullptr && tOpDepth == 0; }

// The input slot of an optional array argument: an empty handle when absent.
inline const Array* optionalInput(const std::optional<Array>& a) {
    static const Array kAbsent;
    return a ? &*a : &kAbsent;
}

struct NoParams {
    void operator()(OpRecord&) const {}
};

// Runs compute() and, when a recorder wants it, reports the op; params(record) fills ints and floats.
template <class Compute, class Params = NoParams>
Array recordOp(std::string_view op, std::initializer_list<const Array*> inputs, Compute&& compute,
               Params&& params = {}) {
    if (tOpRecorder == nullptr || tOpDepth > 0) [[likely]] {
        return compute();
    }
    ++tOpDepth;
    Array out;
    try {
        out = compute();
    } catch (...) {
        --tOpDepth;
        throw;
    }
    --tOpDepth;
    OpRecord r;
    r.op = op;
    for (const Array* a : inputs) r.inputs.push_back(*a);
    r.output = out;
    params(r);
    tOpRecorder->record(std::move(r));
    return out;
}

}  // namespace detail
}  // namespace tensor
