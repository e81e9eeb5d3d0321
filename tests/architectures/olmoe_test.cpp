/*
 * Checks OlmoE from configuration defaults to loaded mixture-of-experts weights. Configs go
 * through decode, and load turns one into a fixture, picks how its weights are stored and builds
 * the model from it. The model tests look at parameter shapes first, then at logits and
 * consistency, for float and 4-bit weights. Expert tensors may arrive one per expert or already
 * stacked; in the model they are one tensor with the experts on axis 0.
 */
#include "architectures/olmoe.h"

#include <gtest/gtest.h>

#include "model-runtime/rope.h"
#include "model-runtime/switch_layers.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/moe_fixtures.h"

namespace brevon::architectures {
namespace {

using brevon::testing::FixtureStorage;
using testing::Json;

// Four heads of width 32 give 128 query features, twice the hidden size of 64. A shape derived
// from the hidden size instead of the head width therefore shows up in the norm checks below.
Json olmoeConfig() {
    return Json{{"hidden_size", 64},        {"num_hidden_layers", 2},   {"intermediate_size", 32},
                {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-5},
                {"head_dim", 32},           {"vocab_size", 128},        {"num_experts", 8},
                {"num_experts_per_tok", 2}};
}

OlmoEConfiguration decode(const Json& j) { return loading::decodeDocument<OlmoEConfiguration>(j); }

// Storage has to be set on the fixture before the model is made, since fixtureModel takes the
// weights from it. With stacked false the experts come as separate tensors.
std::shared_ptr<OlmoEModel> load(const Json& j, bool stacked = false,
                                 FixtureStorage storage = FixtureStorage::float32) {
    auto f = testing::olmoeFixture(j, decode(j), stacked);
    f.storage = storage;
    return testing::fixtureModel<OlmoEConfiguration, OlmoEModel>(f);
}

TEST(OlmoEConfiguration, DefaultsAndRefusals) {
    // Neither "head_dim" nor "num_key_value_heads" is given: the head width falls back to 2048 /
    // 16 = 128 and the key/value heads to the 16 attention heads.
    Json j = {{"hidden_size", 2048},       {"num_hidden_layers", 16}, {"intermediate_size", 1024},
              {"num_attention_heads", 16}, {"rms_norm_eps", 1e-5},    {"vocab_size", 50304},
              {"num_experts", 64},         {"num_experts_per_tok", 8}};
    const auto c = decode(j);
    EXPECT_EQ(c.resolvedHeadDim(), 128);
    EXPECT_EQ(c.kvHeads, 16);
    EXPECT_TRUE(c.tieWordEmbeddings);
    EXPECT_FALSE(c.normTopkProb);
    EXPECT_EQ(c.ropeTheta, 10000.0f);
    // Encoding a decoded configuration and decoding it again must lose nothing, filled-in defaults
    // included.
    EXPECT_EQ(decode(c.toJson()).toJson(), c.toJson());
    for (const char* key : {"num_experts", "num_experts_per_tok", "intermediate_size"}) {
        Json missing = j;
        missing.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<OlmoEConfiguration>(missing, key)) << key;
    }
    // The two values lie just outside the range for 64 experts: none chosen, and one more than
    // exist.
    for (int k : {0, 65}) {
        Json bad = j;
        bad["num_experts_per_tok"] = k;
        EXPECT_TRUE(testing::decodingFailure<OlmoEConfiguration>(bad)) << k;
    }
    Json dynamic = olmoeConfig();
    dynamic["rope_scaling"] = {{"type", "dynamic"}, {"factor", 2.0}};
    // The scaling type is refused with the rope error, not with a decoding failure.
    EXPECT_THROW(OlmoEModel{decode(dynamic)}, runtime::RopeConfigurationError);
}

TEST(OlmoEModel, TiedByDefaultWithFullWidthNormsAndStaysConsistent) {
    auto model = load(olmoeConfig());
    EXPECT_EQ(model->lmHead, nullptr);
    const auto params = model->flattened();
    // The norms span the joined heads, not a single one: 4 * 32 = 128 for queries and 2 * 32 = 64
    // for keys.
    EXPECT_EQ(params.at("model.layers.0.self_attn.q_norm.weight").shape(), tensor::Shape({4 * 32}));
    EXPECT_EQ(params.at("model.layers.0.self_attn.k_norm.weight").shape(), tensor::Shape({2 * 32}));
    // The axes are experts, intermediate size and hidden size.
    EXPECT_EQ(params.at("model.layers.1.mlp.switch_mlp.up_proj.weight").shape(), tensor::Shape({8, 32, 64}));
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});

    // Biases on attention and experts, an untied head, the stacked form: loads and stays consistent.
    Json biased = olmoeConfig();
    biased.update(
        {{"attention_bias", true}, {"mlp_bias", true}, {"tie_word_embeddings", false}, {"norm_topk_prob", true}});
    auto withBias = load(biased);
    EXPECT_TRUE(withBias->flattened().contains("model.layers.1.mlp.switch_mlp.down_proj.bias"));
    EXPECT_TRUE(withBias->lmHead);
    testing::expectConsistent(*withBias, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
    EXPECT_NO_THROW(load(biased, true));
}

TEST(OlmoEModel, QuantizedPerExpertCheckpointStacksAllThreeParts) {
    auto plain = load(olmoeConfig());
    auto quantized = load(olmoeConfig(), false, FixtureStorage::affine4);
    const auto params = quantized->flattened();
    for (const char* part : {"weight", "scales", "biases"}) {
        // Scales and biases need the expert axis as much as the weight does: with 8 experts, each
        // part must have 8 as its first dimension.
        EXPECT_EQ(params.at(std::string("model.layers.0.mlp.switch_mlp.gate_proj.") + part).shape(0), 8) << part;
    }
    const Array ids = testing::tokenRow({5, 9, 100, 3, 42, 7});
    const Array reference = (*plain)(ids, {});
    // Rounding to 4 bits moves the logits, so the bound is relative: 15% of the spread of the
    // float model's own output.
    EXPECT_LT(testing::maxDifference((*quantized)(ids, {}), reference), 0.15f * testing::spreadOf(reference));
    testing::expectConsistent(*quantized, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});

    // A stacked map passes unchanged.
    runtime::WeightMap stacked = {{"model.layers.0.mlp.switch_mlp.up_proj.weight", tensor::zeros({8, 2, 2})}};
    EXPECT_EQ(plain->sanitize(stacked).size(), 1u);
}

}  // namespace
}  // namespace brevon::architectures
