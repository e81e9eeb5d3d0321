/*
 * Drives MiMoV2FlashModel through decoding, weight rewriting, attention sinks and cached
 * generation, using a four-layer configuration that alternates global dense layers with sliding
 * expert layers. Tests edit the JSON of mimoConfig, and mimoFixture decodes that same JSON so that
 * the written tensors match the configuration the model is built from. The sink test changes
 * fields of a live attention object, so its steps depend on their order. The last test compares
 * outputs across caches, checkpoint layouts and four-bit weights.
 */
#include "architectures/mimo_v2_flash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "support/error.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/grouped_moe_fixtures.h"

namespace brevon::architectures {
namespace {

using tensor::Array;
using testing::Json;

// Layers 0 and 2 are global and dense, layers 1 and 3 are sliding and use experts. The two kinds
// differ in every attention width: a global layer has 4 heads with values of 32, a sliding one has
// 2 heads with values of 16. A mix-up between the two sets of keys therefore shows as a wrong
// shape.
Json mimoConfig() {
    return Json{{"model_type", "mimo_v2_flash"},
                {"num_experts_per_tok", 2},
                {"hybrid_layer_pattern", {0, 1, 2, 1}},
                {"moe_layer_freq", {0, 1, 0, 1}},
                {"add_swa_attention_sink_bias", true},
                {"add_full_attention_sink_bias", false},
                {"sliding_window_size", 4},
                {"vocab_size", 128},
                {"hidden_size", 64},
                {"intermediate_size", 96},
                {"moe_intermediate_size", 32},
                {"num_hidden_layers", 4},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"n_shared_experts", 1},
                {"n_routed_experts", 8},
                {"routed_scaling_factor", 2.0},
                {"topk_method", "noaux_tc"},
                {"scoring_func", "sigmoid"},
                {"norm_topk_prob", true},
                {"n_group", 4},
                {"topk_group", 3},
                {"max_position_embeddings", 4096},
                {"layernorm_epsilon", 1e-5},
                {"rope_theta", 1000000.0},
                {"swa_rope_theta", 10000.0},
                {"swa_num_attention_heads", 2},
                {"swa_num_key_value_heads", 1},
                {"head_dim", 64},
                {"v_head_dim", 32},
                {"swa_head_dim", 32},
                {"swa_v_head_dim", 16},
                {"partial_rotary_factor", 0.5}};
}

MiMoV2FlashConfiguration decodeMimo(const Json& j) { return loading::decodeDocument<MiMoV2FlashConfiguration>(j); }

testing::ModelFixture mimoFixture(const Json& j, bool stacked = false) {
    return testing::mimoV2FlashFixture(j, decodeMimo(j), stacked);
}

std::shared_ptr<MiMoV2FlashModel> loadMimo(const testing::ModelFixture& f) {
    return testing::fixtureModel<MiMoV2FlashConfiguration, MiMoV2FlashModel>(f);
}

const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127};

