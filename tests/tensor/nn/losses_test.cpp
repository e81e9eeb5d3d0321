/*
 * Checks crossEntropy against a log-sum-exp recomputed in double precision, row by row. The case
 * loop first copies loss, logits and targets out as flat vectors, so the reference uses no tensor
 * operation. The first case then serves the mean reduction, the gradient and the refused targets.
 */
#include "tensor/nn/losses.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/error.h"
#include "tensor/grad.h"
#include "tensor/ops.h"

namespace tensor::nn::losses {
namespace {

TEST(CrossEntropy, IsLogsumexpMinusTheTargetLogitAlsoForLargeLogits) {
    struct Case {
        const char* name;
        Array logits;
        Array targets;
        int axis;
    };
    const std::vector<Case> cases = {
        {"rows", Array({1.0f, 2.0f, 3.0f, -1.0f, 0.0f, 4.0f}, {2, 3}), Array({2, 0}, {2}), -1},
        {"logits of 1e4", Array({1e4f, -1e4f, 1e4f, 1e4f, 0.0f, 9990.0f}, {2, 3}), Array({1, 2}, {2}), 1},
        {"classes on the first axis", Array({0.5f, 1.0f, -2.0f, 3.0f}, {2, 2}), Array({1, 0}, {2}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Array loss = crossEntropy(c.logits, c.targets, c.axis);
        const std::vector<float> l = loss.toVector<float>();
        const std::vector<float> x = c.logits.toVector<float>();
        const std::vector<int> t = c.targets.toVector<int>();
        const int classes = c.logits.shape(c.axis), rows = c.logits.shape(1 - (c.axis < 0 ? 1 : c.axis));
        for (int r = 0; r < rows; ++r) {
            // With classes on axis 0 a sample is a column: sample 0 of the third case reads 0.5
            // and -2.
            auto at = [&](int k) { return static_cast<double>(c.axis == 0 ? x[k * rows + r] : x[r * classes + k]); };
            double top = at(0);
            for (int k = 1; k < classes; ++k) top = std::max(top, at(k));
            double z = 0;
            // Subtracting the largest logit keeps the exponents at or below zero; exp(1e4) would
            // overflow even a double. Row {1, 2, 3} with target 2 gives z = 1.503 and want = 3 +
            // 0.408 - 3 = 0.408.
            for (int k = 0; k < classes; ++k) z += std::exp(at(k) - top);
            const double want = top + std::log(z) - at(t[r]);
            EXPECT_TRUE(std::isfinite(l[r]));
            // The tolerance is relative above 1: a loss near 20000.7 may be off by 20.
            EXPECT_NEAR(l[r], want, 1e-3 * std::max(1.0, std::abs(want))) << "row " << r;
        }
    }
    EXPECT_NEAR(crossEntropy(cases[0].logits, cases[0].targets, -1, Reduction::mean).item<float>(),
                mean(crossEntropy(cases[0].logits, cases[0].targets)).item<float>(), 1e-6f);
    // The gradient is softmax minus the one-hot target.
    auto g =
        grad([&](const std::vector<Array>& a) { return std::vector<Array>{sum(crossEntropy(a[0], cases[0].targets))}; },
             {cases[0].logits});
    // Targets 2 and 0 put the ones in the last and the first column.
    const Array want = softmax(cases[0].logits, -1) - Array({0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f}, {2, 3});
    EXPECT_LE(max(abs(g[0] - want)).item<float>(), 1e-6f);
    EXPECT_THROW(crossEntropy(cases[0].logits, Array({0.5f, 1.0f}, {2})), brevon::Error);
    EXPECT_THROW(crossEntropy(cases[0].logits, Array({1, 2, 0}, {3})), brevon::Error);
}

}  // namespace
}  // namespace tensor::nn::losses
