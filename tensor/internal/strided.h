#pragma once

// Strided iteration shared by the element-wise kernels: N operands over one shape, each with its own
// element strides (0 on broadcast axes). Axes that are contiguous for every operand are merged first so
// that the innermost run is as long as possible.

#include <array>
#include <cstdint>
#include <vector>

#include "tensor/array.h"
#include "tensor/thread_pool.h"

namespace tensor::detail {

template <size_t N>
struct StridedPlan {
    std::vector<int64_t> shape;
    std::array<std::vector<int64_t>, N> strides;
};

template <size_t N>
StridedPlan<N> planStrided(const Shape& shape, const std::array<const Strides*, N>& strides) {
    StridedPlan<N> p;
    for (size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 1) {
            continue;
        }
        bool merge = !p.shape.empty();
        for (size_t k = 0; k < N && merge; ++k) {
            merge = p.strides[k].back() == (*strides[k])[d] * shape[d];
        }
        if (merge) {
            p.shape.back() *= shape[d];
            for (size_t k = 0; k < N; ++k) {
                p.strides[k].back() = (*strides[k])[d];
            }
        } else {
            p.shape.push_back(shape[d]);
            for (size_t k = 0; k < N; ++k) {
                p.strides[k].push_back((*strides[k])[d]);
            }
        }
    }
    if (p.shape.empty()) {
        p.shape.push_back(1);
        for (size_t k = 0; k < N; ++k) {
            p.strides[k].push_back(0);
        }
    }
    return p;
}

// Calls run(offsets, count, innerStrides) for every innermost run of elements in [begin, end) of the
// row-major element order. offsets are element offsets of each operand.
template <size_t N, class Run>
void forEachRun(const StridedPlan<N>& p, int64_t begin, int64_t end, Run&& run) {
    const size_t nd = p.shape.size();
    const int64_t inner = p.shape[nd - 1];
    std::array<int64_t, N> innerStrides;
    for (size_t k = 0; k < N; ++k) {
        innerStrides[k] = p.strides[k][nd - 1];
    }
    std::vector<int64_t> idx(nd, 0);
    int64_t row = begin / inner;
    int64_t col = begin % inner;
    for (size_t d = nd - 1; d-- > 0;) {
        idx[d] = row % p.shape[d];
        row /= p.shape[d];
    }
    std::array<int64_t, N> base{};
    for (size_t k = 0; k < N; ++k) {
        for (size_t d = 0; d + 1 < nd; ++d) {
            base[k] += idx[d] * p.strides[k][d];
        }
    }
    int64_t pos = begin;
    while (pos < end) {
        const int64_t count = std::min(inner - col, end - pos);
        std::array<int64_t, N> off;
        for (size_t k = 0; k < N; ++k) {
            off[k] = base[k] + col * innerStrides[k];
        }
        run(off, count, innerStrides);
        pos += count;
        col = 0;
        // Advance the outer multi-index by one row.
        for (size_t d = nd - 1; d-- > 0;) {
            ++idx[d];
            for (size_t k = 0; k < N; ++k) {
                base[k] += p.strides[k][d];
            }
            if (idx[d] < p.shape[d]) {
                break;
            }
            for (size_t k = 0; k < N; ++k) {
                base[k] -= p.strides[k][d] * p.shape[d];
            }
            idx[d] = 0;
        }
    }
}

// Elements per parallel chunk for element-wise work; below this everything runs on the calling thread.
inline constexpr int64_t kElementwiseGrain = 1 << 15;

template <size_t N, class Run>
void parallelRuns(const Shape& shape, const std::array<const Strides*, N>& strides, int64_t total, Run&& run,
                  int64_t grain = kElementwiseGrain) {
    if (total == 0) {
        return;
    }
    StridedPlan<N> p = planStrided<N>(shape, strides);
    if (total <= grain) {
        forEachRun<N>(p, 0, total, run);
        return;
    }
    parallelFor(0, total, grain, [&](int64_t lo, int64_t hi) { forEachRun<N>(p, lo, hi, run); });
}

}  // namespace tensor::detail
