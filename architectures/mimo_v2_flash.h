#pragma once

// The MiMo-V2-Flash decoder: two per-layer lists choose each layer's attention kind (global, or sliding
// with a rotating cache) and feed-forward kind (dense gated MLP or routed experts). The two attention
// kinds have their own head counts, query/key and value widths, rotary bases and optional per-head
// attention sinks; a partial rotary embedding rotates the leading features of each head. The router is the
// grouped router with float32 sigmoid scores, the correction bias for the choice only, grouping only with
// several groups, weights from the plain scores renormalised with a 1e-20 guard, and the scaling always
// applied. Checkpoints may hold 128-block-scaled weights, per-expert weights and next-token predictor
// layers ("model.mtp"), all rewritten at load time.

#include <optional>
#include <string>
#include <vector>

#include "architectures/deepseek_v3.h"

namespace brevon::architectures {

struct MiMoV2FlashConfiguration {
    std::string modelType;                     // "model_type"
    int numExpertsPerTok = 0;                  // "num_experts_per_tok"
    std::vector<int> hybridLayerPattern;       // "hybrid_layer_pattern" (1 = sliding)
    std::vector<int> moeLayerFreq;             // "moe_layer_freq" (1 = experts)
    bool addSwaAttentionSinkBias = false;      // "add_swa_attention_sink_bias"
    bool addFullAttentionSinkBias = false;     // "add_full_attention_sink_bias"
    int slidingWindowSize = 0;                 // "sliding_window_size"
    int vocabularySize = 0;                    // "vocab_size"
    int hiddenSize = 0;                        // "hidden_size"
    int intermediateSize = 0;                  // "intermediate_size"
    int moeIntermediateSize = 0;               // "moe_intermediate_size"
    int hiddenLayers = 0;                      // "num_hidden_layers"
    int attentionHeads = 0;                    // "num_attention_heads"
    int kvHeads = 0;                           // "num_key_value_heads"
    std::optional<int> nSharedExperts;         // "n_shared_experts"
    std::optional<int> nRoutedExperts;         // "n_routed_experts"
    std::optional<float> routedScalingFactor;  // "routed_scaling_factor" (absent: 1)
    std::string topkMethod;                    // "topk_method"
    std::string scoringFunc;                   // "scoring_func" (not consulted)
    bool normTopkProb = false;                 // "norm_topk_prob"
    int nGroup = 0;                            // "n_group"
    int topkGroup = 0;                         // "topk_group"
    int maxPositionEmbeddings = 0;             // "max_position_embeddings"
    float layernormEpsilon = 0;                // "layernorm_epsilon"
    float ropeTheta = 0;                       // "rope_theta"
    float swaRopeTheta = 0;                    // "swa_rope_theta"
    int swaAttentionHeads = 0;                 // "swa_num_attention_heads"
    int swaKvHeads = 0;                        // "swa_num_key_value_heads"
    int headDim = 0;                           // "head_dim"
    int vHeadDim = 0;                          // "v_head_dim"
    int swaHeadDim = 0;                        // "swa_head_dim"
    int swaVHeadDim = 0;                       // "swa_v_head_dim"
    float partialRotaryFactor = 0;             // "partial_rotary_factor"

    // Also refuses layer lists shorter than the layer count, sizes the layers cannot be built from, and,
    // when an expert layer exists, an absent "n_routed_experts", a "topk_method" other than "noaux_tc" and
    // the router limits.
    static MiMoV2FlashConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    bool isSliding(int layer) const { return hybridLayerPattern.at(static_cast<size_t>(layer)) == 1; }
    bool isMoELayer(int layer) const { return moeLayerFreq.at(static_cast<size_t>(layer)) == 1; }
    bool hasSinks(int layer) const { return isSliding(layer) ? addSwaAttentionSinkBias : addFullAttentionSinkBias; }
    // The rotated width of a head of width d: partial_rotary_factor × d (float32, truncated).
    int rotaryDims(int headWidth) const;
    // The first sliding entry and the first entry equal to 0 (each 0 when there is none).
    int swaIdx() const;
    int gaIdx() const;
    GroupedRouterOptions routerOptions() const;
};

// Attention of one kind: "q_proj", "k_proj", "v_proj" (value width dv), "o_proj" and
// "attention_sink_bias" [H] (ones until loaded; read only when the layer has sinks, and only then
// required in the checkpoint). Sinks need the plain cache update, so they refuse a quantized cache.
class MiMoV2FlashAttention : public tensor::nn::Module {
public:
    MiMoV2FlashAttention(const MiMoV2FlashConfiguration& configuration, int layer);
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;
    void updateMissing(const std::string& parameter, tensor::nn::VerifyUpdate verify, const std::string& path,
                       const std::string& modulePath) override;

    bool isSlidingWindow;
    bool hasSinks;
    float scale;
    int heads;
    int kvHeads;
    int headDim;
    int vHeadDim;
    std::shared_ptr<tensor::nn::UnaryLayer> qProj, kProj, vProj, oProj;
    Array attentionSinkBias;
    std::shared_ptr<tensor::nn::OffsetLayer> rope;
};

// h = x + self_attn(input_layernorm(x)); out = h + mlp(post_attention_layernorm(h)).
class MiMoV2FlashDecoderLayer : public DecoderLayer {
public:
    MiMoV2FlashDecoderLayer(const MiMoV2FlashConfiguration& configuration, int layer);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;

    bool isSlidingWindow;
    std::shared_ptr<MiMoV2FlashAttention> selfAttn;
    std::shared_ptr<tensor::nn::UnaryLayer> mlp;
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayerNorm, postAttentionLayerNorm;
};

// Two masks: the global one from the cache at gaIdx, the windowed one from the cache at swaIdx.
class MiMoV2FlashModelInner : public DecoderInner {
public:
    explicit MiMoV2FlashModelInner(const MiMoV2FlashConfiguration& configuration);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    int swaIdx;
    int gaIdx;
    int slidingWindowSize;
};

class MiMoV2FlashModel : public DecoderModel {
public:
    explicit MiMoV2FlashModel(MiMoV2FlashConfiguration configuration);
    const MiMoV2FlashConfiguration& configuration() const { return configuration_; }

    // A rotating cache (the window, keep 0, step 256) per sliding layer, a growing cache per global layer,
    // whatever the generation parameters say.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;

    using runtime::LanguageModel::sanitize;
    // Block-dequantizes "<w>.weight" by "<w>.weight_scale_inv", stacks per-expert weights into
    // "mlp.switch_mlp" and drops every key beginning with "model.mtp".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    MiMoV2FlashConfiguration configuration_;
};

}  // namespace brevon::architectures
