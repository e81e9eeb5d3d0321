/*
 * Checks that decoding applies the fixed rotary settings and that the logits are the embedding
 * product times logit_scale, then runs the shared consistency harness on the loaded model.
 */
#include "architectures/cohere.h"

#include <gtest/gtest.h>

#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

Json cohereConfig() {
    return Json{{"model_type", "cohere"},  {"hidden_size", 128},       {"num_hidden_layers", 2},
                {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                {"layer_norm_eps", 1e-5},  {"vocab_size", 128},        {"logit_scale", 0.0625}};
}

CohereConfiguration decode(const Json& j) { return loading::decodeDocument<CohereConfiguration>(j); }

TEST(CohereConfiguration, DefaultsForcedTraditionalRotaryAndRequiredKeys) {
    for (const char* key : {"logit_scale", "num_key_value_heads"}) {
        Json j = cohereConfig();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<CohereConfiguration>(j, key)) << key;
    }
    Json j = cohereConfig();
    j["rope_traditional"] = false;
    // An unknown scaling type with values of mixed kinds must decode without error and leave the
    // rope's scale at 1.
    j["rope_scaling"] = {{"type", "weird"}, {"factor", {1, 2}}, {"on", true}};
    const auto c = decode(j);
    EXPECT_EQ(c.ropeTheta, 8000000.0f);
    EXPECT_TRUE(c.ropeTraditional);
    EXPECT_EQ(c.toJson()["rope_traditional"], true);
    CohereModel model(c);
    // The layers and the rope are held through base types, so both casts are needed to reach the
    // rotary fields; 128 / 4 heads gives its 32 dims.
    auto rope = std::dynamic_pointer_cast<tensor::nn::RoPE>(
        static_cast<const DecoderBlock&>(*model.model()->layers[0]).attention->rope);
    ASSERT_TRUE(rope);
    EXPECT_TRUE(rope->traditional);
    EXPECT_EQ(rope->dims, 32);
    EXPECT_EQ(rope->scale, 1.0f);
}

TEST(CohereModel, LogitsAreTheTiedProductTimesTheLogitScale) {
    auto model = testing::fixtureModel<CohereConfiguration, CohereModel>(testing::cohereFixture(cohereConfig()));
    EXPECT_EQ(model->lmHead, nullptr);
    const auto tokens = testing::tokenRow({4, 40, 80});
    const tensor::Array hidden = (*model->model())(tokens, {});
    // Rebuilds the logits from the inner model's hidden states, so a scale left out or applied
    // twice shows up as a factor of 16.
    const tensor::Array expected = model->model()->embedTokens->asLinear(hidden) * 0.0625f;
    EXPECT_LE(testing::maxDifference((*model)(tokens, {}), expected), 1e-6f);
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
