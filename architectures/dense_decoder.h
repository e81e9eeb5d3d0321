#pragma once

// The pieces most dense decoder architectures are made of: attention with grouped key/value heads and
// optional fused projection, q/k norms, rotary layer and query multiplier; the SiLU-gated and the GELU
// feed-forward networks; the pre-norm and the parallel decoder block; the inner model loop (embedding,
// one mask from the first cache, blocks, final norm) and the tied or separate output head. The
// architecture files configure them under their own checkpoint keys.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/llm_model.h"
#include "model-runtime/cache/kv_cache.h"
#include "tensor/nn/nn.h"

namespace brevon::architectures {

using runtime::AttentionMaskMode;
using runtime::KVCache;

// RMS norm, and layer norm with weight and bias, as unary layers.
std::shared_ptr<tensor::nn::UnaryLayer> makeRMSNorm(int dimensions, float eps);
std::shared_ptr<tensor::nn::UnaryLayer> makeLayerNorm(int dimensions, float eps);

// x · s with s a scalar in x's own dtype.
Array scaleBy(const Array& x, float s);

// head dim ^ −0.5, computed in float32.
float inverseSqrtScale(int headDim);

struct AttentionShape {
    int hiddenSize = 0;
    int heads = 0;
    int kvHeads = 0;
    int headDim = 0;
    bool queryBias = false;
    bool keyBias = false;
    bool valueBias = false;
    bool outputBias = false;
    // One projection "qkv_proj" of (N + 2K)·D rows: the query rows, then the key rows, then the value rows.
    bool fusedQKV = false;
    std::string outputKey = "o_proj";
    // RMS norms "q_norm"/"k_norm" over each head (D) or over the whole projected width (N·D, K·D).
    enum class QKNorm { none, perHead, perProjection };
    QKNorm qkNorm = QKNorm::none;
    float qkNormEps = 1e-6f;
    // The softmax scale.
    float scale = 0;
    // Queries enter the attention as float32; the output is cast back to the values' dtype.
    bool float32Queries = false;
    // Non-empty: the model type of an architecture whose attention stores through the cache's plain update
    // and then attends over what it returns; a quantized cache is refused under that name.
    std::string plainCacheUpdateModelType;
};

// Grouped-query attention ending in runtime::attentionWithCacheUpdate, so every cache kind works (unless
// the shape asks for the plain cache update).
class DenseAttention : public tensor::nn::Module {
public:
    // `rope` null: no rotary positions (a NoPE layer).
    DenseAttention(AttentionShape shape, std::shared_ptr<tensor::nn::OffsetLayer> rope);
    // x [B, L, hidden] to [B, L, hidden]; appends the new keys and values to `cache` when one is given.
    // `queryScale`, when given, multiplies the rotated queries ([L, 1], broadcast).
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache,
                     const Array* queryScale = nullptr) const;

    AttentionShape shape;
    float scale;
    std::shared_ptr<tensor::nn::UnaryLayer> wq;     // "q_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> wk;     // "k_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> wv;     // "v_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> wqkv;   // "qkv_proj" (fused form)
    std::shared_ptr<tensor::nn::UnaryLayer> wo;     // shape.outputKey
    std::shared_ptr<tensor::nn::UnaryLayer> qNorm;  // "q_norm"
    std::shared_ptr<tensor::nn::UnaryLayer> kNorm;  // "k_norm"
    std::shared_ptr<tensor::nn::OffsetLayer> rope;
};

struct MLPKeys {
    std::string gate = "gate_proj";
    std::string down = "down_proj";
    std::string up = "up_proj";
    std::string gateUp = "gate_up_proj";
};

// down(silu(gate(x)) · up(x)); fused: one "gate_up_proj" whose first half of rows is the gate.
class GatedMLP : public tensor::nn::UnaryLayer {
public:
    GatedMLP(int hiddenSize, int intermediateSize, bool bias = false, bool fused = false, const MLPKeys& keys = {});
    Array operator()(const Array& x) const override;

    std::shared_ptr<tensor::nn::UnaryLayer> gate;    // "gate_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> down;    // "down_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> up;      // "up_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> gateUp;  // "gate_up_proj" (fused form)
};

// fc2(gelu(fc1(x))) with the exact or the tanh GELU, under the given keys.
class GeluMLP : public tensor::nn::UnaryLayer {
public:
    GeluMLP(int hiddenSize, int intermediateSize, bool bias, bool tanhApproximation, const std::string& fc1Key,
            const std::string& fc2Key, bool activationModule = false);
    Array operator()(const Array& x) const override;

    std::shared_ptr<tensor::nn::UnaryLayer> fc1;
    std::shared_ptr<tensor::nn::UnaryLayer> fc2;
    std::shared_ptr<tensor::nn::GELU> act;  // "act", when asked for (no parameters)
    bool tanhApproximation;
};

// One decoder layer of the inner model loop.
class DecoderLayer : public tensor::nn::Module {
public:
    virtual Array operator()(const Array& x, const AttentionMaskMode& mask,
                             const std::shared_ptr<KVCache>& cache) const = 0;
};

struct BlockKeys {
    std::string attention = "self_attn";
    std::string mlp = "mlp";
    std::string inputNorm = "input_layernorm";
    std::string postNorm = "post_attention_layernorm";
};

