#pragma once

// Qwen3.5: the Qwen3-Next layer stack with four separate delta-net input projections, rotary settings
// that may come as a nested "rope_parameters" object (with a built-in default), a dense or (with
// "num_experts" ≥ 1) sparse feed-forward block on every layer, and norm weights shifted by 1 only for
// checkpoints that look unconverted. "qwen3_5_text" is the bare text model; "qwen3_5" wraps it under
// "language_model", reading its settings from "text_config" and dropping vision weights.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/qwen3_next.h"

namespace brevon::architectures {

struct Qwen35TextConfiguration {
    std::string modelType;                      // "model_type"
    int hiddenSize = 4096;                      // "hidden_size"
    int hiddenLayers = 32;                      // "num_hidden_layers"
    int intermediateSize = 14336;               // "intermediate_size"
    int attentionHeads = 32;                    // "num_attention_heads"
    int kvHeads = 8;                            // "num_key_value_heads"
    int linearNumValueHeads = 64;               // "linear_num_value_heads"
    int linearNumKeyHeads = 16;                 // "linear_num_key_heads"
    int linearKeyHeadDim = 192;                 // "linear_key_head_dim"
    int linearValueHeadDim = 128;               // "linear_value_head_dim"
    int linearConvKernelDim = 4;                // "linear_conv_kernel_dim"
    float rmsNormEps = 1e-6f;                   // "rms_norm_eps"
    int vocabularySize = 151936;                // "vocab_size"
    float ropeTheta = 100000;                   // "rope_theta" or "rope_parameters"
    float partialRotaryFactor = 0.25f;          // "partial_rotary_factor" or "rope_parameters"
    int maxPositionEmbeddings = 131072;         // "max_position_embeddings"
    bool tieWordEmbeddings = false;             // "tie_word_embeddings"
    bool attentionBias = false;                 // "attention_bias"
    int headDim = 0;                            // "head_dim", else hidden_size / num_attention_heads
    std::optional<RopeScalingMap> ropeScaling;  // "rope_scaling", "rope_parameters" or the default map
    int fullAttentionInterval = 4;              // "full_attention_interval"
    int numExperts = 0;                         // "num_experts"
    int numExpertsPerTok = 0;                   // "num_experts_per_tok"
    int decoderSparseStep = 1;                  // "decoder_sparse_step" (read by no layer rule)
    int sharedExpertIntermediateSize = 0;       // "shared_expert_intermediate_size"
    int moeIntermediateSize = 0;                // "moe_intermediate_size"
    bool normTopkProb = true;                   // "norm_topk_prob"

    // Every key optional. Also refuses what cannot be built (head counts, interval, delta-net sizes, the
    // rotary width, expert counts when there are experts).
    static Qwen35TextConfiguration decode(const loading::Decoder& decoder);
    // The table's keys; never "rope_parameters".
    loading::Json toJson() const;
    bool isLinearLayer(int layer) const { return (layer + 1) % fullAttentionInterval != 0; }
};

// "model_type" (required) and the text settings under "text_config", or at the top level without it.
struct Qwen35Configuration {
    std::string modelType;
    Qwen35TextConfiguration textConfig;

    static Qwen35Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
};

using Qwen35Attention = Qwen3NextAttention;
using Qwen35SparseMoeBlock = Qwen3NextSparseMoeBlock;
using Qwen35DecoderLayer = Qwen3NextDecoderLayer;
using Qwen35TextModelInner = Qwen3NextModelInner;

// "in_proj_qkv" (all queries, keys, values), "in_proj_z", "in_proj_b", "in_proj_a".
class Qwen35GatedDeltaNet : public GatedDeltaNetCore {
public:
    explicit Qwen35GatedDeltaNet(const GatedDeltaNetShape& shape);
    Array operator()(const Array& x, const std::optional<Array>& mask, runtime::MambaCache* cache) const override;

    std::shared_ptr<tensor::nn::UnaryLayer> inProjQKV, inProjZ, inProjB, inProjA;
};

class Qwen35TextModel : public DecoderModel {
public:
    explicit Qwen35TextModel(Qwen35TextConfiguration configuration);
    const Qwen35TextConfiguration& configuration() const { return configuration_; }

    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    using runtime::LanguageModel::sanitize;
    // Drops "mtp." entries and (when tied) exactly "lm_head.weight"; moves [C, 1, K] convolution kernels to
    // [C, K, 1]; and, when the checkpoint had "mtp." entries or such kernels, adds 1 to the one-dimensional
    // input, post-attention, final, q and k norm weights (never to the delta-net's gated norm).
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    Qwen35TextConfiguration configuration_;
};

// The text model under "language_model".
class Qwen35Model : public LLMModel, public runtime::KVCacheDimensionProvider {
public:
    explicit Qwen35Model(Qwen35Configuration configuration);
    const std::shared_ptr<Qwen35TextModel>& languageModel() const { return languageModel_; }
    std::vector<int> kvHeads() const override { return languageModel_->kvHeads(); }
    int vocabularySize() const { return languageModel_->vocabularySize(); }

    Array operator()(const Array& inputs, const KVCacheList& cache) override;
    runtime::LMOutput forwardLast(const runtime::LMInput::Text& input, const KVCacheList& cache,
                                  const std::optional<runtime::LMOutput::State>& state) override;
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    std::vector<std::shared_ptr<tensor::nn::Module>> loraLayers() const override;
    using runtime::LanguageModel::sanitize;
    // Drops "vision_tower…"/"model.visual…" names, moves "model.language_model" to "language_model.model",
    // puts "language_model." in front of every other name, then applies the text model's sanitize.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

protected:
    // The name rewrite alone (the first half of sanitize).
    static runtime::WeightMap renameWeights(runtime::WeightMap weights);

private:
    std::shared_ptr<Qwen35TextModel> languageModel_;
};

// "qwen3_5_moe": Qwen35Model for checkpoints that store each layer's experts fused, "experts.gate_up_proj"
// [E, 2·I, H] (gate rows first) and "experts.down_proj" [E, H, I].
class Qwen35MoEModel : public Qwen35Model {
public:
    explicit Qwen35MoEModel(Qwen35Configuration configuration);
    using Qwen35Model::sanitize;
    // The wrapper's renames, then for layers below the layer count: the fused tensor split along axis −2
    // into ⌊S/2⌋ gate rows and the rest as up rows, "experts.down_proj" moved to "switch_mlp.down_proj.weight";
    // then the text model's sanitize. A fused tensor of fewer than two axes throws a corrupt-data error.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;
};

}  // namespace brevon::architectures
