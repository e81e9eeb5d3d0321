#pragma once

// The AfMoE decoder: every attention normalises its queries and keys per head and gates its output with
// the sigmoid of a projection of the layer input; layers are sliding-window layers with rotary positions
// (rotating caches) or full-attention layers without positions, chosen by "layer_types" (whose length is
// the layer count). Each layer has four RMS norms; the first layers have a dense MLP, the others routed
// experts ("mlp.experts") with optional shared experts. The router is the grouped router with float32
// scores, its correction bias ("mlp.expert_bias") for the choice only, weights from the plain scores,
// "route_norm" renormalisation and "route_scale" always applied. µP scales the embeddings by √H.

#include <optional>
#include <string>
#include <vector>

#include "architectures/deepseek_v3.h"

namespace brevon::architectures {

struct AfMoEConfiguration {
    std::string modelType = "afmoe";            // "model_type"
    int vocabularySize = 200192;                // "vocab_size"
    int hiddenSize = 2048;                      // "hidden_size"
    int intermediateSize = 6144;                // "intermediate_size"
    int moeIntermediateSize = 1024;             // "moe_intermediate_size"
    int hiddenLayers = 32;                      // "num_hidden_layers"
    int attentionHeads = 32;                    // "num_attention_heads"
    int kvHeads = 4;                            // "num_key_value_heads"
    int headDim = 64;                           // "head_dim"
    int maxPositionEmbeddings = 131072;         // "max_position_embeddings" (stored only)
    float rmsNormEps = 1e-5f;                   // "rms_norm_eps"
    float ropeTheta = 10000.0f;                 // "rope_theta"
    std::optional<RopeScalingMap> ropeScaling;  // "rope_scaling"
    bool tieWordEmbeddings = false;             // "tie_word_embeddings"
    int numExperts = 128;                       // "num_experts"
    int numExpertsPerToken = 8;                 // "num_experts_per_tok"
    int numSharedExperts = 1;                   // "num_shared_experts"
    int numDenseLayers = 2;                     // "num_dense_layers"
    bool routeNorm = true;                      // "route_norm"
    float routeScale = 2.826f;                  // "route_scale"
    std::string scoreFunc = "sigmoid";          // "score_func"
    int nGroup = 1;                             // "n_group"
    int topkGroup = 1;                          // "topk_group"
    std::vector<std::string> layerTypes;        // "layer_types"
    int slidingWindow = 2048;                   // "sliding_window"
    bool mupEnabled = true;                     // "mup_enabled"

    // Also refuses sizes the model cannot be built from, a sliding window below 1 with sliding layers,
    // and the router limits when an expert layer exists.
    static AfMoEConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    int layers() const { return static_cast<int>(layerTypes.size()); }
    bool isSliding(int layer) const;
    bool isMoELayer(int layer) const { return layer >= numDenseLayers; }
    // The first "full_attention" entry (0 when none) and the first sliding layer (none when none).
    int fullAttentionIndex() const;
    std::optional<int> slidingIndex() const;
    GroupedRouterOptions routerOptions() const;
};

// Grouped-query attention with per-head q/k norms, optional rotary layer, and the output gated by
// sigmoid("gate_proj"(x)) before "o_proj". Goes through the shared cache entry.
class AfMoEAttention : public tensor::nn::Module {
public:
    AfMoEAttention(const AfMoEConfiguration& configuration, bool sliding);
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;

    int heads;
    int kvHeads;
    int headDim;
    float scale;
    std::shared_ptr<tensor::nn::UnaryLayer> qProj, kProj, vProj, oProj, qNorm, kNorm, gateProj;
    std::shared_ptr<tensor::nn::OffsetLayer> rope;  // sliding layers only
};

// "router.gate" (H → E), "expert_bias" [E], "experts" (SwitchGLU), optional "shared_experts".
class AfMoEMoE : public tensor::nn::UnaryLayer {
public:
    explicit AfMoEMoE(const AfMoEConfiguration& configuration);
    Array operator()(const Array& x) const override;

    GroupedRouterOptions options;
    std::shared_ptr<tensor::nn::Module> router;
    std::shared_ptr<tensor::nn::UnaryLayer> gate;  // router.gate
    Array expertBias;
    std::shared_ptr<runtime::SwitchGLU> experts;
    std::shared_ptr<tensor::nn::UnaryLayer> sharedExperts;
};

// r = x + post_attention_layernorm(attn(input_layernorm(x))); out = r + post_mlp_layernorm(mlp(pre_mlp_layernorm(r))).
class AfMoEDecoderLayer : public DecoderLayer {
public:
    AfMoEDecoderLayer(const AfMoEConfiguration& configuration, int layer);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;

    bool useSliding;
    std::shared_ptr<AfMoEAttention> selfAttn;
    std::shared_ptr<tensor::nn::UnaryLayer> mlp;
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayerNorm, postAttentionLayerNorm, preMlpLayerNorm, postMlpLayerNorm;
};

// The inner loop with two masks: the full-attention mask from the cache at the full-attention index and,
// when there are sliding layers, the windowed mask from the cache at the sliding index.
class AfMoEModelInner : public DecoderInner {
public:
    explicit AfMoEModelInner(const AfMoEConfiguration& configuration);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    int faIdx;
    std::optional<int> swaIdx;
    int slidingWindow;
};

class AfMoEModel : public DecoderModel {
public:
    explicit AfMoEModel(AfMoEConfiguration configuration);
    const AfMoEConfiguration& configuration() const { return configuration_; }

    // A rotating cache (the sliding window, keep 0) for each sliding layer, a growing cache for the others;
    // the generation parameters are not read.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;

    using runtime::LanguageModel::sanitize;
    // Drops "rotary_emb.inv_freq" entries and a tied "lm_head.weight"; stacks per-expert weights, scales and
    // biases of the layers from "num_dense_layers" to "num_hidden_layers" − 1 into "mlp.experts.<proj>".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    AfMoEConfiguration configuration_;
};

}  // namespace brevon::architectures
