// Reductions, scans and softmax. Reduced axes are moved last and made contiguous, so every kernel works
// on rows of contiguous elements; half-precision rows accumulate in float32.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tensor/internal/copy.h"
#include "tensor/internal/elementwise.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"

namespace tensor {

using namespace detail;

namespace {

// The common input form of the kernels below. prepareRows fills it, forRows hands its rows to a
// kernel in parallel, and the kernel writes row i's result at element i of a reduction's output or
// from i * len in a scan's or softmax's. Reductions can write straight into outShape because the
// kept axes stay in their original order; scans and softmax still have their axis last and must
// move it back afterwards.
struct Rows {
    Array data;  // contiguous [outer, len] in a's dtype
    int64_t outer = 1;
    int64_t len = 1;
    // Scans and softmax ignore this field, since their results keep the full size of the input.
    Shape outShape;  // shape of the result
};

// Builds a permutation with the kept axes first and the reduced axes last, both in ascending
// order. For shape [2, 3, 4] and axes {1} the permutation is [0, 2, 1], outer is 8, len is 3, and
// outShape is [2, 4], or [2, 1, 4] with keepdims. An empty axis list leaves len at 1, so each
// element becomes its own row.
Rows prepareRows(const Array& a, const Axes& axes, bool keepdims, const char* op) {
    checkValid(a, op);
    const int nd = a.ndim();
    std::vector<bool> reduced(nd, false);
    // Marking flags rather than collecting a list makes a repeated axis count once and the order
    // of the caller's axes irrelevant.
    for (int ax : axes) reduced[normalizeAxis(ax, nd, op)] = true;
    Axes perm;
    Rows r;
    for (int i = 0; i < nd; ++i) {
        if (!reduced[i]) {
            perm.push_back(i);
            r.outer *= a.shape()[i];
            r.outShape.push_back(a.shape()[i]);
        } else if (keepdims) {
            r.outShape.push_back(1);
        }
        if (!reduced[i] && keepdims) {
            // already pushed
        }
    }
    if (keepdims) {
        r.outShape.clear();
        for (int i = 0; i < nd; ++i) r.outShape.push_back(reduced[i] ? 1 : a.shape()[i]);
    }
    for (int i = 0; i < nd; ++i) {
        if (reduced[i]) {
            perm.push_back(i);
            r.len *= a.shape()[i];
        }
    }
    // The transpose may leave the elements of a row apart in memory; the kernels index a row as
    // p[0] to p[len - 1], so the data has to be contiguous in the permuted order.
    r.data = contiguous(transpose(a, perm));
    return r;
}

// A zero-dimensional array gives an empty list, which prepareRows turns into one row of one
// element.
Axes allAxes(const Array& a) {
    Axes axes(a.ndim());
    std::iota(axes.begin(), axes.end(), 0);
    return axes;
}

// The accumulator type for an element type: double for double, float for the other floating types,
// and 64 bits for integers so that narrow ones don't overflow while summing. bool is not a signed
// type, so it accumulates in uint64_t.
template <class T>
using Acc = std::conditional_t<std::is_same_v<T, double>, double,
                               std::conditional_t<std::is_floating_point_v<ComputeType<T>>, float,
                                                  std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>>;

// Parallel over rows: fn(rowIndex, pointer to the row).
template <class T, class Fn>
void forRows(const Rows& r, Fn fn) {
    // Calls of fn for different rows may run at the same time, so fn must write only to the output
    // of its own row.
    const T* base = inData<T>(r.data);
    const int64_t len = r.len;
    // The grain counts rows, so the element budget is divided by the row length. The inner max
    // avoids dividing by zero when len is 0, and the outer one keeps the grain at one row when a
    // row is longer than the budget.
    const int64_t grain = std::max<int64_t>(1, kElementwiseGrain / std::max<int64_t>(len, 1));
    parallelFor(0, r.outer, grain, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) fn(i, base + i * len);
    });
}

// Sums one row; an empty row gives 0. The floating-point order of additions depends on n alone, so
// the result doesn't change with the number of threads.
template <class A, class T>
A sumRow(const T* p, int64_t n) {
    if constexpr (std::is_floating_point_v<A>) {
        // Eight independent partial sums let the compiler use vector instructions, which a single
        // running float sum would forbid because float addition can't be reordered. With n = 19
        // the loop takes two blocks of 8, the partial sums are combined in pairs, and the last 3
        // elements are added one by one.
        A acc[8] = {};
        int64_t i = 0;
        for (; i + 8 <= n; i += 8)
            for (int k = 0; k < 8; ++k) acc[k] += static_cast<A>(static_cast<ComputeType<T>>(p[i + k]));
        A s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
        for (; i < n; ++i) s += static_cast<A>(static_cast<ComputeType<T>>(p[i]));
        return s;
    } else {
        A s = 0;
        for (int64_t i = 0; i < n; ++i) s += static_cast<A>(p[i]);
        return s;
    }
}

