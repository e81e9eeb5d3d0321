/*
 * Checks the Gemma embedding model against a second forward pass built here from plain matrix
 * operations in double precision. Both sides start from one fixture checkpoint: loadedGemma passes
 * a copy of the weights through sanitize and a strict update, while referenceBackbone and
 * referencePooled read the untouched table under its stored names. A mistake in renaming, in the
 * layer order or in the pooling therefore shows up as a numeric difference. The other tests pin
 * the configuration defaults and refusals, the effect of sanitize on the keys, and a load from a
 * folder by model type.
 */
#include "embedders/embedding_gemma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "embedders/embedding_loader.h"
#include "model-loading/decoding.h"
#include "tensor/nn/quantized.h"
#include "tensor/ops.h"
#include "tests/embedders/decoder_reference.h"
#include "tests/testing/embedder_fixtures.h"
#include "tests/testing/test_support.h"

namespace brevon::embedders {
namespace {

namespace ref = reference;
using testing::GemmaFixtureOptions;
using testing::WeightTable;

Gemma3Configuration decodeGemma(const std::string& text) {
    return loading::decodeDocument<Gemma3Configuration>(loading::parseConfigurationJSON(text, "config.json"));
}

// The fixture's config text stops before its closing brace so that callers can append fields,
// hence the added "}". Sanitize gets its own copy of the table because the tests read
// checkpoint.weights again for the reference. VerifyUpdate::all makes a missing, extra or
// misshapen weight an error here rather than a silent mismatch later.
std::shared_ptr<EmbeddingGemma> loadedGemma(const testing::EmbedderCheckpoint& checkpoint) {
    auto model = std::make_shared<EmbeddingGemma>(decodeGemma(checkpoint.config + "}"));
    model->update(model->sanitize(WeightTable(checkpoint.weights)), tensor::nn::VerifyUpdate::all);
    return model;
}

// Norm weights are stored as offsets from one, so a stored 0.0 means a factor of 1.0. The
// reference adds the one before each of its RMS norms.
std::vector<double> onePlus(const WeightTable& w, const std::string& key) {
    auto v = ref::vec(w, key);
    for (auto& x : v) x += 1.0;
    return v;
}

// Hidden states of one sequence; layer i is global when (i + 1) is a multiple of the pattern.
ref::Matrix referenceBackbone(const WeightTable& w, const GemmaFixtureOptions& o, const std::vector<int>& tokens) {
    // The reference reads keys as stored, with the "language_model." prefix that sanitize strips
    // for the model.
    const std::string m = "language_model.model.";
    const ref::DecoderShape shape{o.hidden, o.layers, o.heads, o.kvHeads, o.headDim, 1e-6};
    // The factor comes from the code under test, so this comparison alone could not catch a wrong
    // one. The configuration test pins its values separately.
    const double scale = Gemma3ModelBackbone::embeddingScale(o.hidden);
    ref::Matrix x = ref::map(ref::embed(w, m + "embed_tokens.weight", tokens), [&](double v) { return v * scale; });
    for (int i = 0; i < o.layers; ++i) {
        const std::string p = m + "layers." + std::to_string(i) + ".";
        const bool global = (i + 1) % o.slidingWindowPattern == 0;
        // Attention is normalised on both sides: the input before it and its result before the
        // residual add. Global layers use the rotary base 1e6 and pass 0 as the window; sliding
        // layers use 1e4 and the fixture's window. Swapping either pair changes the hidden states.
        const ref::Matrix a =
            ref::rmsNorm(ref::causalAttention(ref::rmsNorm(x, onePlus(w, p + "input_layernorm.weight"), 1e-6), w,
                                              p + "self_attn.", shape, global ? 1e6 : 1e4, 1.0 / std::sqrt(o.headDim),
                                              global ? 0 : o.slidingWindow, true),
                         onePlus(w, p + "post_attention_layernorm.weight"), 1e-6);
        // The residual takes the unnormalised x, so the norms act on the branch and never on the
        // running sum.
        const ref::Matrix h = ref::add(x, a);
        const ref::Matrix n = ref::rmsNorm(h, onePlus(w, p + "pre_feedforward_layernorm.weight"), 1e-6);
        // The feed-forward part is gated: the GELU of one projection multiplies a second
        // projection elementwise, and down_proj brings the product back to the hidden width.
        const ref::Matrix gated = ref::hadamard(ref::map(ref::linear(n, w, p + "mlp.gate_proj", false), ref::geluTanh),
                                                ref::linear(n, w, p + "mlp.up_proj", false));
        const ref::Matrix f = ref::rmsNorm(ref::linear(gated, w, p + "mlp.down_proj", false),
                                           onePlus(w, p + "post_feedforward_layernorm.weight"), 1e-6);
        x = ref::add(h, f);
    }
    return ref::rmsNorm(x, onePlus(w, m + "norm.weight"), 1e-6);
}

// Mean over the tokens whose mask is 1, the optional projections, L2 normalisation.
ref::Matrix referencePooled(const WeightTable& w, const ref::Matrix& h, const std::vector<int>& mask, bool dense) {
    ref::Matrix p(1, h.cols);
    int count = 0;
    for (int r = 0; r < h.rows; ++r) {
        if (!mask[r]) continue;
        ++count;
        for (int c = 0; c < h.cols; ++c) p.at(0, c) += h.at(r, c);
    }
    // The count is held at 1 or more, so a sequence with no real tokens gives zeros instead of a
    // division by zero.
    for (auto& v : p.v) v /= std::max(count, 1);
    // The projections sit between the mean and the normalisation. Moved after it, they would leave
    // a vector whose length is no longer 1.
    if (dense) {
        p = ref::linear(p, w, "language_model.dense.0", false);
        p = ref::linear(p, w, "language_model.dense.1", false);
    }
    double norm = 0;
    for (double v : p.v) norm += v * v;
    // The floor of 1e-6 keeps an all-zero mean at zero; without it the division would give NaN.
    norm = std::max(std::sqrt(norm), 1e-6);
    for (auto& v : p.v) v /= norm;
    return p;
}

// Wraps one token sequence as a batch of one, so {4, 5, 6} becomes an array of shape {1, 3}.
tensor::Array ids(const std::vector<int>& values) {
    return tensor::Array(std::vector<int32_t>(values.begin(), values.end()), {1, static_cast<int>(values.size())},
                         tensor::int32);
}

TEST(Gemma3Configuration, DefaultsTextConfigAndRefusals) {
    const auto c = decodeGemma(R"({"model_type": "gemma3_text"})");
    EXPECT_EQ(c.hiddenSize, 1152);
    EXPECT_EQ(c.hiddenLayers, 26);
    EXPECT_EQ(c.slidingWindow, 512);
    EXPECT_EQ(c.slidingWindowPattern, 6);
    EXPECT_FLOAT_EQ(c.ropeTheta, 1e6f);
    EXPECT_FLOAT_EQ(c.ropeLocalBaseFreq, 1e4f);
    const EmbeddingGemma model(c);
    std::vector<int> global;
    // Collects the layers that are not sliding. With a pattern of 6 and 26 layers, (i + 1) is a
    // multiple of 6 at i = 5, 11, 17 and 23; layers 24 and 25 stay sliding. The rotary base must
    // follow the same split.
    for (const auto& layer : model.backbone->layers) {
        if (!layer->selfAttention->isSliding) global.push_back(layer->selfAttention->layerIdx);
        EXPECT_FLOAT_EQ(layer->selfAttention->rope->base, layer->selfAttention->isSliding ? 1e4f : 1e6f);
    }
    EXPECT_EQ(global, (std::vector<int>{5, 11, 17, 23}));
    // The attention scale is 1 / sqrt(head width), and 0.0625 is 1 / sqrt(256).
    EXPECT_FLOAT_EQ(model.backbone->layers[0]->selfAttention->scale, 0.0625f);
    EXPECT_TRUE(model.dense.empty());

    // When text_config is present its fields count and the outer ones do not: the outer
    // hidden_size of 7 has to vanish, leaving the same configuration as the flat form.
    const auto nested = decodeGemma(
        R"({"model_type": "gemma3", "hidden_size": 7, "text_config": {"model_type": "gemma3_text", "hidden_size": 640,
            "sliding_window": 128}})");
    const auto flat = decodeGemma(R"({"model_type": "gemma3_text", "hidden_size": 640, "sliding_window": 128})");
    EXPECT_EQ(nested.toJson(), flat.toJson());
    EXPECT_EQ(flat.toJson().size(), 16u);  // "rope_scaling" left out when absent
    EXPECT_EQ(decodeGemma(R"({"model_type": "gemma3", "rope_scaling": {"factor": 8.0}})").toJson().size(), 17u);

