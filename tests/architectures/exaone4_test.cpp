/*
 * Checks how an Exaone 4 model turns its layer pattern and window into per-layer behaviour: rotary
 * embedding or none, rotating or simple cache. Configurations start from exaone4Config, which sets
 * neither sliding key, and the tests add those as needed. Some models are only constructed and
 * inspected, while others get fixture weights so that the shared consistency check can run them
 * past the window.
 */
#include "architectures/exaone4.h"

#include <gtest/gtest.h>

#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

Json exaone4Config(int layers = 4) {
    return Json{{"model_type", "exaone4"},
                {"hidden_size", 128},
                {"num_hidden_layers", layers},
                {"intermediate_size", 96},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"rms_norm_eps", 1e-5},
                {"vocab_size", 128},
                {"head_dim", 32},
                {"max_position_embeddings", 4096},
                {"rope_theta", 1e6},
                {"tie_word_embeddings", false}};
}

Exaone4Configuration decode(const Json& j) { return loading::decodeDocument<Exaone4Configuration>(j); }

TEST(Exaone4Configuration, EveryKeyRequiredAndLimits) {
    // "model_type" is in the base document but not in this list, because only these eleven keys
    // are tested as required.
    for (const char* key :
         {"hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads", "rms_norm_eps", "vocab_size",
          "num_key_value_heads", "max_position_embeddings", "rope_theta", "head_dim", "tie_word_embeddings"}) {
        Json j = exaone4Config();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<Exaone4Configuration>(j, key)) << key;
    }
    const std::pair<const char*, Json> limits[] = {
        {"sliding_window_pattern", ""}, {"sliding_window", 0}, {"vocab_size", 0}, {"num_hidden_layers", -1}};
    for (const auto& [key, value] : limits) {
        Json j = exaone4Config();
        j[key] = value;
        const auto failure = testing::decodingFailure<Exaone4Configuration>(j);
        ASSERT_TRUE(failure) << key;
        // Failing is not enough: the message has to name the offending key, so a refusal for some
        // unrelated reason does not pass.
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
    // Eleven equals the number of required keys; the two sliding keys are unset here and add
    // nothing to the encoding.
    EXPECT_EQ(decode(exaone4Config()).toJson().size(), 11u);
}

