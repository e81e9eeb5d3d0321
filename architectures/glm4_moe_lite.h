#pragma once

// The GLM-4-MoE-Lite decoder: the DeepSeek-V3 layout with the compressed latent attention (queries moved
// into the compressed space by "embed_q", the attention output mapped back by "unembed_out", one cached
// head of compressed vectors), an optional query bottleneck, and the grouped router with float32 scores,
// weights from the plain sigmoid scores and the routed scaling always applied. The checkpoint's per-head
// "kv_b_proj" is split into the two per-head maps at load time (dequantized and quantized again with the
// same bits and group size when it is stored quantized).

#include <optional>
#include <string>

#include "architectures/deepseek_v3.h"

namespace brevon::architectures {

struct GLM4MoELiteConfiguration {
    std::string modelType;                      // "model_type"
    int vocabularySize = 0;                     // "vocab_size"
    int hiddenSize = 0;                         // "hidden_size"
    int intermediateSize = 0;                   // "intermediate_size"
    int moeIntermediateSize = 0;                // "moe_intermediate_size"
    int hiddenLayers = 0;                       // "num_hidden_layers"
    int attentionHeads = 0;                     // "num_attention_heads"
    int kvHeads = 0;                            // "num_key_value_heads"
    std::optional<int> nSharedExperts;          // "n_shared_experts"
    std::optional<int> nRoutedExperts;          // "n_routed_experts"
    float routedScalingFactor = 0;              // "routed_scaling_factor"
    int kvLoraRank = 0;                         // "kv_lora_rank"
    std::optional<int> qLoraRank;               // "q_lora_rank" (null counts as absent)
    int qkRopeHeadDim = 0;                      // "qk_rope_head_dim"
    int qkNopeHeadDim = 0;                      // "qk_nope_head_dim"
    int vHeadDim = 0;                           // "v_head_dim"
    std::string topkMethod = "noaux_tc";        // "topk_method"
    std::string scoringFunc = "sigmoid";        // "scoring_func" (decoded only)
    bool normTopkProb = false;                  // "norm_topk_prob"
    int nGroup = 0;                             // "n_group"
    int topkGroup = 0;                          // "topk_group"
    int numExpertsPerTok = 0;                   // "num_experts_per_tok"
    int moeLayerFreq = 1;                       // "moe_layer_freq"
    int firstKDenseReplace = 0;                 // "first_k_dense_replace"
    int maxPositionEmbeddings = 0;              // "max_position_embeddings"
    float rmsNormEps = 0;                       // "rms_norm_eps"
    float ropeTheta = 0;                        // "rope_theta"
    std::optional<RopeScalingMap> ropeScaling;  // "rope_scaling"
    bool ropeTraditional = true;                // "rope_traditional"
    bool attentionBias = false;                 // "attention_bias"
    float attentionDropout = 0;                 // "attention_dropout" (decoded only)
    float partialRotaryFactor = 0;              // "partial_rotary_factor" (decoded only)
    bool tieWordEmbeddings = false;             // "tie_word_embeddings" (decoded only)
    int numNextnPredictLayers = 1;              // "num_nextn_predict_layers"

    // Also refuses sizes the model cannot be built from, "moe_layer_freq" below 1, and, when a layer is a
    // mixture-of-experts layer, a "topk_method" other than "noaux_tc" and the router limits.
    static GLM4MoELiteConfiguration decode(const loading::Decoder& decoder);

    bool isMoELayer(int layer) const;
    bool hasMoELayers() const;
    GroupedRouterOptions routerOptions() const;
};

class GLM4MoELiteModel : public DecoderModel {
public:
    explicit GLM4MoELiteModel(GLM4MoELiteConfiguration configuration);
    const GLM4MoELiteConfiguration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Stacks per-expert weights into "mlp.switch_mlp", splits each "self_attn.kv_b_proj" into
    // "self_attn.embed_q" [n, c, p] and "self_attn.unembed_out" [n, v, c] (a quantized one with the bits
    // and group size its packed and scale widths give), and drops the layers of the next-token
    // predictors ("model.layers.<L + j>", plain prefixes).
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    GLM4MoELiteConfiguration configuration_;
};

}  // namespace brevon::architectures
