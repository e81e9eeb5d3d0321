/*
 * Checks the Ernie 4.5 decoder on a tiny two-layer configuration: which keys decoding demands,
 * which projections carry a bias, how the rotary embedding is set up, and how tied embeddings
 * treat an output head. ernieConfig supplies the base document; the tests alter a copy, then
 * decode it or build a model from fixture weights.
 */
#include "architectures/ernie4_5.h"

#include <gtest/gtest.h>

#include "model-loading/load_weights.h"
#include "tensor/nn/rope.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

Json ernieConfig() {
    // Four heads of 64 make 256, twice hidden_size, so a head width wrongly derived as 128 / 4 =
    // 32 cannot pass the q_proj shape check.
    return Json{{"hidden_size", 128},       {"intermediate_size", 96},  {"max_position_embeddings", 4096},
                {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 64},
                {"num_hidden_layers", 2},   {"rms_norm_eps", 1e-5},     {"vocab_size", 128},
                {"rope_theta", 500000.0},   {"use_bias", true},         {"tie_word_embeddings", false}};
}

Ernie45Configuration decode(const Json& j) { return loading::decodeDocument<Ernie45Configuration>(j); }

TEST(Ernie45Configuration, EveryKeyRequired) {
    const Json full = ernieConfig();
    for (const auto& item : full.items()) {
        const std::string key = item.key();
        Json j = full;
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<Ernie45Configuration>(j, key)) << key;
    }
    const Json encoded = decode(full).toJson();
    // Twelve keys go in and twelve must come out, so encoding neither drops a setting nor adds
    // one.
    EXPECT_EQ(encoded.size(), 12u);
    EXPECT_EQ(decode(encoded).toJson(), encoded);
    Json negative = ernieConfig();
    negative["num_hidden_layers"] = -1;
    EXPECT_TRUE(testing::decodingFailure<Ernie45Configuration>(negative));
}

TEST(Ernie45Model, BiasOnAllSevenProjectionsTraditionalRotaryAndHeadWidth) {
    Json j = ernieConfig();
    j["rope_scaling"] = {{"type", "linear"}, {"factor", 4.0}};  // ignored
    auto model = testing::fixtureModel<Ernie45Configuration, Ernie45Model>(testing::ernie45Fixture(j));
    const auto params = model->flattened();
    for (const char* p : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                          "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"}) {
        EXPECT_TRUE(params.contains("model.layers.1." + std::string(p) + ".bias")) << p;
    }
    EXPECT_FALSE(params.contains("lm_head.bias"));
    EXPECT_EQ(params.at("model.layers.0.self_attn.q_proj.weight").shape(), tensor::Shape({4 * 64, 128}));
    auto rope = std::dynamic_pointer_cast<tensor::nn::RoPE>(
        static_cast<const DecoderBlock&>(*model->model()->layers[0]).attention->rope);
    ASSERT_TRUE(rope);
    EXPECT_TRUE(rope->traditional);
    // A linear factor of 4 that reached the rotary embedding would show up here as a scale other
    // than 1.
    EXPECT_EQ(rope->scale, 1.0f);
    EXPECT_EQ(rope->dims, 64);

    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

TEST(Ernie45Model, TiedCheckpointWithAHeadIsRefused) {
    Json j = ernieConfig();
    j["tie_word_embeddings"] = true;
    j["use_bias"] = false;
    auto plain = testing::fixtureModel<Ernie45Configuration, Ernie45Model>(testing::ernie45Fixture(j));
    EXPECT_EQ(plain->lmHead, nullptr);
    EXPECT_FALSE(plain->flattened().contains("model.layers.0.self_attn.o_proj.bias"));
    // The extra parentheses keep the comma between the template arguments from splitting the macro
    // argument in two.
    EXPECT_ANY_THROW(
        (testing::fixtureModel<Ernie45Configuration, Ernie45Model>(testing::withHead(testing::ernie45Fixture(j)))));
}

}  // namespace
}  // namespace brevon::architectures
