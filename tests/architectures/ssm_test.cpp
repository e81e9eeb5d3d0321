/*
 * Checks the state-space attention routines against a plain scalar loop in double precision.
 * Inputs draws seeded random arrays for one call, recurrence turns them into the expected output
 * and final state, and attn and update send the same arrays through ssmAttn and ssmUpdate before
 * expectClose compares the results. Calls over part of a sequence use Inputs::tokens and must be
 * given the state returned by the preceding part. Two further tests check computeDt and segsum on
 * values small enough to follow by hand.
 */
#include "architectures/ssm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tensor/fast_ssm.h"
#include "tensor/ops.h"

namespace brevon::architectures {
namespace {

namespace t = tensor;

constexpr float kInf = std::numeric_limits<float>::infinity();

// H has to be a multiple of Ng, because recurrence finds a head's group by dividing by H / Ng.
struct Sizes {
    int B, L, H, Dh, Ng, Ds;
};

// The same seed, shape and range give the same values on each call, so a failing element can be
// reproduced.
Array randomArray(const t::Shape& shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    size_t n = 1;
    for (int d : shape) n *= static_cast<size_t>(d);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return Array(v, shape, t::float32);
}

// One layer's inputs for a call of L tokens.
struct Inputs {
    Sizes s;
    Array x, aLog, B, C, D, dt, dtBias, state;