enum class Kind { sum, prod, max, min, mean, all, any };

Array reduceImplCompute(const Array& a, const Axes& axes, bool keepdims, Kind kind, const char* op);

// Runs the computation through recordOp together with a callback that describes its arguments.
// Both lambdas capture by reference, so they are valid only until this call returns.
Array reduceImpl(const Array& a, const Axes& axes, bool keepdims, Kind kind, const char* op) {
    return recordOp(
        op, {&a}, [&] { return reduceImplCompute(a, axes, keepdims, kind, op); },
        [&](OpRecord& r) {
            // The axes are stored as the caller gave them, before normalization. keepdims comes
            // last, so the variable-length axis list is everything before the final entry.
            r.ints.assign(axes.begin(), axes.end());
            r.ints.push_back(keepdims);
        });
}

Array reduceImplCompute(const Array& a, const Axes& axes, bool keepdims, Kind kind, const char* op) {
    Rows r = prepareRows(a, axes, keepdims, op);
    // The result keeps the input dtype except in three cases: all and any give bool, the mean of a
    // non-floating input gives float32, and the sum or product of bools gives int32 so that it can
    // count. An integer sum is thus accumulated in 64 bits and converted back to the input dtype.
    Dtype outDtype = a.dtype();
    if (kind == Kind::all || kind == Kind::any)
        outDtype = Dtype::bool_;
    else if (kind == Kind::mean && !isFloating(a.dtype()))
        outDtype = Dtype::float32;
    else if ((kind == Kind::sum || kind == Kind::prod) && a.dtype() == Dtype::bool_)
        outDtype = Dtype::int32;
    // max and min have no starting value for an empty row and read p[0] unconditionally, so this
    // check must come before the kernel. With outer equal to 0 there is no row to read and an
    // empty result is fine. For empty rows the other kinds give 0 for sum, 1 for prod, NaN for
    // mean, true for all and false for any.
    if ((kind == Kind::max || kind == Kind::min) && r.len == 0 && r.outer > 0) {
        fail(std::string(op) + ": reduction over an empty axis of " + shapeToString(a.shape()));
    }
    Array out = makeArray(r.outShape, outDtype);
    dispatchDtype(a.dtype(), [&]<class T>() {
        using C = ComputeType<T>;
        using A = Acc<T>;
        // The nested dispatch instantiates the lambda for each pair of input and output types. The
        // constexpr test cuts this down to the output types chosen above: the input's own, bool,
        // float32 and int32. A new rule for outDtype needs its type admitted here too.
        dispatchDtype(outDtype, [&]<class R>() {
            if constexpr (!(std::is_same_v<R, T> || std::is_same_v<R, bool> || std::is_same_v<R, float> ||
                            std::is_same_v<R, int32_t>)) {
                fail("reduction: unexpected dtype");
            } else {
                R* po = outData<R>(out);
                forRows<T>(r, [&](int64_t i, const T* p) {
                    const int64_t n = r.len;
                    switch (kind) {
                        case Kind::sum:
                            po[i] = convertValue<R>(sumRow<A>(p, n));
                            break;
                        case Kind::mean: {
                            if constexpr (std::is_floating_point_v<A>) {
                                po[i] = convertValue<R>(sumRow<A>(p, n) / static_cast<A>(n));
                            } else {
                                // Integer sums are divided in double, so the fraction survives
                                // until the final conversion: a row [1, 2] gives 3 / 2 = 1.5.
                                po[i] = convertValue<R>(static_cast<double>(sumRow<A>(p, n)) / static_cast<double>(n));
                            }
                            break;
                        }
                        case Kind::prod: {
                            A v = 1;
                            for (int64_t k = 0; k < n; ++k) v *= static_cast<A>(static_cast<C>(p[k]));
                            po[i] = convertValue<R>(v);
                            break;
                        }
                        case Kind::max:
                        case Kind::min: {
                            C v = static_cast<C>(p[0]);
                            for (int64_t k = 1; k < n; ++k) {
                                const C x = static_cast<C>(p[k]);
                                if constexpr (std::is_floating_point_v<C>) {
                                    // A NaN makes the whole result NaN, and this break leaves the
                                    // loop over the row, not the switch. A NaN in p[0] needs no
                                    // test of its own, because comparisons with it are false and v
                                    // keeps it.
                                    if (std::isnan(x)) {
                                        v = x;
                                        break;
                                    }
                                }
                                v = kind == Kind::max ? (x > v ? x : v) : (x < v ? x : v);
                            }
                            po[i] = convertValue<R>(v);
                            break;
                        }
                        case Kind::all: {
                            bool v = true;
                            // Stops at the first zero. A NaN differs from 0 and so counts as true,
                            // here and in any.
                            for (int64_t k = 0; k < n && v; ++k) v = static_cast<C>(p[k]) != C(0);
                            po[i] = convertValue<R>(v);
                            break;
                        }
                        case Kind::any: {
                            bool v = false;
                            for (int64_t k = 0; k < n && !v; ++k) v = static_cast<C>(p[k]) != C(0);
                            po[i] = convertValue<R>(v);
                            break;
                        }
                    }
                });
            }
        });
    });
    return out;
}

