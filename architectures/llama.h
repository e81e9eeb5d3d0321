#pragma once

// The Llama and Mistral decoder: pre-norm blocks of grouped-query attention with rotary positions (any
// variant the rotary factory offers) and a SiLU-gated MLP, tied or separate output head.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

struct LlamaConfiguration {
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    std::optional<int> headDimensions;                                          // "head_dim"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    std::optional<int> maxPositionEmbeddings;                                   // "max_position_embeddings"
    float ropeTheta = 10000;                                                    // "rope_theta"
    bool ropeTraditional = false;                                               // "rope_traditional"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    bool tieWordEmbeddings = true;                                              // "tie_word_embeddings"
    bool attentionBias = false;                                                 // "attention_bias"
    bool mlpBias = false;                                                       // "mlp_bias"

    // Validates "rope_scaling" and what construction relies on.
    static LlamaConfiguration decode(const loading::Decoder& decoder);
    // Every key; "head_dim", "max_position_embeddings" and "rope_scaling" only when set.
    loading::Json toJson() const;
    // head_dim, else hidden_size / num_attention_heads.
    int resolvedHeadDim() const { return headDimensions.value_or(attentionHeads ? hiddenSize / attentionHeads : 0); }
};

class LlamaAttention : public DenseAttention {
public:
    explicit LlamaAttention(const LlamaConfiguration& args);
    LlamaConfiguration args;
};

using LlamaMLP = GatedMLP;
using LlamaTransformerBlock = DecoderBlock;
using LlamaModelInner = DecoderInner;

class LlamaModel : public DecoderModel {
public:
    explicit LlamaModel(LlamaConfiguration configuration);
    const LlamaConfiguration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Drops every "self_attn.rotary_emb.inv_freq" entry; a tied checkpoint's "lm_head.weight" stays.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;
    std::shared_ptr<const generation::MessageGenerator> messageGenerator(
        const std::shared_ptr<const generation::Tokenizer>& tokenizer) const override;

private:
    LlamaConfiguration configuration_;
};

}  // namespace brevon::architectures
