#pragma once

// The Apertus decoder: pre-norm blocks with per-head query and key RMS norms, an ungated MLP whose
// activation is XIELU (four learned parameters per layer), rotary positions of any variant the rotary
// factory offers. The attention stores keys and values through the cache's plain update, so a quantized
// key/value cache is refused. The message generator follows what the chat template accepts.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct ApertusConfiguration {
    int hiddenSize = 0;                                                         // "hidden_size"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int numHiddenLayers = 0;                                                    // "num_hidden_layers"
    int numAttentionHeads = 0;                                                  // "num_attention_heads"
    int numKeyValueHeads = 0;                                                   // "num_key_value_heads"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabSize = 0;                                                          // "vocab_size"
    bool tieWordEmbeddings = true;                                              // "tie_word_embeddings"
    std::optional<int> maxPositionEmbeddings;                                   // "max_position_embeddings"
    float ropeTheta = 1000000;                                                  // "rope_theta"
    bool ropeTraditional = false;                                               // "rope_traditional"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"

    // Validates "rope_scaling" as the Llama family does, and the sizes construction relies on.
    static ApertusConfiguration decode(const loading::Decoder& decoder);
    // All twelve keys; "max_position_embeddings" and "rope_scaling" only when set.
    loading::Json toJson() const;
    // hidden_size / num_attention_heads.
    int headDim() const { return numAttentionHeads ? hiddenSize / numAttentionHeads : 0; }
};

// The learned activation: with sp(z) = log(1 + e^z), αp = sp(alpha_p) and αn = beta + sp(alpha_n),
// x > 0 gives αp·x² + beta·x, anything else αn·(exp(min(x, eps)) − 1) − αn·x + beta·x. The parameters are
// read in float32; inputs of a half type are computed in float32 and the result cast back.
class XIELU : public tensor::nn::UnaryLayer {
public:
    // The placeholders before loading: alpha_p = alpha_n = [0.55] (float32), beta 0.5 and eps −1e-6
    // (0-d float64).
    XIELU();
    Array operator()(const Array& x) const override;

    Array alphaPParam;  // "alpha_p"
    Array alphaNParam;  // "alpha_n"
    Array betaParam;    // "beta"
    Array epsParam;     // "eps"
};

// down_proj(XIELU(up_proj(x))), no gate.
class ApertusMLP : public tensor::nn::UnaryLayer {
public:
    ApertusMLP(int hiddenSize, int intermediateSize);
    Array operator()(const Array& x) const override;

    std::shared_ptr<tensor::nn::UnaryLayer> upProj;    // "up_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> downProj;  // "down_proj"
    std::shared_ptr<XIELU> act;                        // "act_fn"
};

class ApertusAttention : public DenseAttention {
public:
    explicit ApertusAttention(const ApertusConfiguration& args);
    ApertusConfiguration args;
};

// Blocks: "self_attn", "mlp", "attention_layernorm" (before the attention), "feedforward_layernorm".
using ApertusBlock = DecoderBlock;
using ApertusModelInner = DecoderInner;

class ApertusModel : public DecoderModel {
public:
    explicit ApertusModel(ApertusConfiguration configuration);
    const ApertusConfiguration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Drops every "self_attn.rotary_emb.inv_freq" entry; a tied checkpoint's "lm_head.weight" stays.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;
    // DefaultMessageGenerator when the chat template renders a system message, else NoSystemMessageGenerator.
    std::shared_ptr<const generation::MessageGenerator> messageGenerator(
        const std::shared_ptr<const generation::Tokenizer>& tokenizer) const override;

private:
    ApertusConfiguration configuration_;
};

}  // namespace brevon::architectures
