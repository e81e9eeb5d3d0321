/*
 * Checks how the pattern of sliding and global layers shapes a small Gemma 3 text model, from its
 * decoded configuration to its masks and caches, and how prompts and checkpoint weights are taken
 * in. Structural tests construct the model directly, since weight values do not matter there;
 * tests that compare outputs load fixture weights first. The cache list follows layer order with
 * one entry per layer, and a call needs the whole list. Every test starts from a fresh
 * configuration, so none depends on another having run.
 */
#include "architectures/gemma3_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "tests/architectures/gemma_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::GemmaKind;
using testing::Json;
using testing::ModelFixture;

Json tinyConfig() {
    // With a pattern of 2, layers 0 and 2 slide over a window of 4 while layers 1 and 3 are
    // global. The two rotary bases differ as well, so a test that wants to isolate the mask has to
    // make them equal.
    return Json{{"model_type", "gemma3_text"},
                {"hidden_size", 64},
                {"num_hidden_layers", 4},
                {"intermediate_size", 96},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"head_dim", 32},
                {"rms_norm_eps", 1e-6},
                {"vocab_size", 128},
                {"query_pre_attn_scalar", 32.0},
                {"sliding_window", 4},
                {"sliding_window_pattern", 2},
                {"rope_local_base_freq", 10000.0},
                {"rope_theta", 1000000.0}};
}

Gemma3TextConfiguration decode(const Json& j) { return loading::decodeDocument<Gemma3TextConfiguration>(j); }

// Nine tokens are more than twice the window of 4, so runs over this prompt go well past what a
// sliding layer can see.
const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64, 11, 90};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127, 8, 9};

TEST(Gemma3TextConfiguration, TextConfigDefaultsAndFlatEncoding) {
    // Only "model_type": the table's defaults, global layers 5, 11, 17 and 23.
    const auto defaults = decode(Json{{"model_type", "gemma3"}});
    EXPECT_EQ(defaults.hiddenSize, 1152);
    EXPECT_EQ(defaults.hiddenLayers, 26);
    EXPECT_EQ(defaults.vocabularySize, 262144);
    EXPECT_EQ(defaults.slidingWindow, 512);
    EXPECT_FLOAT_EQ(defaults.queryPreAttnScalar, 256.0f);
    std::vector<int> globals;
    for (int i = 0; i < defaults.hiddenLayers; ++i)
        if (defaults.isGlobal(i)) globals.push_back(i);
    // Every sixth layer is global, counted from one. The next would be layer 29, beyond the 26
    // layers, so layers 24 and 25 are both local.
    EXPECT_EQ(globals, (std::vector<int>{5, 11, 17, 23}));

    // "text_config" is read alone: top-level values are ignored even where the nested object lacks them.
    const Json nested = {{"model_type", "gemma3"},
                         {"hidden_size", 7},
                         {"text_config", {{"model_type", "gemma3_text"}, {"num_hidden_layers", 3}}}};
    const auto fromNested = decode(nested);
    EXPECT_EQ(fromNested.modelType, "gemma3_text");
    EXPECT_EQ(fromNested.hiddenLayers, 3);
    EXPECT_EQ(fromNested.hiddenSize, 1152);
    // The top level does have "model_type" here, but once "text_config" exists it is no fallback,
    // so the key counts as missing.
    EXPECT_TRUE(testing::failsWithMissingKey<Gemma3TextConfiguration>(
        Json{{"model_type", "gemma3"}, {"text_config", {{"hidden_size", 64}}}}, "model_type"));
    EXPECT_TRUE(testing::decodingFailure<Gemma3TextConfiguration>(Json{{"model_type", "gemma3"}, {"head_dim", "x"}}));

    // Written back flat, seventeen keys with "rope_scaling".
    Json withScaling = nested;
    withScaling["text_config"]["rope_scaling"] = {{"type", "linear"}, {"factor", 8.0}};
    const Json encoded = decode(withScaling).toJson();
    EXPECT_FALSE(encoded.contains("text_config"));
    EXPECT_EQ(encoded.size(), 17u);
    // Without scaling the optional key is left out rather than written as null, hence one key
    // fewer.
    EXPECT_EQ(decode(nested).toJson().size(), 16u);
    EXPECT_EQ(encoded["num_hidden_layers"], 3);

    // What construction cannot build is refused at its key.
    for (const char* key : {"num_key_value_heads", "sliding_window_pattern", "sliding_window", "head_dim"}) {
        Json bad = tinyConfig();
        bad[key] = 0;
        EXPECT_TRUE(testing::decodingFailure<Gemma3TextConfiguration>(bad)) << key;
    }
}

