#pragma once

// The OLMo 2 decoder: post-norm blocks (each sub-layer's output RMS-normed before the residual addition,
// nothing normed on the way in), query and key RMS norms over the whole projected width, rotary
// positions, a SiLU-gated MLP, and a head tied to the embedding table unless configured otherwise.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct Olmo2Configuration {
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    std::optional<int> headDimensions;                                          // "head_dim"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    std::optional<int> maxPositionEmbeddings;                                   // "max_position_embeddings"
    float ropeTheta = 10000;                                                    // "rope_theta"
    bool ropeTraditional = false;                                               // "rope_traditional"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    bool tieWordEmbeddings = true;                                              // "tie_word_embeddings"
    bool attentionBias = false;                                                 // "attention_bias"
    bool mlpBias = false;                                                       // "mlp_bias"

    static Olmo2Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    int resolvedHeadDim() const { return headDimensions.value_or(attentionHeads ? hiddenSize / attentionHeads : 0); }
};

// The attention of OLMo 2 and OLMo 3: q/k norms over n·d and m·d, biases on all four projections or none.
AttentionShape olmoAttentionShape(int hiddenSize, int heads, int kvHeads, int headDim, bool bias, float normEps);

class Olmo2Attention : public DenseAttention {
public:
    explicit Olmo2Attention(const Olmo2Configuration& args);
    Olmo2Configuration args;
};

using Olmo2MLP = GatedMLP;
using Olmo2TransformerBlock = PostNormBlock;
using Olmo2ModelInner = DecoderInner;

class Olmo2Model : public DecoderModel {
public:
    explicit Olmo2Model(Olmo2Configuration configuration);
    const Olmo2Configuration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Drops every "self_attn.rotary_emb.inv_freq" entry; a tied checkpoint's "lm_head.weight" stays.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    Olmo2Configuration configuration_;
};

}  // namespace brevon::architectures
