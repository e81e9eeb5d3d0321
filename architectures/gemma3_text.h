#pragma once

// The Gemma 3 text decoder: local sliding-window layers and, every `slidingWindowPattern`-th layer, a
// global one, each kind with its own rotary base, mask and cache kind; per-head q/k norms and four norms
// per block, all of the (1 + weight) form; float16-safe residual sums; token embeddings scaled by √hidden
// rounded to bfloat16; the attention scale from "query_pre_attn_scalar". The whole prompt is fed in one
// pass. Also the pieces Gemma and Gemma 2 share with it: the embedding scale, the gated GELU MLP and the
// four-norm block.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"
#include "model-runtime/gemma.h"

namespace brevon::architectures {

// √hidden in float32, for Gemma 3 rounded to bfloat16 precision first (34.0 for 1152).
float gemmaEmbeddingScale(int hiddenSize, bool roundToBfloat16);

// down(gelu(gate(x)) · up(x)), "gate_proj"/"down_proj"/"up_proj", no biases; the exact or the tanh GELU.
class GemmaMLP : public tensor::nn::UnaryLayer {
public:
    GemmaMLP(int hiddenSize, int intermediateSize, bool tanhApproximation);
    Array operator()(const Array& x) const override;

    std::shared_ptr<tensor::nn::UnaryLayer> gate;  // "gate_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> down;  // "down_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> up;    // "up_proj"
    bool tanhApproximation;
};

// The block of Gemma 2 and Gemma 3 (Gemma norms throughout):
//   h = x ⊕ postAttentionNorm(attention(inputNorm(x))); out = h ⊕ postFeedforwardNorm(mlp(preFeedforwardNorm(h)))
// with ⊕ runtime::Gemma::clipResidual (Gemma 3) or the plain sum (Gemma 2).
template <class Attention>
class GemmaFourNormBlock : public DecoderLayer {
public:
    GemmaFourNormBlock(std::shared_ptr<Attention> attention, int hiddenSize, int intermediateSize, float eps,
                       bool tanhGelu, bool clipResiduals)
        : attention(std::move(attention)),
          mlp(std::make_shared<GemmaMLP>(hiddenSize, intermediateSize, tanhGelu)),
          inputLayerNorm(std::make_shared<runtime::Gemma::RMSNorm>(hiddenSize, eps)),
          postAttentionLayerNorm(std::make_shared<runtime::Gemma::RMSNorm>(hiddenSize, eps)),
          preFeedforwardLayerNorm(std::make_shared<runtime::Gemma::RMSNorm>(hiddenSize, eps)),
          postFeedforwardLayerNorm(std::make_shared<runtime::Gemma::RMSNorm>(hiddenSize, eps)),
          clipResiduals(clipResiduals) {
        registerModule("self_attn", this->attention);
        registerModule("mlp", mlp);
        registerModule("input_layernorm", inputLayerNorm);
        registerModule("post_attention_layernorm", postAttentionLayerNorm);
        registerModule("pre_feedforward_layernorm", preFeedforwardLayerNorm);
        registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
    }

    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override {
        const Array r = (*postAttentionLayerNorm)((*attention)((*inputLayerNorm)(x), mask, cache));
        const Array h = add(x, r);
        return add(h, (*postFeedforwardLayerNorm)((*mlp)((*preFeedforwardLayerNorm)(h))));
    }

    std::shared_ptr<Attention> attention;
    std::shared_ptr<GemmaMLP> mlp;
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayerNorm;
    std::shared_ptr<tensor::nn::UnaryLayer> postAttentionLayerNorm;
    std::shared_ptr<tensor::nn::UnaryLayer> preFeedforwardLayerNorm;
    std::shared_ptr<tensor::nn::UnaryLayer> postFeedforwardLayerNorm;
    bool clipResiduals;

private:
    Array add(const Array& x, const Array& y) const {
        return clipResiduals ? runtime::Gemma::clipResidual(x, y) : x + y;
    }
};

struct Gemma3TextConfiguration {
    std::string modelType;                                                      // "model_type" (required)
    int hiddenSize = 1152;                                                      // "hidden_size"
    int hiddenLayers = 26;                                                      // "num_hidden_layers"
    int intermediateSize = 6912;                                                // "intermediate_size"
    int attentionHeads = 4;                                                     // "num_attention_heads"
    int headDim = 256;                                                          // "head_dim"
    float rmsNormEps = 1e-6f;                                                   // "rms_norm_eps"
    int vocabularySize = 262144;                                                // "vocab_size"
    int kvHeads = 1;                                                            // "num_key_value_heads"
    float ropeTheta = 1000000.0f;                                               // "rope_theta"
    float ropeLocalBaseFreq = 10000.0f;                                         // "rope_local_base_freq"
    bool ropeTraditional = false;                                               // "rope_traditional" (not used)
    float queryPreAttnScalar = 256.0f;                                          // "query_pre_attn_scalar"
    int slidingWindow = 512;                                                    // "sliding_window"
    int slidingWindowPattern = 6;                                               // "sliding_window_pattern"
    int maxPositionEmbeddings = 32768;                                          // "max_position_embeddings"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"

    // Every key from "text_config" when the object has it, else from the top level.
    static Gemma3TextConfiguration decode(const loading::Decoder& decoder);
    // Flat, in table order; "rope_scaling" only when set.
    loading::Json toJson() const;
    // Layer i is global when (i + 1) is a multiple of the pattern.
    bool isGlobal(int layer) const { return (layer + 1) % slidingWindowPattern == 0; }
};

// q/k Gemma norms per head, the local or global rotary layer, scale queryPreAttnScalar^−0.5; through
// runtime::attentionWithCacheUpdate, so quantized caches work.
class Gemma3Attention : public DenseAttention {
public:
    Gemma3Attention(const Gemma3TextConfiguration& configuration, int layerIdx);
    int layerIdx;
    bool isSliding;
};

using Gemma3MLP = GemmaMLP;
using Gemma3TransformerBlock = GemmaFourNormBlock<Gemma3Attention>;

class Gemma3Model : public DecoderInner {
public:
    explicit Gemma3Model(const Gemma3TextConfiguration& configuration);
    // A cache list must hold one cache per layer (at least); the global mask comes from the cache of
    // layer P − 1, the sliding one from that of layer 0 with the window.
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    Gemma3TextConfiguration config;
};

class Gemma3TextModel : public DecoderModel {
public:
    explicit Gemma3TextModel(Gemma3TextConfiguration configuration);
    const Gemma3TextConfiguration& config() const { return configuration_; }

    // Per layer: global layers a KVCacheSimple growing by 1024, local ones a RotatingKVCache of the window
    // (keep 0, step 256). The parameters are not consulted.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    // The whole prompt is left for the first step (no chunked prefill); an empty prompt is logged as a
    // warning and passed on as an empty token array.
    PrepareResult prepare(const LMInput& input, const KVCacheList& cache, std::optional<int> windowSize) override;

    using runtime::LanguageModel::sanitize;
    // The "language_model" subtree, embedding and head cut to the vocabulary, the embedding copied to a
    // missing head (weight, scales, biases).
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    Gemma3TextConfiguration configuration_;
};

// The prepare of the models that feed the whole prompt at once (Gemma 3, Gemma 3n).
PrepareResult wholePromptPrepare(const LMInput& input, std::string_view modelName);

}  // namespace brevon::architectures
