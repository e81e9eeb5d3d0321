/*
 * Tests a mixture-of-experts model whose attention stores a low-rank latent in place of full keys
 * and values. One JSON configuration feeds all tests: it is edited, decoded, and either built into
 * a bare model or turned into a fixture and loaded. The attention is compared with an expanded
 * form that uses the same weights and the same rotary object, both with and without caches. Other
 * tests call sanitize on hand-made weight maps, to pin how it splits the key/value map and which
 * layers it drops, and the last ones cover loading, cache shapes and 4-bit weights.
 */
#include "architectures/glm4_moe_lite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/kv_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/rope.h"
#include "support/error.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/grouped_moe_fixtures.h"

namespace brevon::architectures {
namespace {

using tensor::Array;
using testing::Json;

// Layer 0 is dense and layers 1 and 2 hold experts, because "first_k_dense_replace" is 1. The 8
// experts form 4 groups of 2, and a head's key has 32 rotary and 32 plain values, 64 together. The
// shapes expected in the tests follow from these numbers.
Json liteConfig() {
    return Json{{"model_type", "glm4_moe_lite"},
                {"vocab_size", 128},
                {"hidden_size", 64},
                {"intermediate_size", 96},
                {"moe_intermediate_size", 32},
                {"num_hidden_layers", 3},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 4},
                {"n_shared_experts", 1},
                {"n_routed_experts", 8},
                {"routed_scaling_factor", 1.8},
                {"kv_lora_rank", 64},
                {"q_lora_rank", 64},
                {"qk_rope_head_dim", 32},
                {"qk_nope_head_dim", 32},
                {"v_head_dim", 32},
                {"norm_topk_prob", true},
                {"n_group", 4},
                {"topk_group", 2},
                {"num_experts_per_tok", 2},
                {"first_k_dense_replace", 1},
                {"max_position_embeddings", 4096},
                {"rms_norm_eps", 1e-6},
                {"rope_theta", 10000.0},
                {"attention_bias", false},
                {"partial_rotary_factor", 1.0}};
}

GLM4MoELiteConfiguration decodeLite(const Json& j) { return loading::decodeDocument<GLM4MoELiteConfiguration>(j); }

// The dimensions come from the decoded configuration and not from the JSON, so defaults for absent
// keys reach the fixture as well.
testing::ModelFixture liteFixture(const Json& j, bool stacked = false) {
    const auto c = decodeLite(j);
    return testing::latentMoEFixture(j, c,
                                     {.hidden = c.hiddenSize,
                                      .heads = c.attentionHeads,
                                      .qRank = c.qLoraRank,
                                      .kvRank = c.kvLoraRank,
                                      .rope = c.qkRopeHeadDim,
                                      .nope = c.qkNopeHeadDim,
                                      .value = c.vHeadDim,
                                      .bias = c.attentionBias},
                                     stacked);
}

std::shared_ptr<GLM4MoELiteModel> loadLite(const testing::ModelFixture& f) {
    return testing::fixtureModel<GLM4MoELiteConfiguration, GLM4MoELiteModel>(f);
}

// The cast is unchecked, so `layer` must be a valid index of a model built from
// `LatentDecoderLayer`. The result refers into the model, which has to outlive it.
const LatentAttention& attentionOf(const GLM4MoELiteModel& model, int layer) {
    return *static_cast<const LatentDecoderLayer&>(*model.model()->layers[static_cast<size_t>(layer)]).attention;
}

const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127};

