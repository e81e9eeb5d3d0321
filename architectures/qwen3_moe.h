#pragma once

// The Qwen3-MoE decoder: the Qwen3 layout (per-head q/k-normed grouped-query attention, rotary positions,
// pre-norm blocks, optional tied head) with a sparse mixture of SiLU-gated experts in the layers chosen by
// "decoder_sparse_step" and "mlp_only_layers", a dense gated MLP in the others. The router chooses the k
// largest logits and weighs them by their softmax probabilities, optionally renormalised over the k.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "architectures/moe.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct Qwen3MoEConfiguration {
    std::string modelType = "qwen3_moe";                                        // "model_type"
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    int numExperts = 0;                                                         // "num_experts"
    int numExpertsPerToken = 0;                                                 // "num_experts_per_tok"
    int decoderSparseStep = 0;                                                  // "decoder_sparse_step"
    std::vector<int> mlpOnlyLayers;                                             // "mlp_only_layers"
    int moeIntermediateSize = 0;                                                // "moe_intermediate_size"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    int headDim = 0;                                                            // "head_dim"
    float ropeTheta = 1000000.0f;                                               // "rope_theta"
    bool tieWordEmbeddings = false;                                             // "tie_word_embeddings"
    int maxPositionEmbeddings = 32768;                                          // "max_position_embeddings"
    bool normTopkProb = false;                                                  // "norm_topk_prob"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"

    // Also refuses a linear "rope_scaling" whose factor is not a number, a step of 0 with experts, and
    // num_experts_per_tok outside 1 … num_experts.
    static Qwen3MoEConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    // Layer i is sparse unless listed in "mlp_only_layers", there are no experts, or i + 1 is not a
    // multiple of "decoder_sparse_step".
    bool isSparseLayer(int layer) const;
};

using Qwen3MoEAttention = DenseAttention;
using Qwen3MoEMLP = GatedMLP;
using Qwen3MoESparseMoeBlock = SparseMoeBlock;
using Qwen3MoeDecoderLayer = DecoderBlock;
using Qwen3MoEModelInner = DecoderInner;

class Qwen3MoEModel : public DecoderModel {
public:
    explicit Qwen3MoEModel(Qwen3MoEConfiguration configuration);
    const Qwen3MoEConfiguration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Drops "lm_head.weight" when tied; stacks per-expert "mlp.experts.<e>.<proj>" weights, scales and
    // biases into "mlp.switch_mlp.<proj>" (a stacked checkpoint passes unchanged).
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    Qwen3MoEConfiguration configuration_;
};

}  // namespace brevon::architectures
