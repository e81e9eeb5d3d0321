#pragma once

// The OLMo 3 decoder: OLMo 2 with two layer kinds. Sliding-window layers rotate with the plain base and
// keep a rotating cache of the window; full-attention layers take the configured rotary scaling and an
// unbounded cache. The layer kinds come from "layer_types" or the default pattern (three sliding, one full).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/olmo2.h"

namespace brevon::architectures {

struct Olmo3Configuration {
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    std::optional<int> headDimensions;                                          // "head_dim"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    int maxPositionEmbeddings = 0;                                              // "max_position_embeddings"
    int slidingWindow = 0;                                                      // "sliding_window"
    float ropeTheta = 10000;                                                    // "rope_theta"
    bool attentionBias = false;                                                 // "attention_bias"
    std::vector<std::string> layerTypes;                                        // "layer_types"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    bool tieWordEmbeddings = false;                                             // "tie_word_embeddings"

    // Also checks the window (≥ 1) and that "layer_types" covers every layer.
    static Olmo3Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    int resolvedHeadDim() const { return headDimensions.value_or(attentionHeads ? hiddenSize / attentionHeads : 0); }
    bool isFullAttention(int layer) const { return layerTypes[static_cast<size_t>(layer)] == "full_attention"; }
};

// "full_attention" for every fourth layer (i + 1 a multiple of 4), "sliding_attention" for the others.
std::vector<std::string> defaultOlmo3LayerTypes(int layers);

class Olmo3Attention : public DenseAttention {
public:
    Olmo3Attention(const Olmo3Configuration& args, int layerIdx);
    Olmo3Configuration args;
    int layerIdx;
};

using Olmo3MLP = GatedMLP;
using Olmo3TransformerBlock = PostNormBlock;

// Full-attention layers take the mask of the first full layer's cache, sliding layers the windowed mask
// of the first sliding layer's cache.
class Olmo3ModelInner : public DecoderInner {
public:
    explicit Olmo3ModelInner(const Olmo3Configuration& args);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    int slidingWindow;
    std::vector<std::string> layerTypes;
    int swaIdx;  // first "sliding_attention" entry, 0 when none
    int gaIdx;   // first "full_attention" entry, 0 when none
};

class Olmo3Model : public DecoderModel {
public:
    explicit Olmo3Model(Olmo3Configuration configuration);
    const Olmo3Configuration& configuration() const { return args_; }

    // Per block: KVCacheSimple for a full-attention layer, RotatingKVCache(window, keep 0) otherwise; the
    // generation parameters play no part.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    using runtime::LanguageModel::sanitize;
    // Drops every "self_attn.rotary_emb.inv_freq" entry.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    Olmo3Configuration args_;
};

}  // namespace brevon::architectures
