/*
 * Checks decoding, layer layout, checkpoint loading and quantized inference of a small random
 * mixture-of-experts Qwen3. Each test starts from one JSON configuration and edits a copy, so a
 * case differs from the base in just the keys it sets. Configuration tests stop at the decoded
 * struct, the rotary test builds a model without weights, and the others load fixture checkpoints.
 * Logits are then compared between storage forms, and expectConsistent is run on the loaded models
 * with two token sequences.
 */
#include "architectures/qwen3_moe.h"

#include <gtest/gtest.h>

#include "model-runtime/switch_layers.h"
#include "support/error.h"
#include "tensor/nn/rope.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/moe_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// A step of 2 over four layers makes layers 1 and 3 sparse and leaves 0 and 2 dense, so one model
// covers both kinds. Four heads of 32 give a query width of 128, not the hidden size of 64, so
// head_dim can't be mistaken for hidden_size / num_attention_heads = 16.
Json qwen3MoEConfig() {
    return Json{{"model_type", "qwen3_moe"},   {"hidden_size", 64},        {"num_hidden_layers", 4},
                {"intermediate_size", 96},     {"num_attention_heads", 4}, {"num_experts", 8},
                {"num_experts_per_tok", 2},    {"decoder_sparse_step", 2}, {"mlp_only_layers", Json::array()},
                {"moe_intermediate_size", 32}, {"rms_norm_eps", 1e-6},     {"vocab_size", 128},
                {"num_key_value_heads", 2},    {"head_dim", 32},           {"norm_topk_prob", true}};
}

Qwen3MoEConfiguration decode(const Json& j) { return loading::decodeDocument<Qwen3MoEConfiguration>(j); }

std::shared_ptr<Qwen3MoEModel> load(
    const Json& j, bool stacked = false,
    brevon::testing::FixtureStorage storage = brevon::testing::FixtureStorage::float32) {
    // The configuration is passed both as JSON and decoded, and both come from the same j. Storage
    // must be set before fixtureModel reads the fixture.
    auto f = testing::qwen3MoEFixture(j, decode(j), stacked);
    f.storage = storage;
    return testing::fixtureModel<Qwen3MoEConfiguration, Qwen3MoEModel>(f);
}

TEST(Qwen3MoEConfiguration, KeysDefaultsAndRefusals) {
    for (const char* key : {"hidden_size", "num_experts", "num_experts_per_tok", "decoder_sparse_step",
                            "mlp_only_layers", "moe_intermediate_size", "head_dim", "num_key_value_heads"}) {
        // A fresh copy for each key, so that exactly one is missing and the failure can be tied to
        // it.
        Json j = qwen3MoEConfig();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<Qwen3MoEConfiguration>(j, key)) << key;
    }
    Json minimal = qwen3MoEConfig();
    minimal.erase("model_type");
    minimal.erase("norm_topk_prob");
    const auto c = decode(minimal);
    EXPECT_EQ(c.modelType, "qwen3_moe");
    EXPECT_EQ(c.ropeTheta, 1000000.0f);
    EXPECT_FALSE(c.tieWordEmbeddings);
    EXPECT_EQ(c.maxPositionEmbeddings, 32768);
    EXPECT_FALSE(c.normTopkProb);
    // Compared as JSON after a second decode: what toJson writes must itself decode, with the
    // defaults now spelled out.
    EXPECT_EQ(decode(c.toJson()).toJson(), c.toJson());

    // Nine experts per token exceed the eight that exist, and a factor given as a word is no
    // number.
    const std::vector<std::pair<std::string, Json>> refused = {
        {"num_experts_per_tok", 0},
        {"num_experts_per_tok", 9},
        {"decoder_sparse_step", 0},
        {"rope_scaling", {{"type", "linear"}, {"factor", "two"}}},
    };
    for (const auto& [key, value] : refused) {
        Json j = qwen3MoEConfig();
        j[key] = value;
        EXPECT_TRUE(testing::decodingFailure<Qwen3MoEConfiguration>(j)) << key << " " << value.dump();
    }
    // Without experts the step and k play no part.
    Json dense = qwen3MoEConfig();
    dense["num_experts"] = 0;
    dense["decoder_sparse_step"] = 0;
    EXPECT_FALSE(testing::decodingFailure<Qwen3MoEConfiguration>(dense));
}

TEST(Qwen3MoEConfiguration, SparseLayersFollowTheStepAndTheDenseList) {
    // A layer is sparse when its index plus one is a multiple of the step: with 2, layers 1 and 3.
    auto c = decode(qwen3MoEConfig());
    EXPECT_EQ((std::vector<bool>{c.isSparseLayer(0), c.isSparseLayer(1), c.isSparseLayer(2), c.isSparseLayer(3)}),
              (std::vector<bool>{false, true, false, true}));
    // The fields are changed on the decoded struct, step by step: the dense list overrides the
    // step for layer 3, a step of 1 makes layer 0 sparse, and zero experts override both for layer
    // 1.
    c.mlpOnlyLayers = {3};
    EXPECT_FALSE(c.isSparseLayer(3));
    c.decoderSparseStep = 1;
    EXPECT_TRUE(c.isSparseLayer(0));
    c.numExperts = 0;
    EXPECT_FALSE(c.isSparseLayer(1));
}

