/*
 * Checks gatedDeltaStep, which takes a run of time steps and a state and returns the outputs with
 * the new state. There is no separate reference: results are compared with other calls that should
 * agree, such as a run cut into pieces, a masked run against a shorter one, or the same values in
 * another dtype. Seeded helpers build the inputs and slice them by step. The state returned by one
 * call must be passed to the next, in step order, for a split run to match.
 */
#include "tensor/fast_gated_delta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/error.h"
#include "tensor/ops.h"

namespace tensor::fast {
namespace {

// Each call seeds its own generator, so the same seed and shape always give the same values; the
// float64 comparison below relies on this. A zero dimension gives an empty array, which the T = 0
// case uses.
Array randomArray(const Shape& shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    size_t n = 1;
    for (int32_t d : shape) n *= static_cast<size_t>(d);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return Array(v, shape);
}

float maxAbsDifference(const Array& a, const Array& b) {
    // A mismatch is recorded without stopping, since the fatal ASSERT form cannot be used in a
    // function that returns a value. The casts below keep the subtraction itself from being
    // rounded to bfloat16.
    EXPECT_EQ(a.shape(), b.shape());
    return max(abs(a.astype(float32) - b.astype(float32))).item<float>();
}

struct Inputs {
    Array q, k, v, g, beta, state;
};

// B 2, T steps, Hk 2, Hv 4, Dk 32, Dv 8; keys of unit length, queries scaled as the callers scale them.
Inputs inputs(int T, Dtype dtype) {
    // The raw keys are drawn first because normalising reads them twice. Only the state stays
    // float32 whatever the dtype; callers cast it when they need to.
    const Array k = randomArray({2, T, 2, 32}, 2);
    return {(randomArray({2, T, 2, 32}, 1) * Array(0.2f)).astype(dtype),
            (k * rsqrt(sum(square(k), -1, true))).astype(dtype),
            randomArray({2, T, 4, 8}, 3).astype(dtype),
            randomArray({2, T, 4}, 4, 0.6f, 1.0f).astype(dtype),
            randomArray({2, T, 4}, 5, 0.0f, 1.0f).astype(dtype),
            randomArray({2, 4, 8, 32}, 6, -0.3f, 0.3f)};
}

// Takes steps [from, to) along axis 1. The bounds follow the array's own rank, so it serves the
// 4-d q, k and v as well as the 3-d g, beta and masks.
Array steps(const Array& a, int from, int to) {
    Shape lo(a.ndim(), 0), hi = a.shape();
    lo[1] = from, hi[1] = to;
    return slice(a, lo, hi);
}

TEST(FastGatedDeltaStep, SplitCallsEqualOneCallUpToTheStateRounding) {
    for (Dtype dtype : {float32, bfloat16}) {
        SCOPED_TRACE(std::string(dtypeName(dtype)));
        const Inputs in = inputs(8, dtype);
        const Array state = in.state.astype(dtype);
        const auto [y, s] = gatedDeltaStep(in.q, in.k, in.v, in.g, in.beta, state);
        EXPECT_EQ(y.dtype(), dtype);
        EXPECT_EQ(s.dtype(), dtype);
        // The state is returned in the input dtype, so each bfloat16 call boundary rounds what the
        // next call starts from, while one long call has no such boundary. Hence the much wider
        // bfloat16 tolerance.
        const float tol = dtype == float32 ? 1e-6f : 3e-2f;

        auto part = [&](int from, int to, const Array& st) {
            return gatedDeltaStep(steps(in.q, from, to), steps(in.k, from, to), steps(in.v, from, to),
                                  steps(in.g, from, to), steps(in.beta, from, to), st);
        };
        const auto [y5, s5] = part(0, 5, state);
        const auto [y3, s3] = part(5, 8, s5);
        EXPECT_LE(maxAbsDifference(concatenate({y5, y3}, 1), y), tol);
        EXPECT_LE(maxAbsDifference(s3, s), tol);

        // The extreme split: eight calls of one step, giving the most boundaries at which the
        // state can be rounded.
        Array st = state;
        std::vector<Array> ys;
        for (int t = 0; t < 8; ++t) {
            auto [yt, stt] = part(t, t + 1, st);
            ys.push_back(yt);
            st = stt;
        }
        EXPECT_LE(maxAbsDifference(concatenate(ys, 1), y), tol);
        EXPECT_LE(maxAbsDifference(st, s), tol);
    }
}

TEST(FastGatedDeltaStep, MasksSkipStepsBitExactly) {
    const Inputs in = inputs(6, float32);
    const auto [y, s] = gatedDeltaStep(in.q, in.k, in.v, in.g, in.beta, in.state);
    // A mask of all true must change nothing, not even the last bit.
    const auto [ya, sa] = gatedDeltaStep(in.q, in.k, in.v, in.g, in.beta, in.state, ones({2, 6}, bool_));
    EXPECT_EQ(maxAbsDifference(ya, y), 0.0f);
    EXPECT_EQ(maxAbsDifference(sa, s), 0.0f);

    // Row 0 takes its first four steps only; row 1 takes none.
    std::vector<bool> m(12, false);
    // The mask is flat in row order, so indices 0 to 3 are the first steps of row 0, and row 1
    // starts at 6.
    for (int t = 0; t < 4; ++t) m[static_cast<size_t>(t)] = true;
    // std::vector<bool> packs its bits, so the values are copied to bytes first.
    const Array mask = Array(std::vector<uint8_t>(m.begin(), m.end()), {2, 6}).astype(bool_);
    const auto [ym, sm] = gatedDeltaStep(in.q, in.k, in.v, in.g, in.beta, in.state, mask);
    const auto [y4, s4] = gatedDeltaStep(steps(in.q, 0, 4), steps(in.k, 0, 4), steps(in.v, 0, 4), steps(in.g, 0, 4),
                                         steps(in.beta, 0, 4), in.state);
    // Keeps the batch axis with length 1, so steps() still finds time on axis 1.
    const auto row = [](const Array& a, int b) {
        Shape lo(a.ndim(), 0), hi = a.shape();
        lo[0] = b, hi[0] = b + 1;
        return slice(a, lo, hi);
    };
    EXPECT_EQ(row(sm, 0).toVector<float>(), row(s4, 0).toVector<float>());
    // A row with every step masked must hand back its state untouched.
    EXPECT_EQ(row(sm, 1).toVector<float>(), row(in.state, 1).toVector<float>());
    EXPECT_EQ(maxAbsDifference(steps(row(ym, 0), 0, 4), row(steps(y4, 0, 4), 0)), 0.0f);
    EXPECT_EQ(max(abs(steps(row(ym, 0), 4, 6))).item<float>(), 0.0f);  // skipped steps give zeros
    EXPECT_EQ(max(abs(row(ym, 1))).item<float>(), 0.0f);
}

TEST(FastGatedDeltaStep, DtypesEmptyCallsAndShapeChecks) {
    const Inputs in = inputs(3, bfloat16);
    // A float32 state with bf16 inputs: both results in q's dtype.
    const auto [y, s] = gatedDeltaStep(in.q, in.k, in.v, in.g, in.beta, in.state);
    EXPECT_EQ(y.dtype(), bfloat16);
    EXPECT_EQ(s.dtype(), bfloat16);
    // float64 inputs are widened... and narrowed: the work is float32, the results float64.
    const Inputs wide = inputs(3, float64);
    const auto [y64, s64] = gatedDeltaStep(wide.q, wide.k, wide.v, wide.g, wide.beta);
    EXPECT_EQ(y64.dtype(), float64);
    const Inputs narrow = inputs(3, float32);
    // Both input sets come from the same seeds and float32 draws, so they hold equal values and
    // only the dtype differs.
    EXPECT_LE(maxAbsDifference(y64, gatedDeltaStep(narrow.q, narrow.k, narrow.v, narrow.g, narrow.beta).first), 1e-6f);

    // T = 0: an empty y and the state unchanged (zeros without one).
    const Inputs none = inputs(0, float32);
    const auto [y0, s0] = gatedDeltaStep(none.q, none.k, none.v, none.g, none.beta, none.state);
    EXPECT_EQ(y0.shape(), (Shape{2, 0, 4, 8}));
    EXPECT_EQ(s0.toVector<float>(), none.state.toVector<float>());
    EXPECT_EQ(max(abs(gatedDeltaStep(none.q, none.k, none.v, none.g, none.beta).second)).item<float>(), 0.0f);

    const Inputs f = inputs(3, float32);
    // Each call breaks one rule: g has 2 steps where the rest have 3, then the state's last axis
    // is 16 instead of the key width 32.
    EXPECT_THROW(gatedDeltaStep(f.q, f.k, f.v, steps(f.g, 0, 2), f.beta), brevon::Error);
    EXPECT_THROW(gatedDeltaStep(f.q, f.k, f.v, f.g, f.beta, zeros({2, 4, 8, 16})), brevon::Error);
    EXPECT_THROW(gatedDeltaStep(f.q, f.k, f.v, f.g, f.beta, std::nullopt, zeros({2, 3})), brevon::Error);  // not bool
    const auto heads = [](const Array& a, int n) {
        Shape hi = a.shape();
        hi[2] = n;
        return slice(a, Shape(a.ndim(), 0), hi);
    };
    // v, g and beta agree on 3 heads, so the clash left is with the 2 heads of q and k, which do
    // not divide 3.
    EXPECT_THROW(gatedDeltaStep(f.q, f.k, heads(f.v, 3), heads(f.g, 3), heads(f.beta, 3)), brevon::Error);
}

}  // namespace
}  // namespace tensor::fast
