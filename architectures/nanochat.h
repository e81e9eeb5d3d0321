#pragma once

// The NanoChat decoder: parameter-free RMS norms (embeddings, before each sub-layer, before the head),
// rotary positions from an explicit table of negated periods, query and key norms after the rotation,
// a squared-ReLU MLP, and tanh soft-capped logits. Checkpoint names: "transformer", "wte", "h", "attn",
// "c_q"/"c_k"/"c_v"/"c_proj", "c_fc".

#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

struct NanoChatConfiguration {
    std::string modelType = "nanochat";  // "model_type"
    int hiddenSize = 0;                  // "hidden_size"
    int hiddenLayers = 0;                // "num_hidden_layers"
    int attentionHeads = 0;              // "num_attention_heads"
    int kvHeads = 0;                     // "num_key_value_heads"
    int vocabularySize = 0;              // "vocab_size"
    int maxPositionEmbeddings = 0;       // "max_position_embeddings"
    int intermediateSize = 0;            // "intermediate_size"
    float ropeTheta = 10000;             // "rope_theta"
    float rmsNormEps = 1e-5f;            // "rms_norm_eps"
    float logitsSoftcap = 15;            // "logits_softcap"

    // Also refuses a head width that is not positive and even, and rope_theta ≤ 0.
    static NanoChatConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    int headDim() const { return attentionHeads ? hiddenSize / attentionHeads : 0; }
};

// x · rsqrt(mean(x², last axis) + eps), composed from the basic ops, no weight.
Array nanoChatNorm(const Array& x, float eps);

// The negated rotary periods −θ^(2i/d), i < d/2 (float32).
Array nanoChatRopeFreqs(int headDim, float ropeTheta);

class NanoChatAttention : public tensor::nn::Module {
public:
    explicit NanoChatAttention(const NanoChatConfiguration& config);
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;
    // Rotated and normed queries or keys [B, heads, L, d] at `offset`.
    Array rotateAndNorm(const Array& x, int offset) const;

    NanoChatConfiguration config;
    int numHeads, numKVHeads, headDim;
    float scale;
    std::shared_ptr<tensor::nn::UnaryLayer> wq, wk, wv, wo;  // "c_q", "c_k", "c_v", "c_proj"
    Array _ropeFreqs;                                        // derived, never loaded
};

// c_proj(relu(c_fc(x))²).
class NanoChatMLP : public tensor::nn::UnaryLayer {
public:
    explicit NanoChatMLP(const NanoChatConfiguration& config);
    Array operator()(const Array& x) const override;
    std::shared_ptr<tensor::nn::UnaryLayer> fc, proj;  // "c_fc", "c_proj"
};

class NanoChatBlock : public DecoderLayer {
public:
    explicit NanoChatBlock(const NanoChatConfiguration& config);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;
    NanoChatConfiguration config;
    std::shared_ptr<NanoChatAttention> attention;  // "attn"
    std::shared_ptr<NanoChatMLP> mlp;              // "mlp"
};

class NanoChatModelInner : public DecoderInner {
public:
    explicit NanoChatModelInner(const NanoChatConfiguration& config);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;
    NanoChatConfiguration config;
};

class NanoChatModel : public DecoderModel {
public:
    explicit NanoChatModel(NanoChatConfiguration configuration);
    const NanoChatConfiguration& configuration() const { return config_; }
    const std::string& modelType() const { return config_.modelType; }

protected:
    // lm_head, then c · tanh(logits / c) when logits_softcap c > 0.
    Array head(const Array& h) const override;

private:
    NanoChatConfiguration config_;
};

}  // namespace brevon::architectures
