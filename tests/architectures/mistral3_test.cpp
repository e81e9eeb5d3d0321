/*
 * Checks Mistral3TextModel from its nested configuration to cached generation. Documents may hold
 * the text settings under text_config or flat, and mistral3Fixture follows the same rule when it
 * writes weights. The tests then cover how layer types choose caches, how the query scale grows
 * with position, which checkpoint entries survive sanitize, and whether the model agrees with
 * itself once its sliding window is exceeded.
 */
#include "architectures/mistral3.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/rope.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;
using testing::ModelFixture;

// No layer types, window or rope settings are given, so tests that add them can be compared with
// the defaults.
Json textConfig() {
    return Json{
        {"hidden_size", 128},       {"num_hidden_layers", 3}, {"intermediate_size", 96}, {"num_attention_heads", 4},
        {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-5},   {"vocab_size", 128},       {"head_dim", 32}};
}

Mistral3TextConfiguration decode(const Json& j) { return loading::decodeDocument<Mistral3TextConfiguration>(j); }

// The text model's names; untied unless the document says otherwise.
ModelFixture mistral3Fixture(Json document) {
    const Json text = document.contains("text_config") ? document["text_config"] : document;
    ModelFixture f = testing::llamaFixture(text);
    // The text section decides first, then the top level, then false. This must match the
    // decoder's order, or the fixture would have a head where the model has none, or lack one that
    // it needs.
    bool tied = text.value("tie_word_embeddings", document.value("tie_word_embeddings", false));
    if (!tied) f = testing::withHead(std::move(f));
    // The weights were made from the text section alone, but the load must see the whole document,
    // nesting included. The move comes last because the lines above still read document.
    f.config = std::move(document);
    return f;
}

TEST(Mistral3TextConfiguration, TextConfigAndTheTopLevelTieFallback) {
    // The outer hidden_size of 7 is a decoy: the nested value has to win. The steps below keep
    // changing this one document, so their order matters: no tie key gives false, a top-level true
    // gives true, and a nested false then overrides it.
    Json nested = {{"model_type", "mistral3"}, {"text_config", textConfig()}, {"hidden_size", 7}};
    nested["text_config"]["hidden_size"] = 256;
    EXPECT_EQ(decode(nested).hiddenSize, 256);
    EXPECT_FALSE(decode(nested).tieWordEmbeddings);
    EXPECT_NE(Mistral3TextModel(decode(nested)).lmHead, nullptr);
    nested["tie_word_embeddings"] = true;
    EXPECT_TRUE(decode(nested).tieWordEmbeddings);
    EXPECT_EQ(Mistral3TextModel(decode(nested)).lmHead, nullptr);
    nested["text_config"]["tie_word_embeddings"] = false;
    EXPECT_FALSE(decode(nested).tieWordEmbeddings);
    // A required key is looked up in text_config.
    nested["text_config"].erase("vocab_size");
    // Putting the key at the top level must not help, since that fallback is for the tie flag and
    // not for required keys.
    nested["vocab_size"] = 128;
    EXPECT_TRUE(testing::failsWithMissingKey<Mistral3TextConfiguration>(nested, "vocab_size"));

    // Encoding is flat.
    const Json encoded = decode(Json{{"text_config", textConfig()}}).toJson();
    EXPECT_FALSE(encoded.contains("text_config"));
    EXPECT_EQ(encoded["model_type"], "ministral3");
    EXPECT_EQ(encoded["layer_types"], Json({"full_attention", "full_attention", "full_attention"}));
    EXPECT_FALSE(encoded.contains("sliding_window") || encoded.contains("rope_parameters"));
}

