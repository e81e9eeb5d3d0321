#pragma once

// BitNet: a pre-norm decoder whose seven projections per layer are ternary BitLinear layers (weights −1,
// 0, +1 packed four to a byte, one scale per matrix), with an RMS norm on the attention output before
// "o_proj" ("attn_sub_norm") and on the gated product before "down_proj" ("ffn_sub_norm"), squared-ReLU
// gating, and an attention that updates its cache itself. The output head stays an ordinary linear layer
// (or the tied embedding).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

// A linear layer with ternary weights: "weight" uint8 [⌈out/4⌉, in] (codes of outputs r, r + Q, r + 2Q,
// r + 3Q in byte [r, c], Q = out/4; tensor::fast::bitLinearMatmul), "weight_scale" (element 0 multiplies,
// or with invertWeightScales divides, the product; the result takes its dtype) and an optional float32
// "bias" [out]. Not a tensor::nn::Linear: the loader does not quantize it and adapters do not target it.
class BitLinear : public tensor::nn::UnaryLayer {
public:
    BitLinear(int inFeatures, int outFeatures, bool bias = false, bool invertWeightScales = false);
    // x [..., in] (at least two axes) to [..., out].
    Array operator()(const Array& x) const override;

    int inFeatures;
    int outFeatures;
    bool invertWeightScales;
    Array weight;
    std::optional<Array> bias;
    Array weightScale;  // a one-element float64 1.0 until loaded
};

// The layers (all of the same input width) applied to one x in one shared product: element i equals
// (*layers[i])(x), and x's rows are rounded once.
std::vector<Array> applyShared(const Array& x, const std::vector<const BitLinear*>& layers);

struct BitnetConfiguration {
    std::string modelType = "bitnet";                                           // "model_type"
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    std::optional<int> headDimensions;                                          // "head_dim"
    std::optional<int> maxPositionEmbeddings;                                   // "max_position_embeddings"
    std::optional<int> kvHeadsValue;                                            // "num_key_value_heads"
    bool attentionBias = false;                                                 // "attention_bias"
    bool mlpBias = false;                                                       // "mlp_bias"
    float ropeTheta = 10000.0f;                                                 // "rope_theta"
    bool ropeTraditional = false;                                               // "rope_traditional"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    bool tieWordEmbeddings = true;                                              // "tie_word_embeddings"

    // Refuses what the ternary kernel or the sub-norms cannot take: widths that are not multiples of 4,
    // and heads × head size other than hidden_size.
    static BitnetConfiguration decode(const loading::Decoder& decoder);
    // The sixteen keys, the four optional ones only when present.
    loading::Json toJson() const;
    int headDim() const { return headDimensions.value_or(attentionHeads ? hiddenSize / attentionHeads : 0); }
    int kvHeads() const { return kvHeadsValue.value_or(attentionHeads); }
};

class BitnetAttention : public tensor::nn::Module {
public:
    explicit BitnetAttention(const BitnetConfiguration& args);
    // Refuses a quantized cache (its plain update is not supported).
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;

    int heads;
    int kvHeads;
    float scale;
    std::shared_ptr<BitLinear> qProj;                     // "q_proj"
    std::shared_ptr<BitLinear> kProj;                     // "k_proj"
    std::shared_ptr<BitLinear> vProj;                     // "v_proj"
    std::shared_ptr<BitLinear> oProj;                     // "o_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> attnSubNorm;  // "attn_sub_norm"
    std::shared_ptr<tensor::nn::OffsetLayer> rope;
};

// down(ffn_sub_norm(relu(gate(x))² · up(x))).
class BitnetMLP : public tensor::nn::UnaryLayer {
public:
    explicit BitnetMLP(const BitnetConfiguration& args);
    Array operator()(const Array& x) const override;

    std::shared_ptr<BitLinear> gateProj;                 // "gate_proj"
    std::shared_ptr<BitLinear> downProj;                 // "down_proj"
    std::shared_ptr<BitLinear> upProj;                   // "up_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> ffnSubNorm;  // "ffn_sub_norm"
};

class BitnetTransformerBlock : public DecoderLayer {
public:
    explicit BitnetTransformerBlock(const BitnetConfiguration& args);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;

    std::shared_ptr<BitnetAttention> attention;                      // "self_attn"
    std::shared_ptr<BitnetMLP> mlp;                                  // "mlp"
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayerNorm;          // "input_layernorm"
    std::shared_ptr<tensor::nn::UnaryLayer> postAttentionLayerNorm;  // "post_attention_layernorm"
};

class BitnetModel : public DecoderModel {
public:
    explicit BitnetModel(BitnetConfiguration configuration);
    const BitnetConfiguration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Drops rotary tables and, when tied, "lm_head.weight"; the packed weights and scales load as stored.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    BitnetConfiguration configuration_;
};

}  // namespace brevon::architectures
