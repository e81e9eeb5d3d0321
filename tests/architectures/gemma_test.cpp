/*
 * Checks the Gemma configuration and model on a two-layer network small enough to build in each
 * test. The configuration tests decode edited copies of one JSON document, and the model tests
 * either construct a model directly to look at its structure or load it from a fixture to compare
 * logits. Consistency between ways of running is tested on the float weights, then the same
 * fixture is used for the 4-bit comparison.
 */
#include "architectures/gemma.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/generation/user_input.h"
#include "tests/architectures/gemma_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::GemmaKind;
using testing::Json;

// These nine keys are the required ones, and the round-trip test below counts them. The heads span
// 4 * 32 = 128 values against a hidden size of 64, so code that derives the head width from the
// hidden size gets the wrong shapes.
Json tinyConfig() {
    return Json{{"model_type", "gemma"},   {"hidden_size", 64},        {"num_hidden_layers", 2},
                {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                {"head_dim", 32},          {"rms_norm_eps", 1e-6},     {"vocab_size", 128}};
}

GemmaConfiguration decode(const Json& j) { return loading::decodeDocument<GemmaConfiguration>(j); }

// Both prompts have nine tokens, and their ids stay below the vocabulary size of 128; 127 is the
// largest valid one.
const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64, 11, 90};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127, 8, 9};

TEST(GemmaConfiguration, RequiredKeysAndOptionalRotarySettings) {
    const auto c = decode(tinyConfig());
    EXPECT_FALSE(c.ropeTheta || c.ropeTraditional);
    const Json back = c.toJson();
    // Unset optional settings are left out of the written document instead of appearing as null,
    // so nine keys come back; setting both rotary options makes it eleven.
    EXPECT_EQ(back.size(), 9u);
    EXPECT_FALSE(back.contains("rope_theta") || back.contains("rope_traditional"));
    Json withRope = tinyConfig();
    withRope["rope_theta"] = 500.0;
    withRope["rope_traditional"] = true;
    EXPECT_EQ(decode(withRope).toJson().size(), 11u);
    for (const char* key : {"model_type", "head_dim", "num_key_value_heads", "rms_norm_eps"}) {
        Json j = tinyConfig();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<GemmaConfiguration>(j, key)) << key;
    }
    Json zeroHeads = tinyConfig();
    zeroHeads["num_key_value_heads"] = 0;
    EXPECT_TRUE(testing::decodingFailure<GemmaConfiguration>(zeroHeads));
}

TEST(GemmaModel, EmbeddingScaleIsTheUnroundedRootAndLogitsComeFromTheEmbedding) {
    Json j = tinyConfig();
    j["hidden_size"] = 3072;
    // With no layers the wide model costs little more than its embedding, and the multiplier can
    // still be read.
    j["num_hidden_layers"] = 0;
    GemmaModel wide(decode(j));
    // The comparison is exact: a root rounded to 55 or 55.5 would be rejected, as the float value
    // is about 55.4256.
    EXPECT_EQ(wide.model()->embeddingMultiplier, std::optional<float>(std::sqrt(3072.0f)));
    EXPECT_NEAR(*wide.model()->embeddingMultiplier, 55.4256f, 1e-4f);

    GemmaModel model(decode(tinyConfig()));
    EXPECT_EQ(model.lmHead, nullptr);
    EXPECT_FALSE(model.flattened().contains("lm_head.weight"));
    EXPECT_EQ(model.kvHeads(), (std::vector<int>{2, 2}));
    // Default caches: rotating ones keeping 4 positions when a maximum size is set.
    runtime::GenerateParameters parameters;
    // A maximum size is what selects the rotating caches; the cast below yields null for another
    // kind, and the assertion then stops the test before the pointer is used.
    parameters.maxKVSize = 16;
    for (const auto& cache : model.newCache(parameters)) {
        auto rotating = std::dynamic_pointer_cast<runtime::RotatingKVCache>(cache);
        ASSERT_TRUE(rotating);
        EXPECT_EQ(rotating->keep(), 4);
    }
}

TEST(GemmaModel, SystemMessagesAreDropped) {
    GemmaModel model(decode(tinyConfig()));
    const auto maps = model.messageGenerator(nullptr)->generate(std::vector<generation::Chat::Message>{
        generation::Chat::Message::system("Be terse."), generation::Chat::Message::user("Hi"),
        generation::Chat::Message::assistant("Hello")});
    // Three messages go in and two come out, with the remaining ones in their original order.
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0]["role"], "user");
    EXPECT_EQ(maps[1]["role"], "assistant");
}

TEST(GemmaModel, ConsistentAndQuantizedCloseToFloat) {
    const auto fixture = testing::gemmaFixture(tinyConfig(), GemmaKind::gemma);
    auto model = testing::fixtureModel<GemmaConfiguration, GemmaModel>(fixture);
    testing::expectConsistent(*model, kPrompt, kOther);
    // The helper takes the fixture by value and changes the storage of its own copy, so the float
    // fixture above is not affected.
    testing::expectQuantizedMatchesDequantized<GemmaConfiguration, GemmaModel>(fixture, kPrompt);
}

}  // namespace
}  // namespace brevon::architectures
