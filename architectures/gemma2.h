#pragma once

// The second Gemma decoder: the Gemma 3 four-norm block with plain residual sums, no q/k norms, one
// rotary base, and an attention written out step by step (grouped queries against shared key/value
// heads, tanh soft-capped scores, a boolean mask, precise softmax) that updates its cache itself; logits
// from the embedding table, soft-capped. Default caches and chunked prefill; system messages dropped.

#include <memory>
#include <optional>

#include "architectures/gemma3_text.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

struct Gemma2Configuration {
    int hiddenSize = 0;               // "hidden_size"
    int hiddenLayers = 0;             // "num_hidden_layers"
    int intermediateSize = 0;         // "intermediate_size"
    int attentionHeads = 0;           // "num_attention_heads"
    int headDimensions = 0;           // "head_dim"
    float rmsNormEps = 0;             // "rms_norm_eps"
    int vocabularySize = 0;           // "vocab_size"
    int kvHeads = 0;                  // "num_key_value_heads"
    float ropeTheta = 10000.0f;       // "rope_theta"
    bool ropeTraditional = false;     // "rope_traditional"
    float attnLogitSoftcapping = 0;   // "attn_logit_softcapping"
    float finalLogitSoftcapping = 0;  // "final_logit_softcapping"
    float queryPreAttnScalar = 0;     // "query_pre_attn_scalar"

    // From the top level; every key but the rotary ones required ("model_type" is not read).
    static Gemma2Configuration decode(const loading::Decoder& decoder);
    // All thirteen keys.
    loading::Json toJson() const;
};

// tanh(x / cap) · cap: x squeezed into (−cap, cap).
Array softCap(const Array& x, float cap);

class Gemma2Attention : public tensor::nn::Module {
public:
    explicit Gemma2Attention(const Gemma2Configuration& configuration);
    // x [B, L, H]; `mask` none or a boolean array [L, K] (true = attend). Refuses a quantized cache.
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;
    // Scaled queries [B, n, L, d] in the grouped layout [B, m, n/m, L, d] (unchanged when n = m).
    Array groupedQueries(const Array& queries) const;
    // Soft-capped scores of grouped queries against keys [B, m, S, d].
    Array scores(const Array& groupedQueries, const Array& keys) const;

    float scale;
    float logitSoftCap;
    int headDim;
    int nHeads;
    int nKVHeads;
    int repeats;
    std::shared_ptr<tensor::nn::UnaryLayer> wq;  // "q_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> wk;  // "k_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> wv;  // "v_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> wo;  // "o_proj"
    std::shared_ptr<tensor::nn::OffsetLayer> rope;
};

using Gemma2MLP = GemmaMLP;
using Gemma2TransformerBlock = GemmaFourNormBlock<Gemma2Attention>;

class Gemma2ModelInner : public DecoderInner {
public:
    explicit Gemma2ModelInner(const Gemma2Configuration& configuration);
    // One boolean causal mask [L, offset + L] for every layer (none for one token).
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;
};

class Gemma2Model : public DecoderModel {
public:
    explicit Gemma2Model(Gemma2Configuration configuration);
    const Gemma2Configuration& args() const { return configuration_; }
    float logitSoftCap() const { return configuration_.finalLogitSoftcapping; }

    std::shared_ptr<const generation::MessageGenerator> messageGenerator(
        const std::shared_ptr<const generation::Tokenizer>& tokenizer) const override;

protected:
    Array head(const Array& h) const override;

private:
    Gemma2Configuration configuration_;
};

}  // namespace brevon::architectures
