/*
 * Compares conv1d with a plain nested-loop convolution over small random inputs, covering
 * ungrouped, grouped and depthwise layouts. Inputs are [batch, length, channels] and weights
 * [output channels, kernel, input channels per group]. Both sides see the same bfloat16-rounded
 * input, so the tolerance covers only differences in the float32 arithmetic.
 */
#include "tensor/conv.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/error.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

TEST(Conv1dTest, GroupedAndDepthwiseMatchADirectLoop) {
    struct Case {
        int N, L, Cin, Cout, K, stride, padding, dilation, groups;
    } cases[] = {{2, 9, 4, 6, 3, 1, 0, 1, 1},
                 {1, 11, 6, 4, 3, 2, 1, 1, 2},
                 {2, 10, 12, 12, 4, 1, 0, 1, 12},
                 {1, 3, 2, 2, 1, 1, 0, 1, 2}};
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const Case& c : cases) {
        std::vector<float> x(static_cast<size_t>(c.N * c.L * c.Cin)),
            w(static_cast<size_t>(c.Cout * c.K * (c.Cin / c.groups)));
        for (auto& v : x) v = dist(rng);
        for (auto& v : w) v = dist(rng);
        const Array out = conv1d(Array(x, {c.N, c.L, c.Cin}).astype(Dtype::bfloat16),
                                 Array(w, {c.Cout, c.K, c.Cin / c.groups}), c.stride, c.padding, c.dilation, c.groups);
        // Integer division drops a last partial stride. The second case gives (11 + 2 - 2 - 1) / 2
        // + 1 = 6 steps, with cg = 3 and og = 2.
        const int Lout = (c.L + 2 * c.padding - c.dilation * (c.K - 1) - 1) / c.stride + 1, cg = c.Cin / c.groups,
                  og = c.Cout / c.groups;
        ASSERT_EQ(out.shape(), (Shape{c.N, Lout, c.Cout}));
        EXPECT_EQ(out.dtype(), Dtype::float32);
        const std::vector<float> got = out.toVector<float>();
        const std::vector<float> xb = Array(x, {c.N, c.L, c.Cin}).astype(Dtype::bfloat16).toVector<float>();
        for (int n = 0; n < c.N; ++n)
            for (int t = 0; t < Lout; ++t)
                for (int o = 0; o < c.Cout; ++o) {
                    float acc = 0.0f;
                    for (int j = 0; j < c.K; ++j)
                        for (int ci = 0; ci < cg; ++ci) {
                            // Position in the unpadded input. With padding 1, t = 0 and j = 0 give
                            // -1, which the test below skips, so padding counts as zeros. Output
                            // channel 3 of the second case is in group 3 / 2 = 1 and reads input
                            // channels 3 to 5.
                            const int p = t * c.stride + j * c.dilation - c.padding;
                            if (p >= 0 && p < c.L)
                                acc += w[static_cast<size_t>((o * c.K + j) * cg + ci)] *
                                       xb[static_cast<size_t>((n * c.L + p) * c.Cin + (o / og) * cg + ci)];
                        }
                    ASSERT_NEAR(got[static_cast<size_t>((n * Lout + t) * c.Cout + o)], acc, 1e-5f)
                        << "groups " << c.groups;
                }
    }
    // Six channels in two groups need weights 3 deep, not 4.
    EXPECT_THROW(conv1d(zeros({1, 4, 6}), zeros({4, 3, 4}), 1, 0, 1, 2), brevon::Error);
}

}  // namespace
}  // namespace tensor