TEST(Gemma3TextModel, EmbeddingScaleIsRoundedToBfloat16) {
    // The square root of 1152 is about 33.94. Between 32 and 64 bfloat16 values are 0.25 apart, so
    // it rounds to 34.0; likewise 50.596 for 2560 rounds to 50.5. Passing false keeps the
    // unrounded float.
    EXPECT_EQ(gemmaEmbeddingScale(1152, true), 34.0f);
    EXPECT_EQ(gemmaEmbeddingScale(2560, true), 50.5f);
    EXPECT_EQ(gemmaEmbeddingScale(3072, false), std::sqrt(3072.0f));
    // The model multiplies its embedding rows by that factor.
    Json j = tinyConfig();
    j["hidden_size"] = 1152;
    j["intermediate_size"] = 8;
    // The factor depends on the hidden size alone, so a model without layers is enough and avoids
    // allocating blocks 1152 wide.
    j["num_hidden_layers"] = 0;
    Gemma3TextModel model(decode(j));
    EXPECT_EQ(model.model()->embeddingMultiplier, std::optional<float>(34.0f));
}

TEST(Gemma3TextModel, LayerPatternDecidesCachesAndAttention) {
    Json j = tinyConfig();
    j["num_hidden_layers"] = 6;
    j["sliding_window_pattern"] = 3;
    Gemma3TextModel model(decode(j));
    runtime::GenerateParameters parameters;
    parameters.maxKVSize = 2;  // ignored
    const auto caches = model.newCache(parameters);
    ASSERT_EQ(caches.size(), 6u);
    for (size_t i = 0; i < caches.size(); ++i) {
        // With a pattern of 3, the third and sixth layers are global, which are indices 2 and 5.
        const bool global = i == 2 || i == 5;
        // The static cast is unchecked and relies on each entry of the layer list being a
        // Gemma3TransformerBlock.
        const auto& block = static_cast<const Gemma3TransformerBlock&>(*model.model()->layers[i]);
        EXPECT_EQ(block.attention->isSliding, !global) << i;
        EXPECT_FLOAT_EQ(block.attention->scale, std::pow(32.0f, -0.5f));
        if (global) {
            auto simple = std::dynamic_pointer_cast<runtime::KVCacheSimple>(caches[i]);
            ASSERT_TRUE(simple) << i;
            EXPECT_EQ(simple->step(), 1024);
        } else {
            auto rotating = std::dynamic_pointer_cast<runtime::RotatingKVCache>(caches[i]);
            ASSERT_TRUE(rotating) << i;
            // The size is the configured window of 4, not the 2 requested through maxKVSize. A
            // smaller cache would drop keys that the sliding mask still lets a token attend to.
            EXPECT_EQ(rotating->maxSize(), std::optional<int64_t>(4));
            EXPECT_EQ(rotating->keep(), 0);
            EXPECT_EQ(rotating->step(), 256);
        }
    }
    // Pattern 1: every layer global.
    j["sliding_window_pattern"] = 1;
    for (const auto& cache : Gemma3TextModel(decode(j)).newCache(std::nullopt)) {
        auto simple = std::dynamic_pointer_cast<runtime::KVCacheSimple>(cache);
        ASSERT_TRUE(simple);
        EXPECT_EQ(simple->step(), 1024);
    }
    j["num_hidden_layers"] = 0;
    EXPECT_TRUE(Gemma3TextModel(decode(j)).newCache(std::nullopt).empty());
}

TEST(Gemma3TextModel, LocalLayersSeeOnlyTheWindowAndPatternOneNone) {
    // One local layer (pattern 2): the last position depends only on the last `window` tokens, so prompts
    // that differ before them give the same last logits; with pattern 1 the same weights see everything.
    Json j = tinyConfig();
    // A single layer is essential. With two stacked local layers, position 8 would read position
    // 5, which in turn has read back to position 2, so the edit at index 3 would reach the last
    // logits.
    j["num_hidden_layers"] = 1;
    j["rope_theta"] = 10000.0;  // the local base, so the two kinds differ only in the mask
    ModelFixture f = testing::gemmaFixture(j, GemmaKind::gemma3, true);
    auto local = testing::fixtureModel<Gemma3TextConfiguration, Gemma3TextModel>(f);
    // The pattern is changed only after `local` has been built, so both models come from the same
    // weights and differ in layer kind.
    f.config["sliding_window_pattern"] = 1;
    auto global = testing::fixtureModel<Gemma3TextConfiguration, Gemma3TextModel>(f);
    std::vector<int32_t> changed = kPrompt;
    // The last position, 8, sees positions 5 to 8 through a window of 4. Indices 0 and 3 both lie
    // before that, so the local model must not notice either edit.
    changed[0] = 77;
    changed[3] = 78;
    const auto last = [](const tensor::Array& logits) {
        const int l = logits.shape(1);
        return testing::positions(logits, l - 1, l);
    };
    EXPECT_EQ(testing::maxDifference(last((*local)(testing::tokenRow(kPrompt), {})),
                                     last((*local)(testing::tokenRow(changed), {}))),
              0.0f);
    EXPECT_GT(testing::maxDifference(last((*global)(testing::tokenRow(kPrompt), {})),
                                     last((*global)(testing::tokenRow(changed), {}))),
              0.0f);
    // Within the window the local layer is plain causal attention: both models agree.
    const std::vector<int32_t> shortPrompt = {5, 9, 100, 3};
    EXPECT_LE(testing::maxDifference((*local)(testing::tokenRow(shortPrompt), {}),
                                     (*global)(testing::tokenRow(shortPrompt), {})),
              1e-5f);
}

