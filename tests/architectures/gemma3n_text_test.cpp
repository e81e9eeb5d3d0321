/*
 * Checks a small Gemma 3n text model in which the last layers read caches filled by earlier ones.
 * Decoding settles the per-layer lists, construction maps each layer to a cache index, and
 * newCache then makes caches for the unshared layers only, so errors in the layer kinds surface at
 * different stages. Further tests take single pieces, such as the sparse gate, the stream mixing
 * and a shared attention layer, out of a model or build them alone. The last ones run fixture
 * weights end to end over a prompt longer than the sliding window.
 */
#include "architectures/gemma3n_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "tests/architectures/gemma_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// Five layers, the last two sharing the caches of layers 1 (full) and 2 (sliding); four streams.
Json tinyConfig() {
    // The lists for widths, layer kinds and sparsity have one entry per layer, and decoding
    // refuses other lengths apart from a single width. A test that changes the number of layers
    // therefore has to replace or remove them too.
    return Json{{"model_type", "gemma3n"},
                {"hidden_size", 64},
                {"num_hidden_layers", 5},
                {"intermediate_size", {96, 64, 96, 64, 96}},
                {"num_attention_heads", 2},
                {"num_key_value_heads", 1},
                {"head_dim", 32},
                {"rms_norm_eps", 1e-6},
                {"vocab_size", 128},
                {"num_kv_shared_layers", 2},
                {"vocab_size_per_layer_input", 64},
                {"sliding_window", 4},
                {"max_position_embeddings", 4096},
                {"rope_local_base_freq", 10000.0},
                {"rope_theta", 1000000.0},
                {"final_logit_softcapping", 30.0},
                {"layer_types",
                 {"sliding_attention", "full_attention", "sliding_attention", "full_attention", "sliding_attention"}},
                {"activation_sparsity_pattern", {0.95, 0.95, 0.0, 0.0, 0.0}},
                {"hidden_size_per_layer_input", 32},
                {"altup_num_inputs", 4},
                {"altup_coef_clip", 120.0},
                {"altup_correct_scale", true},
                {"altup_active_idx", 0},
                {"laurel_rank", 32}};
}

Gemma3nTextConfiguration decode(const Json& j) { return loading::decodeDocument<Gemma3nTextConfiguration>(j); }

const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64, 11, 90};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127, 8, 9};

TEST(Gemma3nTextConfiguration, IntOrArrayTextConfigAndLayerTypes) {
    struct Case {
        Json value;
        std::vector<int> widths;  // for layers 0 and 4
        Json written;
    };
    // A bare number and a one-element list both spread over all layers. The list {48} is even
    // written back as the plain number 48, while a full list keeps its form.
    const Case cases[] = {{8192, {8192, 8192}, 8192},
                          {Json{96, 64, 96, 64, 32}, {96, 32}, Json{96, 64, 96, 64, 32}},
                          {Json{48}, {48, 48}, 48}};
    for (const auto& k : cases) {
        Json j = tinyConfig();
        j["intermediate_size"] = k.value;
        const auto c = decode(j);
        EXPECT_EQ(c.intermediateSize.at(0), k.widths[0]);
        EXPECT_EQ(c.intermediateSize.at(4), k.widths[1]);
        EXPECT_EQ(c.toJson()["intermediate_size"], k.written);
    }
    Json text = tinyConfig();
    // Digits in a string are not converted; the message names both accepted forms.
    text["intermediate_size"] = "8192";
    const auto failure = testing::decodingFailure<Gemma3nTextConfiguration>(text);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), loading::DecodingError::Kind::typeMismatch);
    EXPECT_EQ(failure->description(), "Expected Int or [Int]");

    // Keys under "text_config" only; a top-level copy is ignored.
    const Json nested = {{"model_type", "gemma3n"}, {"hidden_size", 7}, {"text_config", tinyConfig()}};
    // The nested 64 wins over the 7 at the top level.
    EXPECT_EQ(decode(nested).hiddenSize, 64);
    EXPECT_FALSE(decode(nested).toJson().contains("text_config"));
    EXPECT_EQ(decode(tinyConfig()).toJson().size(), 24u);  // 27 less the three absent ones

    // "layer_types" must be present; null decodes but the model refuses it, as it refuses a list without
    // a full-attention layer.
    Json missing = tinyConfig();
    missing.erase("layer_types");
    EXPECT_TRUE(testing::failsWithMissingKey<Gemma3nTextConfiguration>(missing, "layer_types"));
    Json null = tinyConfig();
    null["layer_types"] = nullptr;
    // A null list turns into five "global_attention" entries, a kind the model does not look for.
    // Decoding therefore succeeds and the error appears only at construction.
    EXPECT_EQ(decode(null).layerKinds(), std::vector<std::string>(5, "global_attention"));
    try {
        Gemma3nTextModel model(decode(null));
        // Reached only if the constructor does not throw, so a missing error cannot pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const Error& e) {
        // Neither kind is in the list; the sliding one is named because it is looked up first.
        EXPECT_EQ(std::string(e.what()), "Layer type 'sliding_attention' not found in layer_types");
    }
    Json noFull = tinyConfig();
    noFull["layer_types"] = std::vector<std::string>(5, "sliding_attention");
    // With sharing off no layer needs another one's cache, which leaves the search for a
    // full-attention layer as the reason for the error.
    noFull["num_kv_shared_layers"] = 0;
    try {
        Gemma3nTextModel model(decode(noFull));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Layer type 'full_attention' not found in layer_types");
    }

    // Limits checked at decoding.
    const std::pair<const char*, Json> bad[] = {{"num_kv_shared_layers", 6},
                                                {"altup_active_idx", 4},
                                                {"activation_sparsity_pattern", Json{0.5, 1.0, 0, 0, 0}},
                                                {"activation_sparsity_pattern", Json{0.5}},
                                                {"intermediate_size", Json{96, 64}},
                                                {"layer_types", Json{"sliding_attention", "full_attention"}},
                                                {"num_key_value_heads", 0}};
    // Each value breaks one limit by itself: six shared layers out of five, stream index 4 where 0
    // to 3 exist, or a sparsity of 1.0, whose normal quantile is infinite. A one-entry sparsity
    // list is refused because, unlike a single width, it is not spread over the layers.
    for (const auto& [key, value] : bad) {
        Json j = tinyConfig();
        j[key] = value;
        EXPECT_TRUE(testing::decodingFailure<Gemma3nTextConfiguration>(j)) << key << " " << value.dump();
    }
}

