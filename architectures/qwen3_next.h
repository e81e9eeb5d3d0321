#pragma once

// The Qwen3-Next hybrid decoder: gated delta-net layers (a fused projection laid out per key-head group, a
// short causal convolution and the gated delta rule) with softmax attention every
// `fullAttentionInterval`-th layer (a sigmoid output gate from the second half of each head's query
// projection, per-head q/k norms, partial rotary positions), and a feed-forward part that is a dense
// SiLU-gated block or, where the sparse rule says so, softmax-routed experts plus a gated shared expert.
// The attention and the delta-net core are shared with Qwen3.5.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "architectures/hybrid.h"
#include "architectures/moe.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

using RopeScalingMap = std::map<std::string, loading::StringOrNumber>;

struct Qwen3NextConfiguration {
    std::string modelType = "qwen3_next";       // "model_type"
    int hiddenSize = 0;                         // "hidden_size"
    int hiddenLayers = 0;                       // "num_hidden_layers"
    int intermediateSize = 0;                   // "intermediate_size"
    int attentionHeads = 0;                     // "num_attention_heads"
    int linearNumValueHeads = 0;                // "linear_num_value_heads"
    int linearNumKeyHeads = 0;                  // "linear_num_key_heads"
    int linearKeyHeadDim = 0;                   // "linear_key_head_dim"
    int linearValueHeadDim = 0;                 // "linear_value_head_dim"
    int linearConvKernelDim = 0;                // "linear_conv_kernel_dim"
    int numExperts = 0;                         // "num_experts"
    int numExpertsPerTok = 0;                   // "num_experts_per_tok"
    int decoderSparseStep = 0;                  // "decoder_sparse_step"
    int sharedExpertIntermediateSize = 0;       // "shared_expert_intermediate_size"
    std::vector<int> mlpOnlyLayers;             // "mlp_only_layers"
    int moeIntermediateSize = 0;                // "moe_intermediate_size"
    float rmsNormEps = 0;                       // "rms_norm_eps"
    int vocabularySize = 0;                     // "vocab_size"
    int kvHeads = 0;                            // "num_key_value_heads"
    float ropeTheta = 1000000;                  // "rope_theta"
    float partialRotaryFactor = 1.0f;           // "partial_rotary_factor"
    int maxPositionEmbeddings = 32768;          // "max_position_embeddings"
    bool normTopkProb = false;                  // "norm_topk_prob"
    bool tieWordEmbeddings = false;             // "tie_word_embeddings"
    bool attentionBias = false;                 // "attention_bias"
    std::optional<int> headDim;                 // "head_dim"
    std::optional<RopeScalingMap> ropeScaling;  // "rope_scaling"
    int fullAttentionInterval = 4;              // "full_attention_interval"

    // Also refuses what cannot be built: the delta-net head counts, the interval, the sparse step of a
    // layer that is checked for experts, the expert counts and widths when a layer is sparse, the rotary
    // width.
    static Qwen3NextConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    int resolvedHeadDim() const { return headDim.value_or(attentionHeads ? hiddenSize / attentionHeads : 0); }
    bool isLinearLayer(int layer) const { return (layer + 1) % fullAttentionInterval != 0; }
    bool isSparseLayer(int layer) const;
};

// The delta-net sizes at their "linear_*" keys: positive head counts and widths, value heads a multiple of
// key heads, a convolution kernel of at least 2.
void requireGatedDeltaSizes(const loading::Decoder& decoder, int keyHeads, int valueHeads, int keyHeadDim,
                            int valueHeadDim, int kernel);

// Softmax attention with a sigmoid output gate: "q_proj" (D → 2·H·d, per head the queries then the gate),
// "k_proj", "v_proj", "o_proj" (biases when asked), "q_norm"/"k_norm" over each head, and `rope`.
class Qwen3NextAttention : public tensor::nn::Module {
public:
    Qwen3NextAttention(int hiddenSize, int heads, int kvHeads, int headDim, bool bias, float normEps,
                       std::shared_ptr<tensor::nn::OffsetLayer> rope);
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;

    int heads, kvHeads, headDim;
    float scale;
    std::shared_ptr<tensor::nn::UnaryLayer> qProj, kProj, vProj, oProj, qNorm, kNorm;
    std::shared_ptr<tensor::nn::OffsetLayer> rope;
};

struct GatedDeltaNetShape {
    int hiddenSize = 0;
    int numVHeads = 0;
    int numKHeads = 0;
    int headKDim = 0;
    int headVDim = 0;
    int convKernelSize = 0;
    float normEps = 0;
    int keyDim() const { return numKHeads * headKDim; }
    int valueDim() const { return numVHeads * headVDim; }
    int convDim() const { return 2 * keyDim() + valueDim(); }
};

