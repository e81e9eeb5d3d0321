/*
 * Checks elementwise ops, dtype promotion, copy-on-write updates and matrix products against plain
 * host loops or values worked out by hand. The helpers build deterministic inputs, already rounded
 * to the dtype under test. References are then computed in double from those rounded inputs read
 * back, so a mismatch points to the op and not to the rounding of its operands. Broadcasting is
 * redone independently, by index arithmetic for elementwise ops and by expanding the operands for
 * products. The copy-on-write tests depend on moving an array into sliceUpdate, since ownership
 * decides whether its buffer is reused.
 */
#include "tensor/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace tensor {
namespace {

// 7919 leaves 7 modulo 23, so the multiplier walks 0, 7, 14, 21, 5 and so on through all 23
// residues before repeating. With the defaults the values run from -2.0 to about 6.14, which gives
// both signs at small magnitudes.
std::vector<float> seq(size_t n, float scale = 0.37f, float shift = -2.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = shift + scale * static_cast<float>((i * 7919) % 23);
    return v;
}

// The count starts at 1, so shape {} yields one value, while a zero dimension yields none. Values
// are made as float32 and then cast, so a half dtype holds rounded inputs.
Array arr(const Shape& shape, Dtype d = float32, float scale = 0.37f, float shift = -2.0f) {
    size_t n = 1;
    for (int32_t x : shape) n *= x;
    return Array(seq(n, scale, shift), shape).astype(d);
}

// Reference broadcasting index: element of `shape` at row-major position i, read from an array of shape s.
size_t broadcastIndex(size_t i, const Shape& out, const Shape& s) {
    // Peels coordinates off i from the last axis to the first. For out {2, 3, 4}, s {3, 1} and i =
    // 17 the coordinates are 1, 1, 1 from the right: the size-1 axis adds 0, the size-3 axis adds
    // 1 with stride 1, and the leading axis is absent from s, so the result is 1.
    size_t idx = 0, stride = 1;
    for (size_t k = out.size(); k-- > 0;) {
        const size_t coord = i % out[k];
        i /= out[k];
        // Aligns the shapes at their last axes. The unsigned subtraction wraps when s has no such
        // axis, so sk may be used only inside the check below.
        const size_t sk = k + s.size() - out.size();
        if (k + s.size() >= out.size()) {
            const size_t dim = s[sk];
            idx += (dim == 1 ? 0 : coord) * stride;
            stride *= dim;
        }
    }
    return idx;
}

// One op beside its scalar reference in double. The reference may be left empty where two results
// of the same op are compared with each other, but it must not be called then.
struct BinaryCase {
    const char* name;
    std::function<Array(const Array&, const Array&)> op;
    std::function<double(double, double)> ref;
};

TEST(ElementwiseTest, BinaryOpsBroadcastAgainstReferenceLoops) {
    const BinaryCase ops[] = {
        {"add", [](auto& a, auto& b) { return a + b; }, [](double x, double y) { return x + y; }},
        {"subtract", [](auto& a, auto& b) { return a - b; }, [](double x, double y) { return x - y; }},
        {"multiply", [](auto& a, auto& b) { return a * b; }, [](double x, double y) { return x * y; }},
        {"divide", [](auto& a, auto& b) { return a / b; }, [](double x, double y) { return x / y; }},
        {"maximum", [](auto& a, auto& b) { return maximum(a, b); }, [](double x, double y) { return std::max(x, y); }},
        {"minimum", [](auto& a, auto& b) { return minimum(a, b); }, [](double x, double y) { return std::min(x, y); }},
        {"power", [](auto& a, auto& b) { return power(abs(a), b); },
         [](double x, double y) { return std::pow(std::fabs(x), y); }},
        {"logaddexp", [](auto& a, auto& b) { return logaddexp(a, b); },
         [](double x, double y) { return std::max(x, y) + std::log1p(std::exp(-std::fabs(x - y))); }},
        {"less", [](auto& a, auto& b) { return a < b; }, [](double x, double y) { return double(x < y); }},
        {"greaterEqual", [](auto& a, auto& b) { return a >= b; }, [](double x, double y) { return double(x >= y); }},
    };
    // Shape {} pairs a vector with a 0-d array, and {0, 3} gives an empty result, for which only
    // the shape is compared. Widths 33 and 129 are one past a power of two, so work done in blocks
    // leaves a remainder.
    const std::pair<Shape, Shape> shapes[] = {
        {{1}, {1}}, {{7}, {7}},    {{3, 5}, {5}},         {{3, 1}, {1, 4}},    {{2, 3, 4}, {3, 1}},
        {{4}, {}},  {{0, 3}, {3}}, {{2, 1, 33}, {5, 33}}, {{65, 33}, {65, 1}}, {{1, 600, 129}, {129}},
    };
    for (const auto& c : ops) {
        for (Dtype d : {float32, bfloat16, float16}) {
            for (const auto& [sa, sb] : shapes) {
                SCOPED_TRACE(std::string(c.name) + " " + std::string(dtypeName(d)) + " " + shapeToString(sa) + " " +
                             shapeToString(sb));
                Array a = arr(sa, d);
                // These values run from 0.3 to about 6.68, so no divisor is zero and no exponent
                // is negative.
                Array b = arr(sb, d, 0.29f, 0.3f);
                Array out = c.op(a, b);
                Shape os = broadcastShapes(sa, sb);
                ASSERT_EQ(out.shape(), os);
                auto av = a.toVector<double>(), bv = b.toVector<double>();
                auto ov = out.toVector<double>();
                for (size_t i = 0; i < ov.size(); ++i) {
                    double ref = c.ref(av[broadcastIndex(i, os, sa)], bv[broadcastIndex(i, os, sb)]);
                    // Rounds the reference to the dtype the op returned, which also turns an
                    // out-of-range value into the infinity that dtype would hold.
                    ref = Array(static_cast<float>(ref), float32).astype(out.dtype()).item<double>();
                    // A float16 power can overflow: 6.14 to the 6.68 is about 184000, above the
                    // largest finite value 65504. The near check cannot judge this, because the
                    // difference of two equal infinities is NaN and the tolerance itself would be
                    // infinite.
                    if (std::isinf(ref)) {
                        ASSERT_EQ(ov[i], ref) << "at " << i;
                        continue;
                    }
                    // Scaled by 1 + |ref| below, the tolerance is absolute near zero and relative
                    // for large values: a float32 reference of 9 allows 1e-4.
                    double tol = d == float32 ? 1e-5 : 1e-2;
                    ASSERT_NEAR(ov[i], ref, tol * (1 + std::fabs(ref))) << "at " << i;
                }
            }
        }
    }
}

TEST(ElementwiseTest, ContiguousOperandsRoundExactlyAsStridedOnes) {
    // Same-shape contiguous operands take one vectorised pass; strided views of the same values go element by
    // element. Both must give the same bits.
    const BinaryCase ops[] = {
        {"add", [](auto& a, auto& b) { return a + b; }, nullptr},
        {"subtract", [](auto& a, auto& b) { return a - b; }, nullptr},
        {"multiply", [](auto& a, auto& b) { return a * b; }, nullptr},
    };
    for (const auto& c : ops) {
        for (Dtype d : {float32, bfloat16, float16}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::string(dtypeName(d)));
            // 37 · 61 is 2257, an odd count, so a pass in vectors of even width must also handle a
            // tail.
            const Array a = arr({37, 61}, d, 3.7f, -40.0f), b = arr({37, 61}, d, 0.29f, 0.3f);
            const Array direct = c.op(a, b);
            // Both operands are transposed and the result is transposed back, so element order
            // matches the direct result.
            const Array viaViews = transpose(c.op(transpose(a), transpose(b)));
            // Guards the premise: if the transposed operand were contiguous too, both results
            // could come from the same path and the comparison would prove nothing.
            ASSERT_TRUE(a.isContiguous() && !transpose(a).isContiguous());
            EXPECT_EQ(direct.astype(float32).toVector<float>(), viaViews.astype(float32).toVector<float>());
        }
    }
}