TEST(Gemma3nTextModel, SharedLayersMapOntoTheLastUnsharedLayerOfTheirKind) {
    Json j = tinyConfig();
    j["num_hidden_layers"] = 30;
    j["num_kv_shared_layers"] = 10;
    j["intermediate_size"] = 64;
    // The five-entry list would not fit thirty layers. The width above is a plain number for the
    // same reason.
    j.erase("activation_sparsity_pattern");
    std::vector<std::string> kinds;
    for (int i = 0; i < 30; ++i) kinds.push_back(i % 5 == 4 ? "full_attention" : "sliding_attention");
    j["layer_types"] = kinds;
    Gemma3nTextModel model(decode(j));
    const auto& lm = *model.languageModel;
    EXPECT_EQ(lm.firstSlidingIdx, 0);
    EXPECT_EQ(lm.firstFullIdx, 4);
    EXPECT_EQ(model.newCache(std::nullopt).size(), 20u);
    for (int i = 0; i < 30; ++i) {
        // Layers 0 to 19 own their caches. Full attention falls on 4, 9, 14 and 19, so the last
        // owners are 19 for full and 18 for sliding. Shared layer 24 thus reads cache 19, and
        // shared layer 20 reads cache 18.
        const int expected = i < 20 ? i : (kinds[static_cast<size_t>(i)] == "full_attention" ? 19 : 18);
        EXPECT_EQ(lm.layerIdxToCacheIdx[static_cast<size_t>(i)], expected) << i;
        EXPECT_EQ(lm.layers[static_cast<size_t>(i)]->selfAttn->isKvSharedLayer, i >= 20) << i;
    }
    // Head counts are reported for every layer, shared ones included, so this list is longer than
    // the list of twenty caches.
    EXPECT_EQ(model.kvHeads().size(), 30u);

    // No shared layer: one cache per layer; a window of 0 means 4096.
    Json plain = tinyConfig();
    plain["num_kv_shared_layers"] = 0;
    plain["sliding_window"] = 0;
    // The model is a temporary and is gone after this line; the caches live on through their
    // shared pointers.
    const auto caches = Gemma3nTextModel(decode(plain)).newCache(std::nullopt);
    ASSERT_EQ(caches.size(), 5u);
    EXPECT_EQ(caches[0]->maxSize(), std::optional<int64_t>(4096));
    EXPECT_NE(std::dynamic_pointer_cast<runtime::KVCacheSimple>(caches[1]), nullptr);

    // An unknown kind among the unshared layers is let through by construction and refused by newCache.
    Json unknown = tinyConfig();
    // Layer 2 is unshared. Shared layer 4 still finds a sliding owner in layer 0, so construction
    // can finish.
    unknown["layer_types"][2] = "chunked_attention";
    Gemma3nTextModel odd(decode(unknown));
    try {
        odd.newCache(std::nullopt);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown layer type: chunked_attention for layer 2");
    }
    // Layer 4 is shared, and its kind decides which cache it reads. That choice is made while the
    // model is built, so this time the constructor itself throws.
    unknown["layer_types"][4] = "chunked_attention";
    EXPECT_THROW(Gemma3nTextModel{decode(unknown)}, Error);
}

