/*
 * Checks two numeric helpers of Gemma against results worked out in advance: the RMS norm against
 * the tensor library's own rmsNorm, and the residual addition against exact sums for several dtype
 * pairs.
 */
#include "model-runtime/gemma.h"

#include <gtest/gtest.h>

#include "tensor/fast.h"
#include "tensor/ops.h"
#include "tests/model-runtime/cache/cache_test_util.h"

namespace brevon::runtime {
namespace {

using tensor::Array;

TEST(Gemma, RMSNormScalesByOnePlusWeight) {
    Gemma::RMSNorm norm(8, 1e-6f);
    const Array x = testing::randomNormal({2, 8}, 1);
    const Array plain = tensor::fast::rmsNorm(x, std::nullopt, 1e-6f);
    EXPECT_LT(testing::maxAbsDiff(norm(x), plain * Array(2.0f)), 1e-5f);
    // The doubled result above shows that a new norm scales by 2; zero weights bring the factor 1
    // + weight down to 1.
    norm.update(tensor::nn::ArrayMap{{"weight", tensor::zeros({8})}});
    EXPECT_LT(testing::maxAbsDiff(norm(x), plain), 1e-5f);
    EXPECT_EQ(norm.parameters().size(), 1u);
}

TEST(Gemma, ClipResidualKeepsFloat16Finite) {
    struct Row {
        const char* name;
        tensor::Dtype x, y;
        float expected;
        tensor::Dtype result;
    };
    // The sum 70000 exceeds 65504, the largest finite float16. In bfloat16 the inputs round to
    // 39936 and 29952, and their sum 69888 lies halfway between two representable values and goes
    // to the even one, 69632.
    const Row rows[] = {
        {"float16 clips", tensor::float16, tensor::float16, 65504.0f, tensor::float16},
        {"float16 x with float32 y clips", tensor::float16, tensor::float32, 65504.0f, tensor::float16},
        {"float32 adds", tensor::float32, tensor::float32, 70000.0f, tensor::float32},
        {"bfloat16 adds (bfloat16 rounding)", tensor::bfloat16, tensor::bfloat16, 69632.0f, tensor::bfloat16},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Array x = tensor::full({2}, Array(40000.0f), r.x);
        Array y = tensor::full({2}, Array(30000.0f), r.y);
        Array s = Gemma::clipResidual(x, y);
        EXPECT_EQ(s.dtype(), r.result);
        EXPECT_EQ(s.toVector<float>(), (std::vector<float>{r.expected, r.expected}));
    }
    Array negative = Gemma::clipResidual(tensor::full({1}, Array(-40000.0f), tensor::float16),
                                         tensor::full({1}, Array(-40000.0f), tensor::float16));
    EXPECT_EQ(negative.item<float>(), -65504.0f);
}

}  // namespace
}  // namespace brevon::runtime
