#pragma once

// What an embedding model's forward call returns, and the pooling stage that turns it into one vector per
// input text.

#include <optional>

#include "model-loading/decoding.h"
#include "tensor/array.h"
#include "tensor/nn/module.h"

namespace brevon::embedders {

using tensor::Array;

struct EmbeddingModelOutput {
    // Per-token output [B, L, features] (a language-model head's output when the model has one).
    std::optional<Array> hiddenStates;
    // A model-computed summary per input [B, features], when the architecture has one.
    std::optional<Array> pooledOutput;
};

// The sentence-transformers pooling file ("1_Pooling/config.json").
struct PoolingConfiguration {
    int dimension = 0;                   // "word_embedding_dimension", required
    bool poolingModeClsToken = false;    // "pooling_mode_cls_token"
    bool poolingModeMeanTokens = false;  // "pooling_mode_mean_tokens"
    bool poolingModeMaxTokens = false;   // "pooling_mode_max_tokens"
    bool poolingModeLastToken = false;   // "pooling_mode_lasttoken"

    static PoolingConfiguration decode(const loading::Decoder& decoder);
    // All five keys.
    loading::Json toJson() const;
};

// Reduces a model output to [B, features]: pool by the strategy, then optionally layer-normalise, keep the
// leading `dimension` features and L2-normalise, in that order. Has no parameters.
//
// Thread safety: immutable; one instance may serve any number of callers at once.
class Pooling : public tensor::nn::Module {
public:
    enum class Strategy { mean, cls, first, last, max, none };

    Pooling(Strategy strategy, std::optional<int> dimension = std::nullopt);
    // cls, else mean, else max, else last by the configuration's flags; first when none is set.
    explicit Pooling(const PoolingConfiguration& config);

    // `mask` [B, L] is 1 for real tokens and 0 for padding (any numeric dtype); without one every token
    // counts. `none` returns the pooled output when present, else the hidden states. Throws
    // brevon::Error for a strategy that needs hidden states the output lacks, hidden states of
    // fewer than two axes without a mask, and a negative dimension.
    Array operator()(const EmbeddingModelOutput& output, const std::optional<Array>& mask = std::nullopt,
                     bool normalize = false, bool applyLayerNorm = false) const;

    Strategy strategy() const { return strategy_; }
    const std::optional<int>& dimension() const { return dimension_; }

private:
    Strategy strategy_;
    std::optional<int> dimension_;
};

const char* strategyName(Pooling::Strategy strategy);

}  // namespace brevon::embedders
