#pragma once

// The Bailing-MoE decoder: one fused query/key/value projection with optional per-head q/k norms and a
// partial rotary embedding, dense gated MLPs in the first layers and routed experts (optionally biased,
// with an optional shared expert) in the rest. The router is the grouped router with float32 sigmoid
// scores, its "expert_bias" always added, grouping on every call, weights from the masked corrected
// scores renormalised with a 1e-20 guard, the routed scaling always applied and the weights cast back to
// the logits' type. Checkpoints already hold the experts stacked; nothing is rewritten.

#include <optional>
#include <string>

#include "architectures/deepseek_v3.h"

namespace brevon::architectures {

struct BailingMoeConfiguration {
    std::string modelType;                               // "model_type"
    int hiddenSize = 0;                                  // "hidden_size"
    int intermediateSize = 0;                            // "intermediate_size"
    std::optional<int> maxPositionEmbeddings;            // "max_position_embeddings" (stored only)
    int moeIntermediateSize = 0;                         // "moe_intermediate_size"
    int numExperts = 0;                                  // "num_experts"
    int numSharedExperts = 0;                            // "num_shared_experts"
    bool normTopkProb = false;                           // "norm_topk_prob"
    int attentionHeads = 0;                              // "num_attention_heads"
    int numExpertsPerToken = 0;                          // "num_experts_per_tok"
    int hiddenLayers = 0;                                // "num_hidden_layers"
    int kvHeads = 0;                                     // "num_key_value_heads"
    float rmsNormEps = 0;                                // "rms_norm_eps"
    float ropeTheta = 0;                                 // "rope_theta"
    int vocabularySize = 0;                              // "vocab_size"
    int firstKDenseReplace = 0;                          // "first_k_dense_replace"
    std::optional<RopeScalingMap> ropeScaling;           // "rope_scaling"
    bool useBias = false;                                // "use_bias"
    bool useQKVBias = false;                             // "use_qkv_bias"
    bool useQKNorm = false;                              // "use_qk_norm"
    bool tieWordEmbeddings = false;                      // "tie_word_embeddings"
    float partialRotaryFactor = 0;                       // "partial_rotary_factor"
    bool moeRouterEnableExpertBias = false;              // "moe_router_enable_expert_bias" (stored only)
    float routedScalingFactor = 0;                       // "routed_scaling_factor"
    std::string scoreFunction;                           // "score_function" (stored only)
    int nGroup = 0;                                      // "n_group"
    int topkGroup = 0;                                   // "topk_group"
    std::optional<int> moeSharedExpertIntermediateSize;  // "moe_shared_expert_intermediate_size"

    // Also refuses sizes the model cannot be built from, a rotary width that is not even and within the
    // head, and the router limits when a mixture-of-experts layer exists.
    static BailingMoeConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    // hidden_size / num_attention_heads.
    int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
    int rotaryDims() const;
    bool isMoELayer(int layer) const;
    bool hasMoELayers() const;
    int sharedExpertWidth() const;
    GroupedRouterOptions routerOptions() const;
};

// The router: "gate_proj" (bias-free linear, H → E) and "expert_bias" [E] (float32 zeros until loaded).
class BailingMoeGate : public tensor::nn::Module {
public:
    BailingMoeGate(int hiddenSize, GroupedRouterOptions options);
    Routing operator()(const Array& x) const;

    GroupedRouterOptions options;
    std::shared_ptr<tensor::nn::UnaryLayer> gateProj;
    Array expertBias;
};

// "gate", "switch_mlp" (SiLU, biased with "use_bias"), optional "shared_experts".
class BailingMoeSparseMoeBlock : public tensor::nn::UnaryLayer {
public:
    BailingMoeSparseMoeBlock(const BailingMoeConfiguration& configuration);
    Array operator()(const Array& x) const override;

    std::shared_ptr<BailingMoeGate> gate;
    std::shared_ptr<runtime::SwitchGLU> switchMLP;
    std::shared_ptr<tensor::nn::UnaryLayer> sharedExperts;
};

// Fused "query_key_value" (bias with "use_qkv_bias"), per-head "query_layernorm"/"key_layernorm" when
// "use_qk_norm", partial rotary, "dense" output (bias with "use_bias"); through the shared cache entry.
class BailingMoeAttention : public tensor::nn::Module {
public:
    explicit BailingMoeAttention(const BailingMoeConfiguration& configuration);
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;

    int heads;
    int kvHeads;
    int headDim;
    float scale;
    std::shared_ptr<tensor::nn::UnaryLayer> qkv, wo, qNorm, kNorm;
    std::shared_ptr<tensor::nn::OffsetLayer> rope;
};

// h = x + attention(input_layernorm(x)); out = h + mlp(post_attention_layernorm(h)).
class BailingMoeTransformerBlock : public DecoderLayer {
public:
    BailingMoeTransformerBlock(const BailingMoeConfiguration& configuration, int layer);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;

    std::shared_ptr<BailingMoeAttention> attention;
    std::shared_ptr<tensor::nn::UnaryLayer> mlp;
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayerNorm, postAttentionLayerNorm;
};

class BailingMoeModel : public DecoderModel {
public:
    explicit BailingMoeModel(BailingMoeConfiguration configuration);
    const BailingMoeConfiguration& configuration() const { return configuration_; }

private:
    BailingMoeConfiguration configuration_;
};

}  // namespace brevon::architectures
