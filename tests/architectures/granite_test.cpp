/*
 * Checks that a Granite configuration decodes strictly and that its four multipliers act at the
 * right points of the model. A JSON configuration is turned into a fixture of weights, a model is
 * built from both, and its output is compared with the same result assembled by hand from the
 * model's own submodules. The tests share no state: each starts from a fresh configuration and
 * changes only the keys it is about.
 */
#include "architectures/granite.h"

#include <gtest/gtest.h>

#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;
using testing::ModelFixture;

Json graniteConfig() {
    return Json{{"model_type", "granite"},
                {"hidden_size", 128},
                {"num_hidden_layers", 2},
                {"intermediate_size", 96},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"rms_norm_eps", 1e-5},
                {"vocab_size", 128},
                {"logits_scaling", 8.0},
                {"attention_multiplier", 0.05},
                {"embedding_multiplier", 12.0},
                {"residual_multiplier", 0.22},
                {"max_position_embeddings", 256},
                {"attention_bias", false},
                {"mlp_bias", true},
                {"tie_word_embeddings", true}};
}

GraniteConfiguration decode(const Json& j) { return loading::decodeDocument<GraniteConfiguration>(j); }

ModelFixture graniteFixture(Json config) {
    // Read before the configuration is moved into the Llama fixture, since a moved-from document
    // can no longer be relied on to hold the key.
    const bool tied = config["tie_word_embeddings"];
    ModelFixture f = testing::llamaFixture(std::move(config));
    return tied ? f : testing::withHead(std::move(f));
}

TEST(GraniteConfiguration, RequiredKeysAndDefaults) {
    for (const char* key :
         {"tie_word_embeddings", "mlp_bias", "attention_bias", "num_key_value_heads", "residual_multiplier"}) {
        // A fresh copy per key leaves exactly one key missing, so a failure can only be about that
        // key.
        Json j = graniteConfig();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<GraniteConfiguration>(j, key)) << key;
    }
    const auto c = decode(graniteConfig());
    // The configuration gives no rope base, so this value is the decoder's default.
    EXPECT_EQ(c.ropeTheta, 1e7f);
    GraniteModel model(c);
    // The attention scale is the multiplier itself, not the usual 1/sqrt(head width), which for
    // 128 / 4 = 32 would be about 0.177.
    EXPECT_EQ(static_cast<const DecoderBlock&>(*model.model()->layers[0]).attention->scale, 0.05f);
}

TEST(GraniteModel, MultipliersAppliedWhereTheyBelong) {
    auto model = testing::fixtureModel<GraniteConfiguration, GraniteModel>(graniteFixture(graniteConfig()));
    const auto& block = static_cast<const DecoderBlock&>(*model->model()->layers[0]);
    const tensor::Array x = tensor::random::normal({1, 3, 128});
    const auto mask = runtime::AttentionMaskMode::causal();
    const tensor::Array a = (*block.attention)((*block.inputLayerNorm)(x), mask, nullptr);
    // Only the branch output is scaled, not the skip path: x = 1 and a = 1 give 1.22. The
    // feed-forward branch then starts from this sum, so the order of the two steps matters.
    const tensor::Array h = x + a * 0.22f;
    const tensor::Array expected = h + (*block.mlp)((*block.postAttentionLayerNorm)(h)) * 0.22f;
    EXPECT_LE(testing::maxDifference(block(x, mask, nullptr), expected), 1e-5f);

    // Logits are the head's output over 8; the embeddings enter × 12.
    const auto tokens = testing::tokenRow({3, 30, 60});
    const tensor::Array hidden = (*model->model())(tokens, {});
    const tensor::Array logits = (*model)(tokens, {});
    EXPECT_LE(testing::maxDifference(logits, model->model()->embedTokens->asLinear(hidden) / 8.0f), 1e-5f);
    EXPECT_LE(testing::maxDifference(model->model()->embed(tokens), (*model->model()->embedTokens)(tokens)*12.0f),
              1e-5f);
}

TEST(GraniteModel, CheckpointKeysAndConsistency) {
    Json untied = graniteConfig();
    untied.update({{"tie_word_embeddings", false}, {"attention_bias", true}});
    auto model = testing::fixtureModel<GraniteConfiguration, GraniteModel>(graniteFixture(untied));
    EXPECT_NE(model->lmHead, nullptr);
    // Token ids must stay below the vocabulary size of 128; 127 is the last valid row.
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
    // Sanitizing changes nothing: a tied checkpoint with "lm_head.weight" is refused.
    EXPECT_THROW(
        (testing::fixtureModel<GraniteConfiguration, GraniteModel>(testing::withHead(graniteFixture(graniteConfig())))),
        tensor::nn::ModuleError);
}

}  // namespace
}  // namespace brevon::architectures