TEST(Qwen3MoEModel, RotaryScaleFromLinearScalingOnly) {
    // The scale is 1 / factor for linear scaling: 2.0 gives 0.5, and a factor in a one-element
    // list, [4.0], gives 0.25. Another type, or a linear one without a factor, leaves it at 1.
    const std::vector<std::pair<Json, float>> cases = {
        {Json{{"type", "yarn"}, {"factor", 4.0}}, 1.0f},
        {Json{{"type", "linear"}, {"factor", 2.0}}, 0.5f},
        {Json{{"type", "linear"}}, 1.0f},
        {Json{{"type", "linear"}, {"factor", {4.0}}}, 0.25f},
    };
    for (const auto& [scaling, scale] : cases) {
        Json j = qwen3MoEConfig();
        j["rope_scaling"] = scaling;
        Qwen3MoEModel model(decode(j));
        auto rope = std::dynamic_pointer_cast<tensor::nn::RoPE>(
            static_cast<const DecoderBlock&>(*model.model()->layers[0]).attention->rope);
        ASSERT_TRUE(rope);
        EXPECT_EQ(rope->scale, scale) << scaling.dump();
        EXPECT_FALSE(rope->traditional);
    }
}

TEST(Qwen3MoEModel, LoadsPerExpertAndStackedCheckpointsAndStaysConsistent) {
    auto model = load(qwen3MoEConfig());
    const auto params = model->flattened();
    EXPECT_TRUE(params.contains("model.layers.0.mlp.gate_proj.weight"));
    // Stacked weights are {experts, output, input}: the gate maps 64 to 32 and the down projection
    // maps 32 back to 64, for eight experts.
    EXPECT_EQ(params.at("model.layers.1.mlp.switch_mlp.gate_proj.weight").shape(), tensor::Shape({8, 32, 64}));
    EXPECT_EQ(params.at("model.layers.1.mlp.switch_mlp.down_proj.weight").shape(), tensor::Shape({8, 64, 32}));
    EXPECT_EQ(params.at("model.layers.1.self_attn.q_norm.weight").shape(), tensor::Shape({32}));
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});

    // The stacked form of the same checkpoint loads unchanged and gives the same logits.
    const auto raw = testing::qwen3MoEFixture(qwen3MoEConfig(), decode(qwen3MoEConfig()), false);
    // The model's own sanitize stacks the per-expert map, so both checkpoints hold the same values
    // and the logits can be compared directly.
    const auto stackedFixture =
        testing::rewrittenFixture(raw, [&](runtime::WeightMap w) { return model->sanitize(std::move(w)); });
    auto stacked = testing::fixtureModel<Qwen3MoEConfiguration, Qwen3MoEModel>(stackedFixture);
    EXPECT_NO_THROW((load(qwen3MoEConfig(), true)));
    const Array ids = testing::tokenRow({5, 9, 100, 3});
    EXPECT_LT(testing::maxDifference((*model)(ids, {}), (*stacked)(ids, {})), 1e-5f);

    // Long prompts sort their (token, expert) pairs by expert: still consistent.
    std::vector<int32_t> longPrompt, other;
    // Forty tokens with two experts each give 80 pairs. The multipliers are odd, hence coprime to
    // 128, so the 40 ids of a prompt are distinct and within the vocabulary: 11, 48, 85, 122, 31
    // and so on.
    for (int i = 0; i < 40; ++i) {
        longPrompt.push_back((i * 37 + 11) % 128);
        other.push_back((i * 53 + 5) % 128);
    }
    testing::expectConsistent(*model, longPrompt, other, {.maxKVSize = std::nullopt, .quantizedCache = false});
}

TEST(Qwen3MoEModel, FourBitExpertsStayCloseToFloat) {
    Json j = qwen3MoEConfig();
    // Two layers are enough: layer 1 is still sparse under the step of 2.
    j["num_hidden_layers"] = 2;
    auto plain = load(j);
    auto quantized = load(j, false, brevon::testing::FixtureStorage::affine4);
    const auto& block =
        static_cast<const SparseMoeBlock&>(*static_cast<const DecoderBlock&>(*quantized->model()->layers[1]).mlp);
    // Without this check the comparison below would also pass if the experts had stayed in float.
    EXPECT_TRUE(std::dynamic_pointer_cast<runtime::QuantizedSwitchLinear>(block.switchMLP->gateProj));
    const Array ids = testing::tokenRow({5, 9, 100, 3, 42, 7});
    const Array reference = (*plain)(ids, {});
    // The tolerance follows the spread of the float logits: a spread of 2 would allow a difference
    // of 0.3.
    EXPECT_LT(testing::maxDifference((*quantized)(ids, {}), reference), 0.15f * testing::spreadOf(reference));
    testing::expectConsistent(*quantized, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

TEST(Qwen3MoEModel, SanitizeDropsATiedHeadAndNamesAMissingExpert) {
    Json j = qwen3MoEConfig();
    j["tie_word_embeddings"] = true;
    auto model = load(j);
    EXPECT_EQ(model->lmHead, nullptr);
    // The head is dropped because the embeddings are tied, and the norm stays, which leaves one
    // entry.
    runtime::WeightMap tied = {{"lm_head.weight", tensor::zeros({2, 2})}, {"model.norm.weight", tensor::ones({2})}};
    EXPECT_EQ(model->sanitize(tied).size(), 1u);

    auto f = testing::qwen3MoEFixture(qwen3MoEConfig(), decode(qwen3MoEConfig()), false);
    // Layer 3 is sparse, so it needs all eight experts, and taking one tensor of expert 5 leaves a
    // gap in the stack.
    std::erase_if(f.weights.entries,
                  [](const auto& e) { return e.key == "model.layers.3.mlp.experts.5.down_proj.weight"; });
    try {
        testing::fixtureModel<Qwen3MoEConfiguration, Qwen3MoEModel>(f);
        // Reached only if loading didn't throw. The handler then requires the full key in the
        // message, so that a user can find the missing tensor.
        ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("model.layers.3.mlp.experts.5.down_proj.weight"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace brevon::architectures
