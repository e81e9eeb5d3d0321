#pragma once

// BERT-family encoders (BERT, RoBERTa, XLM-RoBERTa, DistilBERT): learned word, position and token-type
// embeddings, post-norm blocks of multi-head attention and an exact-GELU feed-forward layer, and either a
// tanh pooler over the first token or a masked-language-model head.

#include <memory>
#include <string>
#include <vector>

#include "embedders/embedding_model.h"
#include "tensor/nn/attention.h"
#include "tensor/nn/nn.h"

namespace brevon::embedders {

// Decoded from config.json; "model_type" "distilbert" selects DistilBERT's key names. decode() refuses
// what the model cannot be built from (it names the key), so construction never fails.
struct BertConfiguration {
    float layerNormEps = 1e-12f;     // "layer_norm_eps"
    int maxTrainedPositions = 2048;  // "max_trained_positions" (carried, not used)
    int embedDim = 768;              // "hidden_size" / "dim"
    int numHeads = 12;               // "num_attention_heads" / "n_heads"
    int interDim = 3072;             // "intermediate_size" / "hidden_dim"
    int numLayers = 12;              // "num_hidden_layers" / "n_layers"
    int typeVocabularySize = 2;      // "type_vocab_size"; always 0 for DistilBERT (no table)
    int vocabularySize = 30528;      // "vocab_size"
    int maxPositionEmbeddings = 0;   // "max_position_embeddings"
    std::string modelType;           // "model_type", required

    static BertConfiguration decode(const loading::Decoder& decoder);
};

namespace bert {

class BertEmbedding : public tensor::nn::Module {
public:
    explicit BertEmbedding(const BertConfiguration& config);
    Array operator()(const Array& inputIds, const std::optional<Array>& positionIds,
                     const std::optional<Array>& tokenTypeIds) const;

    int typeVocabularySize;
    std::shared_ptr<tensor::nn::Embedding> wordEmbeddings;       // "word_embeddings"
    std::shared_ptr<tensor::nn::LayerNorm> norm;                 // "norm"
    std::shared_ptr<tensor::nn::Embedding> tokenTypeEmbeddings;  // "token_type_embeddings", when the table exists
    std::shared_ptr<tensor::nn::Embedding> positionEmbeddings;   // "position_embeddings"
};

class TransformerBlock : public tensor::nn::Module {
public:
    explicit TransformerBlock(const BertConfiguration& config);
    Array operator()(const Array& x, const std::optional<Array>& mask) const;

    std::shared_ptr<tensor::nn::MultiHeadAttention> attention;  // "attention"
    std::shared_ptr<tensor::nn::LayerNorm> preLayerNorm;        // "ln1"
    std::shared_ptr<tensor::nn::LayerNorm> postLayerNorm;       // "ln2"
    std::shared_ptr<tensor::nn::UnaryLayer> up;                 // "linear1"
    std::shared_ptr<tensor::nn::UnaryLayer> down;               // "linear2"
};

class Encoder : public tensor::nn::Module {
public:
    explicit Encoder(const BertConfiguration& config);
    std::vector<std::shared_ptr<TransformerBlock>> layers;  // "layers"
};

class LMHead : public tensor::nn::Module {
public:
    explicit LMHead(const BertConfiguration& config);
    Array operator()(const Array& x) const;

    std::shared_ptr<tensor::nn::UnaryLayer> dense;     // "dense"
    std::shared_ptr<tensor::nn::LayerNorm> layerNorm;  // "ln"
    std::shared_ptr<tensor::nn::UnaryLayer> decoder;   // "decoder"
};

}  // namespace bert

class BertModel : public EmbeddingModel {
public:
    // With lmHead the model has the language-model head and no pooler; without, the pooler.
    explicit BertModel(const BertConfiguration& config, bool lmHead = false);

    int vocabularySize() const override { return vocabularySize_; }
    // hiddenStates [B, L, E] and pooledOutput tanh(pooler(x[:, 0])) [B, E]; with the head, the head's
    // logits [B, L, vocabularySize] and no pooled output.
    EmbeddingModelOutput forward(const Array& inputIds, const std::optional<Array>& positionIds,
                                 const std::optional<Array>& tokenTypeIds,
                                 const std::optional<Array>& attentionMask) const override;
    // Hub BERT checkpoint names to the model's ("bert.encoder.layer.0.attention.self.query.weight" →
    // "encoder.layers.0.attention.query_proj.weight"); drops "embeddings.position_ids".
    WeightMap sanitize(WeightMap weights) override;

    std::shared_ptr<bert::LMHead> lmHead;            // "lm_head"
    std::shared_ptr<bert::BertEmbedding> embedder;   // "embeddings"
    std::shared_ptr<tensor::nn::UnaryLayer> pooler;  // "pooler"
    std::shared_ptr<bert::Encoder> encoder;          // "encoder"

private:
    int vocabularySize_;
};

// The same model under DistilBERT's checkpoint names.
class DistilBertModel : public BertModel {
public:
    using BertModel::BertModel;
    WeightMap sanitize(WeightMap weights) override;
};

}  // namespace brevon::embedders