Array argReduceCompute(const Array& a, int axis, bool keepdims, bool isMax, const char* op);

Array argReduce(const Array& a, int axis, bool keepdims, bool isMax, const char* op) {
    return recordOp(
        op, {&a}, [&] { return argReduceCompute(a, axis, keepdims, isMax, op); },
        [&](OpRecord& r) {
            r.ints = {axis, keepdims};
        });
}

// The first extreme of a span: its index, its value, and whether it is a NaN.
template <class C>
struct ArgBest {
    // Counted from the start of the row, not of the span, because spanArgBest adds the span's
    // offset. joinArgBest can therefore pass it on unchanged.
    int64_t index = 0;
    C value{};
    // Needed beside value because a comparison with NaN is false, so joinArgBest couldn't let a
    // NaN win by comparing values.
    bool nan = false;
};

#if defined(__SSE2__)
// Elements [k, k + 8) of a float32 or bfloat16 span as two float vectors (a bfloat16 is a float's upper half).
template <class T>
inline void loadEight(const T* p, int64_t k, __m128& lo, __m128& hi) {
    if constexpr (std::is_same_v<T, float>) {
        lo = _mm_loadu_ps(p + k);
        hi = _mm_loadu_ps(p + k + 4);
    } else {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        // Interleaving with zeros as the first operand puts each 16-bit value in the upper half of
        // a 32-bit lane: 0x3F80 becomes 0x3F800000, which is 1.0f. Elements k to k + 3 land in lo
        // and k + 4 to k + 7 in hi, an order the index search relies on.
        lo = _mm_castsi128_ps(_mm_unpacklo_epi16(_mm_setzero_si128(), v));
        hi = _mm_castsi128_ps(_mm_unpackhi_epi16(_mm_setzero_si128(), v));
    }
}

// spanArgBest of a float32 or bfloat16 span in vectors, the same result: the compiler kept the scan's eight
// lanes in memory, one element a step (about 30 us a span of 16,384 logits, 55 us of a decode step's argmax
// over 151,936 on eight threads).
template <bool IS_MAX, class T>
ArgBest<float> spanArgBestVectors(const T* p, int64_t n, int64_t offset) {
    // The start value loses to, or equals, every number. A span holding nothing but -infinity
    // therefore still gives best = -infinity, and the second pass finds it at the first element.
    constexpr float kStart = IS_MAX ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    // x > m ? x : m (x < m for the minimum), as the scan compares: a NaN x leaves m as it is.
    const auto pick = [](__m128 x, __m128 m) { return IS_MAX ? _mm_max_ps(x, m) : _mm_min_ps(x, m); };
    __m128 m0 = _mm_set1_ps(kStart), m1 = m0, nan = _mm_setzero_ps();
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m128 lo, hi;
        loadEight(p, k, lo, hi);
        // An unordered comparison of a lane with itself is true only for NaN. The masks are merged
        // over the whole span and tested once after the loop, which keeps the loop free of
        // branches.
        nan = _mm_or_ps(nan, _mm_or_ps(_mm_cmpunord_ps(lo, lo), _mm_cmpunord_ps(hi, hi)));
        // The running extreme must be the second operand: _mm_max_ps and _mm_min_ps return their
        // second operand when either one is NaN, so m0 and m1 never turn into NaN.
        m0 = pick(lo, m0);
        m1 = pick(hi, m1);
    }
    alignas(16) float lanes[8];
    _mm_store_ps(lanes, m0);
    _mm_store_ps(lanes + 4, m1);
    bool anyNan = _mm_movemask_ps(nan) != 0;
    float best = kStart;
    for (float v : lanes) best = IS_MAX ? std::max(best, v) : std::min(best, v);
    // The last n % 8 elements, compared the same way, so a NaN sets the flag but leaves best
    // alone.
    for (int64_t i = k; i < n; ++i) {
        const float x = static_cast<float>(p[i]);
        anyNan = anyNan || x != x;
        best = IS_MAX ? (x > best ? x : best) : (x < best ? x : best);
    }
    // The first NaN, or else the first element equal to the extreme (either zero for a zero).
    const __m128 b = _mm_set1_ps(best);
    for (k = 0; k + 8 <= n; k += 8) {
        __m128 lo, hi;
        loadEight(p, k, lo, hi);
        // The lanes of lo fill bits 0 to 3 and those of hi bits 4 to 7, so the lowest set bit is
        // the earliest match. Matches in lanes 5 and 7 give 32 + 128 = 160, whose five trailing
        // zeros lead to k + 5. With a NaN in the span, best is ignored and the search is for the
        // NaN.
        const int bits = anyNan
                             ? _mm_movemask_ps(_mm_cmpunord_ps(lo, lo)) | _mm_movemask_ps(_mm_cmpunord_ps(hi, hi)) << 4
                             : _mm_movemask_ps(_mm_cmpeq_ps(lo, b)) | _mm_movemask_ps(_mm_cmpeq_ps(hi, b)) << 4;
        if (bits) {
            const int64_t at = k + __builtin_ctz(static_cast<unsigned>(bits));
            // The value is read again from the span because best may differ from it: best is not a
            // NaN when anyNan is set, and it may be a zero of the other sign.
            return {offset + at, static_cast<float>(p[at]), anyNan};
        }
    }
    for (; k < n; ++k) {
        const float x = static_cast<float>(p[k]);
        if (anyNan ? x != x : x == best) return {offset + k, x, anyNan};
    }
    return {offset, best, false};  // n == 0
}
#endif

