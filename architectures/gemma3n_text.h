#pragma once

// The Gemma 3n text decoder. The hidden state travels as S parallel streams of which one (the active
// stream) passes through attention and MLP; AltUp predicts every stream from the others before a layer
// and corrects them from the active stream's result after it. Beside the attention runs a low-rank
// residual branch (laurel); the first layers cut their MLP gate at a Gaussian quantile of its own values;
// every token has a second, per-layer embedding fed into each layer after its correction; the last layers
// share the key/value cache of the last earlier layer of their kind; logits come from the embedding table,
// soft-capped. Norms are plain RMS norms (x · weight), values are normalised without a weight, the
// attention scale is 1.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"

namespace brevon::architectures {

// One integer for every layer, or one per layer.
struct IntOrArray {
    std::vector<int> values;

    // A list of integers, else one integer; anything else fails with "Expected Int or [Int]".
    static IntOrArray decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
    // The only value, or entry `layer`.
    int at(int layer) const { return values.size() == 1 ? values[0] : values.at(static_cast<size_t>(layer)); }
};

struct Gemma3nTextConfiguration {
    std::string modelType;                                          // "model_type"
    int hiddenSize = 0;                                             // "hidden_size"
    int numHiddenLayers = 0;                                        // "num_hidden_layers"
    IntOrArray intermediateSize;                                    // "intermediate_size"
    int numAttentionHeads = 0;                                      // "num_attention_heads"
    int headDim = 0;                                                // "head_dim"
    float rmsNormEps = 0;                                           // "rms_norm_eps"
    int vocabSize = 0;                                              // "vocab_size"
    int numKeyValueHeads = 0;                                       // "num_key_value_heads"
    int numKvSharedLayers = 0;                                      // "num_kv_shared_layers"
    std::optional<float> queryPreAttnScalar;                        // "query_pre_attn_scalar" (not used)
    int vocabSizePerLayerInput = 0;                                 // "vocab_size_per_layer_input"
    int slidingWindow = 0;                                          // "sliding_window"
    int maxPositionEmbeddings = 0;                                  // "max_position_embeddings" (not used)
    float ropeLocalBaseFreq = 0;                                    // "rope_local_base_freq"
    float ropeTheta = 0;                                            // "rope_theta"
    float finalLogitSoftcapping = 0;                                // "final_logit_softcapping"
    std::optional<std::vector<std::string>> layerTypes;             // "layer_types" (key required, may be null)
    std::optional<std::vector<float>> activationSparsityPattern;    // "activation_sparsity_pattern"
    int hiddenSizePerLayerInput = 0;                                // "hidden_size_per_layer_input"
    int altupNumInputs = 0;                                         // "altup_num_inputs"
    std::optional<float> altupCoefClip;                             // "altup_coef_clip"
    bool altupCorrectScale = false;                                 // "altup_correct_scale"
    int altupActiveIdx = 0;                                         // "altup_active_idx"
    int laurelRank = 0;                                             // "laurel_rank"
    std::optional<std::map<std::string, std::string>> ropeScaling;  // "rope_scaling" (not used)
    std::optional<int> slidingWindowPattern;                        // "sliding_window_pattern" (not used)

    // From "text_config" when the object has it, else from the top level. Refuses what the layers cannot
    // be built from (see the limits checked there).
    static Gemma3nTextConfiguration decode(const loading::Decoder& decoder);
    // Flat, absent values left out.
    loading::Json toJson() const;
    // `layerTypes`, or N entries "global_attention" when null.
    std::vector<std::string> layerKinds() const;
    // The window of sliding layers: `slidingWindow`, 4096 when it is 0 or less.
    int effectiveSlidingWindow() const { return slidingWindow > 0 ? slidingWindow : 4096; }
};

// RMS normalisation over the last axis without a weight.
class RMSNoScale : public tensor::nn::UnaryLayer {
public:
    explicit RMSNoScale(float eps) : eps(eps) {}
    Array operator()(const Array& x) const override;
    float eps;
};

// x + post_laurel_norm(linear_right(linear_left(x))).
class Gemma3nTextLaurelBlock : public tensor::nn::UnaryLayer {
public:
    explicit Gemma3nTextLaurelBlock(const Gemma3nTextConfiguration& config);
    Array operator()(const Array& x) const override;

