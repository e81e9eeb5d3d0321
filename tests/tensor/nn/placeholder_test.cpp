#include <gtest/gtest.h>

#include "tensor/memory.h"
#include "tensor/nn/nn.h"
#include "tensor/ops.h"
#include "tests/tensor/nn/test_models.h"

namespace tensor::nn {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A model of Qwen3-8B's shape (8.2 billion float32 parameters, 33 GB if computed) is built and quantized
// with bookkeeping only; a few stored arrays then replace placeholders that are never computed.
TEST(Placeholders, BuildingAnEightBillionParameterModelCostsMegabytes) {
    testing::Sizes s;
    s.vocab = 151936;
    s.hidden = 4096;
    s.heads = 32;
    s.kvHeads = 8;
    s.headDim = 128;
    s.intermediate = 12288;
    s.layers = 36;
    const size_t before = activeMemory();
    resetPeakMemory();

    auto model = std::make_shared<testing::Model>(s);
    const int64_t perLayer =
        int64_t{4096} * 4096 * 2 + int64_t{4096} * 1024 * 2 + 128 * 2 + int64_t{3} * 4096 * 12288 + 4096 * 2;
    const int64_t expected = int64_t{151936} * 4096 * 2 + 36 * perLayer + 4096;
    EXPECT_EQ(model->numParameters(), expected);
    EXPECT_GT(model->numParameters(), int64_t{8'000'000'000});

    quantize(*model, QuantizationSettings{64, 4, QuantMode::affine});
    EXPECT_EQ(model->numParameters(), expected);  // counted at full-precision size
    auto* head = dynamic_cast<QuantizedLinear*>(model->lmHead.get());
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->weight.shape(), (Shape{151936, 4096 * 4 / 32}));
    EXPECT_FALSE(head->weight.isMaterialized());

    // Install stored values for one layer's norms; the rest stay placeholders.
    model->update(ArrayMap{{"model.layers.0.input_layernorm.weight", ones({4096}, Dtype::bfloat16)},
                           {"model.norm.weight", ones({4096}, Dtype::bfloat16)}},
                  VerifyUpdate::noUnusedKeys | VerifyUpdate::shapeMismatch);
    EXPECT_EQ(model->model->norm->weight.dtype(), Dtype::bfloat16);

    EXPECT_LT(peakMemory() - std::min(peakMemory(), before), 64 * kMiB);
    for (const auto& [path, a] : model->parameters()) {
        if (path != "model.layers.0.input_layernorm.weight" && path != "model.norm.weight") {
            ASSERT_FALSE(a.isMaterialized()) << path;
        }
    }
}

}  // namespace
}  // namespace tensor::nn
