/*
 * Checks MiniMaxModel on a two-layer expert model: which keys decoding demands, how much of each
 * head is rotated, which parameters exist, and how eight-bit weights are scaled at load. The
 * helpers decode and load take the same JSON through the configuration and through a fixture, so
 * expected shapes follow from minimaxConfig. The load tests edit the fixture's entry list before
 * loading, replacing entries by erasing the old one first.
 */
#include "architectures/minimax.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tensor/nn/rope.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/moe_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// head_dim is 32 although 64 / 4 would give 16, so a test can tell the explicit value from the
// derived one.
Json minimaxConfig() {
    return Json{{"model_type", "minimax"},   {"hidden_size", 64},        {"intermediate_size", 32},
                {"num_attention_heads", 4},  {"num_key_value_heads", 2}, {"max_position_embeddings", 4096},
                {"num_experts_per_tok", 2},  {"num_local_experts", 8},   {"shared_intermediate_size", 0},
                {"num_hidden_layers", 2},    {"rms_norm_eps", 1e-5},     {"rope_theta", 10000.0},
                {"rotary_dim", 8},           {"vocab_size", 128},        {"tie_word_embeddings", false},
                {"scoring_func", "sigmoid"}, {"use_qk_norm", true},      {"head_dim", 32}};
}

MiniMaxConfiguration decode(const Json& j) { return loading::decodeDocument<MiniMaxConfiguration>(j); }

std::shared_ptr<MiniMaxModel> load(const testing::ModelFixture& f) {
    return testing::fixtureModel<MiniMaxConfiguration, MiniMaxModel>(f);
}

TEST(MiniMaxConfiguration, EveryKeyButHeadDimRequired) {
    const Json full = minimaxConfig();
    // The loop erases one key at a time from the full document. An optional key added to
    // minimaxConfig would fail here unless it is skipped like head_dim.
    for (const auto& item : full.items()) {
        if (item.key() == "head_dim") continue;
        Json j = full;
        j.erase(item.key());
        EXPECT_TRUE(testing::failsWithMissingKey<MiniMaxConfiguration>(j, item.key())) << item.key();
    }
    EXPECT_EQ(decode(full).resolvedHeadDim(), 32);
    Json derived = full;
    derived.erase("head_dim");
    // Without head_dim the width is hidden_size / num_attention_heads, 64 / 4 = 16.
    EXPECT_EQ(decode(derived).resolvedHeadDim(), 16);
    EXPECT_EQ(decode(decode(full).toJson()).toJson(), decode(full).toJson());
    // The three values break different rules: 0 rotates nothing, 7 cannot be split into pairs, and
    // 34 is even but wider than the head of 32.
    for (int rotary : {0, 7, 34}) {
        Json j = full;
        j["rotary_dim"] = rotary;
        EXPECT_TRUE(testing::decodingFailure<MiniMaxConfiguration>(j)) << rotary;
    }
}

TEST(MiniMaxModel, PartialRotaryLeavesTheTrailingFeaturesUnrotated) {
    MiniMaxModel model(decode(minimaxConfig()));
    const auto& attention = *static_cast<const DecoderBlock&>(*model.model()->layers[0]).attention;
    auto rope = std::dynamic_pointer_cast<tensor::nn::RoPE>(attention.rope);
    ASSERT_TRUE(rope);
    EXPECT_EQ(rope->dims, 8);
    EXPECT_FALSE(rope->traditional);
    EXPECT_EQ(attention.scale, std::pow(32.0f, -0.5f));
    const Array x = tensor::random::normal({1, 4, 3, 16});
    // The offset of 5 matters: at position 0 a rotation changes nothing, so the check on the first
    // 8 features would be weaker. Features 8 to 15 must come back bit for bit, hence the tolerance
    // of zero.
    const Array y = (*rope)(x, 5);
    EXPECT_EQ(testing::maxDifference(tensor::slice(y, {0, 0, 0, 8}, {1, 4, 3, 16}),
                                     tensor::slice(x, {0, 0, 0, 8}, {1, 4, 3, 16})),
              0.0f);
    EXPECT_GT(testing::maxDifference(tensor::slice(y, {0, 0, 0, 0}, {1, 4, 3, 8}),
                                     tensor::slice(x, {0, 0, 0, 0}, {1, 4, 3, 8})),
              1e-3f);
}

