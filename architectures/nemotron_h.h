#pragma once

// The Nemotron-H hybrid decoder. One character of "hybrid_override_pattern" per block: "M" a Mamba-2
// mixer, "*" attention without any position encoding, "-" a squared-ReLU feed-forward block, "E" a
// mixture of experts with the grouped sigmoid router. Each block is norm → mixer → residual add. Only "M"
// and "*" blocks have cache entries (a MambaCache and a KVCacheSimple), so the cache list is shorter than
// the stack.

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/deepseek_v3.h"
#include "architectures/dense_decoder.h"
#include "architectures/mamba2.h"
#include "model-loading/decoding.h"
#include "model-runtime/switch_layers.h"

namespace brevon::architectures {

enum class NemotronHBlockType { mamba, attention, mlp, moe };

struct NemotronHConfiguration {
    std::string modelType = "nemotron_h";     // "model_type"
    int vocabSize = 0;                        // "vocab_size"
    int hiddenSize = 0;                       // "hidden_size"
    int numHiddenLayers = 0;                  // "num_hidden_layers" (bounds the expert stacking)
    int numAttentionHeads = 0;                // "num_attention_heads"
    int numKeyValueHeads = 0;                 // "num_key_value_heads"
    bool attentionBias = false;               // "attention_bias"
    int mambaNumHeads = 0;                    // "mamba_num_heads"
    int mambaHeadDim = 0;                     // "mamba_head_dim"
    bool mambaProjBias = false;               // "mamba_proj_bias"
    int ssmStateSize = 0;                     // "ssm_state_size"
    int convKernel = 0;                       // "conv_kernel"
    int nGroups = 0;                          // "n_groups"
    int intermediateSize = 0;                 // "intermediate_size"
    int moeIntermediateSize = 0;              // "moe_intermediate_size"
    int moeSharedExpertIntermediateSize = 0;  // "moe_shared_expert_intermediate_size"
    int nRoutedExperts = 0;                   // "n_routed_experts"
    std::optional<int> nSharedExperts;        // "n_shared_experts"
    int numExpertsPerTok = 0;                 // "num_experts_per_tok"
    std::string hybridOverridePattern;        // "hybrid_override_pattern" (a string or strings joined)
    float layerNormEpsilon = 1e-5f;           // "layer_norm_epsilon"
    bool mlpBias = false;                     // "mlp_bias"
    bool useBias = false;                     // "use_bias" (read, used by no layer)
    bool useConvBias = true;                  // "use_conv_bias"
    bool tieWordEmbeddings = false;           // "tie_word_embeddings"
    float ropeTheta = 10000.0f;               // "rope_theta" (read, used by no layer)
    std::optional<int> headDim;               // "head_dim"
    int nGroup = 1;                           // "n_group"
    int topkGroup = 1;                        // "topk_group"
    bool normTopkProb = true;                 // "norm_topk_prob"
    float routedScalingFactor = 1.0f;         // "routed_scaling_factor"
    float timeStepLimitMin = 0.0f;            // "time_step_limit_min" (a number, or a list: min, max)
    float timeStepLimitMax = std::numeric_limits<float>::infinity();  // "time_step_limit_max"

    // Also refuses what cannot be built, naming the key: an unknown pattern character ("Unknown NemotronH
    // block type: " and the character), Mamba heads not a multiple of "n_groups" (or groups below 1),
    // attention heads that are absent or not grouped, expert counts the grouped router cannot run
    // (experts not a multiple of "n_group", k outside 1 … experts).
    static NemotronHConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    std::vector<NemotronHBlockType> blockTypes() const;
    int attentionHeadDim() const { return headDim.value_or(hiddenSize / std::max(numAttentionHeads, 1)); }
    Mamba2Shape mamba2Shape() const;
    GroupedRouterOptions routerOptions() const;
};

// relu(up(x))² through down: the "-" blocks and the shared expert.
class NemotronHMLP : public tensor::nn::UnaryLayer {
public:
    NemotronHMLP(int hiddenSize, int intermediateSize, bool bias);
    Array operator()(const Array& x) const override;

    std::shared_ptr<tensor::nn::UnaryLayer> upProj, downProj;
};

// The routed experts: "fc1", "fc2" (SwitchLinear, no bias) with relu² between; above 64 (token, expert)
// pairs the rows are sorted by expert first.
class NemotronHSwitchMLP : public tensor::nn::Module {
public:
    NemotronHSwitchMLP(int inputDims, int hiddenDims, int numExperts);
    // x [..., D], indices [..., k] → [..., k, D].
    Array operator()(const Array& x, const Array& indices) const;

    std::shared_ptr<runtime::SwitchLinear> fc1, fc2;
};

// "gate" (the grouped router), "switch_mlp" and, with shared experts, "shared_experts".
class NemotronHMoE : public tensor::nn::UnaryLayer {
public:
    explicit NemotronHMoE(const NemotronHConfiguration& c);
    Array operator()(const Array& x) const override;

    std::shared_ptr<GroupedRouter> gate;
    std::shared_ptr<NemotronHSwitchMLP> switchMLP;
    std::shared_ptr<tensor::nn::UnaryLayer> sharedExperts;
};

// "norm" then the block's one "mixer", added to the residual stream.
class NemotronHBlock : public DecoderLayer {
public:
    NemotronHBlock(NemotronHBlockType type, const NemotronHConfiguration& c);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;
    Array forward(const Array& x, const AttentionMaskMode& mask, const std::optional<Array>& ssmMask,
                  const std::shared_ptr<KVCache>& cache) const;

    NemotronHBlockType blockType;
    std::shared_ptr<tensor::nn::UnaryLayer> norm;
    std::shared_ptr<Mamba2Mixer> mamba;
    std::shared_ptr<DenseAttention> attention;
    std::shared_ptr<tensor::nn::UnaryLayer> feedForward;  // NemotronHMLP or NemotronHMoE
};

// "embeddings", "layers", "norm_f"; the cache list holds one entry per "M" or "*" block.
class NemotronHBackbone : public DecoderInner {
public:
    explicit NemotronHBackbone(const NemotronHConfiguration& c);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    std::vector<NemotronHBlockType> types;
    size_t cachedBlocks = 0;
    std::optional<size_t> firstAttentionCacheIndex;  // "M" blocks before the first "*"
    std::optional<size_t> firstMambaCacheIndex;      // "*" blocks before the first "M"
};

class NemotronHModel : public DecoderModel {
public:
    explicit NemotronHModel(NemotronHConfiguration configuration);
    const NemotronHConfiguration& configuration() const { return configuration_; }
    const NemotronHBackbone& backbone() const { return static_cast<const NemotronHBackbone&>(*model()); }

    // A MambaCache per "M", a KVCacheSimple per "*"; parameters not consulted.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    using runtime::LanguageModel::sanitize;
    // Convolution kernels [C, 1, K] become [C, K, 1]; per-expert "down_proj"/"up_proj" become stacked
    // "switch_mlp.fc2"/"fc1". "lm_head.weight" is kept even when tied.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;
    // The parameters that may be cast to another element type: all but the routers' correction biases and
    // "A_log".
    static bool castPredicate(const std::string& key);

private:
    NemotronHConfiguration configuration_;
};

}  // namespace brevon::architectures