TEST(Gemma3TextModel, ConsistentThroughItsOwnCachesPastTheWindow) {
    auto model = testing::fixtureModel<Gemma3TextConfiguration, Gemma3TextModel>(
        testing::gemmaFixture(tinyConfig(), GemmaKind::gemma3, true));
    testing::ConsistencyOptions options;
    // Sliding layers take their cache size from the window, so the nine-token prompt outgrows
    // their four entries without any limit being set here.
    options.maxKVSize = std::nullopt;  // newCache ignores it
    testing::expectConsistent(*model, kPrompt, kOther, options);
}

TEST(Gemma3TextModel, QuantizedCheckpointMatchesTheDequantizedFloatModel) {
    // Tied: the quantized embedding also becomes the quantized head.
    testing::expectQuantizedMatchesDequantized<Gemma3TextConfiguration, Gemma3TextModel>(
        testing::gemmaFixture(tinyConfig(), GemmaKind::gemma3, false), kPrompt);
}

TEST(Gemma3TextModel, PrepareLeavesTheWholePromptAndRefusesShortCacheLists) {
    Gemma3TextModel model(decode(tinyConfig()));
    auto caches = model.newCache(std::nullopt);
    // The whole prompt comes back even with a 3 passed as the last argument. The zero offsets
    // below confirm that nothing was run through the caches on the way.
    const auto prepared = model.prepare(runtime::LMInput(tensor::arange(0, 700, 1, tensor::int32)), caches, 3);
    ASSERT_TRUE(prepared.isTokens());
    EXPECT_EQ(prepared.remainder().tokens.size(), 700u);
    for (const auto& cache : caches) EXPECT_EQ(cache->offset(), 0);

    // An empty prompt is no error: it comes back as an empty int32 array without a mask, and
    // callers can rely on the element type.
    const auto empty = model.prepare(runtime::LMInput(tensor::zeros({0}, tensor::int32)), caches, std::nullopt);
    ASSERT_TRUE(empty.isTokens());
    EXPECT_EQ(empty.remainder().tokens.shape(), tensor::Shape({0}));
    EXPECT_EQ(empty.remainder().tokens.dtype(), tensor::int32);
    EXPECT_FALSE(empty.remainder().mask.has_value());

    // Four layers now face three caches. The call has to report this as a KVCacheError instead of
    // reading past the end of the list.
    caches.pop_back();
    EXPECT_THROW(model(testing::tokenRow({1, 2}), caches), runtime::KVCacheError);
}

TEST(Gemma3TextModel, SanitizeTakesTheLanguageModelTrimsTheVocabularyAndTiesTheHead) {
    Json j = tinyConfig();
    j["vocab_size"] = 4;
    Gemma3TextModel model(decode(j));
    // Six rows against a vocabulary of 4 force a trim, while the three-row array is already short
    // enough and must keep its size. The width of 2 does not match the model's hidden size, which
    // is fine because sanitize only renames, drops, trims and copies.
    const tensor::Array rows6 = tensor::reshape(tensor::arange(0, 12, 1, tensor::float32), {6, 2});
    const tensor::Array rows3 = tensor::ones({3, 2});
    {
        const auto out = model.sanitize({{"language_model.model.embed_tokens.weight", rows6},
                                         {"language_model.model.embed_tokens.scales", rows6},
                                         {"language_model.model.embed_tokens.biases", rows3},
                                         {"vision_tower.encoder.weight", rows3},
                                         {"multi_modal_projector.weight", rows3}});
        // Five entries go in. The vision and projector weights are dropped, the three embedding
        // arrays lose their "language_model." prefix, and each is copied under "lm_head.", giving
        // six.
        ASSERT_EQ(out.size(), 6u);
        EXPECT_EQ(out.at("model.embed_tokens.weight").shape(), tensor::Shape({4, 2}));
        EXPECT_EQ(out.at("model.embed_tokens.biases").shape(), tensor::Shape({3, 2}));
        for (const char* suffix : {"weight", "scales", "biases"}) {
            EXPECT_EQ(out.at(std::string("lm_head.") + suffix).toVector<float>(),
                      out.at(std::string("model.embed_tokens.") + suffix).toVector<float>())
                << suffix;
        }
    }
    {
        const auto out = model.sanitize(
            {{"model.embed_tokens.weight", rows6}, {"lm_head.weight", rows6}, {"model.norm.weight", rows3}});
        // A checkpoint with its own head gains no entries: the head is trimmed like the embedding,
        // and no scales or biases are made up for it.
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out.at("lm_head.weight").shape(), tensor::Shape({4, 2}));
        EXPECT_FALSE(out.contains("lm_head.scales"));
        EXPECT_EQ(out.at("model.norm.weight").shape(), tensor::Shape({3, 2}));
    }
}

}  // namespace
}  // namespace brevon::architectures
