// Sorting and selection along an axis (moved last and made contiguous for the kernels).

#include <algorithm>
#include <cmath>
#include <numeric>

#include "tensor/internal/elementwise.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"

namespace tensor {

using namespace detail;

namespace {

// Strict weak order with NaN after every number.
template <class C>
bool lessNanLast(C x, C y) {
    if constexpr (std::is_floating_point_v<C>) {
        if (std::isnan(x)) return false;
        if (std::isnan(y)) return true;
    }
    return x < y;
}

enum class Mode { sort, partition };

// Index permutation of each row: fully sorted (stable) or partitioned around kth.
Array rowOrder(const Array& a, int axis, Mode mode, int kth, const char* op) {
    checkValid(a, op);
    if (a.ndim() == 0) fail(std::string(op) + ": needs at least one dimension");
    const int ax = normalizeAxis(axis, a.ndim(), op);
    Array rows = contiguous(moveaxis(a, ax, -1));
    const int64_t len = a.shape()[ax];
    const int64_t outer = len == 0 ? 0 : static_cast<int64_t>(a.size()) / len;
    if (mode == Mode::partition) {
        if (kth < 0) kth += static_cast<int>(len);
        if (kth < 0 || kth >= len) {
            fail(std::string(op) + ": kth is out of range for an axis of size " + std::to_string(len));
        }
    }
    Shape movedShape = rows.shape();
    Array out = makeArray(movedShape, Dtype::uint32);
    uint32_t* po = outData<uint32_t>(out);
    dispatchDtype(a.dtype(), [&]<class T>() {
        using C = ComputeType<T>;
        const T* base = inData<T>(rows);
        parallelFor(0, outer, std::max<int64_t>(1, 4096 / std::max<int64_t>(len, 1)), [&](int64_t lo, int64_t hi) {
            std::vector<C> vals(static_cast<size_t>(len));
            for (int64_t r = lo; r < hi; ++r) {
                const T* p = base + r * len;
                uint32_t* idx = po + r * len;
                for (int64_t k = 0; k < len; ++k) vals[k] = static_cast<C>(p[k]);
                std::iota(idx, idx + len, 0u);
                auto cmp = [&](uint32_t i, uint32_t j) { return lessNanLast(vals[i], vals[j]); };
                if (mode == Mode::sort) {
                    std::stable_sort(idx, idx + len, cmp);
                } else {
                    std::nth_element(idx, idx + kth, idx + len, cmp);
                }
            }
        });
    });
    return moveaxis(out, -1, ax);
}

}  // namespace

Array argsort(const Array& a, int axis, StreamOrDevice) {
    return recordOp("argsort", {&a}, [&] { return rowOrder(a, axis, Mode::sort, 0, "argsort"); },
                    [&](OpRecord& r) { r.ints = {axis}; });
}

Array sort(const Array& a, int axis, StreamOrDevice s) {
    checkValid(a, "sort");
    return takeAlongAxis(a, argsort(a, axis, s), axis, s);
}

Array argpartition(const Array& a, int kth, int axis, StreamOrDevice) {
    return recordOp("argpartition", {&a}, [&] { return rowOrder(a, axis, Mode::partition, kth, "argpartition"); },
                    [&](OpRecord& r) { r.ints = {kth, axis}; });
}

Array partition(const Array& a, int kth, int axis, StreamOrDevice s) {
    checkValid(a, "partition");
    return takeAlongAxis(a, argpartition(a, kth, axis, s), axis, s);
}

Array topk(const Array& a, int k, int axis, StreamOrDevice s) {
    checkValid(a, "topk");
    const int ax = normalizeAxis(axis, a.ndim(), "topk");
    const int32_t n = a.shape()[ax];
    if (k < 0 || k > n) fail("topk: k = " + std::to_string(k) + " for an axis of size " + std::to_string(n));
    Shape start(a.ndim(), 0), stop = a.shape();
    if (k == 0) {
        stop[ax] = 0;
        return contiguous(slice(a, start, stop));
    }
    Array part = partition(a, n - k, ax, s);
    start[ax] = n - k;
    return sort(slice(part, start, stop), ax, s);
}

}  // namespace tensor
