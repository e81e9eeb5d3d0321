#pragma once

// The EXAONE 4 decoder: post-norm blocks with per-head query and key RMS norms; a "sliding_window_pattern"
// marks layers local ("L": rotary positions, a rotating cache of the window) or global (no position
// encoding at all, an unbounded cache). Every configuration key but the rotary scaling and the two
// window keys is required.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct Exaone4Configuration {
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    int maxPositionEmbeddings = 0;                                              // "max_position_embeddings"
    float ropeTheta = 0;                                                        // "rope_theta"
    int headDim = 0;                                                            // "head_dim"
    bool tieWordEmbeddings = false;                                             // "tie_word_embeddings"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    std::optional<int> slidingWindow;                                           // "sliding_window"
    std::optional<std::string> slidingWindowPattern;                            // "sliding_window_pattern"

    // Also refuses an empty pattern and a window below 1.
    static Exaone4Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    enum class LayerKind { none, local, global };
    // Local when the pattern's character at i mod its length is "L", global for any other; none without a pattern.
    LayerKind layerKind(int layer) const;
};

class Exaone4Attention : public DenseAttention {
public:
    Exaone4Attention(const Exaone4Configuration& args, Exaone4Configuration::LayerKind kind);
    Exaone4Configuration args;
    bool isLocal;
    bool useRope;
};

using Exaone4MLP = GatedMLP;
using Exaone4TransformerBlock = PostNormBlock;

// Local layers take the windowed mask of the first local layer's cache, the others the mask of the first
// other layer's cache. With the model's own caches these are the one mask of the first layer's cache in
// every case but a chunk that takes a local cache past the window, where each kind gets the mask that fits
// its own cache.
class Exaone4ModelInner : public DecoderInner {
public:
    explicit Exaone4ModelInner(const Exaone4Configuration& args);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    std::vector<bool> local;
    std::optional<int> slidingWindow;
};

class Exaone4Model : public DecoderModel {
public:
    explicit Exaone4Model(Exaone4Configuration configuration);
    const Exaone4Configuration& configuration() const { return configuration_; }

    // Per block: RotatingKVCache(window, keep 0) for a local layer when a window is set, else KVCacheSimple;
    // the generation parameters play no part.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    using runtime::LanguageModel::sanitize;
    // Drops a tied checkpoint's "lm_head.weight"; nothing else.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    Exaone4Configuration configuration_;
};

}  // namespace brevon::architectures
