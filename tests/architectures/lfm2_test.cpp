/*
 * Checks LFM2 from the JSON document to the logits. Tests edit a small document with one attention
 * layer among convolutions and decode it; the models built from it must report head counts and
 * create caches that follow the layer list. The remaining tests fill models from fixture weights
 * and compare logits: across different splits of the tokens, across two kernel layouts, and across
 * a prompt cache written to disk and read back. Forward passes hand their state on through the
 * cache vector held by the caller, so the order of calls matters.
 */
#include "architectures/lfm2.h"

#include <gtest/gtest.h>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/prompt_cache.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/hybrid_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// The layer count is a parameter but the type list keeps its four entries, so lfm2Config(5) gives
// a list that is one entry short. Attention sits at index 1, with 4 heads of 64 / 4 = 16
// dimensions sharing 2 key/value heads.
Json lfm2Config(int layers = 4) {
    return Json{{"model_type", "lfm2"},
                {"vocab_size", 128},
                {"hidden_size", 64},
                {"num_hidden_layers", layers},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"norm_eps", 1e-5},
                {"conv_L_cache", 3},
                {"block_ff_dim", 96},
                {"block_multiple_of", 32},
                {"layer_types", {"conv", "full_attention", "conv", "conv"}}};
}

LFM2Configuration decode(const Json& j) { return loading::decodeDocument<LFM2Configuration>(j); }

TEST(LFM2Configuration, AttentionLayersRotaryBaseAndTheWidthRule) {
    Json j = lfm2Config(5);
    EXPECT_EQ(decode(j).fullAttnIdxs(), (std::vector<int>{1}));  // the shorter list: layer 4 is a convolution
    j["full_attn_idxs"] = {0, 3, 9};                             // wins over "layer_types"; 9 matches no layer
    const auto c = decode(j);
    EXPECT_EQ(c.fullAttnIdxs(), (std::vector<int>{0, 3, 9}));
    LFM2Model model(c);
    // One entry per layer, 0 marking a convolution. The stray index 9 neither lengthens the list
    // nor fails construction.
    EXPECT_EQ(model.kvHeads(), (std::vector<int>{2, 0, 0, 2, 0}));
    const auto caches = model.newCache(std::nullopt);
    ASSERT_EQ(caches.size(), 5u);
    // Cache kinds must line up with the layer indexes: layers 0 and 3 get a key/value cache,
    // layers 1, 2 and 4 a MambaCache. Both casts are checked, so a null entry fails as well.
    for (size_t i = 0; i < 5; ++i) {
        const bool attention = i == 0 || i == 3;
        EXPECT_EQ(std::dynamic_pointer_cast<runtime::KVCacheSimple>(caches[i]) != nullptr, attention) << i;
        EXPECT_EQ(std::dynamic_pointer_cast<runtime::MambaCache>(caches[i]) != nullptr, !attention) << i;
    }

    Json plain = lfm2Config(3);
    plain.erase("layer_types");
    EXPECT_EQ(decode(plain).fullAttnIdxs(), (std::vector<int>{0, 1, 2}));  // neither list: all attention
    EXPECT_EQ(decode(plain).ropeTheta, 1e6f);
    // The nested "rope_theta" beats the top-level one: 10000 over 1e6. A nested value of the wrong
    // type does not fail decoding; the result is then 1e6, which is both the top-level value and
    // the default.
    plain["rope_theta"] = 1e6;
    plain["rope_parameters"] = {{"rope_theta", 10000}};
    EXPECT_EQ(decode(plain).ropeTheta, 10000.0f);
    plain["rope_parameters"] = {{"rope_theta", "fast"}};
    EXPECT_EQ(decode(plain).ropeTheta, 1e6f);

    // With adjustment on, the width is cut to two thirds, scaled, then rounded up to the multiple.
    // 10000 becomes 6666, and 27 * 256 = 6912 is the next multiple; 6144 becomes 4096, times 1.5
    // is 6144, already 24 * 256. With adjustment off, both the multiplier and the multiple are
    // ignored and 10000 stays.
    struct Width {
        int ff;
        float multiplier;
        int multiple;
        bool adjust;
        int want;
    } widths[] = {{12288, 1.0f, 256, true, 8192},
                  {10000, 1.0f, 256, true, 6912},
                  {6144, 1.5f, 256, true, 6144},
                  {10000, 1.5f, 256, false, 10000}};
    for (const auto& w : widths) {
        Json k = lfm2Config();
        k.update({{"block_ff_dim", w.ff},
                  {"block_ffn_dim_multiplier", w.multiplier},
                  {"block_multiple_of", w.multiple},
                  {"block_auto_adjust_ff_dim", w.adjust}});
        EXPECT_EQ(decode(k).feedForwardWidth(), w.want) << w.ff;
    }
    Json noFF = lfm2Config();
    noFF.erase("block_ff_dim");
    noFF["block_auto_adjust_ff_dim"] = false;
    EXPECT_EQ(decode(noFF).feedForwardWidth(), 64);  // hidden_size

    for (const char* key :
         {"hidden_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads", "norm_eps"}) {
        Json k = lfm2Config();
        k.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<LFM2Configuration>(k, key)) << key;
    }
    // Present but unusable values. 3 is refused because the 4 attention heads cannot be divided
    // into groups for 3 key/value heads. The message must name the key, so that the user can find
    // it in the document.
    const std::pair<const char*, Json> limits[] = {{"vocab_size", 0},
                                                   {"num_attention_heads", 0},
                                                   {"num_key_value_heads", 3},
                                                   {"block_multiple_of", 0},
                                                   {"conv_L_cache", 0}};
    for (const auto& [key, value] : limits) {
        Json k = lfm2Config();
        k[key] = value;
        const auto failure = testing::decodingFailure<LFM2Configuration>(k);
        ASSERT_TRUE(failure) << key;
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
    // Without attention layers no head count is needed.
    Json convOnly = lfm2Config(2);
    convOnly.update({{"layer_types", {"conv", "conv"}}, {"num_attention_heads", 0}});
    EXPECT_NO_THROW(LFM2Model(decode(convOnly)));
    // Encoding must be stable: decoding the encoded form and encoding it again gives the same
    // document, so no field is lost or altered on the way.
    EXPECT_EQ(decode(lfm2Config()).toJson(), decode(decode(lfm2Config()).toJson()).toJson());
}