    // Each array has its own offset from the seed, so one object uses seed to seed + 7. The tests
    // start at 10, 20, 30 and 40, which keeps their streams apart. The state is drawn even for
    // calls that pass none.
    Inputs(Sizes sizes, uint32_t seed) : s(sizes) {
        x = randomArray({s.B, s.L, s.H, s.Dh}, seed);
        aLog = randomArray({s.H}, seed + 1, -1.0f, 1.0f);
        B = randomArray({s.B, s.L, s.Ng, s.Ds}, seed + 2);
        C = randomArray({s.B, s.L, s.Ng, s.Ds}, seed + 3);
        D = randomArray({s.H}, seed + 4);
        dt = randomArray({s.B, s.L, s.H}, seed + 5, -2.0f, 1.0f);
        dtBias = randomArray({s.H}, seed + 6, -0.5f, 0.5f);
        state = randomArray({s.B, s.H, s.Dh, s.Ds}, seed + 7);
    }
    // Positions [from, to) of the per-token inputs.
    Inputs tokens(int from, int to) const {
        // aLog, D, dtBias and state have no token axis and are copied whole. The copied state is
        // still the one from before token 0, so a later piece needs the carried state passed
        // separately.
        Inputs p = *this;
        p.s.L = to - from;
        const auto cut = [&](const Array& a) {
            t::Shape start(static_cast<size_t>(a.ndim()), 0), stop = a.shape();
            start[1] = from, stop[1] = to;
            return t::slice(a, start, stop);
        };
        p.x = cut(x), p.B = cut(B), p.C = cut(C), p.dt = cut(dt);
        return p;
    }
};

// The cast to float32 comes first so that bfloat16 results can be read out as floats too.
std::vector<double> doubles(const Array& a) {
    const auto f = a.astype(t::float32).toVector<float>();
    return {f.begin(), f.end()};
}

// The recurrence written out over t, h, p, s: y [B, L, H, Dh] and the final state.
std::pair<std::vector<double>, std::vector<double>> recurrence(const Inputs& in, bool withState, TimeStepLimit limit) {
    const Sizes& s = in.s;
    const auto x = doubles(in.x), aLog = doubles(in.aLog), B = doubles(in.B), C = doubles(in.C), D = doubles(in.D);
    const auto dt = doubles(in.dt), bias = doubles(in.dtBias);
    // in.state supplies the size even when its values are not used, so a stateless run starts from
    // zeros of the right shape.
    std::vector<double> S = withState ? doubles(in.state) : std::vector<double>(in.state.size(), 0.0);
    std::vector<double> y(in.x.size());
    for (int b = 0; b < s.B; ++b)
        for (int l = 0; l < s.L; ++l)
            for (int h = 0; h < s.H; ++h) {
                // Neighbouring heads share a group: with H = 4 and Ng = 2, heads 0 and 1 use group
                // 0 and heads 2 and 3 use group 1.
                const int g = h / (s.H / s.Ng);
                const double raw = dt[(b * s.L + l) * s.H + h] + bias[h];
                // Softplus is above zero, so the limits {0, infinity} leave it as it is.
                const double sp = std::clamp(std::log1p(std::exp(raw)), double(limit.first), double(limit.second));
                // The exponent is negative, so the factor stays below 1 and the old state can only
                // shrink.
                const double dA = std::exp(-std::exp(aLog[h]) * sp);
                for (int p = 0; p < s.Dh; ++p) {
                    const double xp = x[((b * s.L + l) * s.H + h) * s.Dh + p];
                    double acc = 0;
                    for (int k = 0; k < s.Ds; ++k) {
                        double& cell = S[((b * s.H + h) * s.Dh + p) * s.Ds + k];
                        const int gi = ((b * s.L + l) * s.Ng + g) * s.Ds + k;
                        // The cell is updated before it is read, so a token's own input reaches
                        // its own output. It is a reference into S, which therefore holds the
                        // final state once the last token is done.
                        cell = dA * cell + sp * xp * B[gi];
                        acc += cell * C[gi];
                    }
                    y[((b * s.L + l) * s.H + h) * s.Dh + p] = acc + D[h] * xp;
                }
            }
    return {y, S};
}

// The tolerance is absolute for expected values up to 1 in size and relative above that: with
// 1e-4, an expected 50 may be off by 5e-3. The negated comparison makes NaN count as a mismatch.
// Only the first bad element is reported.
void expectClose(const Array& got, const std::vector<double>& want, double tol, const std::string& what) {
    const auto g = doubles(got);
    ASSERT_EQ(g.size(), want.size()) << what;
    for (size_t i = 0; i < g.size(); ++i)
        if (!(std::fabs(g[i] - want[i]) <= tol * std::max(1.0, std::fabs(want[i])))) {
            ADD_FAILURE() << what << ": element " << i << " is " << g[i] << ", expected " << want[i];
            return;
        }
}

// Comparing shapes first catches a transposed result that has the right number of elements.
void expectClose(const Array& got, const Array& want, double tol, const std::string& what) {
    ASSERT_EQ(got.shape(), want.shape()) << what;
    expectClose(got, doubles(want), tol, what);
}

std::pair<Array, Array> attn(const Inputs& in, bool withState, TimeStepLimit limit = {0.0f, kInf},
                             const std::optional<Array>& mask = std::nullopt) {
    return ssmAttn(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias,
                   withState ? std::optional<Array>(in.state) : std::nullopt, limit, mask);
}

// The state is a separate argument, not taken from in, so that a test can feed back what an
// earlier call returned.
std::pair<Array, Array> update(const Inputs& in, const std::optional<Array>& state,
                               TimeStepLimit limit = {0.0f, kInf}) {
    return ssmUpdate(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, state, limit);
}

TEST(SSM, OneTokenWithAStateTakesTheOpAndAgreesWithTheWholeSequenceForm) {
    // R = 2, R = 1 (a group per head), Ng = 1 (every head shares one group); Ds 16, 64, 128.
    const Sizes shapes[] = {{2, 1, 4, 4, 2, 16}, {1, 1, 3, 5, 3, 64}, {2, 1, 4, 3, 1, 128}};
    for (const Sizes& s : shapes) {
        SCOPED_TRACE("H " + std::to_string(s.H) + " Ng " + std::to_string(s.Ng) + " Ds " + std::to_string(s.Ds));
        const Inputs in(s, 10);
        const auto [wantY, wantState] = recurrence(in, true, {0.0f, kInf});
        const auto [y, state] = update(in, in.state);
        // Each y element sums Ds products, up to 128 here, so it gathers more rounding than a
        // single state cell and gets the looser bound.
        expectClose(y, wantY, 1e-4, "op y");
        expectClose(state, wantState, 1e-5, "op state");
        const auto [ya, statea] = attn(in, true);
        expectClose(ya, y, 1e-4, "ssmAttn y");
        expectClose(statea, state, 1e-5, "ssmAttn state");

        // Without a state: new state = dt'·x⊗B and y = dt'·(C·B)·x + D·x.
        const auto [wantY0, wantState0] = recurrence(in, false, {0.0f, kInf});
        const auto [y0, state0] = update(in, std::nullopt);
        expectClose(y0, wantY0, 1e-4, "no state y");
        expectClose(state0, wantState0, 1e-5, "no state");
    }
}

TEST(SSM, EightTokensAtOnceEqualFivePlusThreeAndEightSingleSteps) {
    for (t::Dtype dtype : {t::float32, t::bfloat16}) {
        SCOPED_TRACE(t::dtypeName(dtype));
        Inputs in({2, 8, 4, 4, 2, 16}, 20);
        // The cast happens before recurrence runs, so the expected values come from the rounded
        // inputs and only the arithmetic is measured. aLog, D and dtBias stay float32.
        for (Array* a : {&in.x, &in.B, &in.C, &in.dt, &in.state}) *a = a->astype(dtype);
        // bfloat16 keeps 8 significant bits, a relative step of about 0.008, so 3e-2 allows
        // roughly four steps.
        const double tol = dtype == t::float32 ? 1e-4 : 3e-2;
        const auto [wantY, wantState] = recurrence(in, true, {0.0f, kInf});
        const auto [y, state] = update(in, in.state);
        expectClose(y, wantY, tol, "whole y");
        expectClose(state, wantState, tol, "whole state");

        auto [y5, s5] = update(in.tokens(0, 5), in.state);
        // s5 has to be passed here, since the state inside in.tokens(5, 8) is still the one from
        // before token 0.
        auto [y3, s3] = update(in.tokens(5, 8), s5);
        expectClose(t::concatenate({y5, y3}, 1), wantY, tol, "5 + 3 y");
        expectClose(s3, wantState, tol, "5 + 3 state");

        std::optional<Array> carried = in.state;
        std::vector<Array> steps;
        for (int l = 0; l < 8; ++l) {
            auto [yl, sl] = update(in.tokens(l, l + 1), carried);
            EXPECT_EQ(yl.dtype(), dtype);
            steps.push_back(yl);
            carried = sl;
        }
        expectClose(t::concatenate(steps, 1), wantY, tol, "single steps y");
        expectClose(*carried, wantState, tol, "single steps state");
    }
}

TEST(SSM, PaddingNeitherGivesNorTakesWhileTheCarriedStateDecaysOverTheWholeCall) {
    const Inputs in({1, 6, 4, 3, 2, 16}, 30);
    // Positions 0 and 1 are padding, on the left of four real tokens.
    const Array mask(std::vector<bool>{false, false, true, true, true, true}, {1, 6}, t::bool_);
    const auto [y, state] = attn(in, false, {0.0f, kInf}, mask);
    // The real positions see only each other: as the call over positions 2 … 5 alone.
    const auto [yReal, stateReal] = attn(in.tokens(2, 6), false);
    expectClose(t::slice(y, {0, 2, 0, 0}, {1, 6, 4, 3}), yReal, 1e-4, "real positions");
    expectClose(state, stateReal, 1e-5, "state");
    // Padding positions receive nothing but the skip term.
    const Array pad = t::slice(in.x, {0, 0, 0, 0}, {1, 2, 4, 3});
    expectClose(t::slice(y, {0, 0, 0, 0}, {1, 2, 4, 3}), pad * t::reshape(in.D, {1, 1, 4, 1}), 1e-6, "padding");

    // A carried-in state decays through every position, padding included.
    const auto [yS, stateS] = attn(in, true, {0.0f, kInf}, mask);
    const Array A = -t::exp(in.aLog);
    // The exponential of a running sum equals the product of the per-token decays. The sum
    // includes the current token because the state decays before it is read.
    const Array cum = t::exp(t::cumsum(computeDt(in.dt, in.dtBias, {0.0f, kInf}) * A, 1));  // [1, 6, H]
    const Array readOut =
        t::sum(t::expandDims(in.state, 1) * t::expandDims(t::repeat(in.C, 2, 2), 3),  // C per head: [1, 6, H, 1, Ds]
               -1);
    expectClose(yS - y, t::expandDims(cum, -1) * readOut, 1e-4, "state read-out");
    // The total at position 5 covers all six tokens and is shaped to broadcast over Dh and Ds.
    const Array endDecay = t::reshape(t::slice(cum, {0, 5, 0}, {1, 6, 4}), {1, 4, 1, 1});
    expectClose(stateS - state, endDecay * in.state, 1e-5, "state carried");
}

TEST(SSM, TimeStepLimitsClipTheSoftplus) {
    const Array dt(std::vector<float>{-8.0f, 0.0f, 3.0f}, {1, 3, 1}, t::float32);
    const Array bias(std::vector<float>{0.0f}, {1}, t::float32);
    const auto values = [&](TimeStepLimit limit) { return computeDt(dt, bias, limit).toVector<float>(); };
    const std::vector<float> plain = values({0.0f, kInf});
    for (int i = 0; i < 3; ++i) {
        const double x = std::vector<double>{-8, 0, 3}[static_cast<size_t>(i)];
        EXPECT_NEAR(plain[static_cast<size_t>(i)], std::log1p(std::exp(x)), 1e-6);
    }
    // Only the first value, about 0.0003, lies below 0.5 and is lifted; about 0.693 and 3.049 pass
    // through.
    const std::vector<float> raised = values({0.5f, kInf});
    EXPECT_FLOAT_EQ(raised[0], 0.5f);      // softplus(−8) ≈ 3e-4 raised to the bound
    EXPECT_FLOAT_EQ(raised[1], plain[1]);  // ln 2 lies above the bound
    EXPECT_FLOAT_EQ(raised[2], plain[2]);
}

TEST(SSM, TheOpReturnsXsDtypeForAFloat32State) {
    Inputs in({1, 1, 4, 4, 2, 32}, 40);
    // Only x is cast, so the bfloat16 results below show that both outputs follow x and not the
    // float32 state.
    in.x = in.x.astype(t::bfloat16);
    const auto [y, state] = update(in, in.state);
    EXPECT_EQ(y.dtype(), t::bfloat16);
    EXPECT_EQ(state.dtype(), t::bfloat16);
    EXPECT_EQ(in.state.dtype(), t::float32);
}

TEST(SSM, SegsumWithAndWithoutAMask) {
    const Array x(std::vector<float>{1, 2, 3}, {1, 1, 3}, t::float32);
    const std::vector<float> plain = segsum(x).toVector<float>();
    // Row i, column j holds the sum of x from j + 1 to i, and zero on or above the diagonal: row
    // 2, column 0 is 2 + 3 = 5.
    EXPECT_EQ(plain, (std::vector<float>{0, 0, 0, 2, 0, 0, 5, 3, 0}));
    const Array mask(std::vector<bool>{false, true, true}, {1, 3}, t::bool_);
    const std::vector<float> masked = segsum(x, mask).toVector<float>();
    // An entry is minus infinity when its row or its column is masked. Masking position 0
    // therefore wipes out the first row and the first column.
    const std::vector<float> want = {-kInf, -kInf, -kInf, -kInf, 0, 0, -kInf, 3, 0};
    EXPECT_EQ(masked, want);
    // The exponential turns minus infinity into exactly 0, so a masked pair drops out of a product
    // of decays.
    EXPECT_EQ(t::exp(segsum(x, mask)).toVector<float>()[0], 0.0f);
}

}  // namespace
}  // namespace brevon::architectures
