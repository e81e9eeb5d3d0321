/*
 * Takes AfMoE from a JSON configuration to logits. A document is decoded into a configuration,
 * which is probed directly or used to build a model whose parameter names, layer kinds and caches
 * are inspected; for forward passes, loadAf fills the model with generated fixture weights. Key
 * rewriting is tested on a hand-made weight map and again by loading rewritten weights into a
 * second model. The tests share one small configuration and two prompts, and each edits its own
 * copy of the JSON, so no test depends on another having run.
 */
#include "architectures/afmoe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model-runtime/cache/rotating_kv_cache.h"
#include "tensor/ops.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/grouped_moe_fixtures.h"

namespace brevon::architectures {
namespace {

using tensor::Array;
using testing::Json;

// Layer 0 is dense and the later layers use experts; the 8 experts form 4 groups of 2. head_dim is
// given outright as 32, which is not 64 / 4 = 16, so code that derives the head width from the
// hidden size would get other shapes. The shapes and counts asserted below depend on these
// numbers.
Json afmoeConfig() {
    return Json{{"model_type", "afmoe"},
                {"vocab_size", 128},
                {"hidden_size", 64},
                {"intermediate_size", 96},
                {"moe_intermediate_size", 32},
                {"num_hidden_layers", 3},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"head_dim", 32},
                {"num_experts", 8},
                {"num_experts_per_tok", 2},
                {"num_shared_experts", 1},
                {"num_dense_layers", 1},
                {"route_scale", 1.7},
                {"n_group", 4},
                {"topk_group", 2},
                {"layer_types", {"sliding_attention", "full_attention", "sliding_attention"}},
                {"sliding_window", 4}};
}

AfMoEConfiguration decodeAf(const Json& j) { return loading::decodeDocument<AfMoEConfiguration>(j); }

// The fixture receives the decoded configuration as well as the JSON, so the generated weights and
// the model agree on values that come from defaults.
std::shared_ptr<AfMoEModel> loadAf(const Json& j, bool stacked = false) {
    return testing::fixtureModel<AfMoEConfiguration, AfMoEModel>(testing::afmoeFixture(j, decodeAf(j), stacked));
}

// Seven tokens outrun the sliding window of 4, and every id stays below the vocabulary size of
// 128; 127 is the last valid one.
const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127};

