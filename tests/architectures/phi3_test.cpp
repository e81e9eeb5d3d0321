/*
 * Checks Phi3, which fuses query, key and value into one projection, and gate and up into another.
 * Configs pass through decode; rope tests then inspect an attention layer or the result of
 * makePhi3Rope directly, while the other tests load whole models. The fused layout is proved
 * against a Llama model: its separate weights are joined row by row, and both models must give the
 * same logits. The last test runs the consistency checks with the long-context rope in place.
 */
#include "architectures/phi3.h"

#include <gtest/gtest.h>

#include <set>

#include "architectures/llama.h"
#include "model-runtime/rope.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;
using testing::ModelFixture;

// The maximum of 256 positions is above the original 64, so a long-context rope has a real
// extension to deal with.
Json phi3Config() {
    return Json{{"model_type", "phi3"},           {"hidden_size", 128},
                {"num_hidden_layers", 2},         {"intermediate_size", 96},
                {"num_attention_heads", 4},       {"num_key_value_heads", 2},
                {"rms_norm_eps", 1e-5},           {"vocab_size", 128},
                {"max_position_embeddings", 256}, {"original_max_position_embeddings", 64}};
}

Phi3Configuration decode(const Json& j) { return loading::decodeDocument<Phi3Configuration>(j); }

// Both casts are unchecked and hold only while Phi3Model builds its layers as DecoderBlock with a
// Phi3Attention inside. The reference points into the model, which has to outlive it.
const Phi3Attention& firstAttention(const Phi3Model& model) {
    return static_cast<const Phi3Attention&>(*static_cast<const DecoderBlock&>(*model.model()->layers[0]).attention);
}

TEST(Phi3Configuration, RequiredKeysWithoutFallbacks) {
    for (const char* key : {"num_key_value_heads", "max_position_embeddings", "original_max_position_embeddings"}) {
        Json j = phi3Config();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<Phi3Configuration>(j, key)) << key;
    }
    Json wrongType = phi3Config();
    // A string in place of the factor list must make decoding fail, not be dropped as if the list
    // were absent.
    wrongType["rope_scaling"] = {{"type", "longrope"}, {"long_factor", "many"}};
    EXPECT_TRUE(testing::decodingFailure<Phi3Configuration>(wrongType));
    const auto c = decode(phi3Config());
    // Without "partial_rotary_factor" the rotation covers the whole head.
    EXPECT_EQ(c.ropeDim(), c.headDim());
    EXPECT_FALSE(c.toJson().contains("rope_scaling"));
}

TEST(Phi3Attention, PositionalEncodingChoice) {
    // One factor belongs to each pair of rotated dimensions: 96 / 2 = 48.
    const std::vector<float> factors(48, 1.5f);
    struct Case {
        Json scaling;  // null: none
        Phi3Attention::PositionalEncoding encoding;
        float scale;  // of the plain layer
    };
    const auto su = Phi3Attention::PositionalEncoding::suScaledRoPE;
    const auto plain = Phi3Attention::PositionalEncoding::rope;
    // The long-context layer needs a type of "longrope" or "su" and both factor lists; with the
    // short list gone, the choice falls back to the plain layer. The plain layer is scaled only
    // for "linear" with a factor, to 1 / 2.0 = 0.5. A "dynamic" type or a factor without a type
    // leaves the scale at 1.
    const Case cases[] = {
        {Json{{"type", "longrope"}, {"long_factor", factors}, {"short_factor", factors}}, su, 1},
        {Json{{"type", "su"}, {"long_factor", factors}, {"short_factor", factors}}, su, 1},
        {Json{{"type", "longrope"}, {"long_factor", factors}}, plain, 1},
        {Json{{"type", "linear"}, {"factor", 2.0}}, plain, 0.5f},
        {Json{{"type", "linear"}}, plain, 1},
        {Json{{"type", "dynamic"}, {"factor", 4.0}}, plain, 1},
        {Json{{"factor", 4.0}}, plain, 1},
        {Json(), plain, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scaling.dump());
        // headDim 128 with a partial factor of 0.75: the rotary width is 96 (48 factor entries).
        Json j = {{"hidden_size", 512},
                  {"num_hidden_layers", 1},
                  {"intermediate_size", 64},
                  {"num_attention_heads", 4},
                  {"num_key_value_heads", 4},
                  {"rms_norm_eps", 1e-5},
                  {"vocab_size", 16},
                  {"max_position_embeddings", 131072},
                  {"original_max_position_embeddings", 4096},
                  {"partial_rotary_factor", 0.75}};
        // A null case leaves the key out altogether, which is not the same input as a
        // "rope_scaling" of null.
        if (!k.scaling.is_null()) j["rope_scaling"] = k.scaling;
        const auto c = decode(j);
        EXPECT_EQ(c.ropeDim(), 96);
        Phi3Attention attention(c);
        EXPECT_EQ(attention.encoding, k.encoding);
        if (k.encoding == plain) {
            auto rope = std::dynamic_pointer_cast<tensor::nn::RoPE>(attention.rope);
            // The scale and width are read through this pointer, so a layer of another class has
            // to stop the test here.
            ASSERT_TRUE(rope);
            EXPECT_EQ(rope->scale, k.scale);
            EXPECT_EQ(rope->dims, 96);
        }
    }
    // The m-scales are not passed: the same layer as without them.
    Json with = {{"type", "longrope"}, {"long_factor", factors}, {"short_factor", factors}};
    Json base = phi3Config();
    base.update({{"hidden_size", 512},
                 {"num_attention_heads", 4},
                 {"partial_rotary_factor", 0.75},
                 {"max_position_embeddings", 131072},
                 {"original_max_position_embeddings", 4096}});
    base["rope_scaling"] = with;
    // makePhi3Rope returns a pair whose first member is the layer; the cast gives null if it is
    // not the long-context class, which the assertion below catches before use.
    auto plainSu = std::dynamic_pointer_cast<runtime::SuScaledRoPE>(makePhi3Rope(decode(base)).first);
    with["long_mscale"] = 1.19;
    with["short_mscale"] = 1.0;
    base["rope_scaling"] = with;
    auto scaledSu = std::dynamic_pointer_cast<runtime::SuScaledRoPE>(makePhi3Rope(decode(base)).first);
    ASSERT_TRUE(plainSu && scaledSu);
    EXPECT_EQ(plainSu->scale(), scaledSu->scale());
    // The comparison is exact because a scale taken from the length ratio 131072 / 4096 = 32 lies
    // very close: sqrt(1 + ln 32 / ln 4096) is about 1.1902.
    EXPECT_NE(scaledSu->scale(), 1.19f);
    EXPECT_EQ(plainSu->freqs().toVector<float>(), scaledSu->freqs().toVector<float>());
}

