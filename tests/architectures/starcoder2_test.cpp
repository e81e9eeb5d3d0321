/*
 * Tests decoding of the Starcoder2 configuration, the layout of the model built from it, its
 * feed-forward activation and its consistency on a small fixture. The tests begin with fiveKeys
 * and change single entries to reach tied, untied and large variants.
 */
#include "architectures/starcoder2.h"

#include <gtest/gtest.h>

#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// Returns a fresh object on each call, so tests may erase or overwrite keys freely. The width of
// 128 over 4 heads gives 32 per head.
Json fiveKeys() {
    return Json{{"hidden_size", 128},
                {"num_hidden_layers", 2},
                {"intermediate_size", 96},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2}};
}

Starcoder2Configuration decode(const Json& j) { return loading::decodeDocument<Starcoder2Configuration>(j); }

TEST(Starcoder2Configuration, FiveRequiredKeysAndDefaults) {
    const auto c = decode(fiveKeys());
    EXPECT_EQ(c.vocabularySize, 49152);
    EXPECT_EQ(c.ropeTheta, 100000.0f);
    EXPECT_EQ(c.normEpsilon, 1e-5f);
    EXPECT_TRUE(c.tieWordEmbeddings);
    // Encoding writes the defaulted values as well, so five given keys come back as eleven.
    EXPECT_EQ(c.toJson().size(), 11u);
    Json noKV = fiveKeys();
    noKV.erase("num_key_value_heads");
    EXPECT_TRUE(testing::failsWithMissingKey<Starcoder2Configuration>(noKV, "num_key_value_heads"));

    // "rms_norm" still builds layer norms with a bias; 3072/24/2 gives head 128 and 256 key rows.
    Json big = fiveKeys();
    // The tiny vocabulary keeps the embedding table small, since this model is really built at
    // width 3072.
    big.update({{"hidden_size", 3072}, {"num_attention_heads", 24}, {"norm_type", "rms_norm"}, {"vocab_size", 8}});
    Starcoder2Model model(decode(big));
    // The embeddings are tied by default, so no separate head exists.
    EXPECT_EQ(model.lmHead, nullptr);
    const auto params = model.flattened();
    EXPECT_TRUE(params.contains("model.layers.0.input_layernorm.bias"));
    EXPECT_EQ(params.at("model.layers.0.self_attn.k_proj.weight").shape(), tensor::Shape({256, 3072}));
    const auto& block = static_cast<const DecoderBlock&>(*model.model()->layers[0]);
    EXPECT_EQ(block.attention->scale, std::pow(128.0f, -0.5f));
}

TEST(Starcoder2MLP, ExactGelu) {
    Starcoder2MLP mlp(1, 1, true, false, "c_fc", "c_proj");
    mlp.update(tensor::nn::ArrayMap{{"c_fc.weight", tensor::ones({1, 1})},
                                    {"c_fc.bias", tensor::zeros({1})},
                                    {"c_proj.weight", tensor::ones({1, 1})},
                                    {"c_proj.bias", tensor::zeros({1})}},
               tensor::nn::VerifyUpdate::all);
    // Unit weights and zero biases reduce the block to GELU(1), which is 0.841345. The tanh
    // approximation gives about 0.841192 and would miss this tolerance.
    EXPECT_NEAR(mlp(tensor::ones({1, 1})).item<float>(), 0.841345f, 1e-6f);
}

TEST(Starcoder2Model, CheckpointKeysAndConsistency) {
    Json untied = fiveKeys();
    untied.update({{"vocab_size", 128}, {"tie_word_embeddings", false}});
    auto model = testing::fixtureModel<Starcoder2Configuration, Starcoder2Model>(testing::starcoder2Fixture(untied));
    EXPECT_NE(model->lmHead, nullptr);
    Json tied = fiveKeys();
    tied["vocab_size"] = 128;
    auto tiedModel = testing::fixtureModel<Starcoder2Configuration, Starcoder2Model>(testing::starcoder2Fixture(tied));
    // The ids must stay below the vocabulary size of 128; 127 is the last valid one.
    testing::expectConsistent(*tiedModel, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
