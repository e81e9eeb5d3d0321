#pragma once

// EmbeddingGemma: a Gemma 3 decoder stack (scaled token embeddings, grouped-query attention with per-head
// query/key norms, sliding-window and global layers with their own rotary bases, sandwich norms,
// tanh-GELU gating) whose token states the model pools itself: masked mean, an optional pair of dense
// projections, L2 normalisation.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "embedders/embedding_model.h"
#include "model-loading/flexible_values.h"
#include "model-runtime/cache/kv_cache.h"
#include "model-runtime/gemma.h"
#include "tensor/nn/nn.h"

namespace brevon::embedders {

// Decoded from config.json, or from its "text_config" object when it has one. decode() refuses what the
// model cannot be built from.
struct Gemma3Configuration {
    std::string modelType;                                                      // "model_type", required
    int hiddenSize = 1152;                                                      // "hidden_size"
    int hiddenLayers = 26;                                                      // "num_hidden_layers"
    int intermediateSize = 6912;                                                // "intermediate_size"
    int attentionHeads = 4;                                                     // "num_attention_heads"
    int headDim = 256;                                                          // "head_dim"
    float rmsNormEps = 1e-6f;                                                   // "rms_norm_eps"
    int vocabularySize = 262144;                                                // "vocab_size"
    int kvHeads = 1;                                                            // "num_key_value_heads"
    float ropeTheta = 1000000.0f;                                               // "rope_theta": global layers
    float ropeLocalBaseFreq = 10000.0f;                                         // "rope_local_base_freq": sliding
    bool ropeTraditional = false;                                               // "rope_traditional" (carried)
    float queryPreAttnScalar = 256.0f;                                          // "query_pre_attn_scalar"
    int slidingWindow = 512;                                                    // "sliding_window"
    int slidingWindowPattern = 6;                                               // "sliding_window_pattern"
    int maxPositionEmbeddings = 32768;                                          // "max_position_embeddings" (carried)
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling" (carried)

    static Gemma3Configuration decode(const loading::Decoder& decoder);
    // All seventeen keys at the top level; "rope_scaling" only when present.
    loading::Json toJson() const;
};

namespace gemma {

class Attention : public tensor::nn::Module {
public:
    Attention(const Gemma3Configuration& config, int layerIdx);
    Array operator()(const Array& x, const runtime::AttentionMaskMode& mask) const;

    int nHeads;
    int nKVHeads;
    int repeats;
    int headDim;
    int layerIdx;
    float scale;
    bool isSliding;
    int slidingWindow;
    int slidingWindowPattern;
    std::shared_ptr<tensor::nn::UnaryLayer> queryProj;   // "q_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> keyProj;     // "k_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> valueProj;   // "v_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> outputProj;  // "o_proj"
    std::shared_ptr<runtime::Gemma::RMSNorm> queryNorm;  // "q_norm"
    std::shared_ptr<runtime::Gemma::RMSNorm> keyNorm;    // "k_norm"
    std::shared_ptr<tensor::nn::RoPE> rope;              // "rope" (no parameters)
};

class MLP : public tensor::nn::Module {
public:
    MLP(int dimensions, int hiddenDimensions);
    // down(geluApprox(gate(x)) · up(x))
    Array operator()(const Array& x) const;

    std::shared_ptr<tensor::nn::UnaryLayer> gateProj;  // "gate_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> downProj;  // "down_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> upProj;    // "up_proj"
};

class TransformerBlock : public tensor::nn::Module {
public:
    TransformerBlock(const Gemma3Configuration& config, int layerIdx);
    Array operator()(const Array& x, const runtime::AttentionMaskMode& mask) const;

    std::shared_ptr<Attention> selfAttention;                           // "self_attn"
    std::shared_ptr<MLP> mlp;                                           // "mlp"
    std::shared_ptr<runtime::Gemma::RMSNorm> inputLayerNorm;            // "input_layernorm"
    std::shared_ptr<runtime::Gemma::RMSNorm> postAttentionLayerNorm;    // "post_attention_layernorm"
    std::shared_ptr<runtime::Gemma::RMSNorm> preFeedforwardLayerNorm;   // "pre_feedforward_layernorm"
    std::shared_ptr<runtime::Gemma::RMSNorm> postFeedforwardLayerNorm;  // "post_feedforward_layernorm"
};

}  // namespace gemma

// Token ids to final hidden states, with causal masks (windowed on the sliding layers).
class Gemma3ModelBackbone : public tensor::nn::Module {
public:
    explicit Gemma3ModelBackbone(const Gemma3Configuration& config);
    Array operator()(const Array& inputIds) const;

    // √E rounded through bfloat16, as the embeddings are scaled.
    static float embeddingScale(int hiddenSize);

    std::shared_ptr<tensor::nn::Embedding> embedTokens;            // "embed_tokens"
    std::vector<std::shared_ptr<gemma::TransformerBlock>> layers;  // "layers"
    std::shared_ptr<runtime::Gemma::RMSNorm> norm;                 // "norm"
    Gemma3Configuration config;
};

class EmbeddingGemma : public EmbeddingModel {
public:
    explicit EmbeddingGemma(const Gemma3Configuration& config);

    int vocabularySize() const override { return config.vocabularySize; }
    // hiddenStates [B, L, E]; pooledOutput the normalised float32 embeddings [B, E]. Without a mask, tokens
    // of id 0 count as padding. A row without any real token pools to zeros.
    EmbeddingModelOutput forward(const Array& inputIds, const std::optional<Array>& positionIds,
                                 const std::optional<Array>& tokenTypeIds,
                                 const std::optional<Array>& attentionMask) const override;
    // Unwraps "language_model." (dropping every other top-level entry), installs the dense projections when
    // the checkpoint has them, cuts an oversized token table to vocab_size, and drops rotary tables and the
    // output head.
    WeightMap sanitize(WeightMap weights) override;

    std::shared_ptr<Gemma3ModelBackbone> backbone;           // "model"
    std::vector<std::shared_ptr<tensor::nn::Module>> dense;  // "dense": empty, or the two projections
    Gemma3Configuration config;
};

}  // namespace brevon::embedders