    std::shared_ptr<tensor::nn::UnaryLayer> linearLeft;      // "linear_left"
    std::shared_ptr<tensor::nn::UnaryLayer> linearRight;     // "linear_right"
    std::shared_ptr<tensor::nn::UnaryLayer> postLaurelNorm;  // "post_laurel_norm"
};

class Gemma3nAttention : public tensor::nn::Module {
public:
    Gemma3nAttention(const Gemma3nTextConfiguration& config, int layerIdx);
    // x [B, L, H]. `offset` is the position of the first query (the language model's, so that a shared
    // layer rotates its queries at their own positions). A shared layer whose cache already holds keys and
    // values attends to them and leaves the cache alone. An explicit mask with more columns than keys keeps
    // its last columns. Refuses a quantized cache.
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache,
                     int offset) const;

    bool isSliding;
    int numHeads;
    int numKVHeads;
    int repeats;
    int headDim;
    int layerIdx;
    float scale = 1.0f;
    bool isKvSharedLayer;
    std::shared_ptr<tensor::nn::UnaryLayer> qProj;  // "q_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> kProj;  // "k_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> vProj;  // "v_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> oProj;  // "o_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> qNorm;  // "q_norm"
    std::shared_ptr<tensor::nn::UnaryLayer> kNorm;  // "k_norm"
    std::shared_ptr<RMSNoScale> vNorm;              // "v_norm"
    std::shared_ptr<tensor::nn::OffsetLayer> rope;  // "rope"
};

// down(gelu_tanh(g) · up(x)) with g = gate(x), first cut at μ + σ·multiplier and shifted down
// (max(g − cutoff, 0)) when the layer's sparsity is above 0.
class Gemma3nMLP : public tensor::nn::UnaryLayer {
public:
    Gemma3nMLP(const Gemma3nTextConfiguration& config, int layerIdx);
    Array operator()(const Array& x) const override;
    // The sparsified gate (g itself without a multiplier).
    Array sparseGate(const Array& g) const;

    std::shared_ptr<tensor::nn::UnaryLayer> gateProj;  // "gate_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> upProj;    // "up_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> downProj;  // "down_proj"
    int hiddenSize;
    int intermediateSize;
    float activationSparsity;
    // √2 · erfinv(2p − 1), the standard normal quantile of the sparsity p; absent for p = 0.
    std::optional<float> stdMultiplier;
};

// Alternating updates over S streams with active stream a; coefficient products in float32 with the
// coefficient weights clipped to ±altup_coef_clip (the stored weights stay as they are).
class Gemma3nAltUp : public tensor::nn::Module {
public:
    explicit Gemma3nAltUp(const Gemma3nTextConfiguration& config);
    // tanh(modality_router(router_norm(x) / H)) in float32, [B, L, S].
    Array routerModalities(const Array& x) const;
    // streams [S, B, L, H] → predictions [S, B, L, H].
    Array predict(const Array& streams) const;
    // predictions [S, B, L, H] corrected from the active stream's result activated [B, L, H].
    Array correct(const Array& predictions, const Array& activated) const;

    Array correctOutputScale;                                // "correct_output_scale" [H]
    std::shared_ptr<tensor::nn::Linear> correctionCoefs;     // "correction_coefs" S → S
    std::shared_ptr<tensor::nn::Linear> predictionCoefs;     // "prediction_coefs" S → S·S
    std::shared_ptr<tensor::nn::UnaryLayer> modalityRouter;  // "modality_router" H → S
    std::shared_ptr<tensor::nn::UnaryLayer> routerNorm;      // "router_norm"
    float routerInputScale;
    int streams;
    int activeIdx;
    std::optional<float> coefClip;

private:
    Array coefficients(const tensor::nn::Linear& layer) const;
};

class Gemma3nDecoderLayer : public tensor::nn::Module {
public:
    Gemma3nDecoderLayer(const Gemma3nTextConfiguration& config, int layerIdx);
    // streams [S, B, L, H], the per-layer input [B, L, P] and the first query position.
    Array operator()(const Array& streams, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache,
                     const Array& perLayerInput, int offset) const;