TEST(Mistral3TextModel, LayerTypesDecideBlocksMasksAndCaches) {
    struct Case {
        Json layerTypes;  // null: absent
        std::optional<int> window;
        std::vector<bool> rotating;
    };
    // The list of layer types sets the number of layers even where it disagrees with
    // num_hidden_layers: 4 types build 4 layers and 2 build 2, though the configuration says 3. In
    // the last case a sliding layer without a window gets a plain growing cache, because there is
    // no size to rotate at.
    const Case cases[] = {
        {Json(), std::nullopt, {false, false, false}},
        {Json({"sliding_attention", "full_attention", "sliding_attention", "full_attention"}),
         4,
         {true, false, true, false}},
        {Json({"sliding_attention", "full_attention"}), std::nullopt, {false, false}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.layerTypes.dump());
        Json j = textConfig();
        if (!k.layerTypes.is_null()) j["layer_types"] = k.layerTypes;
        if (k.window) j["sliding_window"] = *k.window;
        Mistral3TextModel model(decode(j));
        EXPECT_EQ(model.kvHeads().size(), 3u);  // num_hidden_layers, whatever layer_types says
        EXPECT_EQ(model.model()->layers.size(), k.rotating.size());
        runtime::GenerateParameters parameters;
        parameters.maxKVSize = 2;  // ignored
        const auto caches = model.newCache(parameters);
        ASSERT_EQ(caches.size(), k.rotating.size());
        for (size_t i = 0; i < caches.size(); ++i) {
            auto rotating = std::dynamic_pointer_cast<runtime::RotatingKVCache>(caches[i]);
            EXPECT_EQ(rotating != nullptr, k.rotating[i]) << i;
            if (rotating) {
                // The cache size is the window of 4 and not the requested maxKVSize of 2.
                EXPECT_EQ(rotating->maxSize(), std::optional<int64_t>(*k.window));
            } else {
                EXPECT_NE(std::dynamic_pointer_cast<runtime::KVCacheSimple>(caches[i]), nullptr);
            }
        }
    }
}

TEST(Mistral3TextModel, QueryScaleGrowsLogarithmicallyPastTheOriginalLength) {
    Json j = textConfig();
    j["rope_parameters"] = {{"rope_type", "yarn"},
                            {"factor", 16.0},
                            {"original_max_position_embeddings", 16384},
                            {"llama_4_scaling_beta", 0.1},
                            {"rope_theta", 1000000.0}};
    Mistral3TextModel model(decode(j));
    auto inner = std::static_pointer_cast<Mistral3TextModelInner>(model.model());
    auto rope = std::dynamic_pointer_cast<runtime::YarnRoPE>(
        static_cast<const DecoderBlock&>(*inner->layers[0]).attention->rope);
    ASSERT_TRUE(rope);
    // The expected value is 1 + beta * ln(1 + floor(p / 16384)). Position 16383 still gives ln(1)
    // = 0, 16384 to 32767 give ln(2), and 32768 gives ln(3), so the scale moves in steps and the
    // checks sit on both sides of each edge.
    const auto at = [&](int64_t p) { return inner->queryScale(p, 1, tensor::float32).item<float>(); };
    EXPECT_EQ(at(0), 1.0f);
    EXPECT_EQ(at(16383), 1.0f);
    EXPECT_FLOAT_EQ(at(16384), 1.0f + 0.1f * std::log(2.0f));
    EXPECT_FLOAT_EQ(at(32767), 1.0f + 0.1f * std::log(2.0f));
    EXPECT_FLOAT_EQ(at(32768), 1.0f + 0.1f * std::log(3.0f));
    // Two positions give one row each, with a trailing axis of 1 so that the scale can broadcast
    // over the features. The result takes the requested type.
    const auto s = inner->queryScale(16383, 2, tensor::bfloat16);
    EXPECT_EQ(s.shape(), tensor::Shape({2, 1}));
    EXPECT_EQ(s.dtype(), tensor::bfloat16);

    Json noBeta = textConfig();
    noBeta["rope_parameters"] = {{"rope_type", "default"}, {"original_max_position_embeddings", 16384}};
    Mistral3TextModel plain(decode(noBeta));
    auto plainInner = std::static_pointer_cast<Mistral3TextModelInner>(plain.model());
    // Without a beta the scale stays 1 even at position 40000, well past the original length.
    EXPECT_EQ(plainInner->queryScale(40000, 3, tensor::float32).toVector<float>(), std::vector<float>(3, 1.0f));

    // Positions past 2^31 - 1 are refused with the limit named; the process goes on.
    try {
        // Four positions starting at 2^31 - 2 would end at 2^31 + 1, beyond what a 32-bit signed
        // integer can hold.
        inner->queryScale(std::numeric_limits<int32_t>::max() - 1, 4, tensor::float32);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("2^31 - 1"), std::string::npos);
    }
}

