/*
 * Tests the Olmo2 configuration, its post-norm block and the removal of rotary tables by sanitize.
 * Fixtures supply models with weights, while cases that need no particular weights build
 * Olmo2Model straight from a decoded configuration. The block is recomputed by hand from its own
 * sub-layers and compared with its output, then two weights are zeroed to expose the residual
 * path. That zeroing changes the live model, so the comparison comes first, while the sub-layers
 * still contribute.
 */
#include "architectures/olmo2.h"

#include <gtest/gtest.h>

#include "tensor/nn/linear.h"
#include "tensor/nn/rope.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

Json olmo2Config() {
    return Json{{"model_type", "olmo2"},   {"hidden_size", 128},       {"num_hidden_layers", 2},
                {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                {"rms_norm_eps", 1e-6},    {"vocab_size", 128},        {"head_dim", 32}};
}

Olmo2Configuration decode(const Json& j) { return loading::decodeDocument<Olmo2Configuration>(j); }

TEST(Olmo2Configuration, DefaultsAndLimits) {
    Json minimal = {{"hidden_size", 4096},       {"num_hidden_layers", 1}, {"intermediate_size", 64},
                    {"num_attention_heads", 32}, {"rms_norm_eps", 1e-6},   {"vocab_size", 16}};
    const auto c = decode(minimal);
    // Both values are derived: 32 key-value heads from the 32 attention heads, and a head width of
    // 4096 / 32 = 128.
    EXPECT_EQ(c.kvHeads, 32);
    EXPECT_EQ(c.resolvedHeadDim(), 128);
    EXPECT_TRUE(c.tieWordEmbeddings);
    EXPECT_FALSE(c.ropeTraditional);
    EXPECT_EQ(c.ropeTheta, 10000.0f);
    const Json encoded = c.toJson();
    EXPECT_EQ(encoded.size(), 12u);  // no head_dim, max_position_embeddings or rope_scaling
    EXPECT_EQ(encoded["num_key_value_heads"], 32);

    for (const char* key : {"hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads",
                            "rms_norm_eps", "vocab_size"}) {
        Json j = minimal;
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<Olmo2Configuration>(j, key)) << key;
    }
    // head_dim may be missing, as it is in minimal, but an explicit 0 is refused and not taken as
    // unset.
    const std::pair<const char*, Json> limits[] = {
        {"vocab_size", 0}, {"num_hidden_layers", -1}, {"num_attention_heads", 0}, {"head_dim", 0}};
    for (const auto& [key, value] : limits) {
        Json j = minimal;
        j[key] = value;
        const auto failure = testing::decodingFailure<Olmo2Configuration>(j);
        ASSERT_TRUE(failure) << key;
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
    Json wrongType = minimal;
    // A string is not coerced to a flag; the wrong type fails the decoding.
    wrongType["mlp_bias"] = "yes";
    EXPECT_TRUE(testing::decodingFailure<Olmo2Configuration>(wrongType));
}

TEST(Olmo2Model, NormWidthsBiasFlagsHeadAndRotaryLayout) {
    struct Case {
        bool attentionBias, mlpBias;
    };
    // The two flags are opposite in both cases, so a layer that reads the wrong one is caught.
    for (const Case k : {Case{true, false}, Case{false, true}}) {
        Json j = olmo2Config();
        j.update({{"attention_bias", k.attentionBias}, {"mlp_bias", k.mlpBias}, {"tie_word_embeddings", false}});
        auto model = testing::fixtureModel<Olmo2Configuration, Olmo2Model>(testing::postNormFixture(j, false, true));
        const auto params = model->flattened();
        // The norms span the joined heads, not a single one: 4 · 32 = 128 for queries and 2 · 32 =
        // 64 for keys.
        EXPECT_EQ(params.at("model.layers.1.self_attn.q_norm.weight").shape(), tensor::Shape({128}));
        EXPECT_EQ(params.at("model.layers.1.self_attn.k_norm.weight").shape(), tensor::Shape({64}));
        for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"}) {
            EXPECT_EQ(params.contains("model.layers.0.self_attn." + std::string(p) + ".bias"), k.attentionBias) << p;
        }
        for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
            EXPECT_EQ(params.contains("model.layers.0.mlp." + std::string(p) + ".bias"), k.mlpBias) << p;
        }
        // The block normalises what a sub-layer puts out, so it has no norm on its input.
        EXPECT_FALSE(params.contains("model.layers.0.input_layernorm.weight"));
        ASSERT_NE(model->lmHead, nullptr);
        // Neither bias flag reaches the output head.
        EXPECT_FALSE(params.contains("lm_head.bias"));
    }
    Json traditional = olmo2Config();
    traditional["rope_traditional"] = true;
    Olmo2Model model(decode(traditional));
    // Embeddings are tied unless the configuration says otherwise, so no separate head is built.
    EXPECT_EQ(model.lmHead, nullptr);
    auto rope = std::dynamic_pointer_cast<tensor::nn::RoPE>(
        static_cast<const PostNormBlock&>(*model.model()->layers[0]).attention->rope);
    ASSERT_TRUE(rope);
    EXPECT_TRUE(rope->traditional);
    // Rotation works within one head, hence 32 and not the hidden size of 128.
    EXPECT_EQ(rope->dims, 32);
}