// The expected dtype must hold for both operand orders, which the loop checks with a product one
// way and a sum the other.
struct PromotionCase {
    const char* name;
    Array a;
    Array b;
    Dtype expected;
};

// A scalar built from a bare host number adapts to the other operand's dtype within its kind,
// while one built with an explicit dtype takes part in promotion like a full array. A weak number
// still lifts a lower kind: an integer array times 0.5 becomes float32.
TEST(ElementwiseTest, PromotionFollowsTheTableAndHostScalarsAreWeak) {
    Array bf = Array({1.0f, 2.0f}, {2}, bfloat16);
    Array f16 = Array({1.0f, 2.0f}, {2}, float16);
    Array f32 = Array({1.0f, 2.0f}, {2}, float32);
    Array i32 = Array({1, 2}, {2}, int32);
    Array u8 = Array({1, 2}, {2}, uint8);
    Array i8 = Array({1, 2}, {2}, int8);
    Array b = Array({true, false}, {2}, bool_);
    const PromotionCase cases[] = {
        {"bf16 * 0.5 stays bf16", bf, Array(0.5), bfloat16},
        {"f16 * 2 stays f16", f16, Array(2), float16},
        {"bf16 with f16 gives f32", bf, f16, float32},
        {"bf16 with f32 gives f32", bf, f32, float32},
        {"int with float gives the float", i32, bf, bfloat16},
        {"int32 * 0.5 gives f32", i32, Array(0.5), float32},
        {"uint8 + 1 stays uint8", u8, Array(1), uint8},
        {"bool + 1 gives int32", b, Array(1), int32},
        {"bool with int8 gives int8", b, i8, int8},
        {"uint8 with int8 gives int16", u8, i8, int16},
        {"0-d f32 array is strong", f16, Array(2.0f, float32), float32},
        {"0-d float64 host scalar is still weak", f32, Array(2.0), float32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((c.a * c.b).dtype(), c.expected);
        EXPECT_EQ((c.b + c.a).dtype(), c.expected);
    }
    // The 0-d array has an explicit float32 dtype and widens the float16 branch; the bare
    // -INFINITY on the next line does not.
    EXPECT_EQ(where(Array({true, false}, {2}), f16, Array(0.0f, float32)).dtype(), float32);
    EXPECT_EQ(where(Array({true, false}, {2}), f16, -INFINITY).dtype(), float16);
    EXPECT_EQ((i32 / i32).dtype(), float32);
    // bf16(sqrt(1152)) through an op and a weak scalar.
    Array s = sqrt(Array(1152.0f, float32)).astype(bfloat16) * 1.0;
    EXPECT_EQ(s.dtype(), bfloat16);
    // sqrt(1152) is about 33.941. bfloat16 values between 32 and 64 are 0.25 apart, so it rounds
    // to 34.0, and multiplying by the weak 1.0 must keep that.
    EXPECT_EQ(s.item<float>(), 34.0f);
}

TEST(ElementwiseTest, UnaryAndActivationsMatchKnownValues) {
    // The exact and approximate forms differ by about 1.5e-4 at 1, far more than the tolerance, so
    // swapping the two would fail.
    EXPECT_NEAR(gelu(Array(1.0f)).item<float>(), 0.841345f, 1e-6);
    EXPECT_NEAR(geluApprox(Array(1.0f)).item<float>(), 0.841192f, 1e-6);
    EXPECT_NEAR(silu(Array(-100.0f)).item<float>(), 0.0f, 1e-6);
    // Half, strided and integer inputs: x · sigmoid(x) of -100, -1, 0, 1, 100 (columns of a transposed view).
    const std::vector<float> xs = {-100.0f, -1.0f, 0.0f, 1.0f, 100.0f},
                             sig = {0.0f, -0.268941f, 0.0f, 0.731059f, 100.0f};
    Array cols = swapaxes(Array(std::vector<float>{-100, -1, 0, 1, 100, -100, -1, 0, 1, 100}, {2, 5}), 0, 1);
    const std::vector<Array> inputs = {Array(xs, {5}).astype(bfloat16), Array(xs, {5}).astype(float16),
                                       slice(cols, {0, 1}, {5, 2}), Array({-100, -1, 0, 1, 100}, {5})};
    for (const Array& in : inputs) {
        Array y = silu(in);
        EXPECT_EQ(y.dtype(), isFloating(in.dtype()) ? in.dtype() : float32);
        // The sliced column comes out as [5, 1], so each result is flattened before its five
        // values are compared.
        const std::vector<float> got = reshape(y.astype(float32), {-1}).toVector<float>();
        for (size_t i = 0; i < xs.size(); ++i)
            EXPECT_NEAR(got[i], sig[i], 4e-3f * (1 + std::abs(sig[i]))) << dtypeName(in.dtype()) << " x=" << xs[i];
    }
    EXPECT_NEAR(sigmoid(Array(-1000.0f)).item<float>(), 0.0f, 1e-30);
    // exp(100) overflows float32, so evaluating log(1 + exp(x)) directly would give infinity
    // instead of 100.
    EXPECT_NEAR(softplus(Array(100.0f)).item<float>(), 100.0f, 1e-4);
    // The host overload: erfinv(0.9) · √2 is the 95% quantile of the standard normal distribution.
    EXPECT_NEAR(erfinv(2 * 0.95 - 1) * std::sqrt(2.0), 1.6448536, 1e-6);
    EXPECT_NEAR(erfinv(Array(0.5f)).item<float>(), 0.4769363f, 1e-6);
    EXPECT_EQ(relu2(Array({-2.0f, 3.0f}, {2})).toVector<float>(), (std::vector<float>{0.0f, 9.0f}));
    EXPECT_EQ(sqrt(Array({4, 9}, {2})).dtype(), float32);
    // Clipping has to come before the cast, since 70000 is beyond float16's finite range and would
    // already be infinite.
    Array clipped = clip(Array({70000.0f, -70000.0f, 5.0f}, {3}), Array(-65504.0f), Array(65504.0f)).astype(float16);
    EXPECT_EQ(clipped.toVector<float>(), (std::vector<float>{65504.0f, -65504.0f, 5.0f}));
    EXPECT_EQ(floorDivide(Array({7, -7, 7}, {3}, uint32), Array(2)).dtype(), uint32);
    // Division rounds toward negative infinity, so -7 / 2 gives -4 where C++ truncation gives -3.
    // The remainder below follows the same rule: -7 - 3 · (-3) = 2, with the divisor's sign.
    EXPECT_EQ(floorDivide(Array({7, -7}, {2}), Array(2)).toVector<int>(), (std::vector<int>{3, -4}));
    EXPECT_EQ(remainder(Array({7, -7}, {2}), Array(3)).toVector<int>(), (std::vector<int>{1, 2}));
    // An integer division by zero yields 0 here; plain C++ division would be undefined.
    EXPECT_EQ(floorDivide(Array({7}, {1}), Array(0)).toVector<int>(), (std::vector<int>{0}));
    EXPECT_EQ(rightShift(Array({0xF8}, {1}, uint8), Array(4)).toVector<int>(), (std::vector<int>{15}));
    EXPECT_EQ(bitwiseAnd(Array({0xF8}, {1}, uint8), Array(15)).toVector<int>(), (std::vector<int>{8}));
    EXPECT_EQ(power(Array(2.0f), Array({-1, 3}, {2}, int32)).toVector<float>(), (std::vector<float>{0.5f, 8.0f}));
}

// Each of the first three steps writes step + 1 at one position of axis 2, then keeps a copy and a
// view of the prefix written so far. Later writes to the cache must not show through either.
TEST(CopyOnWriteTest, CopiesAndViewsKeepTheirContentsWhenTheOriginalIsUpdated) {
    Array cache = zeros({1, 2, 8, 4});
    std::vector<Array> copies, views;
    for (int step = 0; step < 3; ++step) {
        Array k = full({1, 2, 1, 4}, Array(static_cast<float>(step + 1)));
        cache = sliceUpdate(std::move(cache), k, {0, 0, step, 0}, {1, 2, step + 1, 4});
        copies.push_back(copy(cache));
        views.push_back(slice(cache, {0, 0, 0, 0}, {1, 2, step + 1, 4}));
    }
    // Three more updates of the original, in place where it is the only holder.
    for (int step = 3; step < 6; ++step) {
        // Overwrites positions 0 to 2, exactly the ones the kept copies and views cover, so a
        // write into a shared buffer would appear as 9 in them.
        cache =
            sliceUpdate(std::move(cache), full({1, 2, 1, 4}, Array(9.0f)), {0, 0, step - 3, 0}, {1, 2, step - 2, 4});
    }
    for (int i = 0; i < 3; ++i) {
        auto c = copies[i].toVector<float>();
        auto v = views[i].toVector<float>();
        for (int h = 0; h < 2; ++h)
            for (int p = 0; p < 8; ++p)
                for (int d = 0; d < 4; ++d) {
                    // Copy 1, for example, holds 1 at position 0, 2 at position 1 and zeros from
                    // position 2 on, although the cache went on to receive more.
                    const float expected = p <= i ? static_cast<float>(p + 1) : 0.0f;
                    ASSERT_EQ(c[(h * 8 + p) * 4 + d], expected) << "copy " << i;
                    if (p <= i) {
                        // The view has i + 1 positions per head instead of 8: for i = 1, head 1
                        // starts at element 8, while in the copy it starts at 32.
                        ASSERT_EQ(v[(h * (i + 1) + p) * 4 + d], expected) << "view " << i;
                    }
                }
    }
    EXPECT_EQ(slice(cache, {0, 0, 0, 0}, {1, 1, 1, 1}).item<float>(), 9.0f);
}

TEST(CopyOnWriteTest, UniqueArraysAreUpdatedInPlaceAndSharedOnesAreNot) {
    Array a = zeros({4, 4});
    const void* before = a.rawData();
    // The move leaves this call as the only holder, which is what allows the buffer to be reused;
    // the pointer check below relies on it.
    a = sliceUpdate(std::move(a), Array(1.0f), {0, 0}, {1, 4});
    EXPECT_EQ(a.rawData(), before);
    // A second holder of the buffer. Even though a is moved into the next update, that update must
    // allocate, or keep would change as well.
    Array keep = a;
    Array b = sliceUpdate(std::move(a), Array(2.0f), {1, 0}, {2, 4});
    EXPECT_NE(b.rawData(), keep.rawData());
    EXPECT_EQ(sum(keep).item<float>(), 4.0f);
    // Row 0 still has four ones and row 1 now has four twos, 4 + 8 = 12.
    EXPECT_EQ(sum(b).item<float>(), 12.0f);
    Array c = ones({3});
    Array d = sliceUpdate(c, Array(5.0f), {0}, {1});  // an lvalue is never written
    EXPECT_EQ(c.toVector<float>(), (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(d.toVector<float>(), (std::vector<float>{5, 1, 1}));
}

TEST(LinalgTest, MatmulMatchesAReferenceLoopForLayoutsAndDtypes) {
    struct Case {
        Shape a, b;
        // When set, b is listed as [..., N, K] and its last two axes are swapped before the
        // product.
        bool transposeB;
        // b [G, K, N] as a view of [N, G, K]: each column's K values contiguous, columns G·K apart.
        bool interleavedB = false;
    };
    const Case cases[] = {
        {{1, 1}, {1, 1}, false},
        {{3, 5}, {5, 7}, false},
        {{1, 64}, {64, 300}, false},
        {{2, 3, 17}, {17, 4}, false},
        {{2, 3, 17}, {2, 17, 4}, false},
        {{4, 1, 3, 8}, {2, 8, 5}, false},
        {{5, 33}, {70, 33}, true},
        {{2, 9, 128}, {1000, 128}, true},
        {{7}, {7, 3}, false},
        {{2, 3, 16}, {2, 16, 8}, false, true},
        // Many rows against few columns (a prompt through an adapter's first matrix): blocks of rows.
        {{300, 4000}, {4000, 8}, false},
        {{2, 150, 4000}, {8, 4000}, true},
    };
    for (const auto& c : cases) {
        for (Dtype d : {float32, bfloat16, float16}) {
            SCOPED_TRACE(shapeToString(c.a) + " @ " + shapeToString(c.b) + (c.transposeB ? "^T " : " ") +
                         std::string(dtypeName(d)));
            // The inputs stay within about 1.2 and 0.6 in magnitude, so even K = 4000 bounds a sum
            // by 2880, well inside float16's range.
            Array a = arr(c.a, d, 0.1f, -1.0f);
            Array b = arr(c.b, d, 0.05f, -0.5f);
            if (c.transposeB) b = swapaxes(b, -1, -2);
            // For b = [2, 16, 8] this builds [8, 2, 16], and the axis order {1, 2, 0} turns it
            // into [2, 16, 8] without changing the shape the case asks for.
            if (c.interleavedB) b = transpose(arr({c.b[2], c.b[0], c.b[1]}, d, 0.05f, -0.5f), {1, 2, 0});
            Array out = matmul(a, b);
            EXPECT_EQ(out.dtype(), d);
            // Reference: every product with float64 accumulation on the rounded inputs.
            Array a3 = a.ndim() == 1 ? expandDims(a, 0) : a;
            // Broadcasts only the axes before the last two. For {4, 1, 3, 8} and {2, 8, 5},
            // batches {4, 1} and {2} give {4, 2}, so the operands expand to [4, 2, 3, 8] and [4,
            // 2, 8, 5], eight products in all.
            Shape batch = broadcastShapes(Shape(a3.shape().begin(), a3.shape().end() - 2),
                                          Shape(b.shape().begin(), b.shape().end() - 2));
            Shape sa = batch, sb = batch;
            sa.push_back(a3.shape(-2));
            sa.push_back(a3.shape(-1));
            sb.push_back(b.shape(-2));
            sb.push_back(b.shape(-1));
            auto av = contiguous(broadcastTo(a3, sa)).toVector<double>();
            auto bv = contiguous(broadcastTo(b, sb)).toVector<double>();
            auto ov = out.toVector<double>();
            const int M = a3.shape(-2), K = a3.shape(-1), N = b.shape(-1);
            size_t nb = av.size() / (M * K);
            // Compares the element count, because the row axis added to a 1-D a exists only in the
            // reference.
            ASSERT_EQ(ov.size(), nb * M * N);
            for (size_t bi = 0; bi < nb; ++bi)
                for (int i = 0; i < M; ++i)
                    for (int j = 0; j < N; ++j) {
                        double ref = 0;
                        for (int k = 0; k < K; ++k) ref += av[(bi * M + i) * K + k] * bv[(bi * K + k) * N + j];
                        double tol = d == float32 ? 1e-4 : 1e-2;
                        ASSERT_NEAR(ov[(bi * M + i) * N + j], ref, tol * (1 + std::fabs(ref)));
                    }
        }
    }
}

}  // namespace
}  // namespace tensor
