#pragma once

// LFM2-MoE: the LFM2 hybrid (attention and gated short-convolution layers, MambaCache convolution state,
// tied output) with a sparse expert block on every layer from "num_dense_layers" on. The router takes a
// float32 softmax over the experts, adds an optional learned per-expert bias, and uses the biased values
// both to choose the k best and to weigh them (optionally renormalised). Padded positions of a batch are
// zeroed before the convolution, by the mask of the first convolution layer's cache. Without
// "full_attn_idxs" and "layer_types" no layer is an attention layer.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/lfm2.h"
#include "architectures/moe.h"

namespace brevon::architectures {

struct LFM2MoEConfiguration {
    std::string modelType;          // "model_type"
    int vocabularySize = 0;         // "vocab_size"
    int hiddenSize = 0;             // "hidden_size"
    int intermediateSize = 0;       // "intermediate_size"
    int moeIntermediateSize = 0;    // "moe_intermediate_size"
    int hiddenLayers = 0;           // "num_hidden_layers"
    int numExperts = 0;             // "num_experts"
    int numExpertsPerToken = 0;     // "num_experts_per_tok"
    bool normTopkProb = false;      // "norm_topk_prob"
    int attentionHeads = 0;         // "num_attention_heads"
    int kvHeads = 0;                // "num_key_value_heads"
    int maxPositionEmbeddings = 0;  // "max_position_embeddings"
    bool useExpertBias = false;     // "use_expert_bias"
    int numDenseLayers = 0;         // "num_dense_layers"
    float normEps = 0;              // "norm_eps"
    bool convBias = false;          // "conv_bias"
    int convLCache = 0;             // "conv_L_cache"
    float ropeTheta = 1e6f;         // "rope_theta", or the numeric "rope_parameters"."rope_theta"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeParameters;  // "rope_parameters"
    std::optional<std::vector<int>> fullAttnIdxsValue;                             // "full_attn_idxs"
    std::optional<std::vector<std::string>> layerTypes;                            // "layer_types"

    // Also refuses what cannot be built (sizes, heads of attention layers, expert counts when a layer is
    // sparse, a kernel below 1).
    static LFM2MoEConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    // "full_attn_idxs" as given; else the "full_attention" entries of "layer_types"; else none.
    std::vector<int> fullAttnIdxs() const;
    bool isAttentionLayer(int layer) const;
    bool usesDenseFeedForward(int layer) const { return layer < numDenseLayers; }
    int headDimensions() const { return attentionHeads ? hiddenSize / attentionHeads : 0; }
};

// Biased softmax routing: p = softmax(float32 logits) (+ "expert_bias" when used); the k largest p chosen
// and p itself their weight, divided by (their sum + 1e-20) when `normTopKProb`, cast to x's dtype.
class Lfm2MoeSparseMoeBlock : public SparseMoeBlock {
public:
    Lfm2MoeSparseMoeBlock(int hiddenSize, int expertHiddenSize, int numExperts, int topK, bool normTopKProb,
                          bool useExpertBias);

    int numExperts, topK;
    bool normTopKProb, useExpertBias;
    std::optional<Array> expertBias;  // "expert_bias" [E], float32 zeros until loaded
};

// The attention mask from the first attention layer's cache, the convolution mask from the MambaCache of
// the first convolution layer.
class LFM2MoEModelInner : public DecoderInner {
public:
    explicit LFM2MoEModelInner(const LFM2MoEConfiguration& args);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    std::optional<size_t> firstAttentionIndex;
    std::optional<size_t> firstConvIndex;
};

class LFM2MoEModel : public DecoderModel {
public:
    explicit LFM2MoEModel(LFM2MoEConfiguration configuration);
    const LFM2MoEConfiguration& configuration() const { return configuration_; }

    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    using runtime::LanguageModel::sanitize;
    // Convolution kernels [D, 1, K] to [D, K, 1]; "w1"/"w2"/"w3.weight" renamed "gate_proj"/"down_proj"/
    // "up_proj.weight"; per-expert weights of a layer whose expert 0 has a gate_proj weight stacked under
    // "feed_forward.switch_mlp".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    LFM2MoEConfiguration configuration_;
};

}  // namespace brevon::architectures
