#pragma once

// Building blocks of the element-wise ops: dtype promotion with weak scalars, broadcast strides and the
// typed N-ary kernel over strided operands.

#include <array>
#include <cmath>
#include <tuple>

#include "tensor/internal/array_impl.h"
#include "tensor/internal/convert.h"
#include "tensor/internal/strided.h"
#include "tensor/kernels/kernels.h"

namespace tensor::detail {

// The result dtype of a binary op: a weak scalar takes the strong operand's dtype (float32 when a float
// scalar meets an integer or bool array, int32 when an integer scalar meets a bool array).
Dtype promoteOperands(const Array& a, const Array& b);

// Strides of a viewed with shape `out` (aligned right; broadcast axes get stride 0).
Strides broadcastStrides(const Array& a, const Shape& out);

template <class T>
constexpr kernels::Elem halfElem() {
    return std::is_same_v<T, float16_t> ? kernels::Elem::f16 : kernels::Elem::bf16;
}

// One run of a half-precision op: inputs are widened and the result narrowed in blocks through the
// vectorised converter, so only the op itself runs element by element (in float32).
template <class TIn, class TOut, size_t N, class Op>
void halfRun(const std::array<const TIn*, N>& in, const std::array<int64_t, N + 1>& st, TOut* out, int64_t n, Op& op) {
    constexpr int64_t kBlock = 512;
    float buf[N][kBlock];
    float res[kBlock];
    for (int64_t b0 = 0; b0 < n; b0 += kBlock) {
        const int64_t m = std::min(kBlock, n - b0);
        for (size_t k = 0; k < N; ++k) {
            const TIn* p = in[k] + b0 * st[k + 1];
            if (st[k + 1] == 1) {
                kernels::convert(p, halfElem<TIn>(), buf[k], kernels::Elem::f32, m);
            } else {
                for (int64_t i = 0; i < m; ++i) buf[k][i] = static_cast<float>(p[i * st[k + 1]]);
            }
        }
        for (int64_t i = 0; i < m; ++i) {
            if constexpr (N == 1) {
                res[i] = static_cast<float>(op(buf[0][i]));
            } else {
                res[i] = static_cast<float>(op(buf[0][i], buf[1][i]));
            }
        }
        TOut* o = out + b0 * st[0];
        if constexpr (std::is_same_v<TOut, TIn>) {
            if (st[0] == 1) {
                kernels::convert(res, kernels::Elem::f32, o, halfElem<TIn>(), m);
                continue;
            }
        }
        for (int64_t i = 0; i < m; ++i) o[i * st[0]] = convertValue<TOut>(res[i]);
    }
}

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
    parallelRuns<N + 1>(
        shape, sp, static_cast<int64_t>(out.size()),
        [&](const std::array<int64_t, N + 1>& off, int64_t n, const std::array<int64_t, N + 1>& st) {
            TOut* o = dst + off[0];
            if constexpr (isHalf<TIn> && (std::is_same_v<TOut, TIn> || std::is_same_v<TOut, float>)&&N <= 2) {
                std::array<const TIn*, N> in;
                for (size_t k = 0; k < N; ++k) in[k] = src[k] + off[k + 1];
                halfRun<TIn, TOut, N>(in, st, o, n, op);
                return;
            }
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
