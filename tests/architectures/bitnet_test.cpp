/*
 * Checks linear layers whose ternary weights are packed four to a byte, and the model built from
 * them. The first tests run a single layer and the product shared by several layers, the next ones
 * cover configuration decoding and the filtering of loaded weights, and the last loads a complete
 * model and compares its logits along several paths. The packing runs along the output axis, so a
 * layer with n outputs stores ⌈n/4⌉ rows of bytes, and packed weights must stay uint8 through
 * sanitizing and loading.
 */
#include "architectures/bitnet.h"

#include <gtest/gtest.h>

#include "tests/architectures/gemma_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

Json tinyConfig() {
    return Json{{"hidden_size", 64},        {"num_hidden_layers", 2},   {"intermediate_size", 96},
                {"num_attention_heads", 2}, {"num_key_value_heads", 1}, {"rms_norm_eps", 1e-5},
                {"vocab_size", 128}};
}

BitnetConfiguration decode(const Json& j) { return loading::decodeDocument<BitnetConfiguration>(j); }

const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64, 11, 90};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127, 8, 9};

TEST(BitLinear, ShapesZeroCodesAndBias) {
    BitLinear layer(256, 512, true);
    // 0x55 is 01 01 01 01 in binary, so each byte holds four codes of 1, the code for a zero
    // weight. The 512 outputs need 512 / 4 = 128 rows.
    layer.weight = tensor::full({128, 256}, Array(static_cast<uint8_t>(0x55)), tensor::uint8);
    layer.weightScale = tensor::ones({1}, tensor::float32);
    // A different bias for each output makes a shifted or reordered output visible, which a
    // constant bias would hide.
    layer.bias = tensor::arange(0, 512, 1, tensor::float32);
    const Array x3 = tensor::random::normal({2, 3, 256});
    const Array y3 = layer(x3);
    EXPECT_EQ(y3.shape(), tensor::Shape({2, 3, 512}));
    // Every code 1: the bias alone.
    EXPECT_EQ(
        testing::maxDifference(tensor::slice(y3, {1, 2, 0}, {2, 3, 512}), tensor::reshape(*layer.bias, {1, 1, 512})),
        0.0f);
    EXPECT_EQ(layer(tensor::random::normal({6, 256})).shape(), tensor::Shape({6, 512}));

    // The placeholder's float64 scale gives a float64 result; a BitLinear is no linear layer.
    BitLinear fresh(8, 4);
    EXPECT_EQ(fresh.weight.shape(), tensor::Shape({1, 8}));
    EXPECT_EQ(fresh(tensor::ones({1, 8})).dtype(), tensor::float64);
    EXPECT_EQ(dynamic_cast<tensor::nn::Linear*>(static_cast<tensor::nn::Module*>(&fresh)), nullptr);
    EXPECT_EQ(BitLinear(8, 6).weight.shape(), tensor::Shape({2, 8}));  // ⌈6/4⌉ rows
    // Two rows hold 8 codes for 6 outputs. Construction accepts this, but the call throws.
    EXPECT_THROW(BitLinear(8, 6)(tensor::ones({1, 8})), Error);
}

// The attention's and MLP's shared product: each layer's own result with its bias, leading axes kept.
TEST(BitLinear, SharedLayersEqualEachLayerAlone) {
    // Unequal output widths and one layer without bias expose a wrong split offset or a bias added
    // to the wrong layer.
    std::vector<std::shared_ptr<BitLinear>> layers = {std::make_shared<BitLinear>(64, 32, true),
                                                      std::make_shared<BitLinear>(64, 8, false),
                                                      std::make_shared<BitLinear>(64, 16, true)};
    for (size_t i = 0; i < layers.size(); ++i) {
        auto& l = *layers[i];
        // Drawn as int32 because the upper bound 256 does not fit in a uint8, then narrowed to
        // packed bytes.
        l.weight = tensor::random::randint(0, 256, l.weight.shape(), tensor::int32).astype(tensor::uint8);
        // The scales 0.5, 1.0 and 1.5 are exact in bfloat16 and differ, so a scale taken from
        // another layer changes the result.
        l.weightScale = tensor::full({1}, Array(0.5f * static_cast<float>(i + 1)), tensor::bfloat16);
        if (l.bias) l.bias = tensor::random::normal({l.outFeatures});
    }
    const Array x = tensor::random::normal({2, 3, 64});
    const auto ys = applyShared(x, {layers[0].get(), layers[1].get(), layers[2].get()});
    ASSERT_EQ(ys.size(), 3u);
    for (size_t i = 0; i < layers.size(); ++i) {
        const Array solo = (*layers[i])(x);
        EXPECT_EQ(ys[i].shape(), tensor::Shape({2, 3, layers[i]->outFeatures}));
        EXPECT_EQ(testing::maxDifference(ys[i], solo), 0.0f) << i;
    }
}

