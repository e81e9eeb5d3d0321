#pragma once

// The PhiMoE decoder: Qwen3-MoE's block structure with layer norms (with bias), biased attention
// projections and head, no q/k norms, the long-factor scaled rotary embedding, and in every layer a
// sparse mixture under "block_sparse_moe" whose router softmaxes only the k largest logits. The head is
// never tied. Checkpoints name the expert matrices "w1"/"w2"/"w3"; sanitize stacks and renames them.

#include <optional>
#include <string>

#include "architectures/dense_decoder.h"
#include "architectures/moe.h"
#include "architectures/phi3.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

struct PhiMoEConfiguration {
    std::string modelType = "phimoe";                        // "model_type"
    int vocabularySize = 32064;                              // "vocab_size"
    int hiddenSize = 4096;                                   // "hidden_size"
    int intermediateSize = 6400;                             // "intermediate_size" (one expert)
    int hiddenLayers = 32;                                   // "num_hidden_layers"
    int attentionHeads = 32;                                 // "num_attention_heads"
    int kvHeads = 8;                                         // "num_key_value_heads"
    int maxPositionEmbeddings = 131072;                      // "max_position_embeddings"
    int originalMaxPositionEmbeddings = 4096;                // "original_max_position_embeddings"
    float rmsNormEps = 1e-6f;                                // "rms_norm_eps" (the layer-norm epsilon)
    std::optional<RopeScalingWithFactorArrays> ropeScaling;  // "rope_scaling"
    int numLocalExperts = 16;                                // "num_local_experts"
    int numExpertsPerToken = 2;                              // "num_experts_per_tok"
    float ropeTheta = 10000;                                 // "rope_theta"

    // Every key but "rope_scaling" required. Also refuses an odd head width, a long factor of neither
    // one nor D/2 values, and num_experts_per_tok outside 1 … num_local_experts.
    static PhiMoEConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    int headDim() const { return attentionHeads ? hiddenSize / attentionHeads : 0; }
};

using PhiMoEAttention = DenseAttention;
using PhiMoESparseMoeBlock = SparseMoeBlock;
using PhiMoEDecoderLayer = DecoderBlock;
using PhiMoEModelInner = DecoderInner;

class PhiMoEModel : public DecoderModel {
public:
    explicit PhiMoEModel(PhiMoEConfiguration configuration);
    const PhiMoEConfiguration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Stacks "block_sparse_moe.experts.<e>.w1/w2/w3" into "block_sparse_moe.switch_mlp.gate_proj/down_proj/up_proj".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    PhiMoEConfiguration configuration_;
};

}  // namespace brevon::architectures
