#pragma once

// NomicBERT: a bidirectional encoder with rotary positions inside attention (optionally with a dynamic NTK
// rule that raises the rotary base for inputs beyond the trained length), a fused query/key/value
// projection, a SiLU-gated feed-forward layer and post-norm blocks.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "embedders/embedding_model.h"
#include "tensor/nn/nn.h"

namespace brevon::embedders {

// Decoded from config.json; every key is optional. decode() refuses what the model cannot be built from.
struct NomicBertConfiguration {
    float layerNormEps = 1e-12f;               // "layer_norm_epsilon"
    int maxTrainedPositions = 2048;            // "max_trained_positions" (carried)
    bool mlpFc1Bias = false;                   // "mlp_fc1_bias": fc11, fc12 and the head's dense and decoder
    bool mlpFc2Bias = false;                   // "mlp_fc2_bias"
    bool qkvProjBias = false;                  // "qkv_proj_bias": Wqkv and out_proj
    int embedDim = 768;                        // "n_embd"
    int numHeads = 12;                         // "n_head"
    int MLPDim = 3072;                         // "n_inner", before rounding up to a multiple of 256
    int numLayers = 12;                        // "n_layer"
    float rotaryEmbBase = 1000.0f;             // "rotary_emb_base"
    float rotaryEmbFraction = 1.0f;            // "rotary_emb_fraction"
    bool rotaryEmbInterleaved = false;         // "rotary_emb_interleaved"
    std::optional<float> rotaryEmbScaleBase;   // "rotary_emb_scale_base" (carried)
    std::optional<float> rotaryScalingFactor;  // "rotary_scaling_factor": selects the dynamic NTK rule
    int typeVocabularySize = 2;                // "type_vocab_size"
    int vocabularySize = 30528;                // "vocab_size"
    int maxPositionEmbeddings = 0;             // "max_position_embeddings": position table, NTK limit

    static NomicBertConfiguration decode(const loading::Decoder& decoder);

    // The feed-forward width: MLPDim rounded up to a multiple of 256.
    int feedForwardDim() const { return ((MLPDim + 255) / 256) * 256; }
    // The rotated features of each head: D · fraction, truncated.
    int rotaryEmbDim() const;
};

namespace nomic {

// Rotary embedding whose base grows with the input length once it exceeds maxPositionEmbeddings:
// base · scale · (n / limit)^(dims / (dims − 2)) for n covered positions. Positions are always multiplied
// by the scale. A limit of 0 (none configured) never grows the base.
class DynamicNTKScalingRoPE : public tensor::nn::OffsetLayer {
public:
    DynamicNTKScalingRoPE(int dims, std::optional<int> maxPositionEmbeddings, bool traditional, float base,
                          float scale);
    Array operator()(const Array& x, int offset) const override;
    Array operator()(const Array& x, const Array& offset) const override;
    // The base used for inputs that cover `positions` positions.
    float baseFor(int positions) const;

    int dims;
    std::optional<int> maxPositionEmbeddings;
    bool traditional;
    float base;
    float scale;
    std::string ropeType = "default";
};

class Attention : public tensor::nn::Module {
public:
    explicit Attention(const NomicBertConfiguration& config);
    Array operator()(const Array& x, const std::optional<Array>& mask) const;

    int numHeads;
    int headDim;
    int rotaryEmbDim;
    float normFactor;
    std::shared_ptr<tensor::nn::UnaryLayer> wqkv;  // "Wqkv"
    std::shared_ptr<tensor::nn::UnaryLayer> wo;    // "out_proj"
    // The plain rotary layer, or the dynamic NTK one when a scaling factor is configured.
    std::shared_ptr<tensor::nn::OffsetLayer> rope;
};

class MLP : public tensor::nn::Module {
public:
    explicit MLP(const NomicBertConfiguration& config);
    // fc2(fc11(x) · silu(fc12(x)))
    Array operator()(const Array& x) const;

    std::shared_ptr<tensor::nn::UnaryLayer> up;    // "fc11"
    std::shared_ptr<tensor::nn::UnaryLayer> gate;  // "fc12"
    std::shared_ptr<tensor::nn::UnaryLayer> down;  // "fc2"
};

class TransformerBlock : public tensor::nn::Module {
public:
    explicit TransformerBlock(const NomicBertConfiguration& config);
    Array operator()(const Array& x, const std::optional<Array>& mask) const;

    std::shared_ptr<Attention> attention;                           // "attn"
    std::shared_ptr<tensor::nn::LayerNorm> postAttentionLayerNorm;  // "norm1"
    std::shared_ptr<tensor::nn::LayerNorm> outputLayerNorm;         // "norm2"
    std::shared_ptr<MLP> mlp;                                       // "mlp"
};

class Encoder : public tensor::nn::Module {
public:
    explicit Encoder(const NomicBertConfiguration& config);
    std::vector<std::shared_ptr<TransformerBlock>> layers;  // "layers"
};

class NomicEmbedding : public tensor::nn::Module {
public:
    explicit NomicEmbedding(const NomicBertConfiguration& config);
    Array operator()(const Array& inputIds, const std::optional<Array>& positionIds,
                     const std::optional<Array>& tokenTypeIds) const;

    int typeVocabularySize;
    std::shared_ptr<tensor::nn::Embedding> wordEmbeddings;       // "word_embeddings"
    std::shared_ptr<tensor::nn::LayerNorm> norm;                 // "norm"
    std::shared_ptr<tensor::nn::Embedding> tokenTypeEmbeddings;  // "token_type_embeddings", when > 0 rows
    std::shared_ptr<tensor::nn::Embedding> positionEmbeddings;   // "position_embeddings", when > 0 rows
};

class LMHead : public tensor::nn::Module {
public:
    explicit LMHead(const NomicBertConfiguration& config);
    Array operator()(const Array& x) const;

    std::shared_ptr<tensor::nn::UnaryLayer> dense;     // "dense"
    std::shared_ptr<tensor::nn::LayerNorm> layerNorm;  // "ln"
    std::shared_ptr<tensor::nn::UnaryLayer> decoder;   // "decoder"
};

}  // namespace nomic

class NomicBertModel : public EmbeddingModel {
public:
    explicit NomicBertModel(const NomicBertConfiguration& config, bool pooler = false, bool lmHead = false);

    int vocabularySize() const override { return vocabularySize_; }
    void setVocabularySize(int size) { vocabularySize_ = size; }
    // Every token attends to every unmasked token; no mask means padding takes part.
    EmbeddingModelOutput forward(const Array& inputIds, const std::optional<Array>& positionIds,
                                 const std::optional<Array>& tokenTypeIds,
                                 const std::optional<Array>& attentionMask) const override;
    // "emb_ln" → "embeddings.norm", "bert." removed, the pooler's and head's checkpoint names; nothing dropped.
    WeightMap sanitize(WeightMap weights) override;

    std::shared_ptr<nomic::LMHead> lmHead;            // "lm_head"
    std::shared_ptr<nomic::NomicEmbedding> embedder;  // "embeddings"
    std::shared_ptr<tensor::nn::UnaryLayer> pooler;   // "pooler"
    std::shared_ptr<nomic::Encoder> encoder;          // "encoder"

private:
    int vocabularySize_;
};

}  // namespace brevon::embedders
