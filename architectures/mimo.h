#pragma once

// The MiMo decoder: the Qwen2 shape with any rotary variant; the checkpoint's multi-token-prediction
// layers are counted in the configuration but neither built nor loaded.

#include <map>
#include <optional>
#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct MiMoConfiguration {
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    int maxPositionEmbeddings = 32768;                                          // "max_position_embeddings"
    float ropeTheta = 10000;                                                    // "rope_theta"
    bool ropeTraditional = false;                                               // "rope_traditional"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    bool tieWordEmbeddings = false;                                             // "tie_word_embeddings"
    int numNextnPredictLayers = 2;                                              // "num_nextn_predict_layers"

    static MiMoConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
};

using MiMoAttention = DenseAttention;
using MiMoMLP = GatedMLP;
using MiMoTransformerBlock = DecoderBlock;
using MiMoModelInner = DecoderInner;

class MiMoModel : public DecoderModel {
public:
    explicit MiMoModel(MiMoConfiguration configuration);
    const MiMoConfiguration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Drops a tied "lm_head.weight", every "self_attn.rotary_emb.inv_freq" and every name beginning with
    // "model.mtp_layers.".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    MiMoConfiguration configuration_;
};

}  // namespace brevon::architectures