// The first extreme (maximum with IS_MAX, else minimum) of a floating-point span, a NaN counting as the extreme
// (the first NaN wins), as the element-by-element scan defines it. One pass finds the extreme and whether a NaN
// is there, eight lanes at a time with no branch per element; a second finds its first index. The scan kept
// one compare chain and two NaN tests per element: greedy sampling over a 151,936-token vocabulary took
// about 0.3 ms of a decode step on the caller's thread.
template <bool IS_MAX, class C, class T>
ArgBest<C> spanArgBest(const T* p, int64_t n, int64_t offset) {
#if defined(__SSE2__)
    // The vector version returns ArgBest<float>, so this relies on float being the compute type of
    // both element types. Other types use the portable code below.
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bfloat16_t>)
        return spanArgBestVectors<IS_MAX>(p, n, offset);
#endif
    constexpr C kStart = IS_MAX ? -std::numeric_limits<C>::infinity() : std::numeric_limits<C>::infinity();
    // Each lane keeps its own extreme and NaN flag, so no step depends on its neighbour's result.
    // Positions aren't tracked here, as the second pass recovers them.
    C m[8] = {kStart, kStart, kStart, kStart, kStart, kStart, kStart, kStart};
    bool nan[8] = {};
    int64_t k = 0;
    for (; k + 8 <= n; k += 8)
        for (int j = 0; j < 8; ++j) {
            const C x = static_cast<C>(p[k + j]);
            nan[j] |= x != x;
            m[j] = IS_MAX ? (x > m[j] ? x : m[j]) : (x < m[j] ? x : m[j]);
        }
    // The leftover elements can all go into lane 0, since the lanes are merged regardless of
    // position.
    for (; k < n; ++k) {
        const C x = static_cast<C>(p[k]);
        nan[0] |= x != x;
        m[0] = IS_MAX ? (x > m[0] ? x : m[0]) : (x < m[0] ? x : m[0]);
    }
    bool anyNan = false;
    C best = kStart;
    for (int j = 0; j < 8; ++j) {
        anyNan = anyNan || nan[j];
        best = IS_MAX ? std::max(best, m[j]) : std::min(best, m[j]);
    }
    // Ends at the first match. For a non-empty span there is one: best is one of its elements,
    // unless a NaN was seen, and then the NaN itself is the match.
    for (k = 0; k < n; ++k) {
        const C x = static_cast<C>(p[k]);
        if (anyNan ? x != x : x == best) return {offset + k, x, anyNan};
    }
    return {offset, best, false};  // n == 0
}

// The earlier of two spans' results wins a tie; a NaN beats any value.
template <bool IS_MAX, class C>
ArgBest<C> joinArgBest(const ArgBest<C>& first, const ArgBest<C>& later) {
    // The first span's flag is tested before the later one's, so the earliest NaN wins. The strict
    // comparison below keeps the earlier span on a tie: value 5 at index 3 against 5 at index
    // 16390 gives 3. Results must therefore be joined from left to right.
    if (first.nan) return first;
    if (later.nan) return later;
    return (IS_MAX ? later.value > first.value : later.value < first.value) ? later : first;
}

// Elements per span of a long row spread over the pool.
constexpr int64_t kArgSpan = 16384;