// Pre-norm: h = x + m·attention(inputNorm(x)); out = h + m·mlp(postNorm(h)) (m the residual multiplier,
// 1 when absent). Parallel (no post norm): n = inputNorm(x); out = (attention(n) + mlp(n)) + x.
class DecoderBlock : public DecoderLayer {
public:
    DecoderBlock(std::shared_ptr<DenseAttention> attention, std::shared_ptr<tensor::nn::UnaryLayer> mlp,
                 std::shared_ptr<tensor::nn::UnaryLayer> inputLayerNorm,
                 std::shared_ptr<tensor::nn::UnaryLayer> postAttentionLayerNorm, const BlockKeys& keys = {},
                 std::optional<float> residualMultiplier = std::nullopt);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;
    Array forward(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache,
                  const Array* queryScale) const;

    std::shared_ptr<DenseAttention> attention;
    std::shared_ptr<tensor::nn::UnaryLayer> mlp;
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayerNorm;
    std::shared_ptr<tensor::nn::UnaryLayer> postAttentionLayerNorm;  // null: parallel block
    std::optional<float> residualMultiplier;
};

// Post-norm: no norm in front of the sub-layers; each sub-layer's output is normed before it joins the
// residual stream: h = x + postAttentionNorm(attention(x)); out = h + postFeedforwardNorm(mlp(h)).
class PostNormBlock : public DecoderLayer {
public:
    PostNormBlock(std::shared_ptr<DenseAttention> attention, std::shared_ptr<tensor::nn::UnaryLayer> mlp,
                  int hiddenSize, float normEps);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;

    std::shared_ptr<DenseAttention> attention;                         // "self_attn"
    std::shared_ptr<tensor::nn::UnaryLayer> mlp;                       // "mlp"
    std::shared_ptr<tensor::nn::UnaryLayer> postAttentionLayerNorm;    // "post_attention_layernorm"
    std::shared_ptr<tensor::nn::UnaryLayer> postFeedforwardLayerNorm;  // "post_feedforward_layernorm"
};

struct InnerKeys {
    std::string embedding = "embed_tokens";
    std::string layers = "layers";
    std::string norm = "norm";
};

// Refuses a cache list that does not hold one cache per layer (a restored prompt cache, say).
void checkCacheCount(const KVCacheList& cache, size_t layers);

// h = embedding(ids) (· the embedding multiplier); one mask from the first cache; the layers; norm.
class DecoderInner : public tensor::nn::Module {
public:
    DecoderInner(std::shared_ptr<tensor::nn::Embedding> embedTokens, std::vector<std::shared_ptr<DecoderLayer>> layers,
                 std::shared_ptr<tensor::nn::UnaryLayer> norm, const InnerKeys& keys = {},
                 std::optional<float> embeddingMultiplier = std::nullopt);
    // Token ids [B, L] to normed hidden states [B, L, hidden]; `cache` empty or one cache per layer.
    virtual Array operator()(const Array& inputs, const KVCacheList& cache) const;
    Array embed(const Array& inputs) const;

    std::shared_ptr<tensor::nn::Embedding> embedTokens;
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    std::shared_ptr<tensor::nn::UnaryLayer> norm;
    std::optional<float> embeddingMultiplier;
};

struct HeadOptions {
    bool tied = true;
    bool bias = false;
    std::string modelKey = "model";
    std::string headKey = "lm_head";
};

// The language model around an inner model: logits = head(inner(ids)), the head being "lm_head" or the
// embedding table used as a linear map.
class DecoderModel : public LLMModel, public runtime::KVCacheDimensionProvider {
public:
    std::vector<int> kvHeads() const override { return kvHeads_; }
    int vocabularySize() const { return vocabularySize_; }
    const std::shared_ptr<DecoderInner>& model() const { return model_; }

    Array operator()(const Array& inputs, const KVCacheList& cache) override;
    // Only the last position goes through the output head.
    runtime::LMOutput forwardLast(const runtime::LMInput::Text& input, const KVCacheList& cache,
                                  const std::optional<runtime::LMOutput::State>& state) override;
    // The decoder blocks, in order.
    std::vector<std::shared_ptr<tensor::nn::Module>> loraLayers() const override;

    // The output head: present exactly when not tied.
    std::shared_ptr<tensor::nn::UnaryLayer> lmHead;

protected:
    DecoderModel(int vocabularySize, std::vector<int> kvHeads, int hiddenSize, std::shared_ptr<DecoderInner> inner,
                 const HeadOptions& head = {});
    // Hidden states to logits; architectures with a logit scale override it.
    virtual Array head(const Array& h) const;
    // The inner model's output for the tokens (overridden by models with an inner loop of their own).
    virtual Array hidden(const Array& inputs, const KVCacheList& cache) const;

private:
    int vocabularySize_;
    std::vector<int> kvHeads_;
    std::shared_ptr<DecoderInner> model_;
};

// The layer list of the common pre-norm shape: per block a DenseAttention (with `rope(i)` as its rotary
// layer, null for none), a GatedMLP or GELU MLP, and two norms.
struct PreNormShape {
    int hiddenSize = 0;
    int layers = 0;
    int intermediateSize = 0;
    float normEps = 0;
    bool layerNorm = false;  // layer norms with weight and bias instead of RMS norms
    AttentionShape attention;
    bool mlpBias = false;
    bool fusedGateUp = false;
    bool geluMLP = false;  // exact GELU two-layer MLP "c_fc"/"c_proj" in place of the gated one
    std::optional<float> residualMultiplier;
    std::function<std::shared_ptr<tensor::nn::OffsetLayer>(int layer)> rope;
};
std::vector<std::shared_ptr<DecoderLayer>> makePreNormBlocks(const PreNormShape& shape);

// The model's chat template probed once with a system message: DefaultMessageGenerator when it renders,
// NoSystemMessageGenerator when the template refuses it.
std::shared_ptr<const generation::MessageGenerator> probeSystemMessageSupport(
    const std::shared_ptr<const generation::Tokenizer>& tokenizer);

}  // namespace brevon::architectures
