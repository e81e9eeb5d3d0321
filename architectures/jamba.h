#pragma once

// The Jamba hybrid decoder: each layer is attention without any position encoding or a first-generation
// selective state-space mixer (a sequential scan over time with RMS norms on its step, input and output
// projections), followed by a dense gated block or, for the whole model when "num_experts" ≥ 2, a top-k
// mixture of experts. One attention mask, from the cache of the first attention layer, serves every
// attention layer.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "architectures/dense_decoder.h"
#include "architectures/moe.h"
#include "model-loading/decoding.h"
#include "model-runtime/switch_layers.h"

namespace brevon::architectures {

struct JambaConfiguration {
    std::string modelType;          // "model_type"
    int hiddenSize = 0;             // "hidden_size"
    int intermediateSize = 0;       // "intermediate_size"
    int numHiddenLayers = 0;        // "num_hidden_layers"
    int numAttentionHeads = 0;      // "num_attention_heads"
    int numKeyValueHeads = 0;       // "num_key_value_heads"
    int attnLayerOffset = 0;        // "attn_layer_offset"
    int attnLayerPeriod = 0;        // "attn_layer_period"
    int expertLayerOffset = 0;      // "expert_layer_offset" (not used)
    int expertLayerPeriod = 0;      // "expert_layer_period" (not used)
    int mambaDConv = 0;             // "mamba_d_conv"
    int mambaDState = 0;            // "mamba_d_state"
    int mambaExpand = 0;            // "mamba_expand"
    int numExperts = 0;             // "num_experts"
    int numExpertsPerTok = 0;       // "num_experts_per_tok"
    float rmsNormEps = 1e-6f;       // "rms_norm_eps"
    int maxPositionEmbeddings = 0;  // "max_position_embeddings" (not used)
    int vocabSize = 0;              // "vocab_size"
    int mambaDtRank = 0;            // "mamba_dt_rank" (absent: ⌈hidden / 16⌉)
    bool mambaDtRankGiven = false;
    bool mambaProjBias = false;                // "mamba_proj_bias"
    bool mambaConvBias = true;                 // "mamba_conv_bias"
    std::vector<std::string> layersBlockType;  // "layers_block_type" (absent: by period/offset)
    bool layersBlockTypeGiven = false;
    bool tieWordEmbeddings = true;  // "tie_word_embeddings"

    // Also refuses what cannot be built, naming the key: a zero "attn_layer_period" without a layer list,
    // attention heads absent or not grouped, sizes below 1, k outside 1 … experts for a sparse model.
    static JambaConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    bool isAttentionLayer(size_t i) const { return layersBlockType[i] == "attention"; }
    bool isSparse() const { return numExperts >= 2; }
    int innerSize() const { return mambaExpand * hiddenSize; }
};

// The selective scan mixer: "in_proj" (x and gate halves), "conv1d", "x_proj", "dt_proj", "out_proj",
// "dt_layernorm", "b_layernorm", "c_layernorm", "A_log" [Di, N], "D" [Di].
class JambaMambaMixer : public tensor::nn::Module {
public:
    explicit JambaMambaMixer(const JambaConfiguration& c);
    // x [B, L, D] and the two optional states → (output, new convolution state, new recurrent state).
    std::tuple<Array, Array, Array> operator()(const Array& x, const std::optional<Array>& convState,
                                               const std::optional<Array>& ssmState) const;
    // u [B, L, Di], A [Di, N] → (y [B, L, Di], the state after the last position [B, Di, N]).
    std::pair<Array, Array> ssmStep(const Array& u, const Array& A, const std::optional<Array>& state) const;

    int hiddenSize, ssmStateSize, convKernelSize, intermediateSize, timeStepRank;
    std::shared_ptr<tensor::nn::UnaryLayer> inProj, xProj, dtProj, outProj, dtLayerNorm, bLayerNorm, cLayerNorm;
    std::shared_ptr<tensor::nn::Conv1d> conv1d;
    Array aLog, D;
};

// "router" (D → E) and "switch_mlp" (SwitchGLU with SiLU); the k largest logits, precise softmax over them.
class JambaSparseMoeBlock : public tensor::nn::UnaryLayer {
public:
    JambaSparseMoeBlock(int hiddenSize, int intermediateSize, int numExperts, int topK);
    Array operator()(const Array& x) const override;

    int numExpertsPerTok;
    std::shared_ptr<tensor::nn::UnaryLayer> router;
    std::shared_ptr<runtime::SwitchGLU> switchMLP;
};

class JambaDecoderLayer : public DecoderLayer {
public:
    JambaDecoderLayer(const JambaConfiguration& c, size_t index);
    // A state-space layer reads and replaces the slots of a MambaCache; any other cache (or none) runs it
    // without states and stores nothing.
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;

    bool isAttn, isSparseMoe;
    std::shared_ptr<DenseAttention> selfAttn;
    std::shared_ptr<JambaMambaMixer> mamba;
    std::shared_ptr<tensor::nn::UnaryLayer> feedForward, inputLayerNorm, preFfLayerNorm;
};

class JambaModelInner : public DecoderInner {
public:
    explicit JambaModelInner(const JambaConfiguration& c);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    std::optional<size_t> attnIdx;  // the first attention layer (absent: no layer needs a mask)
};

class JambaModel : public DecoderModel {
public:
    explicit JambaModel(JambaConfiguration configuration);
    const JambaConfiguration& configuration() const { return configuration_; }
    const JambaModelInner& inner() const { return static_cast<const JambaModelInner&>(*model()); }

    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    KVCacheList makeCache() const { return newCache(std::nullopt); }
    // Only the attention layers.
    std::vector<std::shared_ptr<tensor::nn::Module>> loraLayers() const override;
    using runtime::LanguageModel::sanitize;
    // Kernels [Di, 1, K] become [Di, K, 1]; a tied head is dropped.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    JambaConfiguration configuration_;
};

}  // namespace brevon::architectures
