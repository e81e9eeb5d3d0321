/*
 * Runs BERT-style encoders from token ids to hidden states, or to vocabulary logits when the model
 * has a language-model head. The configuration is decoded and checked first, and the layers are
 * sized from it. Their registered names form the parameter paths, and sanitize renames checkpoint
 * keys to those same paths, so a registered name and the rename tables must change together. In a
 * forward pass the embeddings are summed and normalized, each block refines them under one shared
 * mask, and the head or the pooler finishes. DistilBERT differs in its config keys, its key
 * renaming and its lack of token types.
 */
#include "embedders/bert.h"

#include <utility>

#include "embedders/config_checks.h"
#include "tensor/ops.h"

namespace brevon::embedders {

namespace nn = tensor::nn;
namespace t = tensor;
using loading::Decoder;

// ---- Configuration ----

BertConfiguration BertConfiguration::decode(const Decoder& d) {
    BertConfiguration c;
    c.layerNormEps = d.decode<float>("layer_norm_eps", c.layerNormEps);
    c.maxTrainedPositions = d.decode<int>("max_trained_positions", c.maxTrainedPositions);
    c.vocabularySize = d.decode<int>("vocab_size", c.vocabularySize);
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings", c.maxPositionEmbeddings);
    // Has no default, and is needed before the sizes because it decides which key names to read.
    c.modelType = d.decode<std::string>("model_type");

    const bool distil = c.modelType == "distilbert";
    const char* embedKey = distil ? "dim" : "hidden_size";
    const char* headsKey = distil ? "n_heads" : "num_attention_heads";
    const char* interKey = distil ? "hidden_dim" : "intermediate_size";
    const char* layersKey = distil ? "n_layers" : "num_hidden_layers";
    c.embedDim = d.decode<int>(embedKey, c.embedDim);
    c.numHeads = d.decode<int>(headsKey, c.numHeads);
    c.interDim = d.decode<int>(interKey, c.interDim);
    c.numLayers = d.decode<int>(layersKey, c.numLayers);
    // Zero means that no token-type table is built. Other models fall back to 2 types when the key
    // is absent.
    c.typeVocabularySize = distil ? 0 : d.decode<int>("type_vocab_size", 2);

    detail::requireAtLeast(d, "vocab_size", c.vocabularySize, 1);
    // Zero layers are accepted and give an encoder with no blocks. The names passed are the ones
    // actually read, so an error points at the key in the user's own file.
    detail::requireAtLeast(d, layersKey, c.numLayers, 0);
    detail::requireAtLeast(d, embedKey, c.embedDim, 1);
    detail::requireAtLeast(d, headsKey, c.numHeads, 1);
    detail::requireAtLeast(d, interKey, c.interDim, 1);
    if (!distil) detail::requireAtLeast(d, "type_vocab_size", c.typeVocabularySize, 0);
    detail::requireAtLeast(d, "max_position_embeddings", c.maxPositionEmbeddings, 0);
    // Each head takes an equal share of the width: 768 over 12 heads gives 64 each, while 770
    // would leave 2 over and is refused. The check above has already ruled out zero heads, so the
    // remainder is defined.
    if (c.embedDim % c.numHeads != 0) {
        detail::refuse(
            d, headsKey,
            "(" + std::to_string(c.numHeads) + ") must divide " + embedKey + " (" + std::to_string(c.embedDim) + ")");
    }
    return c;
}

namespace bert {

namespace {

// A table of `rows` rows; a table of no rows (a configuration without positions) has nothing to load.
std::shared_ptr<nn::Embedding> table(int rows, int dims) {
    if (rows == 0) return std::make_shared<nn::Embedding>(t::zeros({0, dims}));
    return std::make_shared<nn::Embedding>(rows, dims);
}

}  // namespace

BertEmbedding::BertEmbedding(const BertConfiguration& c)
    : typeVocabularySize(c.typeVocabularySize),
      wordEmbeddings(std::make_shared<nn::Embedding>(c.vocabularySize, c.embedDim)),
      norm(std::make_shared<nn::LayerNorm>(c.embedDim, c.layerNormEps)),
      positionEmbeddings(table(c.maxPositionEmbeddings, c.embedDim)) {
    if (c.typeVocabularySize > 0) {
        tokenTypeEmbeddings = std::make_shared<nn::Embedding>(c.typeVocabularySize, c.embedDim);
    }
    registerModule("word_embeddings", wordEmbeddings);
    registerModule("norm", norm);
    registerModule("token_type_embeddings", tokenTypeEmbeddings);
    registerModule("position_embeddings", positionEmbeddings);
}

Array BertEmbedding::operator()(const Array& inputIds, const std::optional<Array>& positionIds,
                                const std::optional<Array>& tokenTypeIds) const {
    // Default positions are 0 ... L - 1, repeated for each row of the batch. They take no account
    // of padding, so a left-padded batch needs its own positionIds.
    const Array positions = positionIds ? *positionIds : t::broadcastTo(t::arange(inputIds.shape(1)), inputIds.shape());
    Array words = (*wordEmbeddings)(inputIds);
    Array h = words + (*positionEmbeddings)(positions);
    // Token types are ignored when the model has no table for them. Leaving them out adds nothing,
    // which is not the same as passing zeros, since that adds row 0 of the table.
    if (tokenTypeIds && tokenTypeEmbeddings) h = h + (*tokenTypeEmbeddings)(*tokenTypeIds);
    return (*norm)(h);
}

TransformerBlock::TransformerBlock(const BertConfiguration& c)
    : attention(std::make_shared<nn::MultiHeadAttention>(c.embedDim, c.numHeads, std::nullopt, std::nullopt,
                                                         std::nullopt, std::nullopt, std::nullopt, true)),
      preLayerNorm(std::make_shared<nn::LayerNorm>(c.embedDim, c.layerNormEps)),
      postLayerNorm(std::make_shared<nn::LayerNorm>(c.embedDim, c.layerNormEps)),
      up(std::make_shared<nn::Linear>(c.embedDim, c.interDim)),
      down(std::make_shared<nn::Linear>(c.interDim, c.embedDim)) {
    registerModule("attention", attention);
    registerModule("ln1", preLayerNorm);
    registerModule("ln2", postLayerNorm);
    registerModule("linear1", up);
    registerModule("linear2", down);
}

// Both norms come after a residual sum, despite the name preLayerNorm: h = ln1(x + attention(x)),
// then ln2(h + feedForward(h)). Moving a norm before its sublayer would give different results
// from the same weights.
Array TransformerBlock::operator()(const Array& x, const std::optional<Array>& mask) const {
    const Array a = (*attention)(x, x, x, mask);
    const Array h = (*preLayerNorm)(x + a);
    const Array f = (*down)(t::gelu((*up)(h)));
    return (*postLayerNorm)(h + f);
}

// Holds the blocks only; BertModel::forward runs them in order and passes the mask along. Their
// index becomes part of the key, as in "layers.0".
Encoder::Encoder(const BertConfiguration& c) {
    layers.reserve(static_cast<size_t>(c.numLayers));
    for (int i = 0; i < c.numLayers; ++i) layers.push_back(std::make_shared<TransformerBlock>(c));
    registerModules("layers", layers);
}

// The decoder has its own weight and bias here rather than sharing the word embedding table, so a
// checkpoint has to supply them under "lm_head.decoder".
LMHead::LMHead(const BertConfiguration& c)
    : dense(std::make_shared<nn::Linear>(c.embedDim, c.embedDim)),
      layerNorm(std::make_shared<nn::LayerNorm>(c.embedDim, c.layerNormEps)),
      decoder(std::make_shared<nn::Linear>(c.embedDim, c.vocabularySize)) {
    registerModule("dense", dense);
    registerModule("ln", layerNorm);
    registerModule("decoder", decoder);
}

Array LMHead::operator()(const Array& x) const { return (*decoder)((*layerNorm)(t::silu((*dense)(x)))); }

}  // namespace bert

// ---- Model ----

BertModel::BertModel(const BertConfiguration& c, bool withLMHead)
    : embedder(std::make_shared<bert::BertEmbedding>(c)),
      encoder(std::make_shared<bert::Encoder>(c)),
      vocabularySize_(c.vocabularySize) {
    // Exactly one of the two is created, and the other pointer stays null. forward relies on this:
    // it tests lmHead and otherwise uses the pooler unchecked.
    if (withLMHead) {
        lmHead = std::make_shared<bert::LMHead>(c);
    } else {
        pooler = std::make_shared<nn::Linear>(c.embedDim, c.embedDim);
    }
    registerModule("lm_head", lmHead);
    registerModule("embeddings", embedder);
    registerModule("pooler", pooler);
    registerModule("encoder", encoder);
}

EmbeddingModelOutput BertModel::forward(const Array& inputIdsIn, const std::optional<Array>& positionIds,
                                        const std::optional<Array>& tokenTypeIds,
                                        const std::optional<Array>& attentionMask) const {
    // A single unbatched sequence of L ids becomes a batch of one, [1, L].
    const Array inputIds = inputIdsIn.ndim() == 1 ? t::reshape(inputIdsIn, {1, -1}) : inputIdsIn;
    Array x = (*embedder)(inputIds, positionIds, tokenTypeIds);

    std::optional<Array> mask;
    if (attentionMask) {
        // 1 → 0 and 0 → −inf: an additive mask over the keys, [B, 1, 1, L].
        mask = t::log(t::expandDims(t::astype(*attentionMask, x.dtype()), {1, 2}));
    }
    for (const auto& block : encoder->layers) x = (*block)(x, mask);

    if (lmHead) return {(*lmHead)(x), std::nullopt};
    // Takes position 0 of each sequence, [B, L, E] to [B, E]. With left padding that would be a
    // padding token.
    const Array first = t::index(x, {t::Slice{}, 0, t::Slice{}});
    return {x, t::tanh((*pooler)(first))};
}

WeightMap BertModel::sanitize(WeightMap weights) {
    // The order matters, as longer patterns stand before the shorter ones they contain.
    // ".attention.output.dense." has to become "out_proj" before ".output.dense." turns what is
    // left, the feed-forward output, into "linear2". Likewise ".LayerNorm." comes after both
    // ".output.LayerNorm." forms. It also rewrites the head's norm to
    // "cls.predictions.transform.norm.", which is why later entries look for that spelling.
    static const std::vector<std::pair<std::string, std::string>> kReplacements = {
        {".layer.", ".layers."},
        {".self.key.", ".key_proj."},
        {".self.query.", ".query_proj."},
        {".self.value.", ".value_proj."},
        {".attention.output.dense.", ".attention.out_proj."},
        {".attention.output.LayerNorm.", ".ln1."},
        {".output.LayerNorm.", ".ln2."},
        {".intermediate.dense.", ".linear1."},
        {".output.dense.", ".linear2."},
        {".LayerNorm.", ".norm."},
        {"pooler.dense.", "pooler."},
        {"cls.predictions.transform.dense.", "lm_head.dense."},
        {"cls.predictions.transform.LayerNorm.", "lm_head.ln."},
        {"cls.predictions.decoder", "lm_head.decoder"},
        {"cls.predictions.transform.norm.weight", "lm_head.ln.weight"},
        {"cls.predictions.transform.norm.bias", "lm_head.ln.bias"},
        {"cls.predictions.bias", "lm_head.decoder.bias"},
        {"bert.", ""},
    };
    WeightMap out = renameKeys(std::move(weights), kReplacements);
    // Done after renaming, when the "bert." prefix is gone and one spelling covers both forms. The
    // entry has no counterpart among the registered modules, since forward makes the positions
    // itself.
    out.erase("embeddings.position_ids");
    return out;
}

WeightMap DistilBertModel::sanitize(WeightMap weights) {
    // Several entries can act on one key: "distilbert.transformer.layer.0.attention.q_lin.weight"
    // ends as "encoder.layers.0.attention.query_proj.weight". The results are the names
    // BertModel's constructor registers, so the forward code is shared unchanged.
    static const std::vector<std::pair<std::string, std::string>> kReplacements = {
        {".layer.", ".layers."},
        {"transformer.", "encoder."},
        {"embeddings.LayerNorm", "embeddings.norm"},
        {".attention.q_lin.", ".attention.query_proj."},
        {".attention.k_lin.", ".attention.key_proj."},
        {".attention.v_lin.", ".attention.value_proj."},
        {".attention.out_lin.", ".attention.out_proj."},
        {".sa_layer_norm.", ".ln1."},
        {".ffn.lin1.", ".linear1."},
        {".ffn.lin2.", ".linear2."},
        {".output_layer_norm.", ".ln2."},
        {"vocab_transform", "lm_head.dense"},
        {"vocab_layer_norm", "lm_head.ln"},
        {"vocab_projector", "lm_head.decoder"},
        {"distilbert.", ""},
    };
    WeightMap out = renameKeys(std::move(weights), kReplacements);
    out.erase("embeddings.position_ids");
    return out;
}

}  // namespace brevon::embedders
