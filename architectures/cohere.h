#pragma once

// The Cohere decoder: parallel blocks (one layer norm, attention and a SiLU-gated MLP side by side),
// traditional-layout rotary positions over the whole head, and logits from the embedding table times a
// configured logit scale.

#include <map>
#include <optional>
#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct CohereConfiguration {
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    float layerNormEps = 0;                                                     // "layer_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    float ropeTheta = 8000000;                                                  // "rope_theta"
    bool ropeTraditional = true;                                                // never read: always true
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling" (not used)
    float logitScale = 1;                                                       // "logit_scale"

    static CohereConfiguration decode(const loading::Decoder& decoder);
    // Writes "rope_traditional": true.
    loading::Json toJson() const;
};

using CohereAttention = DenseAttention;
using CohereMLP = GatedMLP;
using CohereTransformerBlock = DecoderBlock;
using CohereModelInner = DecoderInner;

class CohereModel : public DecoderModel {
public:
    explicit CohereModel(CohereConfiguration configuration);
    const CohereConfiguration& configuration() const { return configuration_; }
    float logitScale() const { return configuration_.logitScale; }

protected:
    Array head(const Array& h) const override;

private:
    CohereConfiguration configuration_;
};

}  // namespace brevon::architectures
