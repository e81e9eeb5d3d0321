#pragma once

// The first Gemma decoder: the pre-norm two-norm block with plain residuals, Gemma (1 + weight) norms, one
// rotary base, scale 1/√head_dim, the exact-GELU gated MLP, embeddings scaled by √hidden in their own
// dtype, logits from the embedding table; default caches and chunked prefill; system messages dropped.

#include <optional>
#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

struct GemmaConfiguration {
    std::string modelType;                // "model_type"
    int hiddenSize = 0;                   // "hidden_size"
    int hiddenLayers = 0;                 // "num_hidden_layers"
    int intermediateSize = 0;             // "intermediate_size"
    int attentionHeads = 0;               // "num_attention_heads"
    int headDimensions = 0;               // "head_dim"
    float rmsNormEps = 0;                 // "rms_norm_eps"
    int vocabularySize = 0;               // "vocab_size"
    int kvHeads = 0;                      // "num_key_value_heads"
    std::optional<float> ropeTheta;       // "rope_theta" (absent: 10000)
    std::optional<bool> ropeTraditional;  // "rope_traditional" (absent: false)

    // Every key but the two rotary ones required.
    static GemmaConfiguration decode(const loading::Decoder& decoder);
    // The nine required keys, then the rotary ones when they were present.
    loading::Json toJson() const;
};

using GemmaAttention = DenseAttention;
using GemmaTransformerBlock = DecoderBlock;
using GemmaModelInner = DecoderInner;

class GemmaModel : public DecoderModel {
public:
    explicit GemmaModel(GemmaConfiguration configuration);
    const GemmaConfiguration& args() const { return configuration_; }
    const std::string& modelType() const { return configuration_.modelType; }

    // System messages are dropped before the chat template.
    std::shared_ptr<const generation::MessageGenerator> messageGenerator(
        const std::shared_ptr<const generation::Tokenizer>& tokenizer) const override;

private:
    GemmaConfiguration configuration_;
};

}  // namespace brevon::architectures