TEST(Exaone4Model, PatternDecidesRotaryAndCaches) {
    struct Case {
        std::optional<std::string> pattern;
        std::optional<int> window;
        std::vector<bool> rope;
        std::vector<bool> rotating;
    };
    // The pattern repeats over the eight layers and only a capital L counts as local: with "LlG"
    // layer 6 is 6 mod 3 = 0, an L, while layer 7 falls on the lowercase letter and gets no rotary
    // embedding. A rotating cache needs both an L and a window. Without a pattern each layer keeps
    // its rotary embedding and a simple cache.
    const Case cases[] = {
        {"LLLG", 16, {1, 1, 1, 0, 1, 1, 1, 0}, {1, 1, 1, 0, 1, 1, 1, 0}},
        {"LlG", 16, {1, 0, 0, 1, 0, 0, 1, 0}, {1, 0, 0, 1, 0, 0, 1, 0}},
        {"LLLG", std::nullopt, {1, 1, 1, 0, 1, 1, 1, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {std::nullopt, 16, {1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.pattern.value_or("no pattern"));
        Json j = exaone4Config(8);
        if (k.pattern) j["sliding_window_pattern"] = *k.pattern;
        if (k.window) j["sliding_window"] = *k.window;
        Exaone4Model model(decode(j));
        runtime::GenerateParameters parameters;
        // If newCache used this value, the size check below would see 2 instead of the window of
        // 16, or the layers expected to have simple caches would differ.
        parameters.maxKVSize = 2;  // not consulted
        const auto caches = model.newCache(parameters);
        ASSERT_EQ(caches.size(), 8u);
        for (size_t i = 0; i < 8; ++i) {
            // The static casts are unchecked, so this holds only while the layers are
            // PostNormBlock and their attention is Exaone4Attention.
            const auto& attention = static_cast<const Exaone4Attention&>(
                *static_cast<const PostNormBlock&>(*model.model()->layers[i]).attention);
            EXPECT_EQ(attention.rope != nullptr, k.rope[i]) << i;
            EXPECT_EQ(attention.useRope, k.rope[i]) << i;
            auto rotating = std::dynamic_pointer_cast<runtime::RotatingKVCache>(caches[i]);
            EXPECT_EQ(rotating != nullptr, k.rotating[i]) << i;
            if (rotating) {
                EXPECT_EQ(rotating->maxSize(), std::optional<int64_t>(16));
            }
            if (!rotating) {
                EXPECT_NE(std::dynamic_pointer_cast<runtime::KVCacheSimple>(caches[i]), nullptr) << i;
            }
        }
    }
}

TEST(Exaone4Model, PerHeadNormsAndTiedHead) {
    Json j = exaone4Config(2);
    j["tie_word_embeddings"] = true;
    auto model = testing::fixtureModel<Exaone4Configuration, Exaone4Model>(
        testing::withHead(testing::postNormFixture(j, true, true)));
    EXPECT_EQ(model->lmHead, nullptr);  // the stray head was dropped by sanitize
    const auto params = model->flattened();
    // The norm covers one head's 32 values, not the 4 × 32 = 128 of the joined query heads, so its
    // weight is shared by the heads.
    EXPECT_EQ(params.at("model.layers.0.self_attn.q_norm.weight").shape(), tensor::Shape({32}));
    EXPECT_EQ(params.at("model.layers.0.self_attn.k_norm.weight").shape(), tensor::Shape({32}));

    const tensor::Array w = tensor::ones({2});
    const runtime::WeightMap weights = {
        {"lm_head.weight", w}, {"lm_head.scales", w}, {"model.layers.0.self_attn.rotary_emb.inv_freq", w}};
    // Tying removes one of the three entries and an untied model removes none, so the rotary
    // inv_freq entry is not filtered out by the untied model.
    EXPECT_EQ(model->sanitize(weights).size(), 2u);
    Exaone4Model untied(decode(exaone4Config(2)));
    EXPECT_EQ(untied.sanitize(weights).size(), 3u);
}

TEST(Exaone4Model, LocalFirstLayerNeverMasksASingleTokenStep) {
    Json j = exaone4Config(2);
    j.update({{"sliding_window_pattern", "LG"}, {"sliding_window", 4}});
    Exaone4Model model(decode(j));
    auto caches = model.newCache(std::nullopt);
    const tensor::Array h = tensor::random::normal({1, 1, 128});
    // Six one-token updates push layer 0, local under "LG", past its window of 4. The arrays are
    // one batch, two key/value heads, one position and 32 values per head. A single new token
    // still needs no mask, even though the window has been exceeded.
    for (int i = 0; i < 6; ++i) caches[0]->update(tensor::zeros({1, 2, 1, 32}), tensor::zeros({1, 2, 1, 32}));
    EXPECT_TRUE(runtime::createAttentionMask(h, caches[0], 4).isNone());
}

TEST(Exaone4Model, ConsistentPastTheWindow) {
    // Three layers give each letter one layer, so the two patterns put first a local and then a
    // global layer in front, which covers a model whose first cache rotates and one whose first
    // cache does not.
    for (const char* pattern : {"LLG", "GLL"}) {
        SCOPED_TRACE(pattern);
        Json j = exaone4Config(3);
        j.update({{"sliding_window_pattern", pattern}, {"sliding_window", 4}});
        auto model = testing::fixtureModel<Exaone4Configuration, Exaone4Model>(testing::postNormFixture(j, true, true));
        testing::ConsistencyOptions options;
        options.maxKVSize = std::nullopt;  // newCache ignores it
        // Both rows hold nine tokens against a window of 4, so the local layers must discard old
        // positions during the run.
        testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64, 11, 90}, {1, 2, 3, 4, 5, 6, 127, 8, 9}, options);
    }
}

}  // namespace
}  // namespace brevon::architectures
