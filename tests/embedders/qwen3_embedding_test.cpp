/*
 * Checks the Qwen3 embedder from config text to pooled vector. The model's hidden states are
 * compared with a decoder forward pass built from simple matrix helpers, which reads the same
 * fixture weights under their checkpoint names. Other tests cover the required config keys, the
 * choice of rotary layer from the scaling map, and right-padded batches, where causal attention
 * keeps the pads from affecting the tokens before them.
 */
#include "embedders/qwen3_embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "embedders/embedding_loader.h"
#include "model-loading/decoding.h"
#include "model-runtime/rope.h"
#include "tensor/ops.h"
#include "tests/embedders/decoder_reference.h"
#include "tests/testing/embedder_fixtures.h"
#include "tests/testing/test_support.h"

namespace brevon::embedders {
namespace {

namespace ref = reference;
using testing::Qwen3EmbeddingFixtureOptions;
using testing::WeightTable;

Qwen3EmbeddingConfiguration decodeQwen3(const std::string& text) {
    return loading::decodeDocument<Qwen3EmbeddingConfiguration>(loading::parseConfigurationJSON(text, "config.json"));
}

// The config text lacks its closing brace, which is added here. The weights are copied before
// renaming because the reference looks them up without the `model.` prefix that `sanitize` adds.
std::shared_ptr<Qwen3EmbeddingModel> loadedQwen3(const testing::EmbedderCheckpoint& checkpoint) {
    auto model = std::make_shared<Qwen3EmbeddingModel>(decodeQwen3(checkpoint.config + "}"));
    model->update(model->sanitize(WeightTable(checkpoint.weights)), tensor::nn::VerifyUpdate::all);
    return model;
}

// Pre-norm blocks with plain RMS norms, causal grouped-query attention with rotary base 1e6.
ref::Matrix referenceQwen3(const WeightTable& w, const Qwen3EmbeddingFixtureOptions& o,
                           const std::vector<int>& tokens) {
    const ref::DecoderShape shape{o.hidden, o.layers, o.heads, o.kvHeads, o.headDim, 1e-6};
    ref::Matrix x = ref::embed(w, "embed_tokens.weight", tokens);
    for (int i = 0; i < o.layers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        const ref::Matrix n = ref::rmsNorm(x, ref::vec(w, p + "input_layernorm.weight"), 1e-6);
        // The attention reads the normalised `n`, but the residual adds the raw `x`. The scale
        // comes from the head width, a config value of its own that need not equal hidden / heads.
        const ref::Matrix h =
            ref::add(x, ref::causalAttention(n, w, p + "self_attn.", shape, 1e6, 1.0 / std::sqrt(o.headDim), 0, false));
        const ref::Matrix m = ref::rmsNorm(h, ref::vec(w, p + "post_attention_layernorm.weight"), 1e-6);
        // Only the gate branch passes through SiLU; the `up_proj` branch multiplies it unchanged.
        const ref::Matrix gated = ref::hadamard(ref::map(ref::linear(m, w, p + "mlp.gate_proj", false), ref::silu),
                                                ref::linear(m, w, p + "mlp.up_proj", false));
        x = ref::add(h, ref::linear(gated, w, p + "mlp.down_proj", false));
    }
    // Since each block normalises only its inputs, the sum leaving the last block needs this final
    // norm.
    return ref::rmsNorm(x, ref::vec(w, "norm.weight"), 1e-6);
}

tensor::Array ids(const std::vector<int>& values) {
    return tensor::Array(std::vector<int32_t>(values.begin(), values.end()), {1, static_cast<int>(values.size())},
                         tensor::int32);
}

// Members only, without braces and without `head_dim`, so each test can append its own keys and
// close the object itself.
const char* kRequired = R"("hidden_size": 16, "num_hidden_layers": 1, "intermediate_size": 32,
    "num_attention_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 64, "num_key_value_heads": 1)";

TEST(Qwen3EmbeddingConfiguration, DefaultsAndRequiredKeys) {
    const auto c = decodeQwen3(std::string("{") + kRequired + R"(, "head_dim": 8})");
    EXPECT_FLOAT_EQ(c.ropeTheta, 1e6f);
    EXPECT_FALSE(c.ropeScaling);
    EXPECT_FALSE(c.tieWordEmbeddings);
    EXPECT_EQ(c.maxPositionEmbeddings, 32768);
    try {
        // Hidden size 16 and 2 heads would suggest a head width of 8, but a missing `head_dim` is
        // an error and is not derived from them.
        decodeQwen3(std::string("{") + kRequired + "}");
        ADD_FAILURE() << "decoded";
    } catch (const loading::DecodingError& e) {
        EXPECT_EQ(loading::decodingSummary(e), "Missing field 'head_dim'");
    }
    const Qwen3EmbeddingModel model(c);
    EXPECT_EQ(model.poolingStrategy(), Pooling::Strategy::last);
    // One entry per layer, here a single layer with one key/value head.
    EXPECT_EQ(model.kvHeads, std::vector<int>{1});
}

TEST(Qwen3EmbeddingModel, RotaryLayerFromTheScalingMap) {
    // Left open so that a scaling map can be appended; closing it at once gives the plain case.
    const std::string base = std::string("{") + kRequired + R"(, "head_dim": 8, "max_position_embeddings": 77)";
    const Qwen3EmbeddingModel llama3(decodeQwen3(
        base + R"(, "rope_scaling": {"type": "llama3", "factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
                   "original_max_position_embeddings": 64}})"));
    EXPECT_NE(dynamic_cast<const runtime::Llama3RoPE*>(llama3.model->layers[0]->attention->rope.get()), nullptr);
    const Qwen3EmbeddingModel plain(decodeQwen3(base + "}"));
    EXPECT_NE(dynamic_cast<const tensor::nn::RoPE*>(plain.model->layers[0]->attention->rope.get()), nullptr);

