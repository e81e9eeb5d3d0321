#pragma once

// The GLM-4-MoE decoder: grouped-query attention with optional per-head q/k RMS norms and a partial
// rotary embedding, dense gated MLPs in the first layers and routed experts (with an optional shared
// expert) in the rest. The router is the grouped router with its score function chosen by
// "scoring_func", float32 scores, weights from the uncorrected scores and the routed scaling always
// applied. The attention goes through the shared cache entry, so every cache kind works.

#include <optional>
#include <string>

#include "architectures/deepseek_v3.h"

namespace brevon::architectures {

struct GLM4MoEConfiguration {
    std::string modelType;                      // "model_type"
    int vocabularySize = 0;                     // "vocab_size"
    int hiddenSize = 0;                         // "hidden_size"
    int intermediateSize = 0;                   // "intermediate_size"
    int maxPositionEmbeddings = 0;              // "max_position_embeddings"
    int moeIntermediateSize = 0;                // "moe_intermediate_size"
    bool normTopkProb = false;                  // "norm_topk_prob"
    int attentionHeads = 0;                     // "num_attention_heads"
    int nGroup = 0;                             // "n_group"
    int headDim = 0;                            // "head_dim" (≤ 0: hidden_size / num_attention_heads)
    int topkGroup = 0;                          // "topk_group"
    std::optional<int> nSharedExperts;          // "n_shared_experts"
    std::optional<int> nRoutedExperts;          // "n_routed_experts"
    float routedScalingFactor = 0;              // "routed_scaling_factor"
    int numExpertsPerTok = 0;                   // "num_experts_per_tok"
    int firstKDenseReplace = 0;                 // "first_k_dense_replace"
    int hiddenLayers = 0;                       // "num_hidden_layers"
    int kvHeads = 0;                            // "num_key_value_heads"
    float rmsNormEps = 0;                       // "rms_norm_eps"
    float ropeTheta = 0;                        // "rope_theta"
    std::optional<RopeScalingMap> ropeScaling;  // "rope_scaling"
    bool useQkNorm = false;                     // "use_qk_norm"
    bool tieWordEmbeddings = false;             // "tie_word_embeddings"
    bool attentionBias = false;                 // "attention_bias"
    float partialRotaryFactor = 0;              // "partial_rotary_factor"
    std::string scoringFunc = "sigmoid";        // "scoring_func"
    std::string topkMethod = "noaux_tc";        // "topk_method"

    // Also refuses sizes the model cannot be built from, a rotary width that is not even and within the
    // head, and, when a mixture-of-experts layer exists, a "topk_method" other than "noaux_tc" and the
    // router limits.
    static GLM4MoEConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    int resolvedHeadDim() const;
    // The rotated width: partial_rotary_factor × head width (float32, truncated).
    int rotaryDims() const;
    bool isMoELayer(int layer) const;
    bool hasMoELayers() const;
    GroupedRouterOptions routerOptions() const;
};

class GLM4MoEModel : public DecoderModel {
public:
    explicit GLM4MoEModel(GLM4MoEConfiguration configuration);
    const GLM4MoEConfiguration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Drops "lm_head.weight" when tied, stacks per-expert weights of the layers below num_hidden_layers
    // into "mlp.switch_mlp", and drops every key beginning with "model.layers.<num_hidden_layers>".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    GLM4MoEConfiguration configuration_;
};

}  // namespace brevon::architectures