// The part of a gated delta-net layer after its input projections: "conv1d" (depthwise over convDim, no
// bias), "dt_bias" and "A_log" [Hv], the gated norm "norm" over Dv, "out_proj". Subclasses project.
class GatedDeltaNetCore : public tensor::nn::Module {
public:
    explicit GatedDeltaNetCore(const GatedDeltaNetShape& shape);
    // x [B, S, D], the state-space mask [B, S] (true for real tokens), the layer's cache (or none).
    virtual Array operator()(const Array& x, const std::optional<Array>& mask, runtime::MambaCache* cache) const = 0;

    GatedDeltaNetShape shape;
    std::shared_ptr<tensor::nn::Conv1d> conv1d;
    Array dtBias;
    Array aLog;
    std::shared_ptr<Qwen3NextRMSNormGated> norm;
    std::shared_ptr<tensor::nn::UnaryLayer> outProj;

protected:
    // mixed [B, S, convDim] (all queries, keys, values), z [B, S, Hv, Dv], a and b [B, S, Hv]: masked
    // convolution with state (slot 0), SiLU, the q/k norms and scales, the recurrence (slot 1), the
    // gated norm and "out_proj".
    Array mix(const Array& mixed, const Array& z, const Array& a, const Array& b, const std::optional<Array>& mask,
              runtime::MambaCache* cache) const;
};

// "in_proj_qkvz" (per key-head group: Dk queries, Dk keys, r·Dv values, r·Dv gates) and "in_proj_ba"
// (per group: r entries of b, then r of a).
class Qwen3NextGatedDeltaNet : public GatedDeltaNetCore {
public:
    explicit Qwen3NextGatedDeltaNet(const GatedDeltaNetShape& shape);
    Array operator()(const Array& x, const std::optional<Array>& mask, runtime::MambaCache* cache) const override;

    std::shared_ptr<tensor::nn::UnaryLayer> inProjQKVZ, inProjBA;
};

// The k most probable experts of a precise softmax (their probabilities as weights, divided by their sum
// when `normTopkProb`), plus "shared_expert" on every token scaled by sigmoid("shared_expert_gate").
class Qwen3NextSparseMoeBlock : public SparseMoeBlock {
public:
    Qwen3NextSparseMoeBlock(int hiddenSize, int expertHiddenSize, int numExperts, int topK, bool normTopkProb,
                            int sharedExpertHiddenSize);
    Array operator()(const Array& x) const override;

    bool normTopkProb;
    int numExperts, topK;
    std::shared_ptr<GatedMLP> sharedExpert;
    std::shared_ptr<tensor::nn::UnaryLayer> sharedExpertGate;
};

// "input_layernorm", the mixer ("linear_attn" or "self_attn"), "post_attention_layernorm", "mlp".
class Qwen3NextDecoderLayer : public DecoderLayer {
public:
    Qwen3NextDecoderLayer(std::shared_ptr<GatedDeltaNetCore> linearAttn, std::shared_ptr<Qwen3NextAttention> selfAttn,
                          std::shared_ptr<tensor::nn::UnaryLayer> mlp, int hiddenSize, float normEps);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;
    // A linear layer reads the state-space mask and its cache when it is a MambaCache.
    Array forward(const Array& x, const AttentionMaskMode& mask, const std::optional<Array>& ssmMask,
                  const std::shared_ptr<KVCache>& cache) const;
    bool isLinear() const { return linearAttn != nullptr; }

    std::shared_ptr<GatedDeltaNetCore> linearAttn;
    std::shared_ptr<Qwen3NextAttention> selfAttn;
    std::shared_ptr<tensor::nn::UnaryLayer> mlp, inputLayerNorm, postAttentionLayerNorm;
};

// The attention mask from the cache of layer `faIdx`, the state-space mask from the MambaCache of layer
// `ssmIdx` (0).
class Qwen3NextModelInner : public DecoderInner {
public:
    Qwen3NextModelInner(std::shared_ptr<tensor::nn::Embedding> embedding,
                        std::vector<std::shared_ptr<DecoderLayer>> layers, std::shared_ptr<tensor::nn::UnaryLayer> norm,
                        int fullAttentionInterval);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    int ssmIdx = 0;
    int faIdx;
};

class Qwen3NextModel : public DecoderModel {
public:
    explicit Qwen3NextModel(Qwen3NextConfiguration configuration);
    const Qwen3NextConfiguration& configuration() const { return configuration_; }

    // MambaCache for linear layers, KVCacheSimple for attention layers; parameters not consulted.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    using runtime::LanguageModel::sanitize;
    // Drops the tied head and "mtp." entries; a raw checkpoint (expert 0's up_proj of layer 0 present) gets
    // its experts stacked, its convolution kernels moved to [C, K, 1] and its RMS-norm weights raised by 1.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    Qwen3NextConfiguration configuration_;
};

// The RMS-norm weights that checkpoints of the Qwen3-Next family store as offsets from 1.
const std::vector<std::string_view>& qwen3NextShiftedNorms();

}  // namespace brevon::architectures
