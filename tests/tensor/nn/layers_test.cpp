/*
 * Checks the basic layers (linear, embedding, norms, rotary positions, 1-D convolution,
 * activations) against the same formulas written as plain loops over float vectors. Most tests
 * build weights and inputs from one deterministic ramp, put the weights into the layer through its
 * constructor or its fields, and compare flattened outputs index by index. The loops therefore
 * also fix the memory layout: features or channels come last, and weights have the output size
 * first. Sizes and shapes that do not fit must throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/error.h"
#include "tensor/nn/nn.h"
#include "tensor/ops.h"
#include "tensor/random.h"

namespace tensor::nn {
namespace {

// Both sides go to float32 first, so a bfloat16 result can be compared with a float32 one.
float maxAbsDiff(const Array& a, const Array& b) {
    return max(abs(astype(a, Dtype::float32) - astype(b, Dtype::float32))).item<float>();
}

// Not a plain count: a sawtooth of period 23 plus a slow drift of 0.01 per element. With the
// defaults v[0] = −1, v[22] = 1.42 and v[23] = −0.77, so the drift keeps one period from repeating
// the last, and a wrong index shows up as a wrong value.
std::vector<float> iota(size_t n, float scale = 0.1f, float start = -1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = start + scale * static_cast<float>(i % 23) + 0.01f * static_cast<float>(i);
    }
    return v;
}

TEST(Layers, FreshParametersFollowTheirInitialisers) {
    Linear l(16, 4, true);
    const std::vector<float> w = l.weight.toVector<float>();
    EXPECT_EQ(l.weight.dtype(), Dtype::float32);
    // Both start outside the expected range and the wrong way round, so the first weight replaces
    // them and an empty weight would fail lo < hi below.
    float lo = 1, hi = -1;
    for (float v : w) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // The bound is 1 / √16 = 0.25 for 16 inputs; lo < hi then rules out a constant fill.
    EXPECT_GE(lo, -0.25f);
    EXPECT_LE(hi, 0.25f);
    EXPECT_LT(lo, hi);
    EXPECT_EQ(l.bias->toVector<float>(), std::vector<float>(4, 0.0f));
    RMSNorm n(3);
    EXPECT_EQ(n.weight.toVector<float>(), std::vector<float>(3, 1.0f));
    Conv1d conv(2, 2, 3);
    // Fresh weights are deferred: nothing is computed until eval walks the layer's parameters.
    EXPECT_FALSE(conv.weight.isMaterialized());
    eval(conv);
    EXPECT_TRUE(conv.weight.isMaterialized());
    EXPECT_TRUE(conv.bias->isMaterialized());
    LayerNorm plain(3, 1e-5f, false);
    EXPECT_TRUE(plain.parameters().empty());
    EXPECT_EQ(LayerNorm(3).parameters().size(), 2u);
}

TEST(Layers, LinearComputesXWTransposedPlusBias) {
    const std::vector<float> wv = iota(12), xv = iota(2 * 3 * 4, 0.05f), bv = {0.5f, -1.0f, 2.0f};
    Linear l(Array(wv, {3, 4}), Array(bv, {3}));
    const Array x(xv, {2, 3, 4});
    const std::vector<float> y = l(x).toVector<float>();
    ASSERT_EQ(y.size(), 2u * 3 * 3);
    // The leading axes {2, 3} flatten to 6 independent rows, and output o uses weight row o, which
    // starts at o * 4.
    for (int r = 0; r < 6; ++r) {
        for (int o = 0; o < 3; ++o) {
            float e = bv[o];
            for (int i = 0; i < 4; ++i) {
                e += xv[r * 4 + i] * wv[o * 4 + i];
            }
            EXPECT_NEAR(y[r * 3 + o], e, 1e-5f) << r << "," << o;
        }
    }
    Linear noBias(Array(wv, {3, 4}));
    EXPECT_LE(maxAbsDiff(noBias(x) + Array(bv, {3}), l(x)), 1e-6f);
    EXPECT_EQ(l.logicalShape(), (std::pair<int, int>{3, 4}));
    EXPECT_THROW(Linear(Array(wv, {12})), brevon::Error);
    // A {1, 3} bias would broadcast to the same sums, yet only a 1-D bias is accepted.
    EXPECT_THROW(Linear(Array(wv, {3, 4}), Array(bv, {1, 3})), brevon::Error);
}

TEST(Layers, EmbeddingLookupAndOutputProjection) {
    const std::vector<float> table = iota(5 * 3);
    Embedding e(Array(table, {5, 3}));
    const Array rows = e(Array(std::vector<int64_t>{4, 0, 4}, {1, 3}));
    EXPECT_EQ(rows.shape(), (Shape{1, 3, 3}));
    const std::vector<float> r = rows.toVector<float>();
    for (int c = 0; c < 3; ++c) {
        // Id 4 starts at 4 · 3 = 12 in the table. A lookup does no arithmetic, so equality is
        // exact.
        EXPECT_EQ(r[c], table[12 + c]);
        EXPECT_EQ(r[3 + c], table[c]);
    }
    // Each row is one-hot, so x · tableᵀ picks out a single table column: column 0 for the first
    // row, column 2 for the second.
    const Array x(std::vector<float>{1, 0, 0, 0, 0, 1}, {2, 3});
    const std::vector<float> logits = e.asLinear(x).toVector<float>();
    ASSERT_EQ(logits.size(), 10u);
    for (int v = 0; v < 5; ++v) {
        EXPECT_FLOAT_EQ(logits[v], table[v * 3]);
        EXPECT_FLOAT_EQ(logits[5 + v], table[v * 3 + 2]);
    }
}

TEST(Layers, NormsMatchReference) {
    const std::vector<float> xv = iota(2 * 8, 0.3f);
    const std::vector<float> wv = iota(8, 0.2f, 0.5f);
    RMSNorm rms(8, 1e-5f);
    rms.weight = Array(wv, {8});
    LayerNorm ln(8, 1e-5f);
    ln.weight = Array(wv, {8});
    ln.bias = Array(iota(8, 0.1f), {8});
    const std::vector<float> bv = ln.bias->toVector<float>();
    const Array x(xv, {2, 8});
    const std::vector<float> yr = rms(x).toVector<float>(), yl = ln(x).toVector<float>();
    for (int r = 0; r < 2; ++r) {
        // RMSNorm divides by the root mean square without removing the mean; LayerNorm removes it
        // and divides by the population deviation (over 8, not 7). In both, epsilon is added
        // inside the root.
        double ss = 0, mu = 0, var = 0;
        for (int i = 0; i < 8; ++i) {
            ss += xv[r * 8 + i] * xv[r * 8 + i];
            mu += xv[r * 8 + i];
        }
        mu /= 8;
        for (int i = 0; i < 8; ++i) {
            var += (xv[r * 8 + i] - mu) * (xv[r * 8 + i] - mu);
        }
        var /= 8;
        for (int i = 0; i < 8; ++i) {
            EXPECT_NEAR(yr[r * 8 + i], xv[r * 8 + i] / std::sqrt(ss / 8 + 1e-5) * wv[i], 1e-5);
            EXPECT_NEAR(yl[r * 8 + i], (xv[r * 8 + i] - mu) / std::sqrt(var + 1e-5) * wv[i] + bv[i], 1e-5);
        }
    }
    // Loaded half-precision weights give half-precision outputs; a float32 weight promotes.
    const Array xb = astype(x, Dtype::bfloat16);
    // Input and weight must both be bfloat16 for the output to stay so. The wide 0.05 tolerance
    // allows for its 8 significant bits.
    rms.weight = astype(rms.weight, Dtype::bfloat16);
    EXPECT_EQ(rms(xb).dtype(), Dtype::bfloat16);
    EXPECT_LE(maxAbsDiff(rms(xb), Array(yr, {2, 8})), 0.05f);
    RMSNorm fresh(8);
    EXPECT_EQ(fresh(xb).dtype(), Dtype::float32);
    EXPECT_THROW(rms(zeros({2, 7})), brevon::Error);
}

// Rotation of one feature pair (a, b) by theta.
std::pair<float, float> rotate(float a, float b, double theta) {
    // Computed in double and narrowed once, so the reference adds little rounding of its own.
    return {static_cast<float>(a * std::cos(theta) - b * std::sin(theta)),
            static_cast<float>(a * std::sin(theta) + b * std::cos(theta))};
}

TEST(Layers, RoPEPairsPositionsAndPartialDims) {
    struct Case {
        const char* name;
        int D, dims;
        bool traditional;
        float base, scale;
        int offset;
    };
    const std::vector<Case> cases = {
        {"halves", 4, 4, false, 10000.0f, 1.0f, 0},
        {"interleaved", 4, 4, true, 10000.0f, 1.0f, 0},
        {"partial with offset", 8, 4, false, 100.0f, 1.0f, 37},
        {"linear scaling", 4, 4, false, 10000.0f, 0.25f, 5},
    };
    const int T = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoPE rope(c.dims, c.traditional, c.base, c.scale);
        EXPECT_TRUE(rope.parameters().empty());
        const std::vector<float> xv = iota(2 * T * c.D, 0.2f);
        const Array x(xv, {1, 2, T, c.D});
        const std::vector<float> y = rope(x, c.offset).toVector<float>();
        for (int h = 0; h < 2; ++h) {
            for (int t = 0; t < T; ++t) {
                const float* in = &xv[(h * T + t) * c.D];
                const float* out = &y[(h * T + t) * c.D];
                const double p = c.offset + t;
                for (int i = 0; i < c.dims / 2; ++i) {
                    // Pair i turns by scale · position · base^(−2i / dims). In the linear scaling
                    // case at t = 0 the position is 5, so pair 0 turns by 0.25 · 5 = 1.25 and pair
                    // 1 by 1.25 · 10000^(−1/2) = 0.0125.
                    const double theta = c.scale * p * std::pow(c.base, -2.0 * i / c.dims);
                    // With dims = 4 the traditional layout pairs neighbours (0, 1) and (2, 3); the
                    // other pairs across the halves, (0, 2) and (1, 3).
                    const int a = c.traditional ? 2 * i : i, b = c.traditional ? 2 * i + 1 : i + c.dims / 2;
                    auto [ea, eb] = rotate(in[a], in[b], theta);
                    EXPECT_NEAR(out[a], ea, 1e-4f) << "t " << t << " pair " << i;
                    EXPECT_NEAR(out[b], eb, 1e-4f) << "t " << t << " pair " << i;
                }
                // Features from dims up to D are not rotated, so they must come back bit for bit.
                for (int f = c.dims; f < c.D; ++f) {
                    EXPECT_EQ(out[f], in[f]) << "feature " << f << " must pass through";
                }
            }
        }
        // An array offset gives the same values; so does feeding the positions in two chunks.
        EXPECT_EQ(rope(x, Array(c.offset, Dtype::int32)).toVector<float>(), y);
        const Array first = rope(slice(x, {0, 0, 0, 0}, {1, 2, 1, c.D}), c.offset);
        // The second chunk starts one position later, so its offset grows by the length of the
        // first, as when decoding continues a sequence.
        const Array rest = rope(slice(x, {0, 0, 1, 0}, {1, 2, T, c.D}), c.offset + 1);
        EXPECT_LE(maxAbsDiff(concatenate({first, rest}, 2), Array(y, {1, 2, T, c.D})), 1e-6f);
    }
    RoPE rope(4);
    EXPECT_EQ(rope(astype(ones({1, 1, 2, 4}), Dtype::bfloat16), 3).dtype(), Dtype::bfloat16);
    // Rotating 6 features needs at least 6, and the input has 4.
    EXPECT_THROW(RoPE(6)(ones({1, 1, 2, 4}), 0), brevon::Error);
}

TEST(Layers, Conv1dMatchesDirectLoop) {
    struct Case {
        const char* name;
        int cin, cout, k, stride, padding, dilation, groups;
    };
    const std::vector<Case> cases = {
        {"depthwise", 6, 6, 3, 1, 0, 1, 6},
        {"grouped", 4, 6, 2, 1, 0, 1, 2},
        {"strided padded dilated", 3, 2, 3, 2, 1, 2, 1},
    };
    const int N = 2, L = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conv1d conv(c.cin, c.cout, c.k, c.stride, c.padding, c.dilation, c.groups, true);
        // Each group joins cg input channels to og outputs. In the grouped case cg = 2 and og = 3,
        // so output 4 is in group 1 and reads input channels 2 and 3.
        const int cg = c.cin / c.groups, og = c.cout / c.groups;
        EXPECT_EQ(conv.weight.shape(), (Shape{c.cout, c.k, cg}));
        const std::vector<float> wv = iota(static_cast<size_t>(c.cout) * c.k * cg, 0.07f);
        const std::vector<float> bv = iota(c.cout, 0.5f);
        conv.weight = Array(wv, {c.cout, c.k, cg});
        conv.bias = Array(bv, {c.cout});
        const std::vector<float> xv = iota(static_cast<size_t>(N) * L * c.cin, 0.11f);
        const Array y = conv(Array(xv, {N, L, c.cin}));
        // The strided case gives (7 + 2 − 4 − 1) / 2 + 1 = 3 steps.
        const int Lout = (L + 2 * c.padding - c.dilation * (c.k - 1) - 1) / c.stride + 1;
        ASSERT_EQ(y.shape(), (Shape{N, Lout, c.cout}));
        const std::vector<float> yv = y.toVector<float>();
        for (int n = 0; n < N; ++n) {
            for (int t = 0; t < Lout; ++t) {
                for (int o = 0; o < c.cout; ++o) {
                    double e = bv[o];
                    const int g = o / og;
                    for (int j = 0; j < c.k; ++j) {
                        // Padding is zeros, so taps outside the input add nothing and are skipped.
                        // In the strided case step 0 reads −1, 1, 3 and step 2 reads 3, 5, 7,
                        // losing −1 and 7.
                        const int pos = t * c.stride + j * c.dilation - c.padding;
                        if (pos < 0 || pos >= L) {
                            continue;
                        }
                        for (int i = 0; i < cg; ++i) {
                            e += wv[(o * c.k + j) * cg + i] * xv[(n * L + pos) * c.cin + g * cg + i];
                        }
                    }
                    EXPECT_NEAR(yv[(n * Lout + t) * c.cout + o], e, 1e-4) << n << "," << t << "," << o;
                }
            }
        }
    }
    // Groups must divide both channel counts: 3 divides 6 but not 4.
    EXPECT_THROW(Conv1d(4, 6, 2, 1, 0, 1, 3), brevon::Error);
}

TEST(Layers, Activations) {
    const Array one(std::vector<float>{1.0f}, {1});
    // The exact and tanh forms differ by about 1.5e-4 at 1, so a 1e-5 tolerance tells them apart.
    EXPECT_NEAR(GELU()(one).item<float>(), 0.841345f, 1e-5f);
    EXPECT_NEAR(GELU(GELU::Approximation::tanh)(one).item<float>(), 0.841192f, 1e-5f);
    EXPECT_NEAR(SiLU()(one).item<float>(), 1.0f / (1.0f + std::exp(-1.0f)), 1e-6f);
    EXPECT_EQ(ReLU()(Array(std::vector<float>{-2, 3}, {2})).toVector<float>(), (std::vector<float>{0, 3}));
}

}  // namespace
}  // namespace tensor::nn