template <bool IS_MAX, class T>
void argRows(const Rows& r, uint32_t* po) {
    using C = ComputeType<T>;
    const T* base = inData<T>(r.data);
    const int64_t len = r.len;
    // Splitting by rows gives a single row to one thread, so a lone row of at least 4 * 16384 =
    // 65536 elements is split by position instead. A row of 151,936 makes 10 spans, the last
    // starting at 147,456 with 4,480 elements.
    if (r.outer == 1 && len >= 4 * kArgSpan) {
        // One long row (the logits of one token): spans in parallel, then joined in order.
        const int64_t spans = (len + kArgSpan - 1) / kArgSpan;
        // One slot per span, so the parallel tasks write to separate elements and the join can
        // follow span order whatever order they finish in.
        std::vector<ArgBest<C>> part(static_cast<size_t>(spans));
        parallelFor(0, spans, 1, [&](int64_t lo, int64_t hi) {
            for (int64_t s = lo; s < hi; ++s) {
                const int64_t k0 = s * kArgSpan, n = std::min(len, k0 + kArgSpan) - k0;
                part[static_cast<size_t>(s)] = spanArgBest<IS_MAX, C>(base + k0, n, k0);
            }
        });
        ArgBest<C> best = part[0];
        for (size_t s = 1; s < part.size(); ++s) best = joinArgBest<IS_MAX>(best, part[s]);
        po[0] = static_cast<uint32_t>(best.index);
        return;
    }
    forRows<T>(r,
               [&](int64_t i, const T* p) { po[i] = static_cast<uint32_t>(spanArgBest<IS_MAX, C>(p, len, 0).index); });
}

Array argReduceCompute(const Array& a, int axis, bool keepdims, bool isMax, const char* op) {
    checkValid(a, op);
    const int ax = normalizeAxis(axis, a.ndim(), op);
    Rows r = prepareRows(a, {ax}, keepdims, op);
    // The integer scan below reads p[0] without a check, so empty rows have to be rejected first.
    // If outer is 0 as well, no row is visited and the result is empty.
    if (r.len == 0 && r.outer > 0) fail(std::string(op) + ": empty axis in " + shapeToString(a.shape()));
    Array out = makeArray(r.outShape, Dtype::uint32);
    uint32_t* po = outData<uint32_t>(out);
    dispatchDtype(a.dtype(), [&]<class T>() {
        using C = ComputeType<T>;
        // Floating types go through argRows for its NaN handling and long-row split. Integers have
        // no NaN, so one scan is enough, and its strict comparison keeps the first of equal
        // elements.
        if constexpr (std::is_floating_point_v<C>) {
            if (isMax)
                argRows<true, T>(r, po);
            else
                argRows<false, T>(r, po);
        } else {
            forRows<T>(r, [&](int64_t i, const T* p) {
                int64_t best = 0;
                C v = static_cast<C>(p[0]);
                for (int64_t k = 1; k < r.len; ++k) {
                    const C x = static_cast<C>(p[k]);
                    if (isMax ? x > v : x < v) {
                        v = x;
                        best = k;
                    }
                }
                po[i] = static_cast<uint32_t>(best);
            });
        }
    });
    return out;
}

// Places a result computed on rows [outer, len] (axis moved last) back in a's axis order.
Array restoreAxis(const Array& rowsResult, const Array& a, int ax) {
    // For a of shape [2, 3, 4] and ax = 1, rows of shape [8, 3] are first viewed as [2, 4, 3], and
    // moving the last axis to position 1 gives [2, 3, 4] again.
    Shape moved;
    for (int i = 0; i < a.ndim(); ++i)
        if (i != ax) moved.push_back(a.shape()[i]);
    moved.push_back(a.shape()[ax]);
    return moveaxis(reshape(rowsResult, moved), -1, ax);
}

enum class Scan { sum, prod, max };

Array scanImplCompute(const Array& a, int axis, bool reverse, bool inclusive, Scan kind, const char* op);

Array scanImpl(const Array& a, int axis, bool reverse, bool inclusive, Scan kind, const char* op) {
    return recordOp(
        op, {&a}, [&] { return scanImplCompute(a, axis, reverse, inclusive, kind, op); },
        [&](OpRecord& r) {
            r.ints = {axis, reverse, inclusive};
        });
}

