#pragma once

// The Lille-130m decoder: each attention and feed-forward module RMS-normalises its own input (the block
// has no norm), one fused "qkv_proj" split by width, traditional-layout rotary positions, a SiLU-gated
// feed-forward of 8/3 the width rounded to a multiple of 256, and logits from the embedding table always.

#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

struct Lille130mConfiguration {
    std::string modelType;          // "model_type"
    int blockSize = 0;              // "block_size"
    float layerNormEps = 0;         // "layer_norm_eps"
    int hiddenSize = 0;             // "n_embd"
    int attentionHeads = 0;         // "n_head"
    int kvHeads = 0;                // "n_kv_heads"
    int hiddenLayers = 0;           // "n_layer"
    float ropeTheta = 0;            // "rope_theta"
    int vocabularySize = 0;         // "vocab_size"
    bool tieWordEmbeddings = true;  // always; not read or written

    static Lille130mConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    int headDim() const { return attentionHeads ? hiddenSize / attentionHeads : 0; }
};

// max(1, 256 · round(⌊8E / 3⌋ / 256)), halves away from zero.
int lilleFeedForwardWidth(int hiddenSize);

class Lille130mAttention : public DenseAttention {
public:
    explicit Lille130mAttention(const Lille130mConfiguration& args);
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;
    Lille130mConfiguration args;
    std::shared_ptr<tensor::nn::UnaryLayer> norm;  // "norm"
};

class Lille130mMLP : public GatedMLP {
public:
    explicit Lille130mMLP(const Lille130mConfiguration& args);
    Array operator()(const Array& x) const override;
    std::shared_ptr<tensor::nn::UnaryLayer> norm;  // "norm"
};

class Lille130mBlock : public DecoderLayer {
public:
    explicit Lille130mBlock(const Lille130mConfiguration& args);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;
    std::shared_ptr<Lille130mAttention> attention;  // "attention"
    std::shared_ptr<Lille130mMLP> feedForward;      // "feed_forward"
};

using Lille130mModelInner = DecoderInner;

class Lille130mModel : public DecoderModel {
public:
    explicit Lille130mModel(Lille130mConfiguration configuration);
    const Lille130mConfiguration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Drops every entry whose name contains "rotary_emb".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    Lille130mConfiguration configuration_;
};

}  // namespace brevon::architectures