TEST(Olmo2Model, PostNormBlockAndItsZeroSubLayers) {
    auto model =
        testing::fixtureModel<Olmo2Configuration, Olmo2Model>(testing::postNormFixture(olmo2Config(), false, true));
    const auto& block = static_cast<const PostNormBlock&>(*model->model()->layers[0]);
    const tensor::Array x = tensor::random::normal({1, 3, 128});
    const auto mask = runtime::AttentionMaskMode::causal();
    // Each sub-layer's output is normalised before it is added back, and the feed-forward part
    // reads h, not x. Normalising the inputs instead would give a different result.
    const tensor::Array h = x + (*block.postAttentionLayerNorm)((*block.attention)(x, mask, nullptr));
    const tensor::Array expected = h + (*block.postFeedforwardLayerNorm)((*block.mlp)(h));
    EXPECT_LE(testing::maxDifference(block(x, mask, nullptr), expected), 1e-5f);

    // Zero output projections make both sub-layers output zero: the block returns its input.
    auto& o = static_cast<tensor::nn::Linear&>(*block.attention->wo);
    auto& down = static_cast<tensor::nn::Linear&>(*std::static_pointer_cast<GatedMLP>(block.mlp)->down);
    // The references reach into the block itself, so it sees the new weights. Zero stays zero
    // through the norms that follow. A bias on either projection would break this, and the
    // configuration used here sets neither bias flag.
    o.weight = tensor::zeros(o.weight.shape(), o.weight.dtype());
    down.weight = tensor::zeros(down.weight.shape(), down.weight.dtype());
    EXPECT_LE(testing::maxDifference(block(x, mask, nullptr), x), 1e-6f);
}

TEST(Olmo2Model, SanitizeDropsOnlyRotaryTables) {
    Olmo2Model model(decode(olmo2Config()));
    const tensor::Array w = tensor::ones({2});
    // The first two keys share self_attn.rotary_emb.inv_freq and are dropped, whatever stands
    // before or after it; the third shows that rotary_emb alone is not enough.
    runtime::WeightMap weights = {{"model.layers.0.self_attn.rotary_emb.inv_freq", w},
                                  {"extra.self_attn.rotary_emb.inv_freq.x", w},
                                  {"model.layers.0.self_attn.rotary_emb.other", w},
                                  {"lm_head.weight", w}};
    const auto out = model.sanitize(weights);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(out.contains("lm_head.weight"));  // kept even when tied
    EXPECT_TRUE(out.contains("model.layers.0.self_attn.rotary_emb.other"));
}

TEST(Olmo2Model, Consistent) {
    Json j = olmo2Config();
    // Both biases are switched on so that the consistency check covers those terms too.
    j.update({{"attention_bias", true}, {"mlp_bias", true}});
    auto model = testing::fixtureModel<Olmo2Configuration, Olmo2Model>(testing::postNormFixture(j, false, true));
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
