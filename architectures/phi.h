#pragma once

// The Phi decoder: parallel blocks (one layer norm, attention and a tanh-GELU MLP side by side on the same
// normed input), rotary positions over a leading fraction of each head, biases on every projection and
// on the output head, and queries raised to float32 inside the attention.

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

struct PhiConfiguration {
    int maxPositionalEmbeddings = 0;  // "max_position_embeddings" (required, not used)
    int vocabularySize = 0;           // "vocab_size"
    int hiddenSize = 0;               // "hidden_size"
    int attentionHeads = 0;           // "num_attention_heads"
    int hiddenLayers = 0;             // "num_hidden_layers"
    int kvHeads = 0;                  // "num_key_value_heads"
    float partialRotaryFactor = 0;    // "partial_rotary_factor"
    int intermediateSize = 0;         // "intermediate_size"
    float layerNormEps = 0;           // "layer_norm_eps"
    float ropeTheta = 10000;          // "rope_theta"

    // Refuses a hidden size that is not a multiple of the head count ("hidden_size must be divisible by
    // num_heads") and a rotary width that cannot be built.
    static PhiConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    int headDim() const { return hiddenSize / attentionHeads; }
    int ropeDims() const { return static_cast<int>(partialRotaryFactor * static_cast<float>(headDim())); }
};

class PhiAttention : public DenseAttention {
public:
    explicit PhiAttention(const PhiConfiguration& args);
    PhiConfiguration args;
    int heads;
    int headDim;
};

using PhiMLP = GeluMLP;
using PhiDecoderLayer = DecoderBlock;
using PhiModelInner = DecoderInner;

class PhiModel : public DecoderModel {
public:
    explicit PhiModel(PhiConfiguration configuration);
    const PhiConfiguration& configuration() const { return configuration_; }

private:
    PhiConfiguration configuration_;
};

}  // namespace brevon::architectures
