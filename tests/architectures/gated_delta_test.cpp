/*
 * Tests a recurrence that keeps a matrix per value head, decays it by a gate and writes a new
 * value-key product at each step. The default path is compared with the plain array-operation path
 * on seeded random inputs, with and without a starting state or mask. Separate tests pin results
 * that can be worked out by hand: the decay factor at a known point and the first step from an
 * empty state. The last test checks that unsupported ranks end the process with a readable
 * message.
 */
#include "architectures/gated_delta.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tensor/ops.h"

namespace brevon::architectures {
namespace {

namespace t = tensor;

Array randomArray(const t::Shape& shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    // Starting from 1 makes an empty shape yield one value, and the fixed seed gives the same
    // array on each run, so a failure can be repeated.
    size_t n = 1;
    for (int32_t d : shape) n *= static_cast<size_t>(d);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return Array(v, shape);
}

float maxAbsDifference(const Array& a, const Array& b) {
    // A shape mismatch is recorded but does not stop the function, so the subtraction below still
    // runs and may broadcast or fail.
    EXPECT_EQ(a.shape(), b.shape());
    return t::max(t::abs(a.astype(t::float32) - b.astype(t::float32))).item<float>();
}

TEST(GatedDecay, HalfAtSoftplusOfZeroAndDecayRateOne) {
    const Array dtBias = Array(std::vector<float>{0.3f, -1.5f}, {2});
    const Array aLog = t::zeros({2});
    for (t::Dtype dtype : {t::float32, t::bfloat16}) {
        const Array a = t::broadcastTo(-dtBias, {1, 3, 2}).astype(dtype);
        const Array g = gatedDecay(aLog, a, dtBias.astype(dtype));
        EXPECT_EQ(g.dtype(), dtype);
        // Here a + dtBias is 0, softplus(0) is ln 2 and the rate exp(0) is 1, so the factor is
        // exp(−ln 2) = 0.5. The comparison is exact, in bfloat16 as well.
        for (float v : g.astype(t::float32).toVector<float>()) EXPECT_EQ(v, 0.5f);
    }
    // Larger rates and inputs decay more; the factor stays in (0, 1).
    const auto g = gatedDecay(Array(std::vector<float>{0.0f, 1.0f}, {2}),
                              Array(std::vector<float>{2.0f, 2.0f}, {1, 1, 2}), t::zeros({2}))
                       .toVector<float>();
    // With input 2, softplus gives about 2.127. Rate 1 then leaves exp(−2.127) ≈ 0.119 and rate e
    // leaves exp(−5.78) ≈ 0.003.
    EXPECT_GT(g[0], g[1]);
    EXPECT_GT(g[1], 0.0f);
}

struct Inputs {
    // inputs() fills these by position, so the order here and there must match; the compiler would
    // not notice two arrays being swapped.
    Array q, k, v, a, b, aLog, dtBias, state;
};

Inputs inputs(int Hk, int Hv, int Dk, int T) {
    // The keys are drawn first because they are then divided by their length along the last axis,
    // giving unit vectors. The batch size is 2.
    const Array k = randomArray({2, T, Hk, Dk}, 2);
    return {randomArray({2, T, Hk, Dk}, 1, -0.3f, 0.3f),
            k * t::rsqrt(t::sum(t::square(k), -1, true)),
            randomArray({2, T, Hv, 8}, 3),
            randomArray({2, T, Hv}, 4),
            randomArray({2, T, Hv}, 5),
            randomArray({Hv}, 6, -1.0f, 1.0f),
            randomArray({Hv}, 7),
            randomArray({2, Hv, 8, Dk}, 8, -0.3f, 0.3f)};
}

TEST(GatedDeltaRecurrence, TheOpEqualsTheArrayOperationPath) {
    // The two batch rows skip different steps, so a path that applied one row's mask to the whole
    // batch would be caught. Both rows skip the last step.
    const Array mask = Array(std::vector<uint8_t>{1, 1, 0, 1, 0, 0, 1, 1, 1, 0}, {2, 5}).astype(t::bool_);
    // Hk may be smaller than Hv: with 2 and 4, or 1 and 2, each query/key head serves two value
    // heads, which exercises the repetition of heads.
    for (auto [Hk, Hv, Dk] : {std::tuple{2, 2, 32}, std::tuple{2, 4, 32}, std::tuple{1, 2, 128}}) {
        SCOPED_TRACE("Hk " + std::to_string(Hk) + " Hv " + std::to_string(Hv) + " Dk " + std::to_string(Dk));
        const Inputs in = inputs(Hk, Hv, Dk, 5);
        for (bool withState : {false, true}) {
            const std::optional<Array> state = withState ? std::optional<Array>(in.state) : std::nullopt;
            auto [y, s] = gatedDeltaRecurrence(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, state, std::nullopt);
            auto [yo, so] = gatedDeltaRecurrence(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, state, std::nullopt,
                                                 GatedDeltaPath::ops);
            EXPECT_LE(maxAbsDifference(y, yo), 1e-5f);
            EXPECT_LE(maxAbsDifference(s, so), 1e-5f);
            // With a mask the states agree exactly where steps are skipped; y only at taken steps (the op
            // writes zeros at the others).
            auto [ym, sm] = gatedDeltaRecurrence(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, state, mask);
            auto [ymo, smo] = gatedDeltaRecurrence(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, state, mask,
                                                   GatedDeltaPath::ops);
            EXPECT_LE(maxAbsDifference(sm, smo), 1e-5f);
            // The mask grows from [2, 5] to [2, 5, 1, 1] so that it broadcasts over the value
            // heads and their width.
            const Array taken = t::expandDims(mask, {2, 3});
            EXPECT_LE(maxAbsDifference(t::where(taken, ym, t::zerosLike(ym)), t::where(taken, ymo, t::zerosLike(ymo))),
                      1e-5f);
        }
    }
}

TEST(GatedDeltaRecurrence, TheFirstStepWithoutStateWritesBetaVK) {
    const Inputs in = inputs(1, 2, 32, 1);
    auto [y, s] = gatedDeltaRecurrence(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, std::nullopt, std::nullopt);
    // With no earlier state there is nothing to decay or subtract, so neither the gate nor the
    // previous contents appear in the expected result.
    const Array beta = t::sigmoid(in.b);  // [2, 1, Hv]
    // S = β·v⊗k per (batch, head): [2, Hv, Dv, Dk].
    const Array k = t::broadcastTo(in.k, {2, 1, 2, 32});
    const Array want = t::expandDims(t::squeeze(beta * 1.0f, 1), {2, 3}) * t::expandDims(t::squeeze(in.v, 1), -1) *
                       t::expandDims(t::squeeze(k, 1), -2);
    EXPECT_LE(maxAbsDifference(s, want), 1e-6f);
    // Reading S with q gives β·(k·q)·v. The output is taken after the write; read before it, the
    // first step would give zeros.
    const Array kq = t::sum(in.k * in.q, -1, true);  // [2, 1, 1, 1]
    EXPECT_LE(maxAbsDifference(y, t::expandDims(beta, -1) * kq * in.v), 1e-6f);
}

TEST(GatedDeltaOpsDeathTest, UnsupportedRanksStopWithTheirMessage) {
    const Inputs in = inputs(1, 1, 32, 2);
    const Array g = t::ones({2, 2, 1, 32, 1});
    const Array beta = t::ones({2, 2, 1});
    // The message shows the shape of a single step: the time axis is gone, so [2, 2, 1, 32, 1] is
    // reported as [2, 1, 32, 1]. The brackets are escaped because the text is matched as a regular
    // expression.
    EXPECT_DEATH(gatedDeltaOps(in.q, in.k, in.v, g, beta, in.state, std::nullopt),
                 "Unsupported gating shape \\[2, 1, 32, 1\\]");
    // The gate has a supported rank this time, so the run gets as far as rejecting the mask.
    EXPECT_DEATH(
        gatedDeltaOps(in.q, in.k, in.v, t::ones({2, 2, 1}), beta, in.state, t::ones({2, 2, 1, 1, 1}, t::bool_)),
        "Unsupported mask shape \\[2, 1, 1, 1\\]");
}

}  // namespace
}  // namespace brevon::architectures
