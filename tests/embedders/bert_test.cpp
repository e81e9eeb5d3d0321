/*
 * Tests the BERT and DistilBERT embedders: configuration decoding, weight-name mapping and the
 * forward pass. For the numeric tests a generated checkpoint is loaded through the model's own
 * sanitizer, and its original weights also feed referenceBert, a separate forward pass that reads
 * them by their checkpoint names. A wrong mapping or a wrong computation therefore shows up as a
 * difference between the two. The other tests compare two runs of one model, or check only shapes
 * and names.
 */
#include "embedders/bert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "embedders/embedder_error.h"
#include "model-loading/decoding.h"
#include "tensor/ops.h"
#include "tests/embedders/reference.h"
#include "tests/testing/embedder_fixtures.h"

namespace brevon::embedders {
namespace {

namespace ref = reference;
using testing::BertFixtureOptions;
using testing::WeightTable;

// Decoding errors are not caught here, which lets the refusal test inspect them.
BertConfiguration decodeBert(const std::string& text) {
    return loading::decodeDocument<BertConfiguration>(loading::parseConfigurationJSON(text, "config.json"));
}

// A BERT model filled with the checkpoint's weights through its own sanitizer, strictly.
std::shared_ptr<BertModel> loadedBert(const testing::EmbedderCheckpoint& checkpoint) {
    // The fixture's config text is left open at the end so that more keys can be appended, hence
    // the closing brace added here.
    auto model = std::make_shared<BertModel>(decodeBert(checkpoint.config + "}"));
    // The sanitizer gets a copy of the table, because the caller still needs the weights under
    // their checkpoint names for the reference pass.
    model->update(model->sanitize(WeightTable(checkpoint.weights)), tensor::nn::VerifyUpdate::all);
    return model;
}

// Makes a batch of one row, shape [1, n].
tensor::Array ids(const std::vector<int32_t>& values) {
    return tensor::Array(values, {1, static_cast<int>(values.size())}, tensor::int32);
}

// The forward pass written out for one sequence from the checkpoint's own names: post-norm blocks, exact
// GELU, keys with mask 0 hidden from every query.
ref::Matrix referenceBert(const WeightTable& w, const BertFixtureOptions& o, const std::vector<int>& tokens,
                          const std::vector<int>& mask, const std::vector<int>* types = nullptr) {
    const int length = static_cast<int>(tokens.size());
    // The same epsilon that the configuration falls back to when none is given.
    const double eps = 1e-12;
    std::vector<int> positions(length);
    for (int i = 0; i < length; ++i) positions[i] = i;
    ref::Matrix x = ref::add(ref::embed(w, "bert.embeddings.word_embeddings.weight", tokens),
                             ref::embed(w, "bert.embeddings.position_embeddings.weight", positions));
    // Without types no row is added at all, not even the row for type 0. The model is expected to
    // behave the same way when it is called without token types.
    if (types) x = ref::add(x, ref::embed(w, "bert.embeddings.token_type_embeddings.weight", *types));
    x = ref::layerNorm(x, ref::vec(w, "bert.embeddings.LayerNorm.weight"),
                       ref::vec(w, "bert.embeddings.LayerNorm.bias"), eps);
    // Head h owns columns h * d up to (h + 1) * d of the query, key and value matrices, and writes
    // its result back to the same columns.
    const int d = o.hidden / o.heads;
    for (int layer = 0; layer < o.layers; ++layer) {
        const std::string p = "bert.encoder.layer." + std::to_string(layer) + ".";
        const ref::Matrix q = ref::linear(x, w, p + "attention.self.query", true);
        const ref::Matrix k = ref::linear(x, w, p + "attention.self.key", true);
        const ref::Matrix v = ref::linear(x, w, p + "attention.self.value", true);
        ref::Matrix heads(length, o.hidden);
        for (int h = 0; h < o.heads; ++h) {
            // The filter looks only at the key index j, so attention runs in both directions and a
            // masked position still gets an output of its own. The factor 1 / sqrt(d) uses the
            // width of one head, not the full width.
            const auto out =
                ref::attend(ref::columns(q, h * d, d), ref::columns(k, h * d, d), ref::columns(v, h * d, d),
                            1.0 / std::sqrt(static_cast<double>(d)), [&](int, int j) { return mask[j] != 0; });
            ref::setColumns(heads, out, h * d);
        }
        const ref::Matrix a = ref::linear(heads, w, p + "attention.output.dense", true);
        // The residual is added first and the sum is then normalised. Normalising the input
        // instead would be the pre-norm layout and give other numbers from the same weights.
        const ref::Matrix h1 = ref::layerNorm(ref::add(x, a), ref::vec(w, p + "attention.output.LayerNorm.weight"),
                                              ref::vec(w, p + "attention.output.LayerNorm.bias"), eps);
        const ref::Matrix f = ref::linear(ref::map(ref::linear(h1, w, p + "intermediate.dense", true), ref::geluExact),
                                          w, p + "output.dense", true);
        // The second residual starts from h1, the normalised attention result, and not from the
        // block's input.
        x = ref::layerNorm(ref::add(h1, f), ref::vec(w, p + "output.LayerNorm.weight"),
                           ref::vec(w, p + "output.LayerNorm.bias"), eps);
    }
    return x;
}

TEST(BertConfiguration, DefaultsAndKeySets) {
    const auto bert = decodeBert(R"({"model_type": "bert"})");
    EXPECT_EQ(bert.embedDim, 768);
    EXPECT_EQ(bert.numHeads, 12);
    EXPECT_EQ(bert.interDim, 3072);
    EXPECT_EQ(bert.numLayers, 12);
    EXPECT_EQ(bert.typeVocabularySize, 2);
    EXPECT_EQ(bert.vocabularySize, 30528);
    EXPECT_FLOAT_EQ(bert.layerNormEps, 1e-12f);
    // With no length given, the configured number of positions stays 0 while the trained limit
    // falls back to 2048.
    EXPECT_EQ(bert.maxPositionEmbeddings, 0);
    EXPECT_EQ(bert.maxTrainedPositions, 2048);

    // DistilBERT reads its own key names. The hidden_size of 999 is there to be ignored in favour
    // of dim, and type_vocab_size must give way to 0, which leaves the model without a token type
    // table.
    const auto distil = decodeBert(
        R"({"model_type": "distilbert", "dim": 384, "n_heads": 12, "hidden_dim": 1536, "n_layers": 6,
            "hidden_size": 999, "type_vocab_size": 2})");
    EXPECT_EQ(distil.embedDim, 384);
    EXPECT_EQ(distil.numHeads, 12);
    EXPECT_EQ(distil.interDim, 1536);
    EXPECT_EQ(distil.numLayers, 6);
    EXPECT_EQ(distil.typeVocabularySize, 0);
    EXPECT_EQ(BertModel(distil).embedder->tokenTypeEmbeddings, nullptr);