TEST(Gemma3nTextModel, SparseGateAltUpClipAndPerLayerIds) {
    Gemma3nTextModel model(decode(tinyConfig()));
    const auto& layer0 = *model.languageModel->layers[0];
    ASSERT_TRUE(layer0.mlp->stdMultiplier);
    // This is the standard normal quantile of the configured sparsity: 95 % of a normal
    // distribution lies below the mean plus 1.645 deviations. A sparsity of 0 leaves the
    // multiplier unset, as in layer 2.
    EXPECT_NEAR(*layer0.mlp->stdMultiplier, 1.6448536f, 1e-6f);
    EXPECT_FALSE(model.languageModel->layers[2]->mlp->stdMultiplier);
    // A normal row keeps about its top 5 %, shifted down by the cutoff.
    const Array g = tensor::random::normal({4, 4096});
    const auto kept = testing::floats(layer0.mlp->sparseGate(g));
    const auto values = testing::floats(g);
    int positive = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_GE(kept[i], 0.0f);
        if (kept[i] > 0) {
            ++positive;
            // For this input the cutoff is about 1.64 and so positive, which makes every surviving
            // value strictly smaller than its source.
            EXPECT_LT(kept[i], values[i]);
        }
    }
    // Of 16384 random values about 819 should survive. The tolerance allows roughly 164 either
    // way, far more than the sampling noise of about 28.
    EXPECT_NEAR(positive / static_cast<double>(kept.size()), 0.05, 0.01);

    // The clip bounds the coefficients in the products only.
    Json noClip = tinyConfig();
    noClip.erase("altup_coef_clip");
    // This copies the pointer, not the module, so the weight set below also changes layer 0 of the
    // model.
    auto clipped = layer0.altup;
    Gemma3nAltUp unclipped(decode(noClip));
    // Both modules use the same router parts, which leaves the coefficient weights and the clip as
    // the only differences.
    unclipped.routerNorm = clipped->routerNorm;
    unclipped.modalityRouter = clipped->modalityRouter;
    const Array big = tensor::full({16, 4}, Array(500.0f), tensor::float32);
    clipped->predictionCoefs->weight = big;
    unclipped.predictionCoefs->weight = tensor::full({16, 4}, Array(120.0f), tensor::float32);
    const Array streams = tensor::random::normal({4, 1, 3, 64});
    // Weights of 500 clipped to 120 must act like real weights of 120. The stored weight has to
    // stay at 500, because the clip applies to a value used in the product and not to the
    // parameter.
    EXPECT_LE(testing::maxDifference(clipped->predict(streams), unclipped.predict(streams)), 1e-3f);
    EXPECT_EQ(testing::floats(clipped->predictionCoefs->weight)[0], 500.0f);
    unclipped.predictionCoefs->weight = big;
    // With 500 on both sides the results must part, which shows that the agreement above came from
    // the clip.
    EXPECT_GT(testing::maxDifference(clipped->predict(streams), unclipped.predict(streams)), 1.0f);

    // Ids outside [0, 64) read row 0 of the per-layer table.
    const Array ids = Array(std::vector<int32_t>{0, 64, -3, 500}, {1, 4}, tensor::int32);
    const Array rows = model.languageModel->embedPerLayerInputs(ids);
    // The axes are batch, token, layer and per-layer width: five layers of 32 values for each of
    // the four tokens.
    EXPECT_EQ(rows.shape(), tensor::Shape({1, 4, 5, 32}));
    const auto at = [&](int i) { return tensor::slice(rows, {0, i, 0, 0}, {1, i + 1, 5, 32}); };
    for (int i = 1; i < 4; ++i) EXPECT_EQ(testing::maxDifference(at(i), at(0)), 0.0f) << i;
}

