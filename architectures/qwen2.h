#pragma once

// The Qwen2 decoder (also "acereason"): the Llama shape with biased q/k/v projections, head size
// hidden / heads, a plain rotary layer scaled only by a "linear" factor, and an untied head by default.

#include <map>
#include <optional>
#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct Qwen2Configuration {
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    float ropeTheta = 1000000;                                                  // "rope_theta"
    bool ropeTraditional = false;                                               // "rope_traditional"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    bool tieWordEmbeddings = false;                                             // "tie_word_embeddings"

    static Qwen2Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    // 1 / factor for a "linear" type (only "type" is consulted); otherwise 1.
    float ropeScale() const;
};

using Qwen2Attention = DenseAttention;
using Qwen2MLP = GatedMLP;
using Qwen2TransformerBlock = DecoderBlock;
using Qwen2ModelInner = DecoderInner;

class Qwen2Model : public DecoderModel {
public:
    explicit Qwen2Model(Qwen2Configuration configuration);
    const Qwen2Configuration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Drops a tied checkpoint's "lm_head.weight" and every "self_attn.rotary_emb.inv_freq".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    Qwen2Configuration configuration_;
};

}  // namespace brevon::architectures
