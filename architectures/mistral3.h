#pragma once

// The Mistral3 text decoder: the Llama shape without biases, with full-attention and sliding-window
// layers marked by "layer_types" (a mask and a bounded cache of their own for the sliding ones), rotary
// settings from "rope_parameters", and queries multiplied by a scale that grows with the position once it
// passes a configured context length. Reads a plain config.json or a vision-language one whose text model
// sits under "text_config", and loads only the language-model weights of such a checkpoint.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct Mistral3TextConfiguration {
    std::string modelType = "ministral3";                                          // "model_type"
    int hiddenSize = 0;                                                            // "hidden_size"
    int hiddenLayers = 0;                                                          // "num_hidden_layers"
    int intermediateSize = 0;                                                      // "intermediate_size"
    int attentionHeads = 0;                                                        // "num_attention_heads"
    float rmsNormEps = 0;                                                          // "rms_norm_eps"
    int vocabularySize = 0;                                                        // "vocab_size"
    std::optional<int> headDimensions;                                             // "head_dim"
    std::optional<int> maxPositionEmbeddings;                                      // "max_position_embeddings"
    int kvHeads = 0;                                                               // "num_key_value_heads"
    float ropeTheta = 10000;                                                       // "rope_theta"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeParameters;  // "rope_parameters"
    bool tieWordEmbeddings = false;                                                // "tie_word_embeddings"
    std::vector<std::string> layerTypes;                                           // "layer_types"
    std::optional<int> slidingWindow;                                              // "sliding_window"

    // From "text_config" when the object has it, else from the top level; "tie_word_embeddings" falls back
    // to the top level.
    static Mistral3TextConfiguration decode(const loading::Decoder& decoder);
    // Flat (never under "text_config"); the optional keys only when set.
    loading::Json toJson() const;
    int resolvedHeadDim() const { return headDimensions.value_or(attentionHeads ? hiddenSize / attentionHeads : 0); }
};

using Mistral3Attention = DenseAttention;
using Mistral3MLP = GatedMLP;

class Mistral3TextTransformerBlock : public DecoderBlock {
public:
    Mistral3TextTransformerBlock(const Mistral3TextConfiguration& args, bool useSliding);
    int numAttentionHeads;
    int hiddenSize;
    bool useSliding;
};

class Mistral3TextModelInner : public DecoderInner {
public:
    explicit Mistral3TextModelInner(const Mistral3TextConfiguration& args);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;
    // With input embeddings [B, L, hidden] in place of the looked-up ones.
    Array forward(const Array& inputs, const KVCacheList& cache, const std::optional<Array>& inputEmbeddings) const;
    // The per-position query scale [L, 1] for positions offset … offset + L − 1, in `dtype`: 1 + β·ln(1 +
    // ⌊p / M⌋) with β "llama_4_scaling_beta" and M "original_max_position_embeddings" of rope_parameters,
    // else ones. Refuses positions past 2³¹ − 1.
    Array queryScale(int64_t offset, int length, tensor::Dtype dtype) const;

    Mistral3TextConfiguration args;
    int faIdx = 0;
    std::optional<int> swaIdx;
};

class Mistral3TextModel : public DecoderModel {
public:
    explicit Mistral3TextModel(Mistral3TextConfiguration configuration);
    const Mistral3TextConfiguration& args() const { return configuration_; }

    // One cache per block: a RotatingKVCache of the window (keep 0) for sliding blocks when a window is
    // set, else a KVCacheSimple. The parameters are not consulted.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;

    using runtime::LanguageModel::sanitize;
    // The "language_model" subtree, without rotary tables, without a tied head, inverse weight scales
    // folded into their weights and activation scales dropped.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    Mistral3TextConfiguration configuration_;
};

}  // namespace brevon::architectures