    brevon::testing::TempDir dir;
    Qwen3EmbeddingFixtureOptions options;
    // An unknown type has to surface from the folder loader as the rotary error itself, with its
    // exact text, and not fall back to unscaled positions. The rest of the folder comes from the
    // usual fixture.
    options.extraConfigMembers = R"("rope_scaling": {"type": "spiral", "factor": 2.0})";
    testing::writeEmbedderFolder(dir / "qwen", testing::qwen3EmbeddingCheckpoint(options));
    try {
        buildEmbeddingModel(dir / "qwen", "x/qwen");
        ADD_FAILURE() << "built";
    } catch (const runtime::RopeConfigurationError& e) {
        EXPECT_STREQ(e.what(), "Unsupported RoPE type: spiral");
    }
}

TEST(Qwen3EmbeddingModel, MatchesTheReferenceForwardCausally) {
    Qwen3EmbeddingFixtureOptions options;
    const auto checkpoint = testing::qwen3EmbeddingCheckpoint(options);
    const auto model = loadedQwen3(checkpoint);
    const std::vector<int> tokens = {3, 14, 15, 9, 26};
    const auto out = (*model)(ids(tokens));
    EXPECT_FALSE(out.pooledOutput);
    EXPECT_LT(ref::maxDifference(*out.hiddenStates, referenceQwen3(checkpoint.weights, options, tokens)), 1e-4);

    // One token runs unmasked; pads at the end leave the real tokens' states as they were.
    EXPECT_LT(ref::maxDifference(*(*model)(ids({42})).hiddenStates, referenceQwen3(checkpoint.weights, options, {42})),
              1e-4);
    const auto padded = (*model)(ids({3, 14, 15, 9, 26, 0, 0}), std::nullopt, std::nullopt,
                                 tensor::Array(std::vector<int32_t>{1, 1, 1, 1, 1, 0, 0}, {1, 7}, tensor::int32));
    // Compares only positions 0 to 4, the real tokens; the states at the two pads are not checked.
    // The yardstick is the model's own unpadded output, so the tolerance can be tighter than
    // against the reference.
    EXPECT_LT(ref::maxDifference(tensor::index(*padded.hiddenStates, {tensor::Slice{}, tensor::Slice{0, 5}}),
                                 ref::fromArray(*out.hiddenStates)),
              1e-5);
}

TEST(Qwen3EmbeddingModel, LoadsCheckpointNamesAndPoolsByTheLastToken) {
    Qwen3EmbeddingFixtureOptions options;
    const auto checkpoint = testing::qwen3EmbeddingCheckpoint(options);
    Qwen3EmbeddingModel bare(decodeQwen3(checkpoint.config + "}"));
    // Four keys go in and two remain. A bare `layers.` key gains the `model.` prefix and an
    // already prefixed one is kept, while the LM head and the stored rotary frequencies are
    // dropped.
    const auto renamed = bare.sanitize({{"layers.0.mlp.up_proj.weight", tensor::ones({1})},
                                        {"model.norm.weight", tensor::ones({1})},
                                        {"lm_head.weight", tensor::ones({1})},
                                        {"model.layers.1.self_attn.rotary_emb.inv_freq", tensor::ones({1})}});
    EXPECT_EQ(renamed.size(), 2u);
    EXPECT_TRUE(renamed.contains("model.layers.0.mlp.up_proj.weight"));
    EXPECT_TRUE(renamed.contains("model.norm.weight"));

    brevon::testing::TempDir dir;
    testing::writeEmbedderFolder(dir / "KB" / "qwen", checkpoint);
    const auto model = buildEmbeddingModel(dir / "KB" / "qwen", "KB/qwen");
    // The pooler ends up with `last`, the strategy the model itself names, and has no dimension,
    // so vectors keep their full width.
    const auto pooler = loadPooling(dir / "KB" / "qwen", *model);
    EXPECT_EQ(pooler->strategy(), Pooling::Strategy::last);
    EXPECT_EQ(pooler->dimension(), std::nullopt);
    // Rows of three and two real tokens, padded on the right to four. The mask goes to both the
    // model and the pooler, which needs it to find each row's last real token.
    const tensor::Array batch(std::vector<int32_t>{3, 14, 15, 0, 9, 26, 0, 0}, {2, 4}, tensor::int32);
    const tensor::Array mask(std::vector<int32_t>{1, 1, 1, 0, 1, 1, 0, 0}, {2, 4}, tensor::int32);
    const auto pooled = (*pooler)((*model)(batch, std::nullopt, std::nullopt, mask), mask);
    const auto first = referenceQwen3(checkpoint.weights, options, {3, 14, 15});
    ref::Matrix lastOfFirst(1, options.hidden);
    // Row 0 ends at index 2, so its pooled vector must equal row 2 of a reference run on the three
    // tokens alone. Taking the last column instead would pick the pad at index 3.
    for (int c = 0; c < options.hidden; ++c) lastOfFirst.at(0, c) = first.at(2, c);
    EXPECT_LT(ref::maxDifference(tensor::index(pooled, {0}), lastOfFirst), 1e-4);
}

}  // namespace
}  // namespace brevon::embedders