    int layerIdx;
    bool isSliding;
    int activeIdx;
    bool correctScale;
    std::shared_ptr<Gemma3nAttention> selfAttn;                        // "self_attn"
    std::shared_ptr<Gemma3nMLP> mlp;                                   // "mlp"
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayernorm;            // "input_layernorm"
    std::shared_ptr<tensor::nn::UnaryLayer> postAttentionLayernorm;    // "post_attention_layernorm"
    std::shared_ptr<tensor::nn::UnaryLayer> preFeedforwardLayernorm;   // "pre_feedforward_layernorm"
    std::shared_ptr<tensor::nn::UnaryLayer> postFeedforwardLayernorm;  // "post_feedforward_layernorm"
    std::shared_ptr<Gemma3nAltUp> altup;                               // "altup"
    std::shared_ptr<Gemma3nTextLaurelBlock> laurel;                    // "laurel"
    std::shared_ptr<tensor::nn::UnaryLayer> perLayerInputGate;         // "per_layer_input_gate"
    std::shared_ptr<tensor::nn::UnaryLayer> perLayerProjection;        // "per_layer_projection"
    std::shared_ptr<tensor::nn::UnaryLayer> postPerLayerInputNorm;     // "post_per_layer_input_norm"
};

class Gemma3nLanguageModel : public tensor::nn::Module {
public:
    // Refuses layer kinds without "sliding_attention" or "full_attention", and shared layers of another
    // kind (brevon::Error).
    explicit Gemma3nLanguageModel(const Gemma3nTextConfiguration& config);
    // Token ids [B, L] to the normed hidden state [B, L, H] before the logits. `cache` empty or the list of
    // newCache (more entries than firstFullIdx and firstSlidingIdx; KVCacheError otherwise).
    Array hidden(const Array& inputs, const KVCacheList& cache) const;
    // Soft-capped logits through the embedding table.
    Array logits(const Array& hidden) const;
    // Token ids [B, L] → [B, L, N, P]; ids outside [0, Vp) read row 0.
    Array embedPerLayerInputs(const Array& inputs) const;
    // The projection of the embeddings h [B, L, H] merged with the per-layer inputs.
    Array mergePerLayerInputs(const Array& h, const std::optional<Array>& perLayerInputs) const;

    Gemma3nTextConfiguration config;
    std::vector<std::string> layerKinds;
    int firstKvSharedLayerIdx;
    int firstSlidingIdx;
    int firstFullIdx;
    std::vector<int> layerIdxToCacheIdx;
    std::shared_ptr<tensor::nn::Embedding> embedTokens;                            // "embed_tokens"
    std::vector<std::shared_ptr<Gemma3nDecoderLayer>> layers;                      // "layers"
    std::shared_ptr<tensor::nn::Embedding> embedTokensPerLayer;                    // "embed_tokens_per_layer"
    std::shared_ptr<tensor::nn::UnaryLayer> perLayerModelProjection;               // "per_layer_model_projection"
    std::shared_ptr<tensor::nn::UnaryLayer> perLayerProjectionNorm;                // "per_layer_projection_norm"
    std::vector<std::shared_ptr<tensor::nn::UnaryLayer>> altupProjections;         // "altup_projections"
    std::vector<std::shared_ptr<tensor::nn::UnaryLayer>> altupUnembedProjections;  // "altup_unembed_projections"
    std::shared_ptr<tensor::nn::UnaryLayer> norm;                                  // "norm"
};

class Gemma3nTextModel : public LLMModel {
public:
    explicit Gemma3nTextModel(Gemma3nTextConfiguration configuration);
    const Gemma3nTextConfiguration& config() const { return languageModel->config; }
    std::vector<int> kvHeads() const { return kvHeads_; }

    Array operator()(const Array& inputs, const KVCacheList& cache) override;
    runtime::LMOutput forwardLast(const LMInput::Text& input, const KVCacheList& cache,
                                  const std::optional<LMOutput::State>& state) override;
    // Caches for the unshared layers only: "full_attention" a KVCacheSimple, "sliding_attention" a
    // RotatingKVCache of the window (keep 0, step 256); another kind is refused (brevon::Error).
    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override;
    // The whole prompt is left for the first step, as Gemma 3 does.
    PrepareResult prepare(const LMInput& input, const KVCacheList& cache, std::optional<int> windowSize) override;

    using runtime::LanguageModel::sanitize;
    // "model.language_model." becomes "language_model."; embedding and head cut to the vocabulary.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;
    std::vector<std::shared_ptr<tensor::nn::Module>> loraLayers() const override;

    std::shared_ptr<Gemma3nLanguageModel> languageModel;  // "language_model"

private:
    std::vector<int> kvHeads_;
};

}  // namespace brevon::architectures
