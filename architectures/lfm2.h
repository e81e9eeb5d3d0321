#pragma once

// The LFM2 hybrid decoder: each layer mixes tokens with grouped-query attention (per-head RMS norms on
// queries and keys, rotary positions) or with a gated causal short convolution whose last K − 1 gated
// inputs are kept in slot 0 of a MambaCache, then applies a SiLU-gated feed-forward block. The final norm
// "embedding_norm" follows the last layer and the output head is always the embedding table.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "architectures/hybrid.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct LFM2Configuration {
    std::string modelType = "lfm2";                                                // "model_type"
    int vocabularySize = 65536;                                                    // "vocab_size"
    int hiddenSize = 0;                                                            // "hidden_size"
    int hiddenLayers = 0;                                                          // "num_hidden_layers"
    int attentionHeads = 0;                                                        // "num_attention_heads"
    int kvHeads = 0;                                                               // "num_key_value_heads"
    std::optional<int> maxPositionEmbeddings;                                      // "max_position_embeddings"
    float normEps = 0;                                                             // "norm_eps"
    bool convBias = false;                                                         // "conv_bias"
    int convLCache = 3;                                                            // "conv_L_cache"
    std::optional<int> blockDimValue;                                              // "block_dim"
    std::optional<int> blockFFDimValue;                                            // "block_ff_dim"
    int blockMultipleOf = 256;                                                     // "block_multiple_of"
    float blockFFNDimMultiplier = 1.0f;                                            // "block_ffn_dim_multiplier"
    bool blockAutoAdjustFFDim = true;                                              // "block_auto_adjust_ff_dim"
    std::optional<std::vector<int>> fullAttnIdxsValue;                             // "full_attn_idxs"
    std::optional<std::vector<std::string>> layerTypes;                            // "layer_types"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeParameters;  // "rope_parameters"
    float ropeTheta = 1e6f;  // "rope_theta", or the numeric "rope_parameters"."rope_theta"

    // Also refuses what cannot be built: a vocabulary below 1, attention layers without heads (or with a
    // head count that is not a multiple of the key/value heads), a kernel below 1, a feed-forward width
    // below 1 (a zero "block_multiple_of" when the width is adjusted).
    static LFM2Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    int blockDim() const { return blockDimValue.value_or(hiddenSize); }
    int blockFFDim() const { return blockFFDimValue.value_or(hiddenSize); }
    // "full_attn_idxs" as given; else the "full_attention" entries of "layer_types"; else every layer.
    std::vector<int> fullAttnIdxs() const;
    bool isAttentionLayer(int layer) const;
    // The feed-forward hidden width after the two-thirds rule, the multiplier and the rounding up.
    int feedForwardWidth() const;
};

// Attention heads for a model with attention layers: positive, grouped, at most one per hidden feature.
void requireAttentionHeads(const loading::Decoder& decoder, int hiddenSize, int heads, int kvHeads);

// The indices i < layers whose "layer_types" entry is exactly "full_attention".
std::vector<int> fullAttentionIndices(const std::vector<std::string>& layerTypes);
// The feed-forward width rule (also used by the configurations that share it).
int lfm2FeedForwardWidth(int blockFFDim, bool autoAdjust, float multiplier, int multipleOf);

// Grouped-query attention with "q_layernorm"/"k_layernorm" over each head and "out_proj".
class LFM2Attention : public tensor::nn::Module {
public:
    LFM2Attention(int hiddenSize, int heads, int kvHeads, float normEps, float ropeTheta);
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;

    int heads, kvHeads, headDim;
    float scale;
    std::shared_ptr<tensor::nn::UnaryLayer> qProj, kProj, vProj, outProj, qLayerNorm, kLayerNorm;
    std::shared_ptr<tensor::nn::RoPE> rope;
};

// The gated short convolution: B⊙u (zeroed where `mask` is false) through the causal depthwise
// convolution of K positions, times C; "in_proj" gives B, C and u in that order.
class LFM2ShortConv : public tensor::nn::Module {
public:
    LFM2ShortConv(int hiddenSize, int kernelSize, bool bias, int layerIdx);
    Array operator()(const Array& x, const std::optional<Array>& mask, runtime::MambaCache* cache) const;

    int layerIdx, lCache;
    bool bias;
    std::shared_ptr<tensor::nn::Conv1d> conv;
    std::shared_ptr<tensor::nn::UnaryLayer> inProj, outProj;
};

// Pre-norm layer: "operator_norm", the mixer ("self_attn" or "conv"), "ffn_norm", "feed_forward".
class LFM2DecoderLayer : public DecoderLayer {
public:
    LFM2DecoderLayer(std::shared_ptr<LFM2Attention> attention, std::shared_ptr<LFM2ShortConv> conv,
                     std::shared_ptr<tensor::nn::UnaryLayer> feedForward, int hiddenSize, float normEps);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;
    // A convolution layer hands its cache on only when it is a MambaCache.
    Array forward(const Array& x, const AttentionMaskMode& mask, const std::optional<Array>& convMask,
                  const std::shared_ptr<KVCache>& cache) const;
    bool isAttentionLayer() const { return selfAttn != nullptr; }

    std::shared_ptr<LFM2Attention> selfAttn;
    std::shared_ptr<LFM2ShortConv> conv;
    std::shared_ptr<tensor::nn::UnaryLayer> feedForward, operatorNorm, ffnNorm;
};

// The attention mask comes from the cache of the first attention layer (0 when there is none).
class LFM2ModelInner : public DecoderInner {
public:
    explicit LFM2ModelInner(const LFM2Configuration& args);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    int firstAttentionIndex;
};

class LFM2Model : public DecoderModel {
public:
    explicit LFM2Model(LFM2Configuration configuration);
    const LFM2Configuration& configuration() const { return configuration_; }

    // KVCacheSimple for attention layers, MambaCache for convolution layers; parameters not consulted.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    using runtime::LanguageModel::sanitize;
    // Convolution kernels stored [D, 1, K] become [D, K, 1]; nothing else changes.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    LFM2Configuration configuration_;
};

}  // namespace brevon::architectures
