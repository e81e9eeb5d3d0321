#pragma once

// The Qwen3 embedding model: the Qwen3 decoder stack (its attention, MLP and block classes) over the whole
// input at once, without cache, hooks or output head, returning the final hidden states; pooled by the
// last token unless the folder says otherwise.

#include <memory>
#include <optional>
#include <vector>

#include "architectures/qwen3.h"
#include "embedders/embedding_model.h"
#include "tensor/nn/nn.h"

namespace brevon::embedders {

// The same twelve config.json keys as the served Qwen3 model, with the same checks.
using Qwen3EmbeddingConfiguration = architectures::Qwen3Configuration;

// Embedding, decoder blocks and final norm; every block's rotary layer comes from "rope_scaling".
class Qwen3EmbeddingModelInner : public tensor::nn::Module {
public:
    // Throws runtime::RopeConfigurationError for a "rope_scaling" map the rotary factory cannot serve.
    explicit Qwen3EmbeddingModelInner(const Qwen3EmbeddingConfiguration& config);
    // Token ids [B, L] to normed hidden states [B, L, E], causally masked.
    Array operator()(const Array& inputIds) const;

    std::shared_ptr<tensor::nn::Embedding> embedTokens;                         // "embed_tokens"
    std::vector<std::shared_ptr<architectures::Qwen3TransformerBlock>> layers;  // "layers"
    std::shared_ptr<tensor::nn::RMSNorm> norm;                                  // "norm"
};

class Qwen3EmbeddingModel : public EmbeddingModel {
public:
    explicit Qwen3EmbeddingModel(const Qwen3EmbeddingConfiguration& config);

    int vocabularySize() const override { return configuration.vocabularySize; }
    std::optional<Pooling::Strategy> poolingStrategy() const override { return Pooling::Strategy::last; }
    // Position ids, token types and the mask are ignored: padding at the end never reaches earlier tokens.
    EmbeddingModelOutput forward(const Array& inputIds, const std::optional<Array>& positionIds,
                                 const std::optional<Array>& tokenTypeIds,
                                 const std::optional<Array>& attentionMask) const override;
    // Drops rotary tables and "lm_head"; prefixes "model." where it is missing.
    WeightMap sanitize(WeightMap weights) override;

    std::vector<int> kvHeads;                         // one entry per block
    std::shared_ptr<Qwen3EmbeddingModelInner> model;  // "model"
    Qwen3EmbeddingConfiguration configuration;
};

}  // namespace brevon::embedders