TEST(Phi3Attention, FusedProjectionSplitsQueryKeyValueRows) {
    // 3072 hidden, 32 heads, 32 KV heads: 9216 rows, split at 3072 and 6144.
    Json big = phi3Config();
    big.update({{"hidden_size", 3072}, {"num_attention_heads", 32}, {"num_key_value_heads", 32}});
    Phi3Attention attention(decode(big));
    // The rows are three blocks of 32 heads * 96 = 3072, one each for query, key and value.
    EXPECT_EQ(attention.flattened().at("qkv_proj.weight").shape(), tensor::Shape({9216, 3072}));

    // A Phi3 model whose fused rows are a Llama model's q, k, v (and gate, up) computes the same logits.
    Json llamaConfig = phi3Config();
    // An untied head gives both models an output matrix of their own, taken from the same weight
    // map.
    llamaConfig["tie_word_embeddings"] = false;
    ModelFixture llama = testing::withHead(testing::llamaFixture(llamaConfig));
    auto weights = brevon::testing::fixtureWeights(llama);
    LlamaModel reference(loading::decodeDocument<LlamaConfiguration>(llamaConfig));
    reference.update(weights, tensor::nn::VerifyUpdate::all);
    for (int i = 0; i < 2; ++i) {
        const std::string p = testing::layerPrefix(i);
        // Axis 0 holds the output rows, so joining there keeps each projection whole: 128 query
        // rows, then 64 key and 64 value rows, 256 in all. The order matters, as the layer splits
        // by position; swapped blocks of equal size would still load but change the logits.
        weights[p + "self_attn.qkv_proj.weight"] =
            tensor::concatenate({weights[p + "self_attn.q_proj.weight"], weights[p + "self_attn.k_proj.weight"],
                                 weights[p + "self_attn.v_proj.weight"]},
                                0);
        // Gate comes first, then up, with 96 rows each. Swapping them would keep the shape and put
        // the activation on the wrong half.
        weights[p + "mlp.gate_up_proj.weight"] =
            tensor::concatenate({weights[p + "mlp.gate_proj.weight"], weights[p + "mlp.up_proj.weight"]}, 0);
        // The separate weights can go only after the joins above have read them. Left in the map,
        // they would be keys that the fused model has no parameter for.
        for (const char* part :
             {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "mlp.gate_proj", "mlp.up_proj"}) {
            weights.erase(p + part + ".weight");
        }
    }
    Phi3Model fused(decode(phi3Config()));
    fused.update(weights, tensor::nn::VerifyUpdate::all);
    const auto tokens = testing::tokenRow({4, 8, 15, 16, 23, 42});
    const auto expected = reference(tokens, {});
    // The two models multiply matrices of different shapes, which may round differently, so the
    // bound is a small fraction of the logit spread, not zero.
    EXPECT_LE(testing::maxDifference(fused(tokens, {}), expected), 1e-5f * testing::spreadOf(expected));
}

TEST(Phi3Model, CheckpointKeysTiedAndUntiedAndLoraKeys) {
    Json tied = phi3Config();
    tied["tie_word_embeddings"] = true;
    for (const Json& c : {phi3Config(), tied}) {
        auto model = testing::fixtureModel<Phi3Configuration, Phi3Model>(testing::phi3Fixture(c));
        // The fallback of false mirrors the model: a config without the key must get a head of its
        // own.
        EXPECT_EQ(model->lmHead == nullptr, c.value("tie_word_embeddings", false));
    }
    Phi3Model model(decode(phi3Config()));
    const auto keys = model.loraDefaultKeys();
    // The count is checked apart from the set below, which would hide a duplicate key; the set in
    // turn makes the order irrelevant.
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              std::set<std::string>({"self_attn.qkv_proj", "self_attn.o_proj", "mlp.gate_up_proj", "mlp.down_proj"}));
}

TEST(Phi3Model, ConsistentAcrossCachesBatchesAndCopies) {
    Json config = phi3Config();
    // Heads of width 128 / 4 = 32 with half of it rotated give 16 dimensions, hence 8 entries in
    // each factor list.
    config["partial_rotary_factor"] = 0.5;
    config["rope_scaling"] = {{"type", "longrope"},
                              {"long_factor", std::vector<float>(8, 2.0f)},
                              {"short_factor", std::vector<float>(8, 1.0f)}};
    auto model = testing::fixtureModel<Phi3Configuration, Phi3Model>(testing::phi3Fixture(config));
    // Makes sure the long-context layer was really chosen; with the plain fallback the consistency
    // check would pass without covering it.
    EXPECT_EQ(firstAttention(*model).encoding, Phi3Attention::PositionalEncoding::suScaledRoPE);
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
