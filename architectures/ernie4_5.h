#pragma once

// The Ernie 4.5 decoder: pre-norm blocks with grouped-query attention, rotary positions in the
// traditional (interleaved-pair) layout whatever the configuration says, a SiLU-gated MLP, and an
// optional bias on all seven projections (never on the output head). Every configuration key is required.

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

struct Ernie45Configuration {
    int hiddenSize = 0;              // "hidden_size"
    int intermediateSize = 0;        // "intermediate_size"
    int maxPositionEmbeddings = 0;   // "max_position_embeddings"
    int numAttentionHeads = 0;       // "num_attention_heads"
    int numKeyValueHeads = 0;        // "num_key_value_heads"
    int headDim = 0;                 // "head_dim"
    int numHiddenLayers = 0;         // "num_hidden_layers"
    float rmsNormEps = 0;            // "rms_norm_eps"
    int vocabularySize = 0;          // "vocab_size"
    float ropeTheta = 0;             // "rope_theta"
    bool useBias = false;            // "use_bias"
    bool tieWordEmbeddings = false;  // "tie_word_embeddings"

    static Ernie45Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
};

using Ernie45Attention = DenseAttention;
using Ernie45MLP = GatedMLP;
using Ernie45DecoderLayer = DecoderBlock;
using Ernie45ModelInner = DecoderInner;

// The checkpoint loads unchanged (the shared sanitize): a tied checkpoint's "lm_head.weight" stays and
// so fails the load.
class Ernie45Model : public DecoderModel {
public:
    explicit Ernie45Model(Ernie45Configuration configuration);
    const Ernie45Configuration& configuration() const { return configuration_; }

private:
    Ernie45Configuration configuration_;
};

}  // namespace brevon::architectures