TEST(MiMoV2FlashConfiguration, LayerKindsWidthsAndRefusals) {
    const auto c = decodeMimo(mimoConfig());
    // Encoding a decoded configuration and decoding it again must lose nothing; comparing the JSON
    // covers the encoded fields at once.
    EXPECT_EQ(decodeMimo(c.toJson()).toJson(), c.toJson());
    EXPECT_EQ(c.swaIdx(), 1);
    EXPECT_EQ(c.gaIdx(), 0);
    EXPECT_FALSE(c.isSliding(2));  // entry 2: a global layer, though gaIdx looks for 0 only
    // Half of each head is rotated, as partial_rotary_factor is 0.5: 192 gives 96 and 64 gives 32.
    EXPECT_EQ(c.rotaryDims(192), 96);
    EXPECT_EQ(c.rotaryDims(64), 32);
    Json noZero = mimoConfig();
    // A pattern without a 0 makes gaIdx fall back to 0, and one without a 1 does the same for
    // swaIdx, so both stay valid layer indices.
    noZero["hybrid_layer_pattern"] = {2, 1, 2, 1};
    EXPECT_EQ(decodeMimo(noZero).gaIdx(), 0);
    Json noSliding = mimoConfig();
    noSliding["hybrid_layer_pattern"] = {0, 0, 0, 0};
    EXPECT_EQ(decodeMimo(noSliding).swaIdx(), 0);

    MiMoV2FlashModel model(c);
    const auto keys = model.flattened();
    // Linear weights are stored as {output, input}. o_proj reads the joined values of its heads, 4
    // * 32 = 128 in global layer 0 and 2 * 16 = 32 in sliding layer 1, and both write the hidden
    // size 64. The sink bias holds one logit per head, hence {2}.
    EXPECT_EQ(keys.at("model.layers.0.self_attn.o_proj.weight").shape(), (tensor::Shape{64, 4 * 32}));
    EXPECT_EQ(keys.at("model.layers.1.self_attn.o_proj.weight").shape(), (tensor::Shape{64, 2 * 16}));
    EXPECT_EQ(keys.at("model.layers.1.self_attn.v_proj.weight").shape(), (tensor::Shape{16, 64}));
    EXPECT_EQ(keys.at("model.layers.1.self_attn.attention_sink_bias").shape(), (tensor::Shape{2}));
    EXPECT_TRUE(keys.contains("model.layers.1.mlp.switch_mlp.up_proj.weight"));
    EXPECT_TRUE(keys.contains("model.layers.2.mlp.up_proj.weight"));
    runtime::GenerateParameters bounded;
    // A bound of 2 is smaller than the window of 4. The sliding layers must still get caches of 4,
    // since a shorter one would lose keys that the window can see, and the global layers must not
    // turn into rotating caches.
    bounded.maxKVSize = 2;
    for (const auto& parameters : {std::optional<runtime::GenerateParameters>(), std::optional(bounded)}) {
        const auto caches = model.newCache(parameters);
        ASSERT_EQ(caches.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            auto rotating = std::dynamic_pointer_cast<runtime::RotatingKVCache>(caches[i]);
            EXPECT_EQ(rotating != nullptr, i % 2 == 1) << i;
            if (rotating) {
                EXPECT_EQ(rotating->maxCacheSize(), 4);
            }
        }
    }

    // Each entry breaks one rule of the valid configuration: the two lists do not have 4 entries,
    // 3 groups do not divide 8 experts, 5 chosen groups exceed the 4 that exist, and 3 key/value
    // heads do not fit 2 attention heads. The message has to contain the key, so the loop below
    // can check it against the same string.
    const std::vector<std::pair<std::string, Json>> refused = {
        {"hybrid_layer_pattern", {0, 1, 0}},
        {"moe_layer_freq", {1}},
        {"topk_method", "greedy"},
        {"n_routed_experts", nullptr},
        {"n_group", 3},
        {"topk_group", 5},
        {"swa_num_key_value_heads", 3},
        {"sliding_window_size", 0},
    };
    for (const auto& [key, value] : refused) {
        Json j = mimoConfig();
        // A null value stands for an absent key, so the key is erased instead of being set to
        // null.
        if (value.is_null()) {
            j.erase(key);
        } else {
            j[key] = value;
        }
        auto failure = testing::decodingFailure<MiMoV2FlashConfiguration>(j);
        ASSERT_TRUE(failure) << key;
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
    // The expert settings are checked only when some layer uses experts. With moe_layer_freq all
    // 0, a missing n_routed_experts and an unknown topk_method both decode.
    Json dense = mimoConfig();
    dense["moe_layer_freq"] = {0, 0, 0, 0};
    dense.erase("n_routed_experts");
    dense["topk_method"] = "greedy";
    EXPECT_FALSE(testing::decodingFailure<MiMoV2FlashConfiguration>(dense));
}

TEST(MiMoV2FlashModel, SanitizeDequantizesStacksAndDropsThePredictorLayers) {
    MiMoV2FlashModel model(decodeMimo(mimoConfig()));
    // With 128 x 128 blocks, a 200 x 130 weight needs a 2 x 2 grid of scales, where the last row
    // and column of blocks are partly filled. The k_proj scale has no weight to apply to and must
    // vanish, as must both mtp entries. What remains is o_proj and one stacked expert tensor.
    runtime::WeightMap w = {{"model.mtp.layers.0.x", tensor::zeros({1})},
                            {"model.mtpx", tensor::zeros({1})},
                            {"model.layers.0.self_attn.o_proj.weight", tensor::ones({200, 130})},
                            {"model.layers.0.self_attn.o_proj.weight_scale_inv",
                             Array(std::vector<float>{1, 2, 3, 4}, {2, 2}, tensor::float32)},
                            {"model.layers.0.self_attn.k_proj.weight_scale_inv", tensor::ones({1, 1})}};
    for (int e = 0; e < 8; ++e) {
        // Eight 2 x 3 tensors, each filled with its expert's number, are to be joined along a new
        // first axis into {8, 2, 3}.
        w.emplace("model.layers.1.mlp.experts." + std::to_string(e) + ".down_proj.weight",
                  tensor::full({2, 3}, 1.0f * e));
    }
    const auto out = model.sanitize(w);
    EXPECT_EQ(out.size(), 2u);
    const auto o = out.at("model.layers.0.self_attn.o_proj.weight").toVector<float>();
    EXPECT_EQ(o[0], 1.0f);
    // This is element [199, 129], the last one, which lies in block (1, 1) and so carries the
    // scale 4. Element [0, 0] lies in block (0, 0) with the scale 1.
    EXPECT_EQ(o[199 * 130 + 129], 4.0f);
    EXPECT_EQ(out.at("model.layers.1.mlp.switch_mlp.down_proj.weight").shape(), (tensor::Shape{8, 2, 3}));
    EXPECT_EQ(model.sanitize(out).size(), 2u);  // a stacked checkpoint passes
}

TEST(MiMoV2FlashModel, SinksAreOptionalOnlyWhereUnusedAndBehaveAsExtraLogits) {
    // The fixture writes sink logits only for the sliding layers (the only ones with sinks here).
    auto model = loadMimo(mimoFixture(mimoConfig()));
    auto f = mimoFixture(mimoConfig());
    // Layer 3 is sliding and needs its sink logits, so the load has to fail and name the key. The
    // absent sinks of the global layers did not stop the load above.
    std::erase_if(f.weights.entries,
                  [](const auto& e) { return e.key == "model.layers.3.self_attn.attention_sink_bias"; });
    try {
        loadMimo(f);
        ADD_FAILURE() << "loaded without the sink logits of a layer that uses them";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("model.layers.3.self_attn.attention_sink_bias"), std::string::npos)
            << e.what();
    }

    // A very negative sink logit is the plain softmax; a very large one drives the output to zero.
    const auto& layer = static_cast<const MiMoV2FlashDecoderLayer&>(*model->model()->layers[1]);
    MiMoV2FlashAttention& attention = *layer.selfAttn;
    tensor::random::State seed(9);
    const Array x = tensor::random::normal({1, 5, 64}, tensor::float32, 0.0, 1.0, &seed);
    const auto mask = runtime::createAttentionMask(x, nullptr);
    const Array saved = attention.attentionSinkBias;
    // The baseline without sinks is computed first, on the same input and mask, so that any later
    // difference comes from the sink logits alone.
    attention.hasSinks = false;
    const Array plain = attention(x, mask, nullptr);
    attention.hasSinks = true;
    attention.attentionSinkBias = tensor::full({2}, -1e4f);
    EXPECT_LE(testing::maxDifference(attention(x, mask, nullptr), plain), 1e-5f * testing::spreadOf(plain));
    attention.attentionSinkBias = tensor::full({2}, 1e4f);
    const Array silenced = attention(x, mask, nullptr);
    // When the sink takes all the attention, the heads pass zeros to o_proj, whose input is 2 * 16
    // = 32 wide. Feeding it zeros directly gives what is then left, including a bias if the
    // projection has one.
    const Array bias = (*attention.oProj)(tensor::zeros({1, 5, 32}));
    EXPECT_LE(testing::maxDifference(silenced, bias), 1e-5f);
    attention.attentionSinkBias = saved;
}