Array scanImplCompute(const Array& a, int axis, bool reverse, bool inclusive, Scan kind, const char* op) {
    checkValid(a, op);
    const int ax = normalizeAxis(axis, a.ndim(), op);
    Rows r = prepareRows(a, {ax}, false, op);
    // Running sums and products of bools are counted in int32, while a running maximum of bools is
    // itself a bool.
    Dtype outDtype = a.dtype() == Dtype::bool_ && kind != Scan::max ? Dtype::int32 : a.dtype();
    Array out = makeArray({static_cast<int32_t>(r.outer), static_cast<int32_t>(r.len)}, outDtype);
    dispatchDtype(a.dtype(), [&]<class T>() {
        using A = std::conditional_t<std::is_floating_point_v<ComputeType<T>>, ComputeType<T>, Acc<T>>;
        dispatchDtype(outDtype, [&]<class R>() {
            if constexpr (!(std::is_same_v<R, T> || std::is_same_v<R, int32_t>)) {
                fail("scan: unexpected dtype");
            } else {
                R* base = outData<R>(out);
                forRows<T>(r, [&](int64_t i, const T* p) {
                    R* po = base + i * r.len;
                    const int64_t n = r.len;
                    // The 0 is a placeholder for max: first makes the first element replace it, so
                    // a row of negative numbers isn't capped at 0.
                    A acc = kind == Scan::prod ? A(1) : A(0);
                    bool first = true;
                    for (int64_t s = 0; s < n; ++s) {
                        // A reversed scan visits the row from its end but writes at the visited
                        // position. For a sum over [1, 2, 3], forward gives [1, 3, 6] and reverse
                        // gives [6, 5, 3].
                        const int64_t k = reverse ? n - 1 - s : s;
                        const A x = static_cast<A>(static_cast<ComputeType<T>>(p[k]));
                        // An exclusive result is written before x joins acc, so it covers only the
                        // elements visited earlier: the sum over [1, 2, 3] gives [0, 1, 3], or [5,
                        // 3, 0] in reverse. A maximum has no neutral start, so the first position
                        // gets its own element: [2, 5, 3] gives [2, 2, 5].
                        if (!inclusive) {
                            po[k] = first && kind == Scan::max ? convertValue<R>(x) : convertValue<R>(acc);
                        }
                        if (kind == Scan::sum)
                            acc = acc + x;
                        else if (kind == Scan::prod)
                            acc = acc * x;
                        else
                            acc = first ? x : (x > acc ? x : acc);
                        first = false;
                        if (inclusive) po[k] = convertValue<R>(acc);
                    }
                });
            }
        });
    });
    return restoreAxis(out, a, ax);
}

}  // namespace

