#pragma once

// The Granite decoder: the Llama shape with four multipliers: embeddings × embedding multiplier, the
// attention multiplier as the softmax scale, both residual branches × residual multiplier, and the
// logits divided by the logits scaling.

#include <map>
#include <optional>
#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct GraniteConfiguration {
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    float logitsScaling = 1;                                                    // "logits_scaling"
    float attentionMultiplier = 1;                                              // "attention_multiplier"
    float embeddingMultiplier = 1;                                              // "embedding_multiplier"
    float residualMultiplier = 1;                                               // "residual_multiplier"
    int maxPositionEmbeddings = 0;                                              // "max_position_embeddings"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    bool attentionBias = false;                                                 // "attention_bias"
    bool mlpBias = false;                                                       // "mlp_bias"
    float ropeTheta = 10000000;                                                 // "rope_theta"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    bool tieWordEmbeddings = false;                                             // "tie_word_embeddings"
    bool ropeTraditional = false;                                               // not read

    static GraniteConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
};

using GraniteAttention = DenseAttention;
using GraniteMLP = GatedMLP;
using GraniteTransformerBlock = DecoderBlock;
using GraniteModelInner = DecoderInner;

class GraniteModel : public DecoderModel {
public:
    explicit GraniteModel(GraniteConfiguration configuration);
    const GraniteConfiguration& configuration() const { return configuration_; }
    float logitsScaling() const { return configuration_.logitsScaling; }

protected:
    Array head(const Array& h) const override;

private:
    GraniteConfiguration configuration_;
};

}  // namespace brevon::architectures
