/*
 * Checks the Nomic BERT embedder against a forward pass written out in plain matrix arithmetic. A
 * fixture checkpoint supplies both the JSON config and the weights; one copy of the weights goes
 * through the model's `sanitize` and `update`, while the reference reads the originals under their
 * checkpoint names, so a wrong rename or a wrong formula shows up as a numeric difference. Other
 * tests cover config defaults and refusals, the growth of the rotary base past the length limit,
 * and loading from a folder.
 */
#include "embedders/nomic_bert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "embedders/embedding_loader.h"
#include "model-loading/decoding.h"
#include "tensor/fast.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tests/embedders/reference.h"
#include "tests/testing/embedder_fixtures.h"
#include "tests/testing/test_support.h"

namespace brevon::embedders {
namespace {

namespace ref = reference;
using testing::NomicFixtureOptions;
using testing::WeightTable;

// Decoding errors pass straight through, which the refusal cases rely on.
NomicBertConfiguration decodeNomic(const std::string& text) {
    return loading::decodeDocument<NomicBertConfiguration>(loading::parseConfigurationJSON(text, "config.json"));
}

// The fixture's config text comes without its closing brace, so it is added here. `sanitize`
// receives a copy of the weights because the tests afterwards hand `checkpoint.weights` to the
// reference, which looks tensors up by their original names.
std::shared_ptr<NomicBertModel> loadedNomic(const testing::EmbedderCheckpoint& checkpoint) {
    auto model = std::make_shared<NomicBertModel>(decodeNomic(checkpoint.config + "}"));
    model->update(model->sanitize(WeightTable(checkpoint.weights)), tensor::nn::VerifyUpdate::all);
    return model;
}

// Shapes the tokens as a batch of one row, so four values become {1, 4}.
tensor::Array ids(const std::vector<int32_t>& values) {
    return tensor::Array(values, {1, static_cast<int>(values.size())}, tensor::int32);
}

// One sequence through the checkpoint's own names: rotary positions on the first `rotaryDims` features
// of each head (angle p · scale · base^(−2i/dims)), SiLU-gated MLP, post-norm; keys with mask 0 hidden.
ref::Matrix referenceNomic(const WeightTable& w, const NomicFixtureOptions& o, const std::vector<int>& tokens,
                           const std::vector<int>& mask, int rotaryDims, double base, double positionScale) {
    // `e` is the full feature width and `d` the width of one head; the column offsets below are
    // all multiples of these two.
    const int length = static_cast<int>(tokens.size()), e = o.hidden, d = e / o.heads;
    const double eps = 1e-12;
    ref::Matrix x = ref::embed(w, "embeddings.word_embeddings.weight", tokens);
    x = ref::layerNorm(x, ref::vec(w, "emb_ln.weight"), ref::vec(w, "emb_ln.bias"), eps);
    for (int layer = 0; layer < o.layers; ++layer) {
        const std::string p = "encoder.layers." + std::to_string(layer) + ".";
        // One projection yields queries, keys and values side by side, 3·e columns wide. Head h
        // takes its queries from column h·d, its keys from e + h·d and its values from 2e + h·d.
        const ref::Matrix qkv = ref::linear(x, w, p + "attn.Wqkv", false);
        ref::Matrix heads(length, e);
        for (int h = 0; h < o.heads; ++h) {
            ref::Matrix q = ref::columns(qkv, h * d, d), k = ref::columns(qkv, e + h * d, d);
            // Width 0 means no rotation at all, so attention then sees no position information
            // from this step.
            if (rotaryDims > 0) {
                q = ref::rope(q, rotaryDims, base, positionScale);
                k = ref::rope(k, rotaryDims, base, positionScale);
            }
            // The visibility test looks only at the key index j. A padded position still gets an
            // output row of its own, and that row is compared with the model's as well.
            const auto out = ref::attend(q, k, ref::columns(qkv, 2 * e + h * d, d), 1.0 / std::sqrt(d),
                                         [&](int, int j) { return mask[j] != 0; });
            ref::setColumns(heads, out, h * d);
        }
        // The residual is added before the norm, and the MLP then reads the normalised sum.
        // Normalising the input first would be a different network, even with the same weights.
        const ref::Matrix h1 = ref::layerNorm(ref::add(ref::linear(heads, w, p + "attn.out_proj", false), x),
                                              ref::vec(w, p + "norm1.weight"), ref::vec(w, p + "norm1.bias"), eps);
        const ref::Matrix gated = ref::hadamard(ref::linear(h1, w, p + "mlp.fc11", false),
                                                ref::map(ref::linear(h1, w, p + "mlp.fc12", false), ref::silu));
        x = ref::layerNorm(ref::add(h1, ref::linear(gated, w, p + "mlp.fc2", false)), ref::vec(w, p + "norm2.weight"),
                           ref::vec(w, p + "norm2.bias"), eps);
    }
    return x;
}

// Head width is 768 / 12 = 64, and with the default fraction all 64 features rotate. The optional
// parts (position table, pooler, LM head) stay null unless the config or constructor asks for
// them.
TEST(NomicBertConfiguration, DefaultsRoundingAndRefusals) {
    const auto c = decodeNomic("{}");
    EXPECT_EQ(c.numLayers, 12);
    EXPECT_EQ(c.embedDim, 768);
    EXPECT_EQ(c.numHeads, 12);
    EXPECT_EQ(c.feedForwardDim(), 3072);
    EXPECT_EQ(c.vocabularySize, 30528);
    EXPECT_EQ(c.typeVocabularySize, 2);
    EXPECT_EQ(c.maxPositionEmbeddings, 0);
    EXPECT_FLOAT_EQ(c.rotaryEmbBase, 1000.0f);
    const NomicBertModel model(c);
    EXPECT_EQ(model.encoder->layers.size(), 12u);
    EXPECT_EQ(model.embedder->positionEmbeddings, nullptr);
    EXPECT_EQ(model.embedder->tokenTypeEmbeddings->weight.shape(), (tensor::Shape{2, 768}));
    EXPECT_EQ(model.pooler, nullptr);
    EXPECT_EQ(model.lmHead, nullptr);
    const auto& attention = *model.encoder->layers[0]->attention;
    EXPECT_EQ(attention.rotaryEmbDim, 64);
    const auto* rope = dynamic_cast<const tensor::nn::RoPE*>(attention.rope.get());
    ASSERT_NE(rope, nullptr);
    EXPECT_EQ(rope->dims, 64);
    EXPECT_FLOAT_EQ(rope->base, 1000.0f);
    EXPECT_FLOAT_EQ(rope->scale, 1.0f);
    EXPECT_FALSE(rope->traditional);

    // The feed-forward width is rounded up to a multiple of 256: 3000 / 256 is about 11.7, so 12 ·
    // 256 = 3072, and 1 becomes 256. The rotary width is truncated instead: heads are 64 / 8 = 8
    // wide, and 8 · 0.1 = 0.8 gives 0.
    EXPECT_EQ(decodeNomic(R"({"n_inner": 3000})").feedForwardDim(), 3072);
    EXPECT_EQ(decodeNomic(R"({"n_inner": 1})").feedForwardDim(), 256);
    EXPECT_EQ(decodeNomic(R"({"n_embd": 64, "n_head": 8, "rotary_emb_fraction": 0.1})").rotaryEmbDim(), 0);

    // Several of these are arithmetic limits. 100 does not divide by 12 heads; 2147483600 rounded
    // up to a multiple of 256 is 2147483648, one more than a 32-bit int holds; a fraction of 1e38
    // times a 64-wide head fits no int either. The last case shows that the number 1 is not taken
    // as a boolean.
    const struct {
        const char* config;
        const char* summary;
    } refusals[] = {
        {R"({"n_embd": 100, "n_head": 12})", "Invalid data at 'n_head'"},
        {R"({"n_head": 0})", "Invalid data at 'n_head'"},
        {R"({"vocab_size": 0})", "Invalid data at 'vocab_size'"},
        {R"({"n_layer": -2})", "Invalid data at 'n_layer'"},
        {R"({"n_inner": 2147483600})", "Invalid data at 'n_inner'"},
        {R"({"rotary_emb_fraction": 1e38})", "Invalid data at 'rotary_emb_fraction'"},
        {R"({"qkv_proj_bias": 1})", "Type mismatch at 'qkv_proj_bias'"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.config);
        try {
            decodeNomic(r.config);
            ADD_FAILURE() << "decoded";
        } catch (const loading::DecodingError& e) {
            EXPECT_EQ(loading::decodingSummary(e), r.summary);
        }
    }
}

// `rotaryDims` is the expected result of the fraction on the fixture's 8-wide heads: 1.0 gives 8,
// 0.5 gives 4, and 0.1 gives 0.8, which truncates to 0. The reference takes this width directly,
// so it does not repeat the model's own rounding.
TEST(NomicBertModel, MatchesTheReferenceForward) {
    const struct {
        const char* name;
        float fraction;
        std::string extra;
        int rotaryDims;
        double positionScale;
    } cases[] = {
        {"all features rotate", 1.0f, "", 8, 1.0},
        {"half the features rotate", 0.5f, "", 4, 1.0},
        {"rotary width truncates to 0", 0.1f, "", 0, 1.0},
        // Within the limit the base stays, but positions are multiplied by the factor.
        {"scaled positions", 1.0f, R"("rotary_scaling_factor": 2.0, "max_position_embeddings": 64)", 8, 2.0},
        // Without a limit the base never grows; positions still scale.
        {"scaled without limit", 1.0f, R"("rotary_scaling_factor": 0.5)", 8, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NomicFixtureOptions options;
        options.rotaryFraction = c.fraction;
        options.extraConfigMembers = c.extra;
        auto checkpoint = testing::nomicCheckpoint(options);
        if (c.extra.find("max_position_embeddings") != std::string::npos) {
            // The learned position table of that length exists too; zero rows keep the reference simple.
            checkpoint.weights["embeddings.position_embeddings.weight"] = tensor::zeros({64, options.hidden});
        }
        const auto model = loadedNomic(checkpoint);
        const std::vector<int> tokens = {3, 14, 15, 9, 26, 5};
        // The tokens go in with a single axis of six; the {1, 6, hidden} shape expected below
        // shows that the model adds the batch axis itself.
        const auto out =
            (*model)(tensor::Array(std::vector<int32_t>(tokens.begin(), tokens.end()), {6}, tensor::int32));
        ASSERT_TRUE(out.hiddenStates);
        EXPECT_FALSE(out.pooledOutput);
        EXPECT_EQ(out.hiddenStates->shape(), (tensor::Shape{1, 6, options.hidden}));
        const auto expected = referenceNomic(checkpoint.weights, options, tokens, std::vector<int>(6, 1), c.rotaryDims,
                                             1000.0, c.positionScale);
        EXPECT_LT(ref::maxDifference(*out.hiddenStates, expected), 1e-4);
    }
}

TEST(NomicBertModel, MaskAndPadding) {
    NomicFixtureOptions options;
    const auto checkpoint = testing::nomicCheckpoint(options);
    const auto model = loadedNomic(checkpoint);
    const std::vector<int> tokens = {7, 8, 9, 0};
    // Without a mask the pad takes part like any token; with one it is hidden.
    const auto unmasked = (*model)(ids({7, 8, 9, 0}));
    EXPECT_LT(ref::maxDifference(*unmasked.hiddenStates,
                                 referenceNomic(checkpoint.weights, options, tokens, {1, 1, 1, 1}, 8, 1000.0, 1.0)),
              1e-4);
    // The mask is the fourth argument, after the token types. Its 0 hides the last token as a key
    // for every query, which changes the states of the real tokens too.
    const auto masked = (*model)(ids({7, 8, 9, 0}), std::nullopt, std::nullopt,
                                 tensor::Array(std::vector<int32_t>{1, 1, 1, 0}, {1, 4}, tensor::int32));
    EXPECT_LT(ref::maxDifference(*masked.hiddenStates,
                                 referenceNomic(checkpoint.weights, options, tokens, {1, 1, 1, 0}, 8, 1000.0, 1.0)),
              1e-4);
    // Token types are added only when given.
    const auto typed = (*model)(ids({7, 8, 9, 0}), std::nullopt, tensor::zeros({1, 4}, tensor::int32));
    // Type 0 is not the same as no types: row 0 of the type table is added to each token. The gap
    // must exceed 1e-3, ten times the tolerance used for matching the reference, so rounding
    // cannot satisfy it.
    EXPECT_GT(ref::maxDifference(*typed.hiddenStates, ref::fromArray(*unmasked.hiddenStates)), 1e-3);
}

// Up to the limit the base is unchanged. Past it, the base is multiplied by scale · (length /
// limit)^(dims / (dims − 2)), so 4096 tokens against 2048 give 1000 · 2^(64/62), about 2045. A
// limit of 0 turns growth off, however long the input.
TEST(NomicBertModel, DynamicNTKBase) {
    nomic::DynamicNTKScalingRoPE grown(64, 2048, false, 1000.0f, 1.0f);
    EXPECT_FLOAT_EQ(grown.baseFor(2048), 1000.0f);
    EXPECT_NEAR(grown.baseFor(4096), 1000.0 * std::pow(2.0, 64.0 / 62.0), 1e-2);
    nomic::DynamicNTKScalingRoPE unlimited(64, 0, false, 1000.0f, 2.0f);
    EXPECT_FLOAT_EQ(unlimited.baseFor(100000), 1000.0f);

    // Applied: the grown base and the scaled positions, as the plain rotary kernel computes them.
    const tensor::Array x = tensor::random::normal({1, 1, 3000, 8});
    // 3000 positions against a limit of 1000 give a ratio of 3, so the base becomes 500 · 2 ·
    // 3^(8/6), about 4327. The scale of 2 counts twice: once in the base and once as the position
    // multiplier handed to the kernel.
    nomic::DynamicNTKScalingRoPE layer(8, 1000, false, 500.0f, 2.0f);
    const float base = 500.0f * 2.0f * std::pow(3.0f, 8.0f / 6.0f);
    EXPECT_FLOAT_EQ(layer.baseFor(3000), base);
    const auto expected = tensor::fast::rope(x, 8, false, base, 2.0f, 0);
    EXPECT_EQ(ref::maxDifference(layer(x, 0), ref::fromArray(expected)), 0.0);
}

TEST(NomicBertModel, KeyMappingsAndFolderLoading) {
    // Renaming works on key text alone: the model has no layers, yet a layer key passes through
    // unchanged.
    NomicBertModel model(decodeNomic(R"({"n_embd": 8, "n_head": 2, "n_layer": 0, "vocab_size": 4})"), true, true);
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"bert.emb_ln.weight", "embeddings.norm.weight"},
        {"cls.predictions.decoder.bias", "lm_head.decoder.bias"},
        {"pooler.dense.weight", "pooler.weight"},
        {"cls.predictions.transform.dense.weight", "lm_head.dense.weight"},
        {"cls.predictions.transform.LayerNorm.bias", "lm_head.ln.bias"},
        {"encoder.layers.0.attn.Wqkv.weight", "encoder.layers.0.attn.Wqkv.weight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        const auto out = model.sanitize({{c.from, tensor::zeros({1})}});
        // Exactly one entry must remain, so the old name is replaced and not kept beside the new
        // one.
        EXPECT_EQ(out.size(), 1u);
        EXPECT_TRUE(out.contains(c.to));
    }

    brevon::testing::TempDir dir;
    testing::writeEmbedderFolder(dir / "nomic", testing::nomicCheckpoint({}));
    const auto loaded = buildEmbeddingModel(dir / "nomic", "x/nomic");
    // The loader returns the general model type, so the cast checks which class the folder's
    // config selected. This model names no pooling strategy of its own.
    ASSERT_NE(std::dynamic_pointer_cast<NomicBertModel>(loaded), nullptr);
    EXPECT_EQ(loaded->poolingStrategy(), std::nullopt);
}

}  // namespace
}  // namespace brevon::embedders