TEST(Mistral3TextModel, ShortCacheListIsRefused) {
    Mistral3TextModel model(decode(textConfig()));
    auto caches = model.newCache(std::nullopt);
    // Three layers now get two caches. The model must refuse the list instead of indexing past its
    // end.
    caches.pop_back();
    EXPECT_THROW(model(testing::tokenRow({1, 2}), caches), runtime::KVCacheError);
}

TEST(Mistral3TextModel, SanitizeKeepsTheLanguageModelAndFoldsWeightScales) {
    Json j = {{"text_config", textConfig()}, {"tie_word_embeddings", true}};
    Mistral3TextModel model(decode(j));
    const tensor::Array w = tensor::Array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
    // A scale of shape {1} applies to the whole weight, so 1, 2, 3, 4 become 2, 4, 6, 8.
    const tensor::Array scale = tensor::Array({2.0f}, {1});
    {
        // Whichever of weight and scale the map yields first, the weight ends up as their product.
        runtime::WeightMap weights = {
            {"vision_tower.blocks.0.weight", w},
            {"multi_modal_projector.linear.weight", w},
            {"language_model.model.layers.0.self_attn.q_proj.weight", w},
            {"language_model.model.layers.0.self_attn.q_proj.weight_scale_inv", scale},
            {"language_model.model.layers.0.self_attn.q_proj.activation_scale", scale},
            {"language_model.model.layers.0.self_attn.rotary_emb.inv_freq", w},
            {"language_model.lm_head.weight", w},
            {"language_model.model.norm.weight", w},
        };
        const auto out = model.sanitize(weights);
        // Of eight entries two remain: the scaled q_proj weight and the final norm, both without
        // the language_model prefix. The vision and projector weights, the activation scale and
        // inv_freq are dropped, the weight scale is folded in, and lm_head goes because the model
        // is tied.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out.at("model.layers.0.self_attn.q_proj.weight").toVector<float>(),
                  std::vector<float>({2.0f, 4.0f, 6.0f, 8.0f}));
        EXPECT_TRUE(out.contains("model.norm.weight"));
    }
}

TEST(Mistral3TextModel, ConsistentThroughSlidingLayersPastTheWindow) {
    Json document = {{"model_type", "mistral3"}, {"text_config", textConfig()}};
    // Prompts of nine tokens overrun the window of 4, so the sliding caches have to wrap, while
    // the full layer between them keeps every key. The original length of 4 also makes the query
    // scale change within the prompt: positions 4 to 7 use 1 + 0.5 * ln(2), about 1.35, and
    // position 8 uses 1 + 0.5 * ln(3), about 1.55. A wrong offset in a cached step would therefore
    // show.
    document["text_config"]["layer_types"] = {"sliding_attention", "full_attention", "sliding_attention"};
    document["text_config"]["sliding_window"] = 4;
    document["text_config"]["rope_parameters"] = {{"rope_type", "default"},
                                                  {"rope_theta", 500000.0},
                                                  {"original_max_position_embeddings", 4},
                                                  {"llama_4_scaling_beta", 0.5}};
    auto model =
        testing::fixtureModel<Mistral3TextConfiguration, Mistral3TextModel>(mistral3Fixture(std::move(document)));
    testing::ConsistencyOptions options;
    options.maxKVSize = std::nullopt;  // newCache ignores it
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64, 11, 90}, {1, 2, 3, 4, 5, 6, 127, 8, 9}, options);
}

}  // namespace
}  // namespace brevon::architectures