TEST(MiniMaxModel, LoadsWithOrWithoutQKNormsAndStaysConsistent) {
    auto model = load(testing::minimaxFixture(minimaxConfig(), decode(minimaxConfig()), false));
    const auto params = model->flattened();
    // The query norm spans all heads joined, 4 * 32 = 128, and not a single head of 32.
    EXPECT_EQ(params.at("model.layers.0.self_attn.q_norm.weight").shape(), tensor::Shape({128}));
    EXPECT_EQ(params.at("model.layers.0.block_sparse_moe.e_score_correction_bias").shape(), tensor::Shape({8}));
    EXPECT_EQ(params.at("model.layers.0.block_sparse_moe.switch_mlp.up_proj.weight").shape(),
              tensor::Shape({8, 32, 64}));
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});

    Json plain = minimaxConfig();
    plain["use_qk_norm"] = false;
    plain["tie_word_embeddings"] = true;
    auto noNorms = load(testing::minimaxFixture(plain, decode(plain), true));
    EXPECT_FALSE(noNorms->flattened().contains("model.layers.0.self_attn.q_norm.weight"));
    EXPECT_EQ(noNorms->lmHead, nullptr);
    // q/k norm tensors without "use_qk_norm" match no parameter: the load fails.
    auto extra = testing::minimaxFixture(plain, decode(plain), false);
    extra.weights.norm("model.layers.0.self_attn.q_norm", 128);
    EXPECT_ANY_THROW(load(extra));
}

TEST(MiniMaxModel, EightBitFloatWeightsAreScaledPerBlockAtLoad) {
    auto f = testing::minimaxFixture(minimaxConfig(), decode(minimaxConfig()), false);
    const std::string key = "model.layers.1.self_attn.o_proj.weight";
    // The fixture already has a float entry under this key, so it goes before the eight-bit one is
    // added; otherwise the key would be listed twice.
    std::erase_if(f.weights.entries, [&](const auto& e) { return e.key == key; });
    // F8_E4M3 0x38 is 1.0 and 0x40 is 2.0; one 128 x 128 block covers the [64, 128] weight.
    std::string bytes(64 * 128, '\x38');
    // The last byte is element [63, 127]. With the scale 0.5 it loads as 2.0 * 0.5 = 1.0, while
    // the others load as 1.0 * 0.5 = 0.5, so both the decoding of the bytes and the multiplication
    // are checked.
    bytes[64 * 128 - 1] = '\x40';
    f.weights.raw(key, "F8_E4M3", {64, 128}, bytes);
    const float half = 0.5f;
    f.weights.raw("model.layers.1.self_attn.o_proj.weight_scale_inv", "F32", {1, 1},
                  std::string(reinterpret_cast<const char*>(&half), sizeof half));
    // A scale without its weight is dropped.
    f.weights.raw("model.layers.1.self_attn.missing.weight_scale_inv", "F32", {1, 1},
                  std::string(reinterpret_cast<const char*>(&half), sizeof half));
    auto model = load(f);
    // The cast to float32 lets the test read exact values whatever type the model keeps the weight
    // in.
    const Array w = model->flattened().at(key).astype(tensor::float32);
    EXPECT_EQ(tensor::slice(w, {0, 0}, {1, 1}).item<float>(), 0.5f);
    EXPECT_EQ(tensor::slice(w, {63, 127}, {64, 128}).item<float>(), 1.0f);

    // A scale whose block grid does not fit fails the load naming both keys.
    auto wrong = f;
    std::erase_if(wrong.weights.entries, [](const auto& e) { return e.key.ends_with("o_proj.weight_scale_inv"); });
    // Eight bytes are two F32 scales in a 2 x 1 grid, but a 64 x 128 weight has only one row of
    // blocks. The message is searched for the end of the scale's key.
    wrong.weights.raw("model.layers.1.self_attn.o_proj.weight_scale_inv", "F32", {2, 1}, std::string(8, '\0'));
    try {
        load(wrong);
        ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("o_proj.weight_scale_inv"), std::string::npos) << e.what();
    }
}

TEST(MiniMaxModel, FourBitExpertsStayCloseToFloat) {
    testing::expectFourBitCloseToFloat<MiniMaxConfiguration, MiniMaxModel>(
        testing::minimaxFixture(minimaxConfig(), decode(minimaxConfig()), false));
}

}  // namespace
}  // namespace brevon::architectures
