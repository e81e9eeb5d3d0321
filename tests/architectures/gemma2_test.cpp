/*
 * Drives a two-layer Gemma 2 model from JSON decoding through attention to generation. Shape and
 * range checks build the attention block straight from a decoded configuration, while output
 * checks pair the configuration with fixture weights and run a fixed prompt. Each test edits its
 * own copy of the configuration, so the tests share only constants and can run in any order.
 */
#include "architectures/gemma2.h"

#include <gtest/gtest.h>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/generation/user_input.h"
#include "tests/architectures/gemma_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::GemmaKind;
using testing::Json;

Json tinyConfig() {
    return Json{{"model_type", "gemma2"},
                {"hidden_size", 64},
                {"num_hidden_layers", 2},
                {"intermediate_size", 96},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"head_dim", 32},
                {"rms_norm_eps", 1e-6},
                {"vocab_size", 128},
                {"attn_logit_softcapping", 50.0},
                {"final_logit_softcapping", 30.0},
                {"query_pre_attn_scalar", 32.0}};
}

Gemma2Configuration decode(const Json& j) { return loading::decodeDocument<Gemma2Configuration>(j); }

// All ids stay below the vocabulary size of 128. The look-ahead check slices kPrompt's logits at
// positions 8 and 9, so it has to keep nine tokens.
const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64, 11, 90};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127, 8, 9};

TEST(Gemma2Configuration, RequiredCapsAndRotaryDefaultsWrittenBack) {
    for (const char* key : {"attn_logit_softcapping", "final_logit_softcapping", "query_pre_attn_scalar"}) {
        Json j = tinyConfig();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<Gemma2Configuration>(j, key)) << key;
    }
    const Json back = decode(tinyConfig()).toJson();
    // The input has twelve keys. Dropping "model_type" leaves eleven, and the two rotary defaults
    // bring the count to thirteen.
    EXPECT_EQ(back.size(), 13u);
    EXPECT_EQ(back["rope_theta"], 10000.0);
    EXPECT_EQ(back["rope_traditional"], false);
    EXPECT_FALSE(back.contains("model_type"));
    Json zeroCap = tinyConfig();
    // The cap is a divisor in c * tanh(x / c), so zero has to be refused before a model is built.
    zeroCap["final_logit_softcapping"] = 0.0;
    EXPECT_TRUE(testing::decodingFailure<Gemma2Configuration>(zeroCap));
}

TEST(Gemma2Model, GroupedQueriesAndSoftCappedScoresAndLogits) {
    Json j = tinyConfig();
    j["num_attention_heads"] = 8;
    j["num_key_value_heads"] = 4;
    Gemma2Attention grouped(decode(j));
    const tensor::Array q = tensor::ones({1, 8, 3, 32});
    // Eight query heads over four key/value heads give four groups of two, which lets each key
    // head broadcast over its group. With equal counts, as below, no group axis is added.
    EXPECT_EQ(grouped.groupedQueries(q).shape(), tensor::Shape({1, 4, 2, 3, 32}));
    j["num_key_value_heads"] = 8;
    EXPECT_EQ(Gemma2Attention(decode(j)).groupedQueries(q).shape(), tensor::Shape({1, 8, 3, 32}));

    // Huge queries and keys: every score stays within ±50.
    const tensor::Array big = tensor::random::normal({1, 4, 2, 5, 32}) * tensor::Array(100.0f);
    const tensor::Array keys = tensor::random::normal({1, 4, 7, 32}) * tensor::Array(100.0f);
    const auto scores = testing::floats(grouped.scores(big, keys));
    ASSERT_EQ(scores.size(), 4u * 2 * 5 * 7);
    for (float s : scores) EXPECT_LE(std::abs(s), 50.0f);
    // The upper bound alone would also pass for tiny scores. A maximum above 49 shows that the
    // inputs really reach the flat part of the tanh.
    EXPECT_GT(*std::max_element(scores.begin(), scores.end()), 49.0f);

    // Logits of a model with large weights stay within ±c_f (here 2).
    Json capped = tinyConfig();
    capped["final_logit_softcapping"] = 2.0;
    auto f = testing::gemmaFixture(capped, GemmaKind::gemma2);
    auto model = testing::fixtureModel<Gemma2Configuration, Gemma2Model>(f);
    const auto logits = testing::floats((*model)(testing::tokenRow(kPrompt), {}));
    for (float v : logits) EXPECT_LE(std::abs(v), 2.0f);
    EXPECT_FLOAT_EQ(softCap(tensor::Array(0.01f), 30.0f).item<float>(), 30.0f * std::tanh(0.01f / 30.0f));
}

TEST(Gemma2Model, ConsistentWithoutQuantizationAndRefusesAQuantizedCache) {
    const auto fixture = testing::gemmaFixture(tinyConfig(), GemmaKind::gemma2);
    auto model = testing::fixtureModel<Gemma2Configuration, Gemma2Model>(fixture);
    testing::ConsistencyOptions options;
    // The model ends a generation that asks for a quantized cache, so that variant is left out
    // here and its refusal is checked separately below.
    options.quantizedCache = false;
    testing::expectConsistent(*model, kPrompt, kOther, options);
    testing::expectQuantizedMatchesDequantized<Gemma2Configuration, Gemma2Model>(fixture, kPrompt);
    testing::expectQuantizedCacheEndsTheGeneration(model, "gemma2", kPrompt);

    // Single-token steps attend to every cached position; a prefill never looks ahead (the first
    // position's logits do not depend on later tokens).
    std::vector<int32_t> changed = kPrompt;
    changed.back() = 1;
    const auto a = (*model)(testing::tokenRow(kPrompt), {});
    const auto b = (*model)(testing::tokenRow(changed), {});
    EXPECT_EQ(testing::maxDifference(testing::positions(a, 0, 8), testing::positions(b, 0, 8)), 0.0f);
    // The changed token must alter its own position, or the equality above would also hold for a
    // model that ignores its input.
    EXPECT_GT(testing::maxDifference(testing::positions(a, 8, 9), testing::positions(b, 8, 9)), 0.0f);

    const auto maps = model->messageGenerator(nullptr)->generate(std::vector<generation::Chat::Message>{
        generation::Chat::Message::system("Be terse."), generation::Chat::Message::user("Hi")});
    // Two messages go in and one comes out, under the user role, so the system message gets no
    // entry of its own.
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0]["role"], "user");
}

}  // namespace
}  // namespace brevon::architectures
