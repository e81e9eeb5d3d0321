#pragma once

// The MiniCPM decoder: the Llama shape with three scalings: embeddings × scale_emb, both residual
// branches × scale_depth / √layers, and the final hidden states divided by hidden_size / dim_model_base
// before the head.

#include <map>
#include <optional>
#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct MiniCPMConfiguration {
    std::string modelType = "minicpm";                                          // "model_type"
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    float ropeTheta = 10000;                                                    // "rope_theta"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    int maxPositionEmbeddings = 0;                                              // "max_position_embeddings"
    int dimModelBase = 0;                                                       // "dim_model_base"
    float scaleDepth = 1;                                                       // "scale_depth"
    float scaleEmb = 1;                                                         // "scale_emb"
    bool tieWordEmbeddings = false;                                             // "tie_word_embeddings"

    static MiniCPMConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    // scale_depth / √num_hidden_layers in float32.
    float residualScale() const;
};

using MiniCPMAttention = DenseAttention;
using MiniCPMMLP = GatedMLP;
using MiniCPMDecoderLayer = DecoderBlock;
using MiniCPMModelInner = DecoderInner;

class MiniCPMModel : public DecoderModel {
public:
    explicit MiniCPMModel(MiniCPMConfiguration configuration);
    const MiniCPMConfiguration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Drops a tied checkpoint's "lm_head.weight".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

protected:
    Array head(const Array& h) const override;

private:
    MiniCPMConfiguration configuration_;
};

}  // namespace brevon::architectures