// Defines a whole-array and an axis-list overload, with the function's name as the op name for
// records and errors. The whole-array form checks a itself because allAxes reads its rank before
// prepareRows gets to check it.
#define TENSOR_REDUCTION(name, kind)                                              \
    Array name(const Array& a, bool keepdims, StreamOrDevice) {                   \
        checkValid(a, #name);                                                     \
        return reduceImpl(a, allAxes(a), keepdims, kind, #name);                  \
    }                                                                             \
    Array name(const Array& a, const Axes& axes, bool keepdims, StreamOrDevice) { \
        return reduceImpl(a, axes, keepdims, kind, #name);                        \
    }

TENSOR_REDUCTION(sum, Kind::sum)
TENSOR_REDUCTION(mean, Kind::mean)
TENSOR_REDUCTION(prod, Kind::prod)
TENSOR_REDUCTION(max, Kind::max)
TENSOR_REDUCTION(min, Kind::min)
TENSOR_REDUCTION(all, Kind::all)
TENSOR_REDUCTION(any, Kind::any)
#undef TENSOR_REDUCTION

Array sum(const Array& a, int axis, bool keepdims, StreamOrDevice s) { return sum(a, Axes{axis}, keepdims, s); }
Array mean(const Array& a, int axis, bool keepdims, StreamOrDevice s) { return mean(a, Axes{axis}, keepdims, s); }
Array prod(const Array& a, int axis, bool keepdims, StreamOrDevice s) { return prod(a, Axes{axis}, keepdims, s); }
Array max(const Array& a, int axis, bool keepdims, StreamOrDevice s) { return max(a, Axes{axis}, keepdims, s); }
Array min(const Array& a, int axis, bool keepdims, StreamOrDevice s) { return min(a, Axes{axis}, keepdims, s); }

Array varCompute(const Array& a, const Axes& axes, bool keepdims, int ddof);

Array var(const Array& a, const Axes& axes, bool keepdims, int ddof, StreamOrDevice) {
    return recordOp(
        "var", {&a}, [&] { return varCompute(a, axes, keepdims, ddof); },
        [&](OpRecord& r) {
            // The axis list varies in length, so the two fixed entries, keepdims and ddof, follow
            // it.
            r.ints.assign(axes.begin(), axes.end());
            r.ints.push_back(keepdims);
            r.ints.push_back(ddof);
        });
}

Array varCompute(const Array& a, const Axes& axes, bool keepdims, int ddof) {
    Rows r = prepareRows(a, axes, keepdims, "var");
    const Dtype outDtype = isFloating(a.dtype()) ? a.dtype() : Dtype::float32;
    Array out = makeArray(r.outShape, outDtype);
    dispatchDtype(a.dtype(), [&]<class T>() {
        using A = std::conditional_t<std::is_same_v<T, double>, double, float>;
        dispatchDtype(outDtype, [&]<class R>() {
            if constexpr (std::is_floating_point_v<ComputeType<R>>) {
                R* po = outData<R>(out);
                forRows<T>(r, [&](int64_t i, const T* p) {
                    // Two passes over the row: first the mean, then the squared distances from it.
                    // This avoids subtracting two large, nearly equal sums. For [1, 2, 3, 4] the
                    // mean is 2.5 and ss is 5, so ddof = 0 gives 1.25 and ddof = 1 gives about
                    // 1.667.
                    A mean = 0;
                    for (int64_t k = 0; k < r.len; ++k) mean += static_cast<A>(static_cast<ComputeType<T>>(p[k]));
                    mean /= static_cast<A>(r.len);
                    A ss = 0;
                    for (int64_t k = 0; k < r.len; ++k) {
                        const A d = static_cast<A>(static_cast<ComputeType<T>>(p[k])) - mean;
                        ss += d * d;
                    }
                    // The divisor is held at 0 or above, so a ddof larger than the row can't
                    // produce a negative variance. One element with ddof = 1 gives 0 / 0, a NaN.
                    po[i] = convertValue<R>(ss / static_cast<A>(std::max<int64_t>(r.len - ddof, 0)));
                });
            }
        });
    });
    return out;
}

Array stdDev(const Array& a, const Axes& axes, bool keepdims, int ddof, StreamOrDevice s) {
    // The square root is taken before rounding to a half dtype.
    if (a.dtype() == Dtype::float16 || a.dtype() == Dtype::bfloat16) {
        // The variance may also exceed the half range when its root doesn't: 90000 is above
        // float16's largest value, 65504, but its root 300 fits.
        return astype(sqrt(var(astype(a, Dtype::float32), axes, keepdims, ddof, s)), a.dtype());
    }
    return sqrt(var(a, axes, keepdims, ddof, s));
}

Array logsumexpCompute(const Array& a, const Axes& axes, bool keepdims);

Array logsumexp(const Array& a, const Axes& axes, bool keepdims, StreamOrDevice) {
    return recordOp(
        "logsumexp", {&a}, [&] { return logsumexpCompute(a, axes, keepdims); },
        [&](OpRecord& r) {
            r.ints.assign(axes.begin(), axes.end());
            r.ints.push_back(keepdims);
        });
}

Array logsumexpCompute(const Array& a, const Axes& axes, bool keepdims) {
    Rows r = prepareRows(a, axes, keepdims, "logsumexp");
    const Dtype outDtype = isFloating(a.dtype()) ? a.dtype() : Dtype::float32;
    Array out = makeArray(r.outShape, outDtype);
    dispatchDtype(a.dtype(), [&]<class T>() {
        using A = std::conditional_t<std::is_same_v<T, double>, double, float>;
        dispatchDtype(outDtype, [&]<class R>() {
            if constexpr (std::is_floating_point_v<ComputeType<R>>) {
                R* po = outData<R>(out);
                forRows<T>(r, [&](int64_t i, const T* p) {
                    // Subtracting the row's maximum makes the exponents 0 or less, so exp can't
                    // overflow. For [1000, 1000] the sum is 1 + 1 and the result 1000 + log(2),
                    // about 1000.693, where exp(1000) alone would be infinite.
                    A m = -std::numeric_limits<A>::infinity();
                    for (int64_t k = 0; k < r.len; ++k)
                        m = std::max(m, static_cast<A>(static_cast<ComputeType<T>>(p[k])));
                    // With an infinite maximum, the subtraction below would compute infinity minus
                    // infinity and give NaN. An empty row also ends here, with -infinity. The
                    // return leaves the lambda for this row, and the other rows go on.
                    if (std::isinf(m)) {
                        po[i] = convertValue<R>(m);
                        return;
                    }
                    A s = 0;
                    for (int64_t k = 0; k < r.len; ++k)
                        s += std::exp(static_cast<A>(static_cast<ComputeType<T>>(p[k])) - m);
                    po[i] = convertValue<R>(m + std::log(s));
                });
            }
        });
    });
    return out;
}

Array logsumexp(const Array& a, int axis, bool keepdims, StreamOrDevice s) {
    return logsumexp(a, Axes{axis}, keepdims, s);
}

Array argmax(const Array& a, int axis, bool keepdims, StreamOrDevice) {
    return argReduce(a, axis, keepdims, true, "argmax");
}
Array argmin(const Array& a, int axis, bool keepdims, StreamOrDevice) {
    return argReduce(a, axis, keepdims, false, "argmin");
}
Array argmax(const Array& a, bool keepdims, StreamOrDevice s) {
    // The array becomes a single row, so the result is an index into flatten(a), not a position
    // along one axis. With keepdims it is reshaped to as many dimensions of size 1 as a has.
    Array r = argmax(flatten(a), 0, false, s);
    return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}
Array argmin(const Array& a, bool keepdims, StreamOrDevice s) {
    Array r = argmin(flatten(a), 0, false, s);
    return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}

Array cumsum(const Array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
    return scanImpl(a, axis, reverse, inclusive, Scan::sum, "cumsum");
}
Array cumprod(const Array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
    return scanImpl(a, axis, reverse, inclusive, Scan::prod, "cumprod");
}
Array cummax(const Array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
    return scanImpl(a, axis, reverse, inclusive, Scan::max, "cummax");
}

Array softmaxCompute(const Array& a, const Axes& axes);

// The unnamed flag is neither used nor recorded: rows are computed in double for float64 and in
// float otherwise, whatever its value.
Array softmax(const Array& a, const Axes& axes, bool, StreamOrDevice) {
    return recordOp(
        "softmax", {&a}, [&] { return softmaxCompute(a, axes); },
        [&](OpRecord& r) { r.ints.assign(axes.begin(), axes.end()); });
}

Array softmaxCompute(const Array& a, const Axes& axes) {
    checkValid(a, "softmax");
    // Calls the public softmax on the converted array, which goes through recordOp again. float32
    // is floating, so the second call passes this test and the recursion ends.
    if (!isFloating(a.dtype())) return softmax(astype(a, Dtype::float32), axes);
    Rows r = prepareRows(a, axes, true, "softmax");
    Array out = makeArray({static_cast<int32_t>(r.outer), static_cast<int32_t>(r.len)}, a.dtype());
    dispatchDtype(a.dtype(), [&]<class T>() {
        if constexpr (std::is_floating_point_v<ComputeType<T>>) {
            using A = std::conditional_t<std::is_same_v<T, double>, double, float>;
            T* base = outData<T>(out);
            forRows<T>(r, [&](int64_t i, const T* p) {
                T* po = base + i * r.len;
                // As in logsumexp, subtracting the maximum keeps exp at 1 or below: [1000, 1000]
                // gives e = [1, 1], s = 2 and weights of 0.5.
                A m = -std::numeric_limits<A>::infinity();
                for (int64_t k = 0; k < r.len; ++k) m = std::max(m, static_cast<A>(static_cast<ComputeType<T>>(p[k])));
                // In such a row the subtraction would give NaN for each element, so it is handled
                // before any exponential is taken.
                if (m == -std::numeric_limits<A>::infinity()) {
                    for (int64_t k = 0; k < r.len; ++k) po[k] = T(0);  // a fully masked row has no weight anywhere
                    return;
                }
                // Holds the exponentials at accumulator precision, so half dtypes are rounded
                // once, after the division. It is local to the row because rows run in parallel.
                std::vector<A> e(static_cast<size_t>(r.len));
                A s = 0;
                for (int64_t k = 0; k < r.len; ++k) {
                    e[k] = std::exp(static_cast<A>(static_cast<ComputeType<T>>(p[k])) - m);
                    s += e[k];
                }
                const A inv = A(1) / s;
                for (int64_t k = 0; k < r.len; ++k) po[k] = convertValue<T>(e[k] * inv);
            });
        }
    });
    // Rows hold the softmax axes last, in order; put them back.
    const int nd = a.ndim();
    // Rebuilds the order prepareRows used, kept axes first and then the softmax axes, both
    // ascending. The two must stay in step, or the reshape below would assign elements to the
    // wrong axes.
    std::vector<bool> reduced(nd, false);
    for (int ax : axes) reduced[normalizeAxis(ax, nd, "softmax")] = true;
    Shape moved;
    Axes order;
    for (int i = 0; i < nd; ++i)
        if (!reduced[i]) {
            moved.push_back(a.shape()[i]);
            order.push_back(i);
        }
    for (int i = 0; i < nd; ++i)
        if (reduced[i]) {
            moved.push_back(a.shape()[i]);
            order.push_back(i);
        }
    // order[i] names the original axis now at position i, and inverse undoes that. For shape [2,
    // 3, 4] and axes {0}, order is [1, 2, 0], moved is [3, 4, 2] and inverse is [2, 0, 1], which
    // brings the shape back to [2, 3, 4].
    Axes inverse(nd);
    for (int i = 0; i < nd; ++i) inverse[order[i]] = i;
    return transpose(reshape(out, moved), inverse);
}

Array softmax(const Array& a, int axis, bool precise, StreamOrDevice s) { return softmax(a, Axes{axis}, precise, s); }

namespace linalg {

Array norm(const Array& a, const Axes& axes, bool keepdims, StreamOrDevice) {
    checkValid(a, "norm");
    const Dtype outDtype = isFloating(a.dtype()) ? a.dtype() : Dtype::float32;
    // Widening comes before squaring, since a float16 value of 300 squares to 90000, beyond that
    // type's range. Conversion to the result dtype waits until after the root: [3, 4] goes through
    // 25 to 5.
    Array wide = a.dtype() == Dtype::float64 ? a : astype(a, Dtype::float32);
    return astype(sqrt(sum(square(wide), axes, keepdims)), outDtype);
}

Array norm(const Array& a, bool keepdims, StreamOrDevice s) { return norm(a, allAxes(a), keepdims, s); }

}  // namespace linalg
}  // namespace tensor