    // null counts as absent for the optional keys.
    EXPECT_EQ(decodeBert(R"({"model_type": "roberta", "hidden_size": null})").embedDim, 768);
}

TEST(BertConfiguration, RefusesWhatCannotBeBuilt) {
    // The summary must name the key the user wrote: the same uneven split, 100 over 12 heads, is
    // reported at num_attention_heads for BERT and at n_heads for DistilBERT. A null model_type is
    // an error, unlike a null hidden_size, which falls back to its default.
    const struct {
        const char* name;
        const char* config;
        const char* summary;
    } cases[] = {
        {"heads do not divide the width", R"({"model_type": "bert", "hidden_size": 100, "num_attention_heads": 12})",
         "Invalid data at 'num_attention_heads'"},
        {"distil heads", R"({"model_type": "distilbert", "dim": 100, "n_heads": 12})", "Invalid data at 'n_heads'"},
        {"no words", R"({"model_type": "bert", "vocab_size": 0})", "Invalid data at 'vocab_size'"},
        {"negative layers", R"({"model_type": "bert", "num_hidden_layers": -1})",
         "Invalid data at 'num_hidden_layers'"},
        {"zero heads", R"({"model_type": "bert", "num_attention_heads": 0})", "Invalid data at 'num_attention_heads'"},
        {"wrong type", R"({"model_type": "bert", "hidden_size": "big"})", "Type mismatch at 'hidden_size'"},
        {"null model type", R"({"model_type": null})", "Missing value at 'model_type'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decodeBert(c.config);
            // Reached only when decoding did not throw. An exception of another type leaves the
            // loop and fails the whole test.
            ADD_FAILURE() << "decoded";
        } catch (const loading::DecodingError& e) {
            EXPECT_EQ(loading::decodingSummary(e), c.summary);
        }
    }
}

TEST(BertModel, MatchesTheReferenceForwardAndPools) {
    BertFixtureOptions options;
    const auto checkpoint = testing::bertCheckpoint(options);
    const auto model = loadedBert(checkpoint);
    const std::vector<int> tokens = {5, 17, 3, 42, 9};

    // The ids are passed with shape [5] and no batch axis; the shapes checked below show that the
    // model adds one.
    const auto out = (*model)(tensor::Array(std::vector<int32_t>(tokens.begin(), tokens.end()), {5}, tensor::int32));
    // This has to stop the test on failure, because both optionals are dereferenced from here on.
    ASSERT_TRUE(out.hiddenStates && out.pooledOutput);
    EXPECT_EQ(out.hiddenStates->shape(), (tensor::Shape{1, 5, options.hidden}));
    EXPECT_EQ(out.pooledOutput->shape(), (tensor::Shape{1, options.hidden}));

    const auto expected = referenceBert(checkpoint.weights, options, tokens, {1, 1, 1, 1, 1});
    EXPECT_LT(ref::maxDifference(*out.hiddenStates, expected), 1e-4);
    // The pooler reads the first token only.
    ref::Matrix first(1, options.hidden);
    // The pooled value is predicted from the reference's hidden states, not the model's, so an
    // error in the encoder cannot cancel out in the pooler check.
    for (int c = 0; c < options.hidden; ++c) first.at(0, c) = expected.at(0, c);
    const auto pooledFirst = ref::map(ref::linear(first, checkpoint.weights, "bert.pooler.dense", true),
                                      [](double v) { return std::tanh(v); });
    EXPECT_LT(ref::maxDifference(*out.pooledOutput, pooledFirst), 1e-4);

    // Token types add their table's rows.
    const std::vector<int> types = {0, 1, 1, 0, 1};
    // The types mix 0 and 1, so using one row for all tokens, or shifting the rows by a position,
    // would show.
    const auto typed = (*model)(ids({5, 17, 3, 42, 9}), std::nullopt,
                                tensor::Array(std::vector<int32_t>{0, 1, 1, 0, 1}, {1, 5}, tensor::int32));
    EXPECT_LT(ref::maxDifference(*typed.hiddenStates,
                                 referenceBert(checkpoint.weights, options, tokens, {1, 1, 1, 1, 1}, &types)),
              1e-4);
}

TEST(BertModel, PaddingUnderTheMaskLeavesRealTokensUnchanged) {
    const auto model = loadedBert(testing::bertCheckpoint({}));
    const auto unpadded = (*model)(ids({7, 8, 9}));
    // The padding comes last, so the real tokens keep positions 0 to 2 and their embeddings are
    // the same in both runs. Only attention to the fourth token could change them, and the mask
    // has to prevent that.
    const auto padded = (*model)(ids({7, 8, 9, 0}), std::nullopt, std::nullopt,
                                 tensor::Array(std::vector<int32_t>{1, 1, 1, 0}, {1, 4}, tensor::int32));
    // Takes all batches and positions 0 to 2, leaving out the output of the padding token.
    const auto firstThree = tensor::index(*padded.hiddenStates, {tensor::Slice{}, tensor::Slice{0, 3}});
    EXPECT_LT(ref::maxDifference(firstThree, ref::fromArray(*unpadded.hiddenStates)), 1e-5);
}

TEST(BertModel, TokenTypesWithoutATableChangeNothing) {
    BertFixtureOptions options;
    // A type vocabulary of zero gives a checkpoint and a model without the token type table.
    options.typeVocabulary = 0;
    const auto model = loadedBert(testing::bertCheckpoint(options));
    EXPECT_EQ(model->embedder->tokenTypeEmbeddings, nullptr);
    const auto plain = (*model)(ids({1, 2, 3}));
    const auto typed =
        (*model)(ids({1, 2, 3}), std::nullopt, tensor::Array(std::vector<int32_t>{1, 1, 1}, {1, 3}, tensor::int32));
    // The difference must be exactly zero, with no tolerance, since ignored types leave the
    // computation the same.
    EXPECT_EQ(ref::maxDifference(*typed.hiddenStates, ref::fromArray(*plain.hiddenStates)), 0.0);
}

TEST(BertModel, LanguageModelHeadReplacesThePooler) {
    BertConfiguration config = decodeBert(R"({"model_type": "bert", "hidden_size": 8, "num_attention_heads": 2,
        "intermediate_size": 16, "num_hidden_layers": 1, "vocab_size": 11, "max_position_embeddings": 8})");
    // The second argument asks for the language model head. No weights are loaded, so the checks
    // below cover structure and shapes only.
    BertModel withHead(config, true);
    EXPECT_EQ(withHead.pooler, nullptr);
    ASSERT_NE(withHead.lmHead, nullptr);
    const auto out = withHead(ids({1, 2, 3}));
    EXPECT_FALSE(out.pooledOutput);
    // The last axis is 11, the vocabulary size, and not the width of 8: with the head in place,
    // hiddenStates carries one score per word.
    EXPECT_EQ(out.hiddenStates->shape(), (tensor::Shape{1, 3, 11}));
}