TEST(GLM4MoELiteConfiguration, DefaultsQueryFormsAndRefusals) {
    // Each key is removed from a fresh copy, so the reported failure can only concern that key.
    for (const char* key : {"model_type", "kv_lora_rank", "n_group", "topk_group", "num_experts_per_tok",
                            "partial_rotary_factor", "first_k_dense_replace"}) {
        Json j = liteConfig();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<GLM4MoELiteConfiguration>(j, key)) << key;
    }
    // These values belong to keys that `liteConfig` leaves out, so adding one of them there would
    // stop the test from covering its default.
    const auto c = decodeLite(liteConfig());
    EXPECT_EQ(c.topkMethod, "noaux_tc");
    EXPECT_EQ(c.moeLayerFreq, 1);
    EXPECT_TRUE(c.ropeTraditional);
    EXPECT_EQ(c.numNextnPredictLayers, 1);
    EXPECT_FALSE(c.tieWordEmbeddings);

    // "q_lora_rank" absent or null: a full-rank "q_proj" and no bottleneck.
    for (const Json& rank : {Json(nullptr), Json("absent")}) {
        // The string in the list is just a marker that selects the erase branch; its text is not
        // used. The two rounds therefore cover an explicit null and a missing key.
        Json j = liteConfig();
        if (rank.is_null()) {
            j["q_lora_rank"] = nullptr;
        } else {
            j.erase("q_lora_rank");
        }
        const auto keys = GLM4MoELiteModel(decodeLite(j)).flattened();
        // The output width is 4 heads times 32 + 32 key values, 256 in all, and the input width is
        // the hidden size 64.
        EXPECT_EQ(keys.at("model.layers.0.self_attn.q_proj.weight").shape(), (tensor::Shape{4 * 64, 64}));
        EXPECT_FALSE(keys.contains("model.layers.0.self_attn.q_a_proj.weight"));
        // The combined key/value map exists in checkpoints but not in the built model, which holds
        // its two per-head parts instead.
        EXPECT_FALSE(keys.contains("model.layers.0.self_attn.kv_b_proj.weight"));
        // The last axis is the input. "embed_q" takes the 32 plain query values of a head to the
        // rank of 64, and "unembed_out" takes the rank of 64 to the 32 values of a head.
        EXPECT_EQ(keys.at("model.layers.0.self_attn.embed_q.weight").shape(), (tensor::Shape{4, 64, 32}));
        EXPECT_EQ(keys.at("model.layers.0.self_attn.unembed_out.weight").shape(), (tensor::Shape{4, 32, 64}));
    }
    // The default is the traditional rotary layout, so the test has to set false to see that the
    // setting reaches the rotary object.
    Json halfSplit = liteConfig();
    halfSplit["rope_traditional"] = false;
    GLM4MoELiteModel untraditional(decodeLite(halfSplit));
    auto rope = std::dynamic_pointer_cast<tensor::nn::RoPE>(attentionOf(untraditional, 0).rope);
    ASSERT_TRUE(rope);
    EXPECT_FALSE(rope->traditional);

    const std::vector<std::pair<std::string, Json>> refused = {
        {"topk_method", "greedy"}, {"moe_layer_freq", 0}, {"n_group", 3}, {"num_experts_per_tok", 9}, {"vocab_size", 0},
    };
    // Every case changes one key of a valid document: 8 experts do not divide into 3 groups, and 9
    // experts per token exceed the 8 there are. The message must name the key, so an unrelated
    // refusal does not pass.
    for (const auto& [key, value] : refused) {
        Json j = liteConfig();
        j[key] = value;
        auto failure = testing::decodingFailure<GLM4MoELiteConfiguration>(j);
        ASSERT_TRUE(failure) << key;
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
    // Without routed experts no layer selects experts, so the same unsupported method that was
    // refused above is accepted.
    Json dense = liteConfig();
    dense.erase("n_routed_experts");
    dense["topk_method"] = "greedy";
    EXPECT_FALSE(testing::decodingFailure<GLM4MoELiteConfiguration>(dense));
}

