#pragma once

// The OpenELM decoder: per-layer query/key-value head counts and feed-forward widths that grow from the
// first layer to the last (derived at decoding from fixed multiplier ranges), a fused "qkv_proj" with
// per-head q/k RMS norms, a fused gated feed-forward network and, by default, the embedding table as
// the output head.

#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

// The width nearest v that is a multiple of divisor (at least divisor, and at least 0.9 · v).
int makeDivisible(float v, int divisor);

struct OpenElmConfiguration {
    std::string modelType;               // "model_type"
    int headDimensions = 0;              // "head_dim"
    int numTransformerLayers = 0;        // "num_transformer_layers"
    int modelDim = 0;                    // "model_dim"
    int vocabularySize = 0;              // "vocab_size"
    int ffnDimDivisor = 0;               // "ffn_dim_divisor"
    std::vector<int> numQueryHeads;      // derived per layer
    std::vector<int> kvHeads;            // derived per layer
    bool ffnWithGlu = true;              // "ffn_with_glu" (the network is gated whatever it says)
    bool normalizeQkProjections = true;  // "normalize_qk_projections"
    bool shareInputOutputLayers = true;  // "share_input_output_layers"
    float rmsNormEps = 1e-6f;
    float ropeTheta = 10000;
    bool ropeTraditional = false;
    int numGqaGroups = 4;
    std::vector<float> ffnMultipliers;  // "ffn_multipliers": derived, the JSON value is never read
    std::vector<float> qkvMultiplier = {0.5f, 1.0f};

    static OpenElmConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    // The feed-forward width of layer i.
    int ffnWidth(size_t layer) const;
    // lo, lo + step, … (step (hi − lo) / (n − 1)) below hi, hi when met exactly, rounded to two decimals.
    static std::vector<float> multiplierRange(float lo, float hi, int n);
};

using MultiHeadCausalAttention = DenseAttention;
using FeedForwardNetwork = GatedMLP;
using OpenELMTransformerDecoderLayer = DecoderBlock;
using OpenELMModelInner = DecoderInner;

class OpenELMModel : public DecoderModel {
public:
    explicit OpenELMModel(OpenElmConfiguration configuration);
    const OpenElmConfiguration& configuration() const { return configuration_; }
    const std::shared_ptr<DecoderInner>& transformer() const { return model(); }

private:
    OpenElmConfiguration configuration_;
};

}  // namespace brevon::architectures
