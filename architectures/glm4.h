#pragma once

// The GLM4 decoder: four RMS norms per layer (each sub-block normed on its way in and on its way out),
// partial traditional-layout rotary positions, a fused gate/up projection, and biases on the q/k/v
// projections only.

#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

struct GLM4Configuration {
    int hiddenSize = 0;                 // "hidden_size"
    int hiddenLayers = 0;               // "num_hidden_layers"
    int intermediateSize = 0;           // "intermediate_size"
    int attentionHeads = 0;             // "num_attention_heads"
    bool attentionBias = false;         // "attention_bias"
    int headDim = 0;                    // "head_dim"
    float rmsNormEps = 0;               // "rms_norm_eps"
    int vocabularySize = 0;             // "vocab_size"
    int kvHeads = 0;                    // "num_key_value_heads"
    float partialRotaryFactor = 0;      // "partial_rotary_factor"
    float ropeTheta = 10000;            // "rope_theta"
    bool ropeTraditional = true;        // "rope_traditional"
    bool tieWordEmbeddings = false;     // "tie_word_embeddings"
    int maxPositionEmbeddings = 32768;  // "max_position_embeddings"
    std::string modelType;              // "model_type"

    static GLM4Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    // head_dim when at least 1, else hidden_size / num_attention_heads.
    int headSize() const { return headDim >= 1 ? headDim : hiddenSize / attentionHeads; }
    int ropeDims() const { return static_cast<int>(partialRotaryFactor * static_cast<float>(headSize())); }
};

using GLM4Attention = DenseAttention;
using GLM4MLP = GatedMLP;

// a = attention(inputNorm(x)); h = x + postSelfAttnNorm(a); out = postMlpNorm(mlp(postAttentionNorm(h))) + h.
class GLM4DecoderLayer : public DecoderLayer {
public:
    explicit GLM4DecoderLayer(const GLM4Configuration& args);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;

    std::shared_ptr<DenseAttention> attention;                       // "self_attn"
    std::shared_ptr<GatedMLP> mlp;                                   // "mlp"
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayerNorm;          // "input_layernorm"
    std::shared_ptr<tensor::nn::UnaryLayer> postAttentionLayerNorm;  // "post_attention_layernorm"
    std::shared_ptr<tensor::nn::UnaryLayer> postSelfAttnLayerNorm;   // "post_self_attn_layernorm"
    std::shared_ptr<tensor::nn::UnaryLayer> postMlpLayerNorm;        // "post_mlp_layernorm"
};

using GLM4ModelInner = DecoderInner;

class GLM4Model : public DecoderModel {
public:
    explicit GLM4Model(GLM4Configuration configuration);
    const GLM4Configuration& configuration() const { return configuration_; }
    const std::string& modelType() const { return configuration_.modelType; }

    using runtime::LanguageModel::sanitize;
    // Drops a tied checkpoint's "lm_head.weight".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    GLM4Configuration configuration_;
};

}  // namespace brevon::architectures