TEST(GLM4MoELiteModel, CompressedAttentionEqualsTheExpandedAttention) {
    Json j = liteConfig();
    j["num_hidden_layers"] = 1;
    // Scaled rotary positions bring extra factors into the attention, so the comparison also
    // covers how both forms apply them.
    j["rope_scaling"] = {{"type", "yarn"}, {"factor", 4.0}, {"mscale_all_dim", 1.0}};
    const auto f = liteFixture(j);
    auto model = loadLite(f);
    const LatentAttention& compressed = attentionOf(*model, 0);
    // Only the flag differs between the two shapes, and the rotary object is shared, so a
    // difference in the output comes from the compression itself.
    LatentAttentionShape shape = compressed.shape;
    shape.compressed = false;
    LatentAttention expanded(shape, compressed.rope);
    const std::string prefix = "model.layers.0.self_attn.";
    tensor::nn::ArrayMap parameters;
    // The expanded form is given the fixture's own checkpoint entries without sanitize, since it
    // keeps the combined key/value map. The prefix is cut off because the attention is updated on
    // its own, outside the model tree.
    for (const auto& [key, value] : brevon::testing::fixtureWeights(f)) {
        if (key.starts_with(prefix)) parameters.insert_or_assign(key.substr(prefix.size()), value);
    }
    expanded.update(parameters, tensor::nn::VerifyUpdate::all);

    // The fixed seed makes the input, and with it the tolerance derived from the output, the same
    // on each run.
    tensor::random::State seed(3);
    const Array x = tensor::random::normal({2, 6, 64}, tensor::float32, 0.0, 1.0, &seed);
    const auto mask = runtime::createAttentionMask(x, nullptr);
    const Array want = expanded(x, mask, nullptr);
    // The bound scales with the spread of the output, so it does not depend on the magnitude of
    // the random weights.
    const float tolerance = 1e-4f * testing::spreadOf(want);
    EXPECT_LE(testing::maxDifference(compressed(x, mask, nullptr), want), tolerance);

    // Through caches: the compressed cache holds one head of c + r (keys) and c (values) per position.
    const std::shared_ptr<runtime::KVCache> small = std::make_shared<runtime::KVCacheSimple>();
    const std::shared_ptr<runtime::KVCache> full = std::make_shared<runtime::KVCacheSimple>();
    const Array prefix5 = tensor::slice(x, {0, 0, 0}, {2, 5, 64});
    // Five positions are stored first and the sixth is run alone, as in generation. The two forms
    // need separate caches because their layouts differ. The mask is built from the cache before
    // the call, as the call itself advances the cache.
    compressed(prefix5, runtime::createAttentionMask(prefix5, small), small);
    expanded(prefix5, runtime::createAttentionMask(prefix5, full), full);
    const Array last = tensor::slice(x, {0, 5, 0}, {2, 6, 64});
    const Array step = compressed(last, runtime::createAttentionMask(last, small), small);
    EXPECT_LE(testing::maxDifference(step, expanded(last, runtime::createAttentionMask(last, full), full)), tolerance);
    // The single step must also match the last position of the run without a cache, which catches
    // a wrong offset that both cached forms might share.
    EXPECT_LE(testing::maxDifference(step, tensor::slice(want, {0, 5, 0}, {2, 6, 64})), tolerance);
    // A position takes 64 + 32 = 96 key values in one head, against 4 * 64 = 256 in the expanded
    // cache checked last.
    EXPECT_EQ(small->state()[0].shape(), (tensor::Shape{2, 1, 6, 96}));
    EXPECT_EQ(small->state()[1].shape(), (tensor::Shape{2, 1, 6, 64}));
    EXPECT_EQ(full->state()[0].shape(), (tensor::Shape{2, 4, 6, 64}));
}

