#pragma once

// The Baichuan-M1 decoder: pre-norm blocks whose attention projects queries, keys and values with one
// packed layer ("W_pack") and runs the keys and the values through a two-tap causal convolution along
// time, per key/value head, before the rotary embedding. Layers listed in "sliding_window_layers" are
// sliding-window layers, with their own head counts when given and a rotating cache of the window. Each
// layer's cache is a CacheList of a MambaCache (slot 0: the previous call's last raw key, slot 1: its
// last raw value) and the key/value cache proper; the attention only runs on that layout.

#include <memory>
#include <optional>
#include <vector>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

struct BaichuanM1Configuration {
    int vocabularySize = 0;                // "vocab_size"
    int hiddenSize = 0;                    // "hidden_size"
    int intermediateSize = 0;              // "intermediate_size"
    int hiddenLayers = 0;                  // "num_hidden_layers"
    int attentionHeads = 0;                // "num_attention_heads"
    int kvHeads = 0;                       // "num_key_value_heads"
    float ropeTheta = 0;                   // "rope_theta"
    int slidingWindow = 0;                 // "sliding_window"
    std::vector<int> slidingWindowLayers;  // "sliding_window_layers"
    int convWindow = 0;                    // "conv_window"
    float rmsNormEps = 0;                  // "rms_norm_eps"
    std::optional<int> swaAttentionHeads;  // "num_swa_attention_heads"
    std::optional<int> swaKvHeads;         // "num_swa_key_value_heads"
    bool tieWordEmbeddings = false;        // "tie_word_embeddings"

    // Every key but the two sliding-window head counts is required. Also refuses what construction and
    // the attention rely on: vocab_size ≥ 1, num_hidden_layers ≥ 0, intermediate_size ≥ 1, per layer kind
    // in use head counts ≥ 1 with hidden_size a multiple of the query heads and the query heads a multiple
    // of the key/value heads, conv_window ≥ 2, and sliding_window ≥ 1 when a layer slides.
    static BaichuanM1Configuration decode(const loading::Decoder& decoder);
    // The fourteen keys, the two optional head counts only when set.
    loading::Json toJson() const;

    bool isSlidingWindowLayer(int layer) const;
    int numHeads(int layer) const;
    int numKVHeads(int layer) const;
    // hidden_size / numHeads(layer).
    int headDim(int layer) const;
};

// The two-tap causal convolution over time of u [B, G, L, d] with the taps `weight` [1, 1, G, 1, w] of
// each head (only the first two are read): position t gives u[t−1]·w0 + u[t]·w1, position 0 taking u[−1]
// from `state` [B, G, 1, d] (zeros when absent). The taps are used in u's type.
Array shortConvolution(const Array& u, const Array& weight, const std::optional<Array>& state);

class BaichuanM1Attention : public tensor::nn::Module {
public:
    BaichuanM1Attention(const BaichuanM1Configuration& config, int layerIdx);
    // x [B, L, hidden] to [B, L, hidden]. `cache` none, or the layer's CacheList from newCache: a quantized
    // cache (in its place or inside it) is refused with the shared error of requireUnquantizedCache, any
    // other layout with runtime::KVCacheError.
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;

    int layerIdx;
    bool isSWA;
    int numHeads;
    int numKVHeads;
    int hiddenSize;
    int headDim;
    float scale;
    std::shared_ptr<tensor::nn::UnaryLayer> wPack;  // "W_pack": hidden → hidden + 2·m·d
    std::shared_ptr<tensor::nn::UnaryLayer> oProj;  // "o_proj"
    std::shared_ptr<tensor::nn::OffsetLayer> rope;
    Array convK;  // "conv_k" [1, 1, m, 1, conv_window]
    Array convV;  // "conv_v"
};

using BaichuanM1MLP = GatedMLP;

class BaichuanM1DecoderLayer : public DecoderLayer {
public:
    BaichuanM1DecoderLayer(const BaichuanM1Configuration& config, int layerIdx);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;

    std::shared_ptr<BaichuanM1Attention> attention;                  // "self_attn"
    std::shared_ptr<tensor::nn::UnaryLayer> mlp;                     // "mlp"
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayernorm;          // "input_layernorm"
    std::shared_ptr<tensor::nn::UnaryLayer> postAttentionLayernorm;  // "post_attention_layernorm"
};

// Full layers take the mask of the first layer's cache (no mask for one position, else causal);
// sliding-window layers take the windowed mask of the first sliding layer's key/value cache, which is the
// same mask until a call reaches past the window.
class BaichuanM1ModelInner : public DecoderInner {
public:
    explicit BaichuanM1ModelInner(const BaichuanM1Configuration& args);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    std::vector<bool> sliding;
    int slidingWindow;
};

class BaichuanM1Model : public DecoderModel {
public:
    explicit BaichuanM1Model(BaichuanM1Configuration configuration);
    const BaichuanM1Configuration& configuration() const { return configuration_; }

    // Per layer a CacheList of (MambaCache, RotatingKVCache(window, keep 0, step 256) for a sliding-window
    // layer or KVCacheSimple for a full one); the generation parameters play no part.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    using runtime::LanguageModel::sanitize;
    // An unquantized "lm_head.weight" (no "lm_head.scales") becomes float32 with every row divided by
    // (its Euclidean norm + 1e-7); then a tied checkpoint's "lm_head.weight" is dropped.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    BaichuanM1Configuration configuration_;
};

}  // namespace brevon::architectures
