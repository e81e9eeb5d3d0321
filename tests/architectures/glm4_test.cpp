/*
 * Checks GLM4 from its JSON settings up to a running model. One small two-layer configuration is
 * altered for the decoding checks and also turned into fixture weights, so that parameter names,
 * the arithmetic of a layer and the output head are checked on loaded models. Each case edits its
 * own fresh copy of the settings, so no change leaks into the next.
 */
#include "architectures/glm4.h"

#include <gtest/gtest.h>

#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

Json glm4Config() {
    return Json{{"model_type", "glm4"},        {"hidden_size", 128},
                {"num_hidden_layers", 2},      {"intermediate_size", 96},
                {"num_attention_heads", 4},    {"num_key_value_heads", 2},
                {"attention_bias", true},      {"head_dim", 32},
                {"rms_norm_eps", 1e-5},        {"vocab_size", 128},
                {"partial_rotary_factor", 0.5}};
}

GLM4Configuration decode(const Json& j) { return loading::decodeDocument<GLM4Configuration>(j); }

TEST(GLM4Configuration, RequiredKeysDefaultsAndHeadSize) {
    // One key is erased per round from a fresh copy, so the failure has to name exactly that key.
    for (const char* key :
         {"model_type", "head_dim", "attention_bias", "num_key_value_heads", "partial_rotary_factor"}) {
        Json j = glm4Config();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<GLM4Configuration>(j, key)) << key;
    }
    const auto c = decode(glm4Config());
    EXPECT_TRUE(c.ropeTraditional);
    EXPECT_EQ(c.maxPositionEmbeddings, 32768);
    // A head_dim of 0 makes the head size come from hidden_size / num_attention_heads: 4096 / 32 =
    // 128. The factor 0.5 then gives 64 rotary dimensions.
    Json zero = glm4Config();
    zero.update({{"head_dim", 0}, {"hidden_size", 4096}, {"num_attention_heads", 32}, {"num_key_value_heads", 2}});
    EXPECT_EQ(decode(zero).headSize(), 128);
    EXPECT_EQ(decode(zero).ropeDims(), 64);

    GLM4Model model(c);
    auto rope = std::dynamic_pointer_cast<tensor::nn::RoPE>(
        static_cast<const GLM4DecoderLayer&>(*model.model()->layers[0]).attention->rope);
    ASSERT_TRUE(rope);
    // The explicit head_dim wins here: 32 · 0.5 = 16.
    EXPECT_EQ(rope->dims, 16);
    EXPECT_TRUE(rope->traditional);
}

TEST(GLM4Model, FourNormsBiasOnQKVOnlyAndTiedHead) {
    auto model = testing::fixtureModel<GLM4Configuration, GLM4Model>(testing::glm4Fixture(glm4Config()));
    const auto params = model->flattened();
    EXPECT_TRUE(params.contains("model.layers.0.self_attn.q_proj.bias"));
    EXPECT_FALSE(params.contains("model.layers.0.self_attn.o_proj.bias"));

    const auto& layer = static_cast<const GLM4DecoderLayer&>(*model->model()->layers[1]);
    const tensor::Array x = tensor::random::normal({1, 3, 128});
    const auto mask = runtime::AttentionMaskMode::causal();
    // The attention output is normalized before it joins the residual x; the MLP output below is
    // treated the same way before h is added.
    const tensor::Array h =
        x + (*layer.postSelfAttnLayerNorm)((*layer.attention)((*layer.inputLayerNorm)(x), mask, nullptr));
    const tensor::Array expected = (*layer.postMlpLayerNorm)((*layer.mlp)((*layer.postAttentionLayerNorm)(h))) + h;
    EXPECT_LE(testing::maxDifference(layer(x, mask, nullptr), expected), 1e-5f);

    Json tied = glm4Config();
    tied["tie_word_embeddings"] = true;
    auto tiedModel = testing::fixtureModel<GLM4Configuration, GLM4Model>(
        testing::withHead(testing::glm4Fixture(tied)));  // the stray head is dropped
    EXPECT_EQ(tiedModel->lmHead, nullptr);
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