    // The scale is a rounded square root: sqrt(1152) is about 33.94 and becomes 34.0, sqrt(768) is
    // about 27.71 and becomes 27.75. An unrounded root would fail both lines.
    EXPECT_FLOAT_EQ(Gemma3ModelBackbone::embeddingScale(1152), 34.0f);
    EXPECT_FLOAT_EQ(Gemma3ModelBackbone::embeddingScale(768), 27.75f);

    // A refusal names the field by its full path, so a type missing inside text_config is reported
    // with that prefix. In the last case each number fits an int, but the product of heads and
    // head width is 10^10, which a 32-bit int cannot hold.
    const struct {
        const char* config;
        const char* summary;
    } refusals[] = {
        {R"({"hidden_size": 8})", "Missing field 'model_type'"},
        {R"({"model_type": "gemma3", "text_config": {"hidden_size": 8}})", "Missing field 'text_config.model_type'"},
        {R"({"model_type": "gemma3", "num_key_value_heads": 0})", "Invalid data at 'num_key_value_heads'"},
        {R"({"model_type": "gemma3", "sliding_window_pattern": 0})", "Invalid data at 'sliding_window_pattern'"},
        {R"({"model_type": "gemma3", "num_hidden_layers": -1})", "Invalid data at 'num_hidden_layers'"},
        {R"({"model_type": "gemma3", "num_attention_heads": 100000, "head_dim": 100000})",
         "Invalid data at 'num_attention_heads'"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.config);
        try {
            decodeGemma(r.config);
            ADD_FAILURE() << "decoded";
        } catch (const loading::DecodingError& e) {
            EXPECT_EQ(loading::decodingSummary(e), r.summary);
        }
    }
}

