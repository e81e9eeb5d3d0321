#pragma once

// The Qwen3 decoder, the served architecture: q/k-normed grouped-query attention with rotary positions,
// SwiGLU MLP, tied or separate output head, and the two hooks through which the composition installs a
// soft prompt and steering vectors (architectures/qwen3_hooks.h).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "architectures/llm_model.h"
#include "architectures/qwen3_hooks.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"
#include "model-runtime/cache/kv_cache.h"
#include "tensor/nn/nn.h"

namespace brevon::architectures {

using runtime::AttentionMaskMode;
using runtime::KVCache;

// Decoded from config.json. decode() validates what construction relies on, so that building the model
// never fails.
struct Qwen3Configuration {
    int hiddenSize = 0;                                                         // "hidden_size"
    int hiddenLayers = 0;                                                       // "num_hidden_layers"
    int intermediateSize = 0;                                                   // "intermediate_size"
    int attentionHeads = 0;                                                     // "num_attention_heads"
    float rmsNormEps = 0;                                                       // "rms_norm_eps"
    int vocabularySize = 0;                                                     // "vocab_size"
    int kvHeads = 0;                                                            // "num_key_value_heads"
    float ropeTheta = 1000000.0f;                                               // "rope_theta"
    int headDim = 0;                                                            // "head_dim"
    std::optional<std::map<std::string, loading::StringOrNumber>> ropeScaling;  // "rope_scaling"
    bool tieWordEmbeddings = false;                                             // "tie_word_embeddings"
    int maxPositionEmbeddings = 32768;  // "max_position_embeddings" (carried, not used)

    static Qwen3Configuration decode(const loading::Decoder& decoder);
    // The same keys; "rope_scaling" only when present.
    loading::Json toJson() const;

    // 1 / factor for {"type": "linear", "factor": f}; otherwise 1.
    float ropeScale() const;
};

class Qwen3Attention : public tensor::nn::Module {
public:
    // Without a rotary layer, builds the standard one (base "rope_theta", scaled for linear "rope_scaling").
    explicit Qwen3Attention(const Qwen3Configuration& args, std::shared_ptr<tensor::nn::OffsetLayer> rope = nullptr);
    // x [B, L, hidden] to [B, L, hidden]; appends the new keys and values to `cache` when one is given.
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;
    // x [B, 1, hidden] of B generations, row b with its own cache caches[b]: the projections run once for
    // all rows, rotary positions and attention per row. Row b equals the one-row call on caches[b].
    Array stepRows(const Array& x, const std::vector<std::shared_ptr<KVCache>>& caches) const;

    Qwen3Configuration args;
    float scale;
    std::shared_ptr<tensor::nn::UnaryLayer> wq;  // "q_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> wk;  // "k_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> wv;  // "v_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> wo;  // "o_proj"
    std::shared_ptr<tensor::nn::RMSNorm> qNorm;  // "q_norm"
    std::shared_ptr<tensor::nn::RMSNorm> kNorm;  // "k_norm"
    std::shared_ptr<tensor::nn::OffsetLayer> rope;
};

class Qwen3MLP : public tensor::nn::Module {
public:
    Qwen3MLP(int dimensions, int hiddenDimensions);
    // down(silu(gate(x)) · up(x))
    Array operator()(const Array& x) const;

    std::shared_ptr<tensor::nn::UnaryLayer> gate;  // "gate_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> down;  // "down_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> up;    // "up_proj"
};

class Qwen3TransformerBlock : public tensor::nn::Module {
public:
    // `rope` is the attention's rotary layer (see Qwen3Attention).
    explicit Qwen3TransformerBlock(const Qwen3Configuration& args,
                                   std::shared_ptr<tensor::nn::OffsetLayer> rope = nullptr);
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;
    // The rows of B generations (Qwen3Attention::stepRows).
    Array stepRows(const Array& x, const std::vector<std::shared_ptr<KVCache>>& caches) const;