TEST(BertSanitize, KeyMappings) {
    // Several names contain one another, so the rules must tell them apart: attention.output.dense
    // becomes out_proj, while the plain output.dense becomes linear2. A name without the bert
    // prefix that already matches passes through unchanged.
    const struct {
        bool distil;
        const char* from;
        const char* to;
    } cases[] = {
        {false, "bert.encoder.layer.0.attention.self.query.weight", "encoder.layers.0.attention.query_proj.weight"},
        {false, "bert.encoder.layer.1.attention.self.key.bias", "encoder.layers.1.attention.key_proj.bias"},
        {false, "bert.encoder.layer.1.attention.self.value.bias", "encoder.layers.1.attention.value_proj.bias"},
        {false, "bert.encoder.layer.0.attention.output.dense.weight", "encoder.layers.0.attention.out_proj.weight"},
        {false, "bert.encoder.layer.0.attention.output.LayerNorm.bias", "encoder.layers.0.ln1.bias"},
        {false, "bert.encoder.layer.0.output.LayerNorm.weight", "encoder.layers.0.ln2.weight"},
        {false, "bert.encoder.layer.0.intermediate.dense.weight", "encoder.layers.0.linear1.weight"},
        {false, "bert.encoder.layer.0.output.dense.bias", "encoder.layers.0.linear2.bias"},
        {false, "bert.embeddings.LayerNorm.bias", "embeddings.norm.bias"},
        {false, "bert.pooler.dense.weight", "pooler.weight"},
        {false, "cls.predictions.transform.dense.weight", "lm_head.dense.weight"},
        {false, "cls.predictions.transform.LayerNorm.weight", "lm_head.ln.weight"},
        {false, "cls.predictions.transform.LayerNorm.bias", "lm_head.ln.bias"},
        {false, "cls.predictions.decoder.weight", "lm_head.decoder.weight"},
        {false, "cls.predictions.bias", "lm_head.decoder.bias"},
        {false, "embeddings.word_embeddings.weight", "embeddings.word_embeddings.weight"},
        {true, "distilbert.transformer.layer.2.ffn.lin1.bias", "encoder.layers.2.linear1.bias"},
        {true, "distilbert.transformer.layer.0.ffn.lin2.weight", "encoder.layers.0.linear2.weight"},
        {true, "distilbert.embeddings.LayerNorm.weight", "embeddings.norm.weight"},
        {true, "distilbert.transformer.layer.1.attention.q_lin.weight", "encoder.layers.1.attention.query_proj.weight"},
        {true, "distilbert.transformer.layer.1.attention.k_lin.bias", "encoder.layers.1.attention.key_proj.bias"},
        {true, "distilbert.transformer.layer.1.attention.v_lin.bias", "encoder.layers.1.attention.value_proj.bias"},
        {true, "distilbert.transformer.layer.1.attention.out_lin.bias", "encoder.layers.1.attention.out_proj.bias"},
        {true, "distilbert.transformer.layer.1.sa_layer_norm.weight", "encoder.layers.1.ln1.weight"},
        {true, "distilbert.transformer.layer.1.output_layer_norm.bias", "encoder.layers.1.ln2.bias"},
        {true, "vocab_transform.weight", "lm_head.dense.weight"},
        {true, "vocab_layer_norm.bias", "lm_head.ln.bias"},
        {true, "vocab_projector.weight", "lm_head.decoder.weight"},
    };
    // The model has no layers, yet names of layers 0 to 2 are mapped, so the renaming must work
    // from the text of the key alone.
    const auto config = decodeBert(R"({"model_type": "bert", "hidden_size": 8, "num_attention_heads": 2,
        "intermediate_size": 8, "num_hidden_layers": 0, "vocab_size": 4})");
    BertModel bert(config);
    DistilBertModel distil(config);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        // The table is built anew for each case because sanitize is given it by move. Both
        // position_ids entries, with and without the family prefix, are ones the sanitizer must
        // drop.
        WeightTable in{
            {c.from, tensor::zeros({1})},
            {"embeddings.position_ids", tensor::zeros({1})},
            {c.distil ? "distilbert.embeddings.position_ids" : "bert.embeddings.position_ids", tensor::zeros({1})}};
        const auto out = c.distil ? distil.sanitize(std::move(in)) : bert.sanitize(std::move(in));
        // Three entries go in and one may remain. Together with the name check below, this shows
        // that the weight was renamed and not stored under both names.
        EXPECT_EQ(out.size(), 1u);
        EXPECT_TRUE(out.contains(c.to));
    }
}

}  // namespace
}  // namespace brevon::embedders
