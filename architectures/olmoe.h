#pragma once

// The OLMoE decoder: pre-norm blocks whose attention RMS-normalises queries and keys over the whole
// projection width, rotary positions from the shared rotary builder, optional biases, and in every layer a
// sparse mixture of SiLU-gated experts chosen by their softmax probabilities. Tied head by default.

#include <map>
#include <optional>
#include <string>

#include "architectures/dense_decoder.h"
#include "architectures/moe.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct OlmoEConfiguration {
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size" (one expert)
    int attentionHeads = 0;                                                     // "num_attention_heads"
    std::optional<int> headDimensions;                                          // "head_dim"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    std::optional<int> maxPositionEmbeddings;                                   // "max_position_embeddings"
    float ropeTheta = 10000;                                                    // "rope_theta"
    bool ropeTraditional = false;                                               // "rope_traditional"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    bool tieWordEmbeddings = true;                                              // "tie_word_embeddings"
    bool attentionBias = false;                                                 // "attention_bias"
    bool mlpBias = false;                                                       // "mlp_bias"
    int numExperts = 0;                                                         // "num_experts"
    int numExpertsPerToken = 0;                                                 // "num_experts_per_tok"
    bool normTopkProb = false;                                                  // "norm_topk_prob"

    // Also refuses num_experts < 1 and num_experts_per_tok outside 1 … num_experts.
    static OlmoEConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    int resolvedHeadDim() const { return headDimensions.value_or(attentionHeads ? hiddenSize / attentionHeads : 0); }
};

using OlmoEAttention = DenseAttention;
using OlmoeSparseMoeBlock = SparseMoeBlock;
using OlmoETransformerBlock = DecoderBlock;
using OlmoEModelInner = DecoderInner;

class OlmoEModel : public DecoderModel {
public:
    explicit OlmoEModel(OlmoEConfiguration configuration);
    const OlmoEConfiguration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Stacks per-expert "mlp.experts.<e>.<proj>" weights, scales, biases and bias into "mlp.switch_mlp".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    OlmoEConfiguration configuration_;
};

}  // namespace brevon::architectures
