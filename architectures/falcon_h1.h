#pragma once

// The Falcon-H1 parallel hybrid: every layer runs grouped-query attention and a Mamba-2 mixer side by side
// on the same normed input, adds both to the residual stream, then applies a SiLU-gated feed-forward
// block. Each layer's cache is a CacheList of a MambaCache and a KVCacheSimple. The configuration's µP
// multipliers are never applied in the forward pass: sanitize() folds them into the weights of a raw
// checkpoint (one whose convolution kernels are still [C, 1, K]).

#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "architectures/mamba2.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

struct FalconH1Configuration {
    bool attentionBias = false;                                       // "attention_bias"
    float attentionDropout = 0.0f;                                    // "attention_dropout"
    float attentionInMultiplier = 1.0f;                               // "attention_in_multiplier"
    float attentionOutMultiplier = 1.0f;                              // "attention_out_multiplier"
    int bosTokenId = 1;                                               // "bos_token_id"
    float embeddingMultiplier = 1.0f;                                 // "embedding_multiplier"
    int eosTokenId = 2;                                               // "eos_token_id"
    int headDim = 64;                                                 // "head_dim"
    std::string hiddenAct = "silu";                                   // "hidden_act"
    int hiddenSize = 4096;                                            // "hidden_size"
    float initializerRange = 0.02f;                                   // "initializer_range"
    std::optional<int> intermediateSize;                              // "intermediate_size" (absent: 4 · hidden)
    float keyMultiplier = 1.0f;                                       // "key_multiplier"
    float lmHeadMultiplier = 1.0f;                                    // "lm_head_multiplier"
    int mambaChunkSize = 256;                                         // "mamba_chunk_size"
    bool mambaConvBias = true;                                        // "mamba_conv_bias"
    int mambaDConv = 4;                                               // "mamba_d_conv"
    int mambaDHead = 64;                                              // "mamba_d_head"
    int mambaDSSM = 1536;                                             // "mamba_d_ssm"
    int mambaDState = 256;                                            // "mamba_d_state"
    int mambaExpand = 2;                                              // "mamba_expand"
    int mambaNGroups = 1;                                             // "mamba_n_groups"
    int mambaNHeads = 128;                                            // "mamba_n_heads"
    bool mambaNormBeforeGate = true;                                  // "mamba_norm_before_gate"
    bool mambaProjBias = false;                                       // "mamba_proj_bias"
    bool mambaRMSNorm = false;                                        // "mamba_rms_norm"
    bool mambaUseMLP = true;                                          // "mamba_use_mlp"
    int maxPositionEmbeddings = 8192;                                 // "max_position_embeddings"
    bool mlpBias = false;                                             // "mlp_bias"
    int mlpExpansionFactor = 8;                                       // "mlp_expansion_factor"
    std::vector<float> mlpMultipliers{1.0f, 1.0f};                    // "mlp_multipliers"
    std::string modelType = "falcon_h1";                              // "model_type"
    int numAttentionHeads = 32;                                       // "num_attention_heads"
    int numHiddenLayers = 32;                                         // "num_hidden_layers"
    int numKeyValueHeads = 8;                                         // "num_key_value_heads"
    int numLogitsToKeep = 1;                                          // "num_logits_to_keep"
    int padTokenId = 0;                                               // "pad_token_id"
    bool projectorsBias = false;                                      // "projectors_bias"
    float rmsNormEps = 1e-5f;                                         // "rms_norm_eps"
    bool ropeTraditional = false;                                     // "rope_traditional"
    std::optional<float> ropeScaling;                                 // "rope_scaling" (a number)
    float ropeTheta = 100000.0f;                                      // "rope_theta"
    float ssmInMultiplier = 1.0f;                                     // "ssm_in_multiplier"
    std::vector<float> ssmMultipliers{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};  // "ssm_multipliers"
    float ssmOutMultiplier = 1.0f;                                    // "ssm_out_multiplier"
    bool tieWordEmbeddings = false;                                   // "tie_word_embeddings" (the head is never tied)
    std::string torchDtype = "bfloat16";                              // "torch_dtype"
    int vocabSize = 128000;                                           // "vocab_size"

    // Also refuses what cannot be built, naming the key: "mamba_d_ssm" other than heads × head width,
    // groups below 1 or not dividing the heads, attention heads absent or not grouped, fewer than two
    // "mlp_multipliers" or five "ssm_multipliers".
    static FalconH1Configuration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;

    int feedForwardWidth() const { return intermediateSize.value_or(4 * hiddenSize); }
    Mamba2Shape mamba2Shape() const;
    // One multiplier per output row of "in_proj": [I, I, G, G, Nh] rows paired with "ssm_multipliers".
    std::vector<float> mupVector() const;
};

// input_layernorm → (mamba ∥ self_attn) → residual; pre_ff_layernorm → feed_forward → residual.
class FalconH1DecoderLayer : public DecoderLayer {
public:
    explicit FalconH1DecoderLayer(const FalconH1Configuration& c);
    // `cache` is the layer's CacheList (or null).
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;
    Array forward(const Array& x, const std::shared_ptr<KVCache>& cache, const AttentionMaskMode& mask,
                  const std::optional<Array>& ssmMask) const;

    std::shared_ptr<GatedMLP> feedForward;
    std::shared_ptr<Mamba2Mixer> mamba;
    std::shared_ptr<DenseAttention> attention;
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayerNorm, preFfLayerNorm;
};

// "embed_tokens", "layers", "final_layernorm"; the caches are used only when every entry is a CacheList.
class FalconH1ModelInner : public DecoderInner {
public:
    explicit FalconH1ModelInner(const FalconH1Configuration& c);
    Array operator()(const Array& inputs, const KVCacheList& cache) const override;

    std::vector<float> mupVector;
};

class FalconH1Model : public DecoderModel {
public:
    explicit FalconH1Model(FalconH1Configuration configuration);
    const FalconH1Configuration& configuration() const { return configuration_; }

    // One CacheList(MambaCache, KVCacheSimple) per layer; parameters not consulted.
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    KVCacheList makeCache() const { return newCache(std::nullopt); }
    using runtime::LanguageModel::sanitize;
    // A raw checkpoint (layer 0's convolution kernel [C, 1, K] with K > 1) gets the multipliers folded into
    // its weights and its kernels moved to [C, K, 1]; any other map is returned unchanged.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    FalconH1Configuration configuration_;
};

}  // namespace brevon::architectures
