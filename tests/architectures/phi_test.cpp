/*
 * Checks Phi, whose blocks run attention and MLP side by side on one normalized input and rotate
 * only part of each head. Configs go through decode, and bare layers or fixture models are built
 * from the result. Random inputs are enough for the layer tests, because these compare two
 * computations on the same array. Half-precision weights are checked by result type, and the last
 * test covers the whole model.
 */
#include "architectures/phi.h"

#include <gtest/gtest.h>

#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// No "num_key_value_heads" is given, so the count falls back to the 4 attention heads.
Json phiConfig() {
    return Json{{"model_type", "phi"},          {"max_position_embeddings", 256}, {"vocab_size", 128},
                {"hidden_size", 128},           {"num_attention_heads", 4},       {"num_hidden_layers", 2},
                {"partial_rotary_factor", 0.5}, {"intermediate_size", 96},        {"layer_norm_eps", 1e-5}};
}

PhiConfiguration decode(const Json& j) { return loading::decodeDocument<PhiConfiguration>(j); }

TEST(PhiConfiguration, RequiredKeysDefaultsAndDivisibility) {
    for (const char* key : {"partial_rotary_factor", "layer_norm_eps", "max_position_embeddings"}) {
        Json j = phiConfig();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<PhiConfiguration>(j, key)) << key;
    }
    const auto c = decode(phiConfig());
    EXPECT_EQ(c.kvHeads, 4);
    EXPECT_EQ(c.ropeTheta, 10000.0f);
    EXPECT_EQ(c.toJson().size(), 10u);
    // With as many key/value heads as query heads, the key projection is square: 4 heads * 32 =
    // 128.
    EXPECT_EQ(PhiModel(c).flattened().at("model.layers.0.self_attn.k_proj.weight").shape(), tensor::Shape({128, 128}));

    Json odd = phiConfig();
    // 2561 is 32 * 80 + 1, so one feature is left over when the heads are cut.
    odd.update({{"hidden_size", 2561}, {"num_attention_heads", 32}});
    auto failure = testing::decodingFailure<PhiConfiguration>(odd);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description(), "hidden_size must be divisible by num_heads");
}

TEST(PhiAttention, PartialRotaryLeavesTheTailOfEachHeadUnchanged) {
    Json j = phiConfig();
    // The numbers give a head width of 2560 / 32 = 80, of which 80 * 0.4 = 32 dimensions rotate
    // and the last 48 do not.
    j.update({{"hidden_size", 2560}, {"num_attention_heads", 32}, {"partial_rotary_factor", 0.4}});
    const auto c = decode(j);
    EXPECT_EQ(c.headDim(), 80);
    EXPECT_EQ(c.ropeDims(), 32);
    PhiAttention attention(c);
    const tensor::Array x = tensor::random::normal({1, 2, 3, 80});
    // The offset of 5 puts the three positions at 5, 6 and 7. At position 0 the rotation angle is
    // zero and the head would come out unchanged.
    const tensor::Array rotated = (*attention.rope)(x, 5);
    const auto tail = [](const tensor::Array& a) { return tensor::slice(a, {0, 0, 0, 32}, {1, 2, 3, 80}); };
    const auto head = [](const tensor::Array& a) { return tensor::slice(a, {0, 0, 0, 0}, {1, 2, 3, 32}); };
    // Exact equality is right here: the tail has to pass through without arithmetic that could
    // round it.
    EXPECT_EQ(testing::maxDifference(tail(rotated), tail(x)), 0.0f);
    EXPECT_GT(testing::maxDifference(head(rotated), head(x)), 1e-3f);
}

TEST(PhiModel, ParallelBlockAndHalfPrecisionAttention) {
    auto fixture = testing::phiFixture(phiConfig());
    auto model = testing::fixtureModel<PhiConfiguration, PhiModel>(fixture);
    const auto& block = static_cast<const DecoderBlock&>(*model->model()->layers[0]);
    const tensor::Array x = tensor::random::normal({1, 4, 128});
    const auto mask = runtime::AttentionMaskMode::causal();
    const tensor::Array n = (*block.inputLayerNorm)(x);
    // Both branches read the same normalized input and the residual is added once. A sequential
    // block, where the MLP sees the attention output, would give another result.
    const tensor::Array expected = ((*block.attention)(n, mask, nullptr) + (*block.mlp)(n)) + x;
    EXPECT_LE(testing::maxDifference(block(x, mask, nullptr), expected), 1e-5f);

    // The same fixture is reused with only its storage changed, after the float model has been
    // built from it.
    fixture.storage = brevon::testing::FixtureStorage::bfloat16;
    auto half = testing::fixtureModel<PhiConfiguration, PhiModel>(fixture);
    const auto& halfBlock = static_cast<const DecoderBlock&>(*half->model()->layers[0]);
    const tensor::Array out = (*halfBlock.attention)(x.astype(tensor::bfloat16), mask, nullptr);
    // Whatever precision attention uses inside, its result must come back in the input's type, or
    // the layers after it would run in a wider one. The logits below confirm this for the whole
    // model.
    EXPECT_EQ(out.dtype(), tensor::bfloat16);
    EXPECT_EQ((*half)(testing::tokenRow({1, 2, 3}), {}).dtype(), tensor::bfloat16);
}

TEST(PhiModel, ConsistentAcrossCachesBatchesAndCopies) {
    auto model = testing::fixtureModel<PhiConfiguration, PhiModel>(testing::phiFixture(phiConfig()));
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
