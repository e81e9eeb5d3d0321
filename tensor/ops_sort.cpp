// Sorting and selection along an axis (moved last and made contiguous for the kernels).

#include <algorithm>
#include <bit>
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
        // The order of these tests matters: a NaN x is never less, not even than another NaN, so
        // NaNs tie with each other as a strict weak order requires.
        if (std::isnan(x)) return false;
        if (std::isnan(y)) return true;
    }
    return x < y;
}

enum class Mode { sort, partition };

// Order-preserving unsigned keys of floats: NaN after +inf, -0 equal to +0.
inline uint32_t floatKey(float v) {
    uint32_t u = std::bit_cast<uint32_t>(v);
    // All NaNs, whatever their sign or payload, collapse to one key, so a stable sort keeps them
    // in input order just as lessNanLast would.
    if (std::isnan(v)) u = 0x7fc00000u;
    if (u == 0x80000000u) u = 0;
    // Setting the top bit puts positives above negatives, and inverting negatives reverses their
    // order by magnitude. -2 becomes 0x3fffffff, -1 becomes 0x407fffff and 1 becomes 0xbf800000.
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Stable least-significant-digit radix sort of a row's indices by float key (three 11-bit passes):
// linear time for the long rows a sampler sorts over a whole vocabulary.
template <class T>
void radixArgsort(const T* vals, int64_t n, uint32_t* out, std::vector<uint32_t>& keys, std::vector<uint32_t>& keys2,
                  std::vector<uint32_t>& idx2) {
    keys.resize(n);
    keys2.resize(n);
    idx2.resize(n);
    for (int64_t i = 0; i < n; ++i) {
        keys[i] = floatKey(static_cast<float>(vals[i]));
        out[i] = static_cast<uint32_t>(i);
    }
    // Keys and indices move together between two buffer pairs, so later passes needn't look up
    // vals again.
    uint32_t* kSrc = keys.data();
    uint32_t* kDst = keys2.data();
    uint32_t* iSrc = out;
    uint32_t* iDst = idx2.data();
    for (int pass = 0; pass < 3; ++pass) {
        const int shift = pass * 11;
        uint32_t counts[2048] = {};
        for (int64_t i = 0; i < n; ++i) ++counts[(kSrc[i] >> shift) & 2047u];
        uint32_t total = 0;
        // Turns counts into start positions: counts 2, 3, 1 become 0, 2, 5.
        for (uint32_t& c : counts) {
            const uint32_t v = c;
            c = total;
            total += v;
        }
        // Going forward and advancing each bucket's position keeps equal digits in their earlier
        // order. Later passes depend on that to preserve the work of the lower digits.
        for (int64_t i = 0; i < n; ++i) {
            const uint32_t pos = counts[(kSrc[i] >> shift) & 2047u]++;
            kDst[pos] = kSrc[i];
            iDst[pos] = iSrc[i];
        }
        std::swap(kSrc, kDst);
        std::swap(iSrc, iDst);
    }
    // Three passes are an odd number of swaps, so the final indices lie in idx2 and must be copied
    // back.
    if (iSrc != out) std::copy(iSrc, iSrc + n, out);
}

// Index permutation of each row: fully sorted (stable) or partitioned around kth.
Array rowOrder(const Array& a, int axis, Mode mode, int kth, const char* op) {
    checkValid(a, op);
    if (a.ndim() == 0) fail(std::string(op) + ": needs at least one dimension");
    const int ax = normalizeAxis(axis, a.ndim(), op);
    // With the axis last and the data contiguous, row r is simply the len elements from r * len.
    // The result is moved back at the end.
    Array rows = contiguous(moveaxis(a, ax, -1));
    const int64_t len = a.shape()[ax];
    const int64_t outer = len == 0 ? 0 : static_cast<int64_t>(a.size()) / len;
    if (mode == Mode::partition) {
        // A negative kth counts from the end. On an empty axis every kth is out of range, so
        // partitioning fails there while sorting returns an empty result.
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
        // The third argument shrinks as rows get longer: 4096 / 16 = 256 for rows of 16, and never
        // below 1. The buffers inside are created per call of the lambda and reused across its
        // rows.
        parallelFor(0, outer, std::max<int64_t>(1, 4096 / std::max<int64_t>(len, 1)), [&](int64_t lo, int64_t hi) {
            std::vector<C> vals(static_cast<size_t>(len));
            std::vector<uint32_t> keys, keys2, idx2;
            for (int64_t r = lo; r < hi; ++r) {
                const T* p = base + r * len;
                uint32_t* idx = po + r * len;
                for (int64_t k = 0; k < len; ++k) vals[k] = static_cast<C>(p[k]);
                std::iota(idx, idx + len, 0u);
                auto cmp = [&](uint32_t i, uint32_t j) { return lessNanLast(vals[i], vals[j]); };
                if constexpr (std::is_same_v<C, float>) {
                    // The radix path needs lengths that fit its 32-bit indices and counters.
                    // Shorter rows and other compute types use the comparison sort, which gives
                    // the same order, ties included.
                    if (mode == Mode::sort && len >= 1024 && len <= int64_t{0xffffffff}) {
                        radixArgsort(p, len, idx, keys, keys2, idx2);
                        continue;
                    }
                }
                if (mode == Mode::sort) {
                    std::stable_sort(idx, idx + len, cmp);
                } else {
                    // Places at kth the index that a full sort would rank there, with nothing
                    // greater before it and nothing smaller after it. Order within the two sides
                    // is unspecified.
                    std::nth_element(idx, idx + kth, idx + len, cmp);
                }
            }
        });
    });
    return moveaxis(out, -1, ax);
}

}  // namespace

Array argsort(const Array& a, int axis, StreamOrDevice) {
    return recordOp(
        "argsort", {&a}, [&] { return rowOrder(a, axis, Mode::sort, 0, "argsort"); },
        [&](OpRecord& r) { r.ints = {axis}; });
}

// Gathers values through the index permutation, so sort inherits argsort's stability and its
// placing of NaN last.
Array sort(const Array& a, int axis, StreamOrDevice s) {
    checkValid(a, "sort");
    return takeAlongAxis(a, argsort(a, axis, s), axis, s);
}

Array argpartition(const Array& a, int kth, int axis, StreamOrDevice) {
    return recordOp(
        "argpartition", {&a}, [&] { return rowOrder(a, axis, Mode::partition, kth, "argpartition"); },
        [&](OpRecord& r) {
            r.ints = {kth, axis};
        });
}

Array partition(const Array& a, int kth, int axis, StreamOrDevice s) {
    checkValid(a, "partition");
    return takeAlongAxis(a, argpartition(a, kth, axis, s), axis, s);
}

// Returns the k largest values in ascending order. For n = 5 and k = 2 it partitions at 3, slices
// [3, 5) and sorts only those two. NaN ranks above every number, so NaNs are picked first.
Array topk(const Array& a, int k, int axis, StreamOrDevice s) {
    checkValid(a, "topk");
    const int ax = normalizeAxis(axis, a.ndim(), "topk");
    const int32_t n = a.shape()[ax];
    if (k < 0 || k > n) fail("topk: k = " + std::to_string(k) + " for an axis of size " + std::to_string(n));
    Shape start(a.ndim(), 0), stop = a.shape();
    // With k = 0, kth would be n, which rowOrder rejects, so the empty result is built separately.
    if (k == 0) {
        stop[ax] = 0;
        return contiguous(slice(a, start, stop));
    }
    Array part = partition(a, n - k, ax, s);
    start[ax] = n - k;
    return sort(slice(part, start, stop), ax, s);
}

}  // namespace tensor
