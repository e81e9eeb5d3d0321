#pragma once

// The Phi3 decoder: fused "qkv_proj" and "gate_up_proj" projections, no biases, and per attention layer
// either a plain rotary layer (optionally linear-scaled, optionally over a leading part of the head) or
// the long/short-factor rotary layer for "su"/"longrope" scaling with both factor lists.

#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

// "rope_scaling" with factor lists; every field optional, no validation (also decoded by PhiMoE).
struct RopeScalingWithFactorArrays {
    std::optional<std::vector<float>> longFactor;   // "long_factor"
    std::optional<std::vector<float>> shortFactor;  // "short_factor"
    std::optional<float> factor;                    // "factor"
    std::optional<std::string> type;                // "type"
    std::optional<float> longMScale;                // "long_mscale"
    std::optional<float> shortMScale;               // "short_mscale"

    static RopeScalingWithFactorArrays decode(const loading::Decoder& decoder);
    // "type", "factor", "long_factor", "short_factor", "long_mscale", "short_mscale", present ones only.
    loading::Json toJson() const;
};

struct Phi3Configuration {
    int hiddenSize = 0;                                      // "hidden_size"
    int hiddenLayers = 0;                                    // "num_hidden_layers"
    int intermediateSize = 0;                                // "intermediate_size"
    int attentionHeads = 0;                                  // "num_attention_heads"
    float rmsNormEps = 0;                                    // "rms_norm_eps"
    int vocabularySize = 0;                                  // "vocab_size"
    int kvHeads = 0;                                         // "num_key_value_heads"
    float ropeTheta = 10000;                                 // "rope_theta"
    bool ropeTraditional = false;                            // "rope_traditional"
    std::optional<RopeScalingWithFactorArrays> ropeScaling;  // "rope_scaling"
    float partialRotaryFactor = 1.0f;                        // "partial_rotary_factor"
    int maxPositionEmbeddings = 0;                           // "max_position_embeddings"
    int originalMaxPositionEmbeddings = 0;                   // "original_max_position_embeddings"
    bool tieWordEmbeddings = false;                          // "tie_word_embeddings"

    static Phi3Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    int headDim() const { return hiddenSize / attentionHeads; }
    int ropeDim() const { return static_cast<int>(partialRotaryFactor * static_cast<float>(headDim())); }
};

class Phi3Attention : public DenseAttention {
public:
    enum class PositionalEncoding { rope, suScaledRoPE };
    explicit Phi3Attention(const Phi3Configuration& args);

    Phi3Configuration args;
    PositionalEncoding encoding;
};

// The rotary layer of a Phi3 attention layer and which kind it is.
std::pair<std::shared_ptr<tensor::nn::OffsetLayer>, Phi3Attention::PositionalEncoding> makePhi3Rope(
    const Phi3Configuration& args);

using Phi3MLP = GatedMLP;
using Phi3TransformerBlock = DecoderBlock;
using Phi3ModelInner = DecoderInner;

class Phi3Model : public DecoderModel {
public:
    explicit Phi3Model(Phi3Configuration configuration);
    const Phi3Configuration& configuration() const { return configuration_; }

private:
    Phi3Configuration configuration_;
};

}  // namespace brevon::architectures