TEST(AfMoEConfiguration, DefaultsFromLayerTypesAloneAndLayerKinds) {
    const auto defaults = decodeAf(Json{{"layer_types", {"full_attention"}}});
    EXPECT_EQ(defaults.vocabularySize, 200192);
    EXPECT_EQ(defaults.hiddenSize, 2048);
    EXPECT_EQ(defaults.numExperts, 128);
    EXPECT_EQ(defaults.numExpertsPerToken, 8);
    EXPECT_FLOAT_EQ(defaults.routeScale, 2.826f);
    EXPECT_TRUE(defaults.routeNorm && defaults.mupEnabled);
    EXPECT_EQ(defaults.slidingWindow, 2048);
    // Encoding writes the defaults out, and decoding them again must change nothing.
    EXPECT_EQ(decodeAf(defaults.toJson()).toJson(), defaults.toJson());
    EXPECT_TRUE(testing::failsWithMissingKey<AfMoEConfiguration>(Json{{"model_type", "afmoe"}}, "layer_types"));

    const auto c = decodeAf(afmoeConfig());
    EXPECT_EQ(c.fullAttentionIndex(), 1);
    EXPECT_EQ(c.slidingIndex(), std::optional<int>(0));
    Json other = afmoeConfig();
    // Neither name is a known kind: the full-attention index falls back to 0, while the sliding
    // index stays empty.
    other["layer_types"] = {"global", "other"};
    const auto o = decodeAf(other);
    EXPECT_EQ(o.fullAttentionIndex(), 0);
    EXPECT_FALSE(o.slidingIndex());

    // Four layer kinds: the count is the length of "layer_types", not "num_hidden_layers".
    Json four = afmoeConfig();
    // An unknown kind such as "mystery" is handled like full attention: no rotary embedding and no
    // rotating cache.
    four["layer_types"] = {"sliding_attention", "full_attention", "sliding_attention", "mystery"};
    AfMoEModel model(decodeAf(four));
    ASSERT_EQ(model.model()->layers.size(), 4u);
    const auto caches = model.newCache(std::nullopt);
    ASSERT_EQ(caches.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const auto& layer = static_cast<const AfMoEDecoderLayer&>(*model.model()->layers[static_cast<size_t>(i)]);
        const bool sliding = i == 0 || i == 2;
        EXPECT_EQ(layer.useSliding, sliding) << i;
        // Rotary positions belong to the sliding layers alone; a full-attention layer holds a null
        // rope.
        EXPECT_EQ(layer.selfAttn->rope != nullptr, sliding) << i;
        EXPECT_EQ(std::dynamic_pointer_cast<runtime::RotatingKVCache>(caches[static_cast<size_t>(i)]) != nullptr,
                  sliding)
            << i;
    }
    // Layer 3 exists because four kinds were listed, and it has a router because it lies past the
    // single dense layer.
    const auto keys = model.flattened();
    EXPECT_TRUE(keys.contains("model.layers.0.mlp.gate_proj.weight"));
    EXPECT_TRUE(keys.contains("model.layers.3.mlp.router.gate.weight"));
    // Experts share one weight with the expert number on axis 0: 8 experts, each mapping 32 inputs
    // to 64 outputs.
    EXPECT_EQ(keys.at("model.layers.3.mlp.experts.down_proj.weight").shape(), (tensor::Shape{8, 64, 32}));
    EXPECT_TRUE(keys.contains("model.layers.3.mlp.expert_bias"));
    EXPECT_EQ(keys.at("model.layers.3.mlp.shared_experts.up_proj.weight").shape(0), 32);
    // Shared experts are one block whose width grows with their count: 2 · 32 = 64 rows, against
    // 32 for one.
    Json twoShared = afmoeConfig();
    twoShared["num_shared_experts"] = 2;
    EXPECT_EQ(
        AfMoEModel(decodeAf(twoShared)).flattened().at("model.layers.1.mlp.shared_experts.up_proj.weight").shape(0),
        64);
    Json noShared = afmoeConfig();
    // With a count of 0 the block is absent altogether, so a strict load would not ask for its
    // weights.
    noShared["num_shared_experts"] = 0;
    for (const auto& [key, value] : AfMoEModel(decodeAf(noShared)).flattened()) {
        EXPECT_EQ(key.find("shared_experts"), std::string::npos) << key;
    }

    // µP: H 2048 scales the embeddings by √2048 ≈ 45.25.
    AfMoEModelInner inner(decodeAf(Json{{"layer_types", Json::array()}, {"hidden_size", 2048}, {"vocab_size", 4}}));
    // The multiplier is optional and set here because mup_enabled defaults to true; the assertion
    // stops the test before an empty one is dereferenced.
    ASSERT_TRUE(inner.embeddingMultiplier);
    EXPECT_NEAR(*inner.embeddingMultiplier, 45.2548f, 1e-3f);

    // Each value breaks one limit of the base configuration: 8 experts do not split into 3 groups,
    // 5 groups cannot be kept out of 4, and 9 experts cannot be picked out of 8.
    const std::vector<std::pair<std::string, Json>> refused = {
        {"vocab_size", 0}, {"n_group", 3}, {"topk_group", 5}, {"num_experts_per_tok", 9}, {"sliding_window", 0},
    };
    for (const auto& [key, value] : refused) {
        Json j = afmoeConfig();
        j[key] = value;
        auto failure = testing::decodingFailure<AfMoEConfiguration>(j);
        ASSERT_TRUE(failure) << key;
        // The message has to name the offending key, so a refusal for some other reason does not
        // pass.
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
}

TEST(AfMoEModel, SanitizeStacksOnlyExpertLayers) {
    Json j = afmoeConfig();
    // Layers 0 and 1 are now dense, so of the two layers given expert weights below only layer 2
    // may be stacked.
    j["num_dense_layers"] = 2;
    j["num_hidden_layers"] = 4;
    j["tie_word_embeddings"] = true;
    AfMoEModel model(decodeAf(j));
    runtime::WeightMap w = {{"lm_head.weight", tensor::zeros({1})},
                            {"model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({1})}};
    for (int layer : {1, 2}) {
        for (int e = 0; e < 8; ++e) {
            w.emplace(
                "model.layers." + std::to_string(layer) + ".mlp.experts." + std::to_string(e) + ".gate_proj.weight",
                tensor::full({3, 2}, static_cast<float>(e)));
        }
    }
    const auto out = model.sanitize(w);
    EXPECT_FALSE(out.contains("lm_head.weight") || out.contains("model.layers.0.self_attn.rotary_emb.inv_freq"));
    EXPECT_TRUE(out.contains("model.layers.1.mlp.experts.7.gate_proj.weight"));  // a dense layer: left alone
    const Array stacked = out.at("model.layers.2.mlp.experts.gate_proj.weight");
    EXPECT_EQ(stacked.shape(), (tensor::Shape{8, 3, 2}));
    // Every expert's weight is filled with its own number, so reading 5 at index 5 shows that
    // stacking follows the expert number.
    EXPECT_EQ(tensor::slice(stacked, {5, 0, 0}, {6, 1, 1}).item<float>(), 5.0f);
    // Of 18 entries two are dropped, layer 1 keeps its 8 and layer 2 shrinks from 8 to 1, which
    // leaves 9.
    EXPECT_EQ(out.size(), 9u);
}

TEST(AfMoEModel, ConsistentWithSlidingWindowsShorterThanThePrompt) {
    for (const char* score : {"sigmoid", "softmax"}) {
        SCOPED_TRACE(score);
        Json j = afmoeConfig();
        j["score_func"] = score;
        auto model = loadAf(j);
        testing::expectConsistent(*model, kPrompt, kOther);
        // Runs the fixture's weights through sanitize before loading them into a second model;
        // both routes must end in the same logits.
        auto stacked = testing::fixtureModel<AfMoEConfiguration, AfMoEModel>(
            testing::rewrittenFixture(testing::afmoeFixture(j, decodeAf(j), false),
                                      [&](runtime::WeightMap w) { return model->sanitize(std::move(w)); }));
        EXPECT_NO_THROW(loadAf(j, true));
        const Array ids = testing::tokenRow({5, 9, 100, 3});
        EXPECT_LT(testing::maxDifference((*model)(ids, {}), (*stacked)(ids, {})), 1e-5f);
    }
    Json tied = afmoeConfig();
    tied["tie_word_embeddings"] = true;
    tied["mup_enabled"] = false;
    // One group holds all 8 experts and is always kept, so group selection rules nothing out.
    tied["n_group"] = 1;
    tied["topk_group"] = 1;
    auto model = loadAf(tied);
    EXPECT_EQ(model->lmHead, nullptr);
    testing::expectConsistent(*model, kPrompt, kOther);
    testing::expectFourBitCloseToFloat<AfMoEConfiguration, AfMoEModel>(
        testing::afmoeFixture(afmoeConfig(), decodeAf(afmoeConfig()), false));
}

}  // namespace
}  // namespace brevon::architectures
