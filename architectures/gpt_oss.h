#pragma once

// The GPT-OSS decoder: layers alternate sliding-window and full attention, each with its own mask and
// cache kind; every query head has a learned attention sink (an extra softmax logit without a value);
// YaRN-scaled rotary positions; and in every layer a routed mixture of experts with a clamped SwiGLU.
// sanitize unpacks MXFP4 expert tensors to bfloat16 and splits the fused gate/up projection.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "architectures/moe.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

struct GPTOSSConfiguration {
    std::string modelType;                                                      // "model_type"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int localExperts = 0;                                                       // "num_local_experts"
    int expertsPerToken = 0;                                                    // "num_experts_per_tok"
    int vocabularySize = 0;                                                     // "vocab_size"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int hiddenSize = 0;                                                         // "hidden_size"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int headDim = 0;                                                            // "head_dim"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    int slidingWindow = 0;                                                      // "sliding_window"
    float ropeTheta = 150000.0f;                                                // "rope_theta"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    std::optional<std::vector<std::string>> layerTypes;                         // "layer_types"

    // Also refuses sizes the layers cannot be built from, a layer-kind list shorter than the layers (so
    // without "layer_types" an odd layer count), and num_experts_per_tok outside 1 … num_local_experts.
    static GPTOSSConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    // "layer_types", else "sliding_attention", "full_attention" repeated ⌊layers / 2⌋ times.
    std::vector<std::string> resolvedLayerTypes() const;
    // The rotary layer's YaRN settings (factor 1 without "rope_scaling", 32 when present without a number).
    std::shared_ptr<runtime::YarnRoPE> makeRope() const;
};

// x · σ(1.702 · g) · (u + 1) with g = min(gate, 7) and u = up clipped to ±7.
Array clampedSwiGLU(const Array& up, const Array& gate);

// MXFP4 blocks [..., G, Bb] (two E2M1 codes a byte, low nibble first) and their exponents [..., G]
// (biased by 127) → bfloat16 [..., G·Bb·2]. Mismatched shapes throw a corrupt-data error naming `key`.
Array dequantizeMXFP4(const Array& blocks, const Array& scales, const std::string& key = "");

// The attention with per-head sinks.
class AttentionBlock : public tensor::nn::Module {
public:
    explicit AttentionBlock(const GPTOSSConfiguration& configuration);
    // x [B, L, hidden] → [B, L, hidden]. A quantized cache with active sinks refuses the pass.
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;
    // Whether any sink is non-zero, decided once at the first call and kept for the life of the layer.
    bool sinksActive() const;

    int headDim;
    int numAttentionHeads;
    int numKeyValueHeads;
    int numKeyValueGroups;
    float smScale;
    Array sinks;                                    // "sinks" [Hq]
    std::shared_ptr<tensor::nn::UnaryLayer> qProj;  // "q_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> kProj;  // "k_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> vProj;  // "v_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> oProj;  // "o_proj"
    std::shared_ptr<tensor::nn::OffsetLayer> rope;

private:
    // −1 undecided, 0 inactive, 1 active; concurrent first passes agree through the exchange.
    mutable std::atomic<int> cachedSinksActive_{-1};
};

// The expert MLP: SwitchLinear "gate_proj", "up_proj", "down_proj" with biases, clamped SwiGLU between.
class SwiGLUSwitchGLU : public tensor::nn::Module {
public:
    SwiGLUSwitchGLU(int inputDims, int hiddenDims, int numExperts);
    // x [..., D] and indices [..., k] → [..., k, D]; from 64 (token, expert) pairs on sorted by expert.
    Array operator()(const Array& x, const Array& indices) const;

    std::shared_ptr<runtime::SwitchLinear> gateProj;
    std::shared_ptr<runtime::SwitchLinear> upProj;
    std::shared_ptr<runtime::SwitchLinear> downProj;
    int inputDims;
    int hiddenDims;
    int numExperts;
};

// "router" (with bias) chooses the k largest logits, weighted by a precise softmax over them; "experts".
class MLPBlock : public tensor::nn::UnaryLayer {
public:
    explicit MLPBlock(const GPTOSSConfiguration& configuration);
    Array operator()(const Array& x) const override;

    int hiddenSize;
    int numLocalExperts;
    int numExpertsPerTok;
    std::shared_ptr<SwiGLUSwitchGLU> experts;
    std::shared_ptr<tensor::nn::UnaryLayer> router;
};

class GPTOSSTransformerBlock : public DecoderLayer {
public:
    explicit GPTOSSTransformerBlock(const GPTOSSConfiguration& configuration);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;

    std::shared_ptr<AttentionBlock> selfAttn;                        // "self_attn"
    std::shared_ptr<MLPBlock> mlp;                                   // "mlp"
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayerNorm;          // "input_layernorm"
    std::shared_ptr<tensor::nn::UnaryLayer> postAttentionLayerNorm;  // "post_attention_layernorm"
};

// Full-attention layers take the mask of the first full layer's cache, sliding layers the windowed mask of
// the first sliding layer's cache.
class GPTOSSModelInner : public DecoderInner {
public:
    explicit GPTOSSModelInner(const GPTOSSConfiguration& configuration);
    // `cache` empty or at least one cache per layer.
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    std::vector<std::string> layerTypes;
    int windowSize;
    int slidingAttentionIndex;  // first "sliding_attention" entry, 0 when none
    int fullAttentionIndex;     // first "full_attention" entry, 0 when none
};

class GPTOSSModel : public DecoderModel {
public:
    explicit GPTOSSModel(GPTOSSConfiguration configuration);
    const GPTOSSConfiguration& configuration() const { return configuration_; }

    // One cache per layer-kind entry: KVCacheSimple for "full_attention", RotatingKVCache(window, keep 0)
    // otherwise; the generation parameters play no part.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    using runtime::LanguageModel::sanitize;
    // A map with any "gate_proj.weight" key passes unchanged; otherwise MXFP4 "_blocks"/"_scales" pairs are
    // unpacked and the fused "gate_up_proj" split into even (gate) and odd (up) rows, "down_proj" renamed.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    GPTOSSConfiguration configuration_;
};

}  // namespace brevon::architectures