TEST(BitnetConfiguration, DefaultsAndRefusedWidths) {
    const auto c = decode(tinyConfig());
    EXPECT_EQ(c.modelType, "bitnet");
    EXPECT_EQ(c.headDim(), 32);
    EXPECT_TRUE(c.tieWordEmbeddings);
    Json noKv = tinyConfig();
    // An absent KV head count falls back to num_attention_heads, here 2, and stays absent when the
    // configuration is written back.
    noKv.erase("num_key_value_heads");
    EXPECT_EQ(decode(noKv).kvHeads(), 2);
    const Json back = decode(noKv).toJson();
    // Pins the number of written keys, so a field added to this output needs the count raised.
    EXPECT_EQ(back.size(), 12u);
    EXPECT_FALSE(back.contains("head_dim") || back.contains("num_key_value_heads") || back.contains("rope_scaling"));
    EXPECT_EQ(back["tie_word_embeddings"], true);

    BitnetModel model(c);
    EXPECT_EQ(model.lmHead, nullptr);
    EXPECT_EQ(model.kvHeads(), (std::vector<int>{1, 1}));
    Json untied = tinyConfig();
    untied["tie_word_embeddings"] = false;
    BitnetModel withHead(decode(untied));
    ASSERT_NE(withHead.lmHead, nullptr);
    // The separate head is a full 128 x 64 matrix; packed codes would give 128 / 4 = 32 rows.
    EXPECT_EQ(withHead.flattened().at("lm_head.weight").shape(), tensor::Shape({128, 64}));

    struct Bad {
        const char* key;
        Json value;
    };
    // Widths the ternary kernel cannot take, and heads × head size other than hidden_size.
    const Bad bad[] = {{"hidden_size", 66}, {"intermediate_size", 90}, {"head_dim", 30}, {"head_dim", 16}};
    for (const auto& b : bad) {
        Json j = tinyConfig();
        j[b.key] = b.value;
        auto failure = testing::decodingFailure<BitnetConfiguration>(j);
        ASSERT_TRUE(failure) << b.key;
        EXPECT_NE(std::string(failure->what()).find(b.key), std::string::npos) << failure->what();
    }
}

TEST(BitnetModel, SanitizeLoraKeysAndBiases) {
    BitnetModel model(decode(tinyConfig()));
    const Array w = tensor::zeros({4, 4}, tensor::uint8);
    const Array s = tensor::ones({1}, tensor::bfloat16);
    // Two entries are dropped: the rotary frequencies, matched even for layer 3 of a model with
    // two layers, and lm_head.weight, for which this model with its tied head has no parameter.
    const auto out = model.sanitize({{"model.layers.3.self_attn.rotary_emb.inv_freq", s},
                                     {"lm_head.weight", s},
                                     {"model.layers.0.self_attn.q_proj.weight", w},
                                     {"model.layers.0.self_attn.q_proj.weight_scale", s}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at("model.layers.0.self_attn.q_proj.weight").dtype(), tensor::uint8);
    EXPECT_EQ(out.at("model.layers.0.self_attn.q_proj.weight_scale").dtype(), tensor::bfloat16);

    EXPECT_EQ(model.loraLayers().size(), 2u);
    EXPECT_TRUE(model.loraDefaultKeys().empty());

    Json biased = tinyConfig();
    biased["attention_bias"] = true;
    biased["mlp_bias"] = true;
    const auto params = BitnetModel(decode(biased)).flattened();
    for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"})
        EXPECT_TRUE(params.contains(std::string("model.layers.1.self_attn.") + p + ".bias")) << p;
    for (const char* p : {"gate_proj", "up_proj", "down_proj"})
        EXPECT_TRUE(params.contains(std::string("model.layers.1.mlp.") + p + ".bias")) << p;
    EXPECT_FALSE(model.flattened().contains("model.layers.0.mlp.up_proj.bias"));
}

TEST(BitnetModel, ConsistentAndRefusesAQuantizedCache) {
    Json j = tinyConfig();
    j["attention_bias"] = true;
    const auto fixture = testing::bitnetFixture(j);
    auto model = testing::fixtureModel<BitnetConfiguration, BitnetModel>(fixture);
    // The projections were not touched by the loader's quantization pass.
    EXPECT_NE(std::dynamic_pointer_cast<BitLinear>(
                  std::static_pointer_cast<BitnetTransformerBlock>(model->model()->layers[0])->attention->qProj),
              nullptr);
    // The harness's quantized-cache run is switched off because this model refuses such a cache;
    // the call after the harness checks that refusal.
    testing::ConsistencyOptions options;
    options.quantizedCache = false;
    testing::expectConsistent(*model, kPrompt, kOther, options);
    testing::expectQuantizedCacheEndsTheGeneration(model, "bitnet", kPrompt);

    // 4-bit embedding (tied head) against the float model with the same values; the ternary weights are
    // exact either way. The quantized embedding was quantized, the projections were not.
    testing::expectQuantizedMatchesDequantized<BitnetConfiguration, BitnetModel>(fixture, kPrompt);
    auto f4 = fixture;
    f4.storage = brevon::testing::FixtureStorage::affine4;
    const auto params = testing::fixtureModel<BitnetConfiguration, BitnetModel>(f4)->flattened();
    EXPECT_TRUE(params.contains("model.embed_tokens.scales"));
    EXPECT_FALSE(params.contains("model.layers.0.mlp.up_proj.scales"));
    EXPECT_EQ(params.at("model.layers.0.mlp.up_proj.weight").dtype(), tensor::uint8);
}

}  // namespace
}  // namespace brevon::architectures
