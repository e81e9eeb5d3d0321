#pragma once

// The Granite-MoE-hybrid decoder: "layer_types" names per layer a Mamba-2 mixer ("mamba") or grouped-query
// attention ("attention", rotary unless "position_embedding_type" is "nope", scored with the attention
// multiplier); every layer then applies either top-k experts plus an always-on shared gated block, or one
// dense gated block. Residual branches are scaled by the residual multiplier, the embeddings by the
// embedding multiplier, and the logits divided by "logits_scaling".

#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "architectures/mamba2.h"
#include "architectures/moe.h"
#include "model-loading/decoding.h"
#include "model-runtime/switch_layers.h"

namespace brevon::architectures {

struct GraniteMoeHybridConfiguration {
    std::string modelType = "granitemoehybrid";            // "model_type"
    int vocabularySize = 0;                                // "vocab_size"
    int hiddenSize = 0;                                    // "hidden_size"
    int intermediateSize = 0;                              // "intermediate_size"
    int hiddenLayers = 0;                                  // "num_hidden_layers" (bounds sanitize's loops only)
    int maxPositionEmbeddings = 0;                         // "max_position_embeddings"
    int attentionHeads = 0;                                // "num_attention_heads"
    int kvHeads = 0;                                       // "num_key_value_heads"
    bool attentionBias = false;                            // "attention_bias"
    float embeddingMultiplier = 1.0f;                      // "embedding_multiplier"
    float attentionMultiplier = 1.0f;                      // "attention_multiplier"
    float logitsScaling = 1.0f;                            // "logits_scaling"
    float residualMultiplier = 1.0f;                       // "residual_multiplier"
    std::vector<std::string> layerTypes;                   // "layer_types"
    float rmsNormEps = 1e-5f;                              // "rms_norm_eps"
    float ropeTheta = 10000.0f;                            // "rope_theta"
    std::optional<int> numLocalExperts;                    // "num_local_experts"
    std::optional<int> numExpertsPerToken;                 // "num_experts_per_tok"
    std::optional<int> sharedIntermediateSize;             // "shared_intermediate_size"
    std::optional<int> mambaHeads;                         // "mamba_n_heads"
    std::optional<int> mambaHeadDim;                       // "mamba_d_head"
    std::optional<bool> mambaProjBias;                     // "mamba_proj_bias"
    std::optional<int> mambaStateDim;                      // "mamba_d_state"
    std::optional<int> mambaConvKernel;                    // "mamba_d_conv"
    std::optional<int> mambaGroups;                        // "mamba_n_groups"
    std::optional<bool> mambaConvBias;                     // "mamba_conv_bias"
    bool mlpBias = false;                                  // "mlp_bias"
    std::string positionEmbeddingType = "rope";            // "position_embedding_type"
    bool tieWordEmbeddings = true;                         // "tie_word_embeddings"
    std::optional<std::vector<float>> timeStepLimitValue;  // "time_step_limit"

    // Also refuses what cannot be built, with the messages of construction: "Unknown layer type: " and the
    // entry; "GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration";
    // "GraniteMoeHybridMoE requires MoE parameters in the configuration"; "GraniteMoeHybridSharedMLP requires
    // shared_intermediate_size when MoE is enabled"; and, naming the key, Mamba groups below 1 or not
    // dividing the heads, attention heads absent or not grouped, k outside 1 … experts.
    static GraniteMoeHybridConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    bool useMoE() const { return numLocalExperts && *numLocalExperts > 0; }
    bool isMambaLayer(size_t i) const { return layerTypes[i] == "mamba"; }
    // The first and last entry of "time_step_limit"; (0.001, 100) when absent or empty.
    TimeStepLimit timeStepLimit() const;
    Mamba2Shape mamba2Shape() const;
};

// "layer" (D → E); the k largest logits, their precise softmax as gates.
class GraniteMoeHybridTopKGating : public tensor::nn::Module {
public:
    GraniteMoeHybridTopKGating(int hiddenSize, int numExperts, int topK);
    Routing operator()(const Array& x) const;

    int numExperts, topK;
    std::shared_ptr<tensor::nn::UnaryLayer> layer;
};

// "switch_mlp" (SwitchGLU with SiLU) and "router".
class GraniteMoeHybridMoE : public tensor::nn::UnaryLayer {
public:
    GraniteMoeHybridMoE(int hiddenSize, int intermediateSize, int numExperts, int topK);
    Array operator()(const Array& x) const override;

    std::shared_ptr<runtime::SwitchGLU> switchMLP;
    std::shared_ptr<GraniteMoeHybridTopKGating> router;
};

// output_linear(silu(a) · b) with a, b the halves of input_linear(x).
class GraniteMoeHybridSharedMLP : public tensor::nn::UnaryLayer {
public:
    GraniteMoeHybridSharedMLP(int hiddenSize, int sharedSize);
    Array operator()(const Array& x) const override;

    std::shared_ptr<tensor::nn::UnaryLayer> inputLinear, outputLinear;
};

class GraniteMoeHybridLayer : public DecoderLayer {
public:
    GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& c, size_t index);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;

    bool isMamba;
    float residualMultiplier;
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayerNorm, postAttentionLayerNorm;
    std::shared_ptr<DenseAttention> selfAttention;
    std::shared_ptr<Mamba2Mixer> mamba;
    std::shared_ptr<GraniteMoeHybridMoE> blockSparseMoE;
    std::shared_ptr<GraniteMoeHybridSharedMLP> sharedMLP;
    std::shared_ptr<GatedMLP> mlp;
};

// The attention mask mode from the cache of the first attention layer; the Mamba layers get no mask.
class GraniteMoeHybridModelInner : public DecoderInner {
public:
    explicit GraniteMoeHybridModelInner(const GraniteMoeHybridConfiguration& c);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    std::optional<size_t> firstAttentionIndex, firstMambaIndex;
};

class GraniteMoeHybridModel : public DecoderModel {
public:
    explicit GraniteMoeHybridModel(GraniteMoeHybridConfiguration configuration);
    const GraniteMoeHybridConfiguration& configuration() const { return configuration_; }
    const GraniteMoeHybridModelInner& inner() const { return static_cast<const GraniteMoeHybridModelInner&>(*model()); }

    // A MambaCache per "mamba" entry, a KVCacheSimple per other entry; parameters not consulted.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    using runtime::LanguageModel::sanitize;
    // Drops a tied head, moves [C, 1, K] kernels to [C, K, 1] and splits the fused input projections of the
    // feed-forward blocks ("shared_mlp" into "mlp" without experts; the experts' [E, 2F, D] into "switch_mlp"
    // gate and up halves).
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

protected:
    Array head(const Array& h) const override;

private:
    GraniteMoeHybridConfiguration configuration_;
};

}  // namespace brevon::architectures