TEST(GLM4MoELiteModel, SanitizeSplitsAFourBitKeyValueMapWithItsOwnBitsAndGroupSize) {
    Json j = liteConfig();
    j["num_hidden_layers"] = 1;
    // These settings give a map of 2 heads times 64 + 64 rows, 256 in all, over a rank of 512.
    // Both per-head parts then have an axis of at least 64, enough for a whole quantization group.
    j["num_attention_heads"] = 2;
    j["kv_lora_rank"] = 512;
    j["qk_nope_head_dim"] = 64;
    j["v_head_dim"] = 64;
    j.erase("n_routed_experts");
    GLM4MoELiteModel model(decodeLite(j));
    tensor::random::State seed(5);
    const Array full = tensor::random::normal({2 * 128, 512}, tensor::float32, 0.0, 0.05, &seed);
    // Groups of 64 at 4 bits: 512 inputs pack into 512 * 4 / 32 = 64 words and 512 / 64 = 8
    // groups, which the next two assertions confirm before the result is relied on.
    auto [packed, scales, biases] = tensor::quantize(full, 64, 4);
    ASSERT_EQ(packed.shape(-1), 64);
    ASSERT_EQ(scales.shape(-1), 8);
    const std::string q = "model.layers.0.self_attn.";
    runtime::WeightMap w = {
        {q + "kv_b_proj.weight", packed}, {q + "kv_b_proj.scales", scales}, {q + "kv_b_proj.biases", *biases}};
    // No bit count or group size is passed in, so both have to follow from the shapes: 64 words *
    // 32 / 512 = 4 bits and 512 / 8 = 64 inputs to a group.
    const auto out = model.sanitize(w);
    EXPECT_FALSE(out.contains(q + "kv_b_proj.weight") || out.contains(q + "kv_b_proj.scales"));
    EXPECT_EQ(out.at(q + "embed_q.weight").shape(), (tensor::Shape{2, 512, 8}));  // 64 inputs at 4 bits
    EXPECT_EQ(out.at(q + "embed_q.scales").shape(), (tensor::Shape{2, 512, 1}));  // group 64
    // The value part keeps the rank of 512 as its input axis, so it still has 64 words and 8
    // groups in a row; the key part was transposed and shrinks to 8 words and one group.
    EXPECT_EQ(out.at(q + "unembed_out.weight").shape(), (tensor::Shape{2, 64, 64}));
    EXPECT_EQ(out.at(q + "unembed_out.scales").shape(), (tensor::Shape{2, 64, 8}));
    EXPECT_TRUE(out.contains(q + "unembed_out.biases"));
    // The re-quantized per-head maps hold the split of the dequantized map.
    const Array heads = tensor::reshape(tensor::dequantize(packed, scales, biases, 64, 4), {2, 128, 512});
    // Within each head the first 64 rows belong to the keys and the last 64 to the values.
    const Array wantV = tensor::slice(heads, {0, 64, 0}, {2, 128, 512});
    const Array gotV = tensor::dequantize(out.at(q + "unembed_out.weight"), out.at(q + "unembed_out.scales"),
                                          out.at(q + "unembed_out.biases"), 64, 4);
    // The bound is loose because the values have been rounded to 4 bits a second time.
    EXPECT_LE(testing::maxDifference(gotV, wantV), 0.1f * testing::spreadOf(wantV));
    // The key part is stored transposed, with the rank as the output axis, so the expected slice
    // is turned the same way before the comparison.
    const Array wantK = tensor::swapaxes(tensor::slice(heads, {0, 0, 0}, {2, 64, 512}), -1, -2);
    const Array gotK = tensor::dequantize(out.at(q + "embed_q.weight"), out.at(q + "embed_q.scales"),
                                          out.at(q + "embed_q.biases"), 64, 4);
    EXPECT_LE(testing::maxDifference(gotK, wantK), 0.1f * testing::spreadOf(wantK));

    // Packed widths that give no whole bit count, and a map with one axis, are refused naming the key.
    std::vector<runtime::WeightMap> malformed = {
        {{q + "kv_b_proj.weight", tensor::zeros({256, 60}, tensor::uint32)},
         {q + "kv_b_proj.scales", scales},
         {q + "kv_b_proj.biases", *biases}},
        {{q + "kv_b_proj.weight", tensor::zeros({512})}},
        {{q + "kv_b_proj.weight", tensor::zeros({100, 512})}},
        {{q + "kv_b_proj.weight", packed}, {q + "kv_b_proj.scales", scales}},
    };
    // 60 words over 512 inputs would mean 3.75 bits. The third map has 100 rows where the
    // configuration needs 256, and the last one has scales but no biases. Returning normally
    // counts as a failure too.
    for (const auto& bad : malformed) {
        try {
            model.sanitize(bad);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("kv_b_proj"), std::string::npos) << e.what();
        }
    }
}

