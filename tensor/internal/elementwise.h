#pragma once

// Building blocks of the element-wise ops: dtype promotion with weak scalars, broadcast strides and the
// typed N-ary kernel over strided operands.

#include <array>
#include <cmath>
#include <tuple>

#include "tensor/internal/array_impl.h"
#include "tensor/internal/convert.h"
#include "tensor/internal/strided.h"

namespace tensor::detail {

// The result dtype of a binary op: a weak scalar takes the strong operand's dtype (float32 when a float
// scalar meets an integer or bool array, int32 when an integer scalar meets a bool array).
Dtype promoteOperands(const Array& a, const Array& b);

// Strides of a viewed with shape `out` (aligned right; broadcast axes get stride 0).
Strides broadcastStrides(const Array& a, const Shape& out);

// out[i] = op(in0[i], ...): inputs of dtype TIn (broadcast to out's shape), computed in ComputeType<TIn>,
// converted to TOut.
template <class TIn, class TOut, size_t N, class Op>
void mapInto(const std::array<const Array*, N>& ins, Array& out, Op op) {
    using C = ComputeType<TIn>;
    const Shape& shape = out.shape();
    std::array<Strides, N + 1> strides;
    std::array<const TIn*, N> src;
    for (size_t k = 0; k < N; ++k) {
        strides[k + 1] = broadcastStrides(*ins[k], shape);
        src[k] = inData<TIn>(*ins[k]);
    }
    strides[0] = out.implRef().strides;
    TOut* dst = outData<TOut>(out);
    std::array<const Strides*, N + 1> sp;
    for (size_t k = 0; k <= N; ++k) {
        sp[k] = &strides[k];
    }
    parallelRuns<N + 1>(shape, sp, static_cast<int64_t>(out.size()),
                        [&](const std::array<int64_t, N + 1>& off, int64_t n, const std::array<int64_t, N + 1>& st) {
                            TOut* o = dst + off[0];
                            if constexpr (N == 1) {
                                const TIn* a = src[0] + off[1];
                                if (st[0] == 1 && st[1] == 1) {
                                    for (int64_t i = 0; i < n; ++i) o[i] = convertValue<TOut>(op(C(a[i])));
                                } else {
                                    for (int64_t i = 0; i < n; ++i) o[i * st[0]] = convertValue<TOut>(op(C(a[i * st[1]])));
                                }
                            } else if constexpr (N == 2) {
                                const TIn* a = src[0] + off[1];
                                const TIn* b = src[1] + off[2];
                                if (st[0] == 1 && st[1] == 1 && st[2] == 1) {
                                    for (int64_t i = 0; i < n; ++i) o[i] = convertValue<TOut>(op(C(a[i]), C(b[i])));
                                } else if (st[0] == 1 && st[1] == 1 && st[2] == 0) {
                                    const C bv = C(b[0]);
                                    for (int64_t i = 0; i < n; ++i) o[i] = convertValue<TOut>(op(C(a[i]), bv));
                                } else if (st[0] == 1 && st[1] == 0 && st[2] == 1) {
                                    const C av = C(a[0]);
                                    for (int64_t i = 0; i < n; ++i) o[i] = convertValue<TOut>(op(av, C(b[i])));
                                } else {
                                    for (int64_t i = 0; i < n; ++i)
                                        o[i * st[0]] = convertValue<TOut>(op(C(a[i * st[1]]), C(b[i * st[2]])));
                                }
                            } else {
                                for (int64_t i = 0; i < n; ++i) {
                                    std::array<C, N> v;
                                    for (size_t k = 0; k < N; ++k) v[k] = C(src[k][off[k + 1] + i * st[k + 1]]);
                                    o[i * st[0]] = convertValue<TOut>(std::apply(op, v));
                                }
                            }
                        });
}

}  // namespace tensor::detail