TEST(MiMoV2FlashModel, ConsistentThroughItsCachesRawStackedAndFourBit) {
    auto model = loadMimo(mimoFixture(mimoConfig()));
    // The quantized-cache part is switched off for this configuration with sinks; it runs below on
    // the one without them.
    testing::expectConsistent(*model, kPrompt, kOther, {.quantizedCache = false});
    // The raw per-expert weights are rewritten by sanitize and loaded again, which shows that its
    // output is itself a loadable checkpoint giving the same logits.
    auto stacked = loadMimo(testing::rewrittenFixture(
        mimoFixture(mimoConfig()), [&](runtime::WeightMap w) { return model->sanitize(std::move(w)); }));
    EXPECT_NO_THROW(loadMimo(mimoFixture(mimoConfig(), true)));
    const Array ids = testing::tokenRow({5, 9, 100, 3});
    EXPECT_LT(testing::maxDifference((*model)(ids, {}), (*stacked)(ids, {})), 1e-5f);

    // Sinks in the global layers (whose growing caches generation quantizes) end the generation with the
    // shared error.
    Json globalSinks = mimoConfig();
    globalSinks["add_full_attention_sink_bias"] = true;
    auto withSinks = loadMimo(mimoFixture(globalSinks));
    runtime::KVCacheList cache = withSinks->newCache(std::nullopt);
    (*withSinks)(testing::tokenRow({1, 2, 3}), cache);
    // The first call has already put three tokens in the caches, so the next step meets converted
    // caches that hold keys. Only Error is caught below; an exception of another type would leave
    // the test and fail it.
    runtime::maybeQuantizeKVCache(cache, 8, 32, 0);
    try {
        (*withSinks)(testing::tokenRow({4}), cache);
        ADD_FAILURE() << "sinks ran over a quantized cache";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "mimo_v2_flash does not support a quantized key/value cache");
    }

    // Without sinks every layer supports the quantized cache too.
    Json plain = mimoConfig();
    plain["add_swa_attention_sink_bias"] = false;
    // A single group that is also the only one chosen, together with no shared experts, takes the
    // expert layers through the settings that the base configuration does not reach.
    plain["n_group"] = 1;
    plain["topk_group"] = 1;
    plain.erase("n_shared_experts");
    auto noSinks = loadMimo(mimoFixture(plain));
    testing::expectConsistent(*noSinks, kPrompt, kOther);
    testing::expectFourBitCloseToFloat<MiMoV2FlashConfiguration, MiMoV2FlashModel>(mimoFixture(plain));
}

}  // namespace
}  // namespace brevon::architectures
