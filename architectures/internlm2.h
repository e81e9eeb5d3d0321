#pragma once

// The InternLM2 decoder: a fused "wqkv" projection laid out in key/value groups, a rotary layer whose base
// grows once the sequence outgrows the trained context (dynamic NTK), biased attention projections by
// default, and the checkpoint's own names ("tok_embeddings", "attention", "feed_forward", "output").

#include <map>
#include <optional>
#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct InternLM2Configuration {
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    int maxPositionEmbeddings = 0;                                              // "max_position_embeddings"
    float ropeTheta = 10000;                                                    // "rope_theta"
    bool ropeTraditional = false;                                               // "rope_traditional"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    bool tieWordEmbeddings = false;                                             // "tie_word_embeddings"
    bool bias = true;                                                           // "bias"

    // Validates "rope_scaling": both "factor" and "type", a "linear" or "dynamic" type, a numeric linear
    // factor.
    static InternLM2Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    // 1 / factor for a "linear" type; otherwise 1.
    float ropeScale() const;
};

// The rotary layer whose base is worked out on every call from the positions covered (offset + L): the
// original base up to maxPositionEmbeddings, then base · p^(dims / (dims − 2)) with
// p = scale · length / maxPositionEmbeddings − (scale − 1).
class Internlm2DynamicNTKScalingRoPE : public tensor::nn::OffsetLayer {
public:
    Internlm2DynamicNTKScalingRoPE(int dims, int maxPositionEmbeddings, bool traditional, float originalBase,
                                   float scale);
    Array operator()(const Array& x, int offset) const override;
    // A 0-d offset only (the base depends on it).
    Array operator()(const Array& x, const Array& offset) const override;
    // The base used for a call that ends at `length` positions.
    float base(int64_t length) const;

    int dims;
    int maxPositionEmbeddings;
    bool traditional;
    float originalBase;
    float scale;
};

class Internlm2Attention : public tensor::nn::Module {
public:
    explicit Internlm2Attention(const InternLM2Configuration& args);
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;

    InternLM2Configuration args;
    float scale;
    int heads;
    int kvHeads;
    int kvGroups;
    int headDim;
    std::shared_ptr<tensor::nn::UnaryLayer> wqkv;  // "wqkv"
    std::shared_ptr<tensor::nn::UnaryLayer> wo;    // "wo"
    std::shared_ptr<Internlm2DynamicNTKScalingRoPE> rope;
};

// w2(silu(w1(x)) · w3(x)).
using Internlm2MLP = GatedMLP;

class Internlm2TransformerBlock : public DecoderLayer {
public:
    explicit Internlm2TransformerBlock(const InternLM2Configuration& args);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;

    std::shared_ptr<Internlm2Attention> attention;          // "attention"
    std::shared_ptr<GatedMLP> feedForward;                  // "feed_forward"
    std::shared_ptr<tensor::nn::UnaryLayer> attentionNorm;  // "attention_norm"
    std::shared_ptr<tensor::nn::UnaryLayer> ffnNorm;        // "ffn_norm"
};

using InternLM2ModelInner = DecoderInner;

class InternLM2Model : public DecoderModel {
public:
    explicit InternLM2Model(InternLM2Configuration configuration);
    const InternLM2Configuration& configuration() const { return configuration_; }
    // "output": present exactly when not tied.
    const std::shared_ptr<tensor::nn::UnaryLayer>& output() const { return lmHead; }

    using runtime::LanguageModel::sanitize;
    // Drops every "attention.rope.inv_freq" entry.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    InternLM2Configuration configuration_;
};

}  // namespace brevon::architectures