TEST(Gemma3nTextModel, SharedLayerReadsItsCacheWithoutUpdatingIt) {
    const auto c = decode(tinyConfig());
    // Index 4 is the last of five layers and one of the two shared ones.
    Gemma3nAttention shared(c, 4);
    ASSERT_TRUE(shared.isKvSharedLayer);
    auto cache = std::make_shared<runtime::KVCacheSimple>();
    cache->update(tensor::random::normal({1, 1, 3, 32}), tensor::random::normal({1, 1, 3, 32}));
    const Array x = tensor::random::normal({1, 1, 64});
    const Array out = shared(x, AttentionMaskMode::none(), cache, 2);
    EXPECT_EQ(out.shape(), tensor::Shape({1, 1, 64}));
    // The offset stays at the three positions stored above. If a shared layer also appended its
    // keys, the cache would grow twice for the same token.
    EXPECT_EQ(cache->offset(), 3);
    // Without a cache it computes its own keys and values.
    EXPECT_EQ(shared(tensor::random::normal({1, 2, 64}), AttentionMaskMode::causal(), nullptr, 0).shape(),
              tensor::Shape({1, 2, 64}));
}

TEST(Gemma3nTextModel, OneStreamAndSanitize) {
    Json one = tinyConfig();
    // The projections serve the streams beyond the first, so a single stream needs none and no
    // such weight appears among the parameters. The active index 0 remains valid.
    one["altup_num_inputs"] = 1;
    Gemma3nTextModel single(decode(one));
    EXPECT_TRUE(single.languageModel->altupProjections.empty());
    EXPECT_TRUE(single.languageModel->altupUnembedProjections.empty());
    EXPECT_FALSE(single.flattened().contains("language_model.altup_projections.0.weight"));

    Gemma3nTextModel model(decode(tinyConfig()));
    // With 200 rows against a vocabulary of 128, a trimmed array can be told from an untouched
    // one.
    const Array rows = tensor::ones({200, 2});
    const auto out = model.sanitize({{"model.language_model.layers.0.mlp.gate_proj.weight", rows},
                                     {"model.vision_tower.encoder.weight", rows},
                                     {"language_model.lm_head.weight", rows},
                                     {"model.language_model.embed_tokens.weight", rows}});
    ASSERT_EQ(out.size(), 4u);
    // The gate weight loses the leading "model." but keeps all 200 rows: trimming goes by the name
    // of the weight and not by its row count.
    EXPECT_EQ(out.at("language_model.layers.0.mlp.gate_proj.weight").shape(), tensor::Shape({200, 2}));
    // The vision weight passes through under its old name, so callers cannot expect the result to
    // hold language model weights alone.
    EXPECT_TRUE(out.contains("model.vision_tower.encoder.weight"));
    EXPECT_EQ(out.at("language_model.lm_head.weight").shape(), tensor::Shape({128, 2}));
    EXPECT_TRUE(out.contains("language_model.embed_tokens.weight"));
}

TEST(Gemma3nTextModel, ConsistentPastTheWindowCappedAndRefusesAQuantizedCache) {
    auto model =
        testing::fixtureModel<Gemma3nTextConfiguration, Gemma3nTextModel>(testing::gemma3nFixture(tinyConfig()));
    testing::ConsistencyOptions options;
    options.maxKVSize = std::nullopt;
    // A quantized cache ends the generation for this model, which the separate check below
    // confirms.
    options.quantizedCache = false;
    options.referenceWithCache = true;  // without caches the shared layers compute keys of their own
    testing::expectConsistent(*model, kPrompt, kOther, options);
    testing::expectQuantizedCacheEndsTheGeneration(model, "gemma3n", kPrompt);
    for (float v : testing::floats((*model)(testing::tokenRow(kPrompt), {}))) EXPECT_LE(std::abs(v), 30.0f);

    auto caches = model->newCache(std::nullopt);
    // Five layers less two shared ones leave three caches.
    ASSERT_EQ(caches.size(), 3u);
    caches.resize(1);  // entry 1 (the first full layer) is missing
    EXPECT_THROW((*model)(testing::tokenRow({1, 2}), caches), runtime::KVCacheError);
    // The shortened list does no harm here, since prepare hands back all nine tokens without
    // running the model; only the call above needs every cache.
    const auto prepared = model->prepare(runtime::LMInput(tensor::arange(0, 9, 1, tensor::int32)), caches, 3);
    EXPECT_EQ(prepared.remainder().tokens.size(), 9u);
}

TEST(Gemma3nTextModel, QuantizedCheckpointMatchesTheDequantizedFloatModel) {
    // Here the weights are quantized and not the cache, so the refusal tested above does not get
    // in the way.
    testing::expectQuantizedMatchesDequantized<Gemma3nTextConfiguration, Gemma3nTextModel>(
        testing::gemma3nFixture(tinyConfig()), kPrompt);
}

}  // namespace
}  // namespace brevon::architectures