    std::shared_ptr<Qwen3Attention> attention;                    // "self_attn"
    std::shared_ptr<Qwen3MLP> mlp;                                // "mlp"
    std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm;          // "input_layernorm"
    std::shared_ptr<tensor::nn::RMSNorm> postAttentionLayerNorm;  // "post_attention_layernorm"
};

// Embedding, decoder blocks and final norm, plus the hooks.
//
// Thread safety: forward calls may run on many threads at once. The hook fields are shared by all of
// them and guarded by the model's own lock: a forward call takes one snapshot of each field when it
// starts (an array handle and a small map), so a writer swapping a field never tears a running call;
// the change is seen by the next forward call.
class Qwen3ModelInner : public tensor::nn::Module {
public:
    using SteeringEntry = architectures::SteeringEntry;
    using SteeringVectors = std::map<int, SteeringEntry>;

    // The token id that marks the positions the soft prompt may fill.
    static constexpr int32_t softPromptPlaceholderTokenId = kSoftPromptPlaceholderTokenId;

    explicit Qwen3ModelInner(const Qwen3Configuration& args);

    // ---- Hooks (never part of checkpoints). ----
    // Entry i acts on the output of decoder block i; other indices are never applied.
    SteeringVectors steeringVectors() const;
    void setSteeringVectors(SteeringVectors vectors);
    // Changes the map in place under the lock (for example one entry inserted or replaced).
    void modifySteeringVectors(const std::function<void(SteeringVectors&)>& change);
    // [n, hiddenSize] rows that replace the first n placeholders of the longest placeholder run in the
    // first forward call of a generation that starts from an empty cache; absent switches the splice off.
    std::optional<Array> softPrompt() const;
    void setSoftPrompt(std::optional<Array> softPrompt);

    // Token ids [B, L] to normed hidden states [B, L, hidden]. `cache` is empty or holds one cache per
    // decoder layer.
    virtual Array operator()(const Array& inputs, const KVCacheList& cache) const;
    // One decode token per generation ([B, 1]) with the generations' own cache lists (each non-empty and
    // past position 0) to normed hidden states [B, 1, hidden]; row b equals the one-row call on caches[b].
    Array stepRows(const Array& inputs, const std::vector<const KVCacheList*>& caches) const;
    virtual Array spliceSoftPrompt(const Array& h, const Array& inputs, const Array& softPrompt) const;
    virtual Array applySteeringEntry(const Array& h, const SteeringEntry& entry) const;

    std::shared_ptr<tensor::nn::Embedding> embedTokens;          // "embed_tokens"
    std::vector<std::shared_ptr<Qwen3TransformerBlock>> layers;  // "layers"
    std::shared_ptr<tensor::nn::RMSNorm> norm;                   // "norm"

private:
    mutable std::mutex hooksMutex_;
    SteeringVectors steeringVectors_;
    std::optional<Array> softPrompt_;
};

class Qwen3Model : public LLMModel, public runtime::KVCacheDimensionProvider {
public:
    explicit Qwen3Model(Qwen3Configuration configuration);

    // The inner model; the composition reaches the hooks through it.
    const std::shared_ptr<Qwen3ModelInner>& model() const { return model_; }
    const Qwen3Configuration& configuration() const { return configuration_; }
    int vocabularySize() const { return configuration_.vocabularySize; }
    // One entry per decoder layer.
    std::vector<int> kvHeads() const override;

    // Token ids [B, L] to logits [B, L, vocabularySize].
    Array operator()(const Array& inputs, const KVCacheList& cache) override;
    // Logits [B, 1, vocabularySize] of the last position only: the output head runs on one row per batch.
    runtime::LMOutput forwardLast(const runtime::LMInput::Text& input, const KVCacheList& cache,
                                  const std::optional<runtime::LMOutput::State>& state) override;
    // Decode steps of several generations in one pass over the weights (stepRows), for steps with a cache
    // past position 0; the others run alone.
    std::vector<runtime::LMOutput> forwardSteps(const std::vector<runtime::StepInput>& steps) override;
    bool sharesSteps() const override { return true; }
    using runtime::LanguageModel::sanitize;
    // With tied embeddings, drops "lm_head.weight".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

    // The layers that take low-rank adapters: the decoder blocks, in order.
    std::vector<std::shared_ptr<tensor::nn::Module>> loraLayers() const override;

    // "lm_head": present exactly when the embeddings are not tied.
    std::shared_ptr<tensor::nn::UnaryLayer> lmHead;

private:
    Qwen3Configuration configuration_;
    std::shared_ptr<Qwen3ModelInner> model_;
};

}  // namespace brevon::architectures
