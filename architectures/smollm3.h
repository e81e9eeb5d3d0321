#pragma once

// The SmolLM3 decoder: the Llama shape in which some layers have no positional encoding (NoPE), chosen
// by a per-layer flag list or, without one, every n-th layer.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct SmolLM3Configuration {
    std::string modelType = "smollm3";                                          // "model_type"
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
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling" (not used)
    bool tieWordEmbeddings = true;                                              // "tie_word_embeddings"
    bool attentionBias = false;                                                 // "attention_bias"
    bool mlpBias = false;                                                       // "mlp_bias"
    int noRopeLayerInterval = 4;                                                // "no_rope_layer_interval"
    // One flag per layer: 0 = no positional encoding. Derived from the interval when absent.
    std::vector<int> noRopeLayers;  // "no_rope_layers"

    static SmolLM3Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    int resolvedHeadDim() const { return headDimensions.value_or(attentionHeads ? hiddenSize / attentionHeads : 0); }
    // 1 where (l + 1) is not a multiple of the interval, else 0, for l < layers.
    static std::vector<int> derivedNoRopeLayers(int layers, int interval);
};

using SmolLM3Attention = DenseAttention;
using SmolLM3MLP = GatedMLP;
using SmolLM3TransformerBlock = DecoderBlock;
using SmolLM3ModelInner = DecoderInner;

class SmolLM3Model : public DecoderModel {
public:
    explicit SmolLM3Model(SmolLM3Configuration configuration);
    const SmolLM3Configuration& configuration() const { return configuration_; }
    // Whether layer i has no positional encoding.
    bool isNoPELayer(size_t i) const;

    using runtime::LanguageModel::sanitize;
    // Drops every "self_attn.rotary_emb.inv_freq" and, when tied, "lm_head.weight".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    SmolLM3Configuration configuration_;
};

}  // namespace brevon::architectures
