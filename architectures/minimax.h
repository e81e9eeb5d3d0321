#pragma once

// The MiniMax decoder: every layer attention then a sparse mixture of experts under "block_sparse_moe".
// The router scores with a sigmoid of float32 logits; a learned per-expert bias only decides the choice,
// the weights are the unbiased scores renormalised over the k chosen. The attention may RMS-normalise
// queries and keys over the whole projection width, and rotates only the first "rotary_dim" features.
// sanitize multiplies 8-bit float weights by their 128 × 128 block factors and stacks the experts.

#include <optional>
#include <string>

#include "architectures/dense_decoder.h"
#include "architectures/moe.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

struct MiniMaxConfiguration {
    std::string modelType;           // "model_type"
    int hiddenSize = 0;              // "hidden_size"
    int intermediateSize = 0;        // "intermediate_size" (one expert)
    int attentionHeads = 0;          // "num_attention_heads"
    int kvHeads = 0;                 // "num_key_value_heads"
    int maxPositionEmbeddings = 0;   // "max_position_embeddings" (carried)
    int numExpertsPerTok = 0;        // "num_experts_per_tok"
    int numLocalExperts = 0;         // "num_local_experts"
    int sharedIntermediateSize = 0;  // "shared_intermediate_size" (carried)
    int hiddenLayers = 0;            // "num_hidden_layers"
    float rmsNormEps = 0;            // "rms_norm_eps"
    float ropeTheta = 0;             // "rope_theta"
    int rotaryDim = 0;               // "rotary_dim"
    int vocabularySize = 0;          // "vocab_size"
    bool tieWordEmbeddings = false;  // "tie_word_embeddings"
    std::string scoringFunc;         // "scoring_func" (carried; the router is always the sigmoid)
    std::optional<int> headDim;      // "head_dim"
    bool useQkNorm = false;          // "use_qk_norm"

    // Every key but "head_dim" required. Also refuses a rotary width that is odd, below 1 or above the head
    // width, and num_experts_per_tok outside 1 … num_local_experts.
    static MiniMaxConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    int resolvedHeadDim() const { return headDim.value_or(attentionHeads ? hiddenSize / attentionHeads : 0); }
};

using MiniMaxAttention = DenseAttention;
using MiniMaxSparseMoeBlock = SparseMoeBlock;
using MiniMaxDecoderLayer = DecoderBlock;
using MiniMaxModelInner = DecoderInner;

class MiniMaxModel : public DecoderModel {
public:
    explicit MiniMaxModel(MiniMaxConfiguration configuration);
    const MiniMaxConfiguration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Drops a tied "lm_head.weight", folds "*weight_scale_inv" block factors into their weights, then
    // stacks "block_sparse_moe.experts.<e>.w1/w2/w3" into "block_sparse_moe.switch_mlp".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    MiniMaxConfiguration configuration_;
};

}  // namespace brevon::architectures