TEST(GLM4MoELiteModel, SanitizeDropsTheNextTokenLayersOnly) {
    Json j = liteConfig();
    // The layers are numbered 0 to 46, so index 47 is the first one past the end. Leaving out the
    // experts and narrowing the hidden size keeps 47 layers cheap to build.
    j["num_hidden_layers"] = 47;
    j.erase("n_routed_experts");
    j["hidden_size"] = 32;
    GLM4MoELiteModel model(decodeLite(j));
    runtime::WeightMap w = {{"model.layers.47.mlp.gate.weight", tensor::zeros({1})},
                            {"model.layers.470.x", tensor::zeros({1})},
                            {"model.layers.46.x", tensor::zeros({1})},
                            {"model.layers.48.x", tensor::zeros({1})}};
    const auto out = model.sanitize(w);
    // Names are matched by their leading text, so "model.layers.47" also covers
    // "model.layers.470.x", and the entries for 46 and 48 remain.
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(out.contains("model.layers.46.x") && out.contains("model.layers.48.x"));
    // With two extra layers index 48 goes as well and only 46 is left; with none, all four entries
    // stay. The map `w` is reused, so the calls must leave it unchanged.
    j["num_nextn_predict_layers"] = 2;
    EXPECT_EQ(GLM4MoELiteModel(decodeLite(j)).sanitize(w).size(), 1u);
    j["num_nextn_predict_layers"] = 0;
    EXPECT_EQ(GLM4MoELiteModel(decodeLite(j)).sanitize(w).size(), 4u);
}

TEST(GLM4MoELiteModel, LoadsRawAndStackedCheckpointsAndStaysConsistent) {
    auto model = loadLite(liteFixture(liteConfig()));
    // The quantized cache is left out of the consistency run because this attention refuses it, as
    // the end of the test shows.
    testing::expectConsistent(*model, kPrompt, kOther, {.quantizedCache = false});
    // The fixture's weights pass through sanitize once here and again on loading, so this also
    // requires sanitize to accept its own output: stacked experts and split key/value maps must
    // come through unchanged.
    auto stacked = loadLite(testing::rewrittenFixture(
        liteFixture(liteConfig()), [&](runtime::WeightMap w) { return model->sanitize(std::move(w)); }));
    EXPECT_NO_THROW(loadLite(liteFixture(liteConfig(), true)));
    const Array ids = testing::tokenRow({5, 9, 100, 3});
    EXPECT_LT(testing::maxDifference((*model)(ids, {}), (*stacked)(ids, {})), 1e-5f);

    // A prompt of seven tokens and one more step make the 8 positions seen in both shapes, with a
    // single head in every layer.
    runtime::KVCacheList cache = model->newCache(std::nullopt);
    (*model)(testing::tokenRow(kPrompt), cache);
    (*model)(testing::tokenRow({11}), cache);
    for (const auto& c : cache) {
        EXPECT_EQ(c->state()[0].shape(), (tensor::Shape{1, 1, 8, 96}));
        EXPECT_EQ(c->state()[1].shape(), (tensor::Shape{1, 1, 8, 64}));
    }
    // The quantization must come after the shape checks, since it replaces the entries of the list
    // by caches with another layout. The next call on that list then has to fail with the exact
    // message.
    runtime::maybeQuantizeKVCache(cache, 8, 32, 0);
    try {
        (*model)(testing::tokenRow({4}), cache);
        ADD_FAILURE() << "ran on a quantized cache";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "glm4_moe_lite does not support a quantized key/value cache");
    }
}

TEST(GLM4MoELiteModel, FourBitCheckpointStaysCloseToFloat) {
    Json j = liteConfig();
    // Two layers are enough for one dense layer and one with experts.
    j["num_hidden_layers"] = 2;
    testing::expectFourBitCloseToFloat<GLM4MoELiteConfiguration, GLM4MoELiteModel>(liteFixture(j),
                                                                                   {.quantizedCache = false});
    auto f = liteFixture(j);
    f.storage = brevon::testing::FixtureStorage::affine4;
    auto quantized = loadLite(f);
    // The reference points into `quantized`, which stays alive to the end of the test.
    const auto& a = attentionOf(*quantized, 1);
    auto embed = std::dynamic_pointer_cast<QuantizedMultiLinear>(a.embedQ);
    ASSERT_TRUE(embed);
    EXPECT_EQ(embed->bits(), 4);
    // A group of 32 fits exactly once into the 32 inputs of "embed_q"; the casts show that both
    // parts stay quantized after loading and are not expanded to float.
    EXPECT_EQ(embed->groupSize(), 32);
    EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedMultiLinear>(a.unembedOut));
}

}  // namespace
}  // namespace brevon::architectures