TEST(LFM2Model, WholeChunkedAndTokenByTokenAgree) {
    for (bool bias : {false, true}) {
        SCOPED_TRACE(bias ? "conv_bias" : "no bias");
        Json j = lfm2Config();
        j["conv_bias"] = bias;
        auto model = testing::fixtureModel<LFM2Configuration, LFM2Model>(testing::lfm2Fixture(j));
        // Both prompts have seven tokens, and the ids stay below the vocabulary size of 128; 127
        // is the last valid row.
        testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
        // The convolution state is K − 1 rows of the hidden width; slot 1 stays empty.
        auto caches = model->newCache(std::nullopt);
        (*model)(testing::tokenRow({5, 9, 100, 3}), caches);
        const auto* conv = dynamic_cast<runtime::MambaCache*>(caches[0].get());
        // The cast yields null if layer 0 got another cache kind, so the pointer and slot 0 are
        // both checked before the shape is read through them.
        ASSERT_TRUE(conv && (*conv)[0]);
        EXPECT_EQ((*conv)[0]->shape(), (tensor::Shape{1, 2, 64}));
        EXPECT_FALSE((*conv)[1]);
    }
}

TEST(LFM2Model, RawKernelsLoadAsConvertedAndConvertingTwiceChangesNothing) {
    const auto converted = testing::lfm2Fixture(lfm2Config());
    // Only the convolution kernels change layout; other tensors pass through under the same key.
    // Both models therefore hold the same numbers once loaded, which is why the logits may be
    // compared with no tolerance.
    const auto raw = testing::rawFixture(converted, [](const std::string& key, const tensor::Array& v) {
        return testing::NamedArrays{{key, key.ends_with("conv.conv.weight") ? testing::rawConvKernel(v) : v}};
    });
    auto a = testing::fixtureModel<LFM2Configuration, LFM2Model>(converted);
    auto b = testing::fixtureModel<LFM2Configuration, LFM2Model>(raw);
    const auto ids = testing::tokenRow({5, 9, 100, 3, 42});
    EXPECT_EQ(testing::maxDifference((*a)(ids, {}), (*b)(ids, {})), 0.0f);

    // Three shapes that sanitize has to tell apart: a raw kernel {64, 1, 3} whose last two axes
    // are swapped, a kernel of length 1 that looks the same in both layouts, and a two-dimensional
    // projection that must not be touched.
    runtime::WeightMap w = {{"model.layers.0.conv.conv.weight", tensor::zeros({64, 1, 3})},
                            {"model.layers.2.conv.conv.weight", tensor::zeros({64, 1, 1})},
                            {"model.layers.1.self_attn.q_proj.weight", tensor::zeros({4, 3})}};
    const auto once = a->sanitize(w);
    EXPECT_EQ(once.at("model.layers.0.conv.conv.weight").shape(), (tensor::Shape{64, 3, 1}));
    EXPECT_EQ(once.at("model.layers.2.conv.conv.weight").shape(), (tensor::Shape{64, 1, 1}));
    EXPECT_EQ(once.at("model.layers.1.self_attn.q_proj.weight").shape(), (tensor::Shape{4, 3}));
    // The second pass sees {64, 3, 1} and must leave it alone; swapping again would restore the
    // raw layout and break already converted checkpoints.
    const auto twice = a->sanitize(once);
    for (const auto& [key, value] : once) EXPECT_EQ(twice.at(key).shape(), value.shape()) << key;
}

TEST(LFM2Model, APromptCacheSavedAndRestoredContinuesToTheSameLogits) {
    auto model = testing::fixtureModel<LFM2Configuration, LFM2Model>(testing::lfm2Fixture(lfm2Config()));
    auto caches = model->newCache(std::nullopt);
    (*model)(testing::tokenRow({5, 9, 100, 3, 42}), caches);
    brevon::testing::TempDir dir;
    // Save before continuing: a forward pass updates the caches it is given, so a later save would
    // already contain the tokens 7 and 64.
    runtime::savePromptCache(dir.path() / "prompt.safetensors", caches, {});
    auto [restored, metadata] = runtime::loadPromptCache(dir.path() / "prompt.safetensors");
    const auto next = testing::tokenRow({7, 64});
    // Each call advances its own cache vector from the same five-token state. The bound of zero
    // demands that the file keeps the state exactly.
    EXPECT_LE(testing::maxDifference((*model)(next, restored), (*model)(next, caches)), 0.0f);
}

}  // namespace
}  // namespace brevon::architectures