TEST(EmbeddingGemma, MatchesTheReferenceForward) {
    // A pattern of 1 makes each layer global, and 2 alternates sliding and global. The padded case
    // puts its zeros at the end, where causal attention keeps them from changing the earlier
    // tokens.
    const struct {
        const char* name;
        int pattern;
        bool dense;
        std::vector<int> tokens;
    } cases[] = {
        {"sliding layers under their window", 2, false, {3, 14, 15, 9, 26, 5, 35}},
        {"input within the window", 2, false, {3, 14, 15}},
        {"every layer global", 1, false, {3, 14, 15, 9, 26, 5, 35}},
        {"with the dense projections", 3, true, {3, 14, 15, 9, 26, 5}},
        {"pads of id 0 left out of the mean", 2, false, {3, 14, 15, 0, 0}},
        {"single token", 2, false, {42}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GemmaFixtureOptions options;
        options.slidingWindowPattern = c.pattern;
        options.dense = c.dense;
        const auto checkpoint = testing::gemmaCheckpoint(options);
        const auto model = loadedGemma(checkpoint);
        EXPECT_EQ(model->dense.size(), c.dense ? 2u : 0u);
        const auto out = (*model)(ids(c.tokens));
        ASSERT_TRUE(out.hiddenStates && out.pooledOutput);
        const auto hidden = referenceBackbone(checkpoint.weights, options, c.tokens);
        // Hidden states are compared for pad positions too, since the reference runs them through
        // the backbone like other tokens.
        EXPECT_LT(ref::maxDifference(*out.hiddenStates, hidden), 1e-4);
        // Rebuilds the model's default mask, under which id 0 is padding. For {3, 14, 15, 0, 0} it
        // is {1, 1, 1, 0, 0}, so the mean divides by 3 and not by 5.
        std::vector<int> mask;
        for (int t : c.tokens) mask.push_back(t != 0);
        EXPECT_EQ(out.pooledOutput->shape(), (tensor::Shape{1, options.hidden}));
        EXPECT_EQ(out.pooledOutput->dtype(), tensor::float32);
        EXPECT_LT(ref::maxDifference(*out.pooledOutput, referencePooled(checkpoint.weights, hidden, mask, c.dense)),
                  1e-5);
        EXPECT_NEAR(tensor::linalg::norm(*out.pooledOutput).item<float>(), 1.0f, 1e-5f);
    }
}

TEST(EmbeddingGemma, MaskGivenAndEmptyRows) {
    GemmaFixtureOptions options;
    const auto checkpoint = testing::gemmaCheckpoint(options);
    const auto model = loadedGemma(checkpoint);
    // A given mask replaces the id-0 rule; a row without real tokens pools to zeros.
    const tensor::Array batch(std::vector<int32_t>{5, 6, 7, 8, 9, 10}, {2, 3}, tensor::int32);
    const tensor::Array mask(std::vector<int32_t>{1, 1, 0, 0, 0, 0}, {2, 3}, tensor::int32);
    const auto out = (*model)(batch, std::nullopt, std::nullopt, mask);
    // The reference runs the first row alone, which also shows that the second row of the batch
    // does not leak into it. The mask drops id 7 although it is not 0.
    const auto hidden = referenceBackbone(checkpoint.weights, options, {5, 6, 7});
    EXPECT_LT(ref::maxDifference(tensor::index(*out.pooledOutput, {0}),
                                 referencePooled(checkpoint.weights, hidden, {1, 1, 0}, false)),
              1e-5);
    for (float v : tensor::index(*out.pooledOutput, {1}).toVector<float>()) EXPECT_EQ(v, 0.0f);
}

TEST(EmbeddingGemma, SanitizeUnwrapsCutsAndDrops) {
    GemmaFixtureOptions options;
    // The stored embedding table has 80 rows against a configured vocabulary of 64, so sanitize
    // has to cut it to the first dimension the model expects.
    options.storedVocabulary = 80;
    options.vocabulary = 64;
    auto checkpoint = testing::gemmaCheckpoint(options);
    checkpoint.weights["language_model.model.layers.0.self_attn.rotary_emb.inv_freq"] = tensor::ones({4});
    checkpoint.weights["language_model.lm_head.weight"] = tensor::ones({4});
    EmbeddingGemma model(decodeGemma(checkpoint.config + "}"));
    const auto out = model.sanitize(WeightTable(checkpoint.weights));
    EXPECT_TRUE(out.contains("model.layers.0.mlp.up_proj.weight"));
    EXPECT_EQ(out.at("model.embed_tokens.weight").shape(), (tensor::Shape{64, options.hidden}));
    for (const auto& [key, value] : out) {
        EXPECT_EQ(key.find("vision_tower"), std::string::npos) << key;
        EXPECT_EQ(key.find("language_model"), std::string::npos) << key;
        EXPECT_EQ(key.find("inv_freq"), std::string::npos) << key;
        EXPECT_EQ(key.find("lm_head"), std::string::npos) << key;
    }
    // Three entries disappear: the two added above and one that the fixture checkpoint brings
    // itself. An exact count also catches a real weight being dropped.
    EXPECT_EQ(out.size(), checkpoint.weights.size() - 3);
}

TEST(EmbeddingGemma, LoadsFromAFolderThroughTheRegistry) {
    for (const char* type : {"gemma3", "gemma3_text", "gemma3n"}) {
        SCOPED_TRACE(type);
        brevon::testing::TempDir dir;
        GemmaFixtureOptions options;
        options.dense = true;
        auto checkpoint = testing::gemmaCheckpoint(options);
        // Swaps the type inside the config text, so the same weights load under each of the three
        // registered names.
        checkpoint.config.replace(checkpoint.config.find("gemma3_text"), std::string("gemma3_text").size(), type);
        brevon::testing::EmbedderFolderOptions folder;
        folder.quantize = true;
        folder.groupSize = 32;
        testing::writeEmbedderFolder(dir / "gemma", checkpoint, folder);
        const auto model = std::dynamic_pointer_cast<EmbeddingGemma>(buildEmbeddingModel(dir / "gemma", "x/gemma"));
        ASSERT_NE(model, nullptr);
        ASSERT_EQ(model->dense.size(), 2u);
        EXPECT_NE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(model->dense[1]),
                  nullptr);  // the 32-wide input
        const auto out = (*model)(ids({4, 5, 6}));
        EXPECT_EQ(out.pooledOutput->shape(), (tensor::Shape{1, options.hidden}));
        // The model's output is already pooled and normalised, so the folder must not lead to a
        // second pooling step.
        EXPECT_EQ(loadPooling(dir / "gemma", *model)->strategy(), Pooling::Strategy::none);
    }
}

}  // namespace
}  // namespace brevon::embedders
