/*
 * Checks the Lille 130M configuration rules, the layout of its fused attention projection and its
 * weight clean-up. A nine-key document is decoded into a configuration, which is used to build
 * models directly for shape checks and, with fixture weights, to compare runs over the same
 * tokens.
 */
#include "architectures/lille_130m.h"

#include <gtest/gtest.h>

#include "tensor/nn/rope.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

Json lilleConfig() {
    return Json{{"model_type", "lille-130m"},
                {"block_size", 512},
                {"layer_norm_eps", 1e-5},
                {"n_embd", 128},
                {"n_head", 4},
                {"n_kv_heads", 2},
                {"n_layer", 2},
                {"rope_theta", 10000.0},
                {"vocab_size", 128}};
}

Lille130mConfiguration decode(const Json& j) { return loading::decodeDocument<Lille130mConfiguration>(j); }

TEST(Lille130mConfiguration, EveryKeyRequiredAlwaysTiedAndWidths) {
    const Json full = lilleConfig();
    // Walks the document's own keys, so a key added to lilleConfig() is tested as required without
    // further edits here.
    for (const auto& item : full.items()) {
        const std::string key = item.key();
        Json j = full;
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<Lille130mConfiguration>(j, key)) << key;
    }
    // The flag is ignored, not refused: the model gets no separate head, and encoding writes back
    // just the nine keys of lilleConfig(), without the flag.
    Json untied = full;
    untied["tie_word_embeddings"] = false;
    EXPECT_TRUE(decode(untied).tieWordEmbeddings);
    EXPECT_EQ(Lille130mModel(decode(untied)).lmHead, nullptr);
    EXPECT_EQ(decode(untied).toJson().size(), 9u);
    // The nonzero results are multiples of 256: 7 * 256 = 1792 and 1 * 256. A zero embedding gives
    // 1, so the width does not become zero.
    EXPECT_EQ(lilleFeedForwardWidth(640), 1792);
    EXPECT_EQ(lilleFeedForwardWidth(48), 256);
    EXPECT_EQ(lilleFeedForwardWidth(0), 1);
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
             {"vocab_size", 0}, {"n_layer", -1}, {"n_head", 0}, {"n_kv_heads", 3}}) {
        Json j = full;
        j[key] = value;
        const auto failure = testing::decodingFailure<Lille130mConfiguration>(j);
        ASSERT_TRUE(failure) << key;
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
}

TEST(Lille130mModel, FusedSplitTraditionalRotarySanitizeAndConsistency) {
    Json wide = lilleConfig();
    // Wider than the base document so the split is easy to read: 512 / 8 = 64 dimensions per head.
    // Queries take 8 * 64 = 512 rows, keys and values 2 * 64 = 128 each, and 512 + 128 + 128 = 768
    // is the row count of the fused weight.
    wide.update({{"n_embd", 512}, {"n_head", 8}, {"n_kv_heads", 2}});
    Lille130mModel shape(decode(wide));
    // The static_cast is unchecked and holds only while the model's layers are Lille130mBlock
    // objects.
    const auto& attention = *static_cast<const Lille130mBlock&>(*shape.model()->layers[0]).attention;
    EXPECT_EQ(shape.flattened().at("transformer.layers.0.attention.qkv_proj.weight").shape(),
              tensor::Shape({768, 512}));
    EXPECT_EQ(attention.shape.heads * attention.shape.headDim, 512);
    EXPECT_EQ(attention.shape.kvHeads * attention.shape.headDim, 128);
    auto rope = std::dynamic_pointer_cast<tensor::nn::RoPE>(attention.rope);
    ASSERT_TRUE(rope);
    EXPECT_TRUE(rope->traditional);
    EXPECT_EQ(shape.kvHeads(), std::vector<int>(2, 2));

    const tensor::Array w = tensor::ones({2});
    // Rotary tables are dropped both inside a layer and at the top level, leaving the norm weight.
    const runtime::WeightMap weights = {
        {"transformer.layers.0.attention.rotary_emb.inv_freq", w}, {"rotary_emb.x", w}, {"transformer.norm.weight", w}};
    EXPECT_EQ(shape.sanitize(weights).size(), 1u);

    // The fixture takes the feed-forward width from outside, so it must be computed from the same
    // n_embd, 128, as in the document.
    auto model = testing::fixtureModel<Lille130mConfiguration, Lille130mModel>(
        testing::lilleFixture(lilleConfig(), lilleFeedForwardWidth(128)));
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
