#pragma once

// The Starcoder2 decoder: pre-norm blocks with layer norms (weight and bias), biased projections,
// grouped key/value heads, an exact-GELU two-layer MLP and full-head rotary positions; tied by default.

#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

struct Starcoder2Configuration {
    int hiddenSize = 0;                   // "hidden_size"
    int hiddenLayers = 0;                 // "num_hidden_layers"
    int intermediateSize = 0;             // "intermediate_size"
    int attentionHeads = 0;               // "num_attention_heads"
    int kvHeads = 0;                      // "num_key_value_heads"
    int maxPositionEmbeddings = 16384;    // "max_position_embeddings" (carried, not used)
    float normEpsilon = 1e-5f;            // "norm_epsilon"
    std::string normType = "layer_norm";  // "norm_type" (carried: every norm is a layer norm)
    int vocabularySize = 49152;           // "vocab_size"
    float ropeTheta = 100000;             // "rope_theta"
    bool tieWordEmbeddings = true;        // "tie_word_embeddings"

    static Starcoder2Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
};

using Starcoder2Attention = DenseAttention;
using Starcoder2MLP = GeluMLP;
using Starcoder2TransformerBlock = DecoderBlock;
using Starcoder2ModelInner = DecoderInner;

class Starcoder2Model : public DecoderModel {
public:
    explicit Starcoder2Model(Starcoder2Configuration configuration);
    const Starcoder2Configuration& configuration() const { return configuration_; }
    bool tieWordEmbeddings() const { return configuration_.tieWordEmbeddings; }

private:
    Starcoder2Configuration configuration_;
};

}  // namespace brevon::architectures
