/*
 * Runs token ids through the embedding, the decoder blocks and the final norm, and hands back
 * hidden states for a later pooling step. Weight names must go through sanitize before they are
 * matched to the modules, because the outer model registers the inner one under "model".
 */
#include "embedders/qwen3_embedding.h"

#include <utility>

#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/rope.h"
#include "tensor/ops.h"

namespace brevon::embedders {

namespace nn = tensor::nn;

Qwen3EmbeddingModelInner::Qwen3EmbeddingModelInner(const Qwen3EmbeddingConfiguration& c)
    : embedTokens(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize)),
      norm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
    layers.reserve(static_cast<size_t>(c.hiddenLayers));
    for (int i = 0; i < c.hiddenLayers; ++i) {
        // No maximum position count: the embedder never reads "max_position_embeddings".
        auto rope = runtime::initializeRope(c.headDim, c.ropeTheta, false, c.ropeScaling, std::nullopt);
        layers.push_back(std::make_shared<architectures::Qwen3TransformerBlock>(c, std::move(rope)));
    }
    registerModule("embed_tokens", embedTokens);
    registerModules("layers", layers);
    registerModule("norm", norm);
}

// One mask is built from the embedded input and shared by all blocks. The null caches mean that
// each call processes its sequence from the start.
Array Qwen3EmbeddingModelInner::operator()(const Array& inputIds) const {
    Array h = (*embedTokens)(inputIds);
    const auto mask = runtime::createAttentionMask(h, nullptr);
    for (const auto& layer : layers) h = (*layer)(h, mask, nullptr);
    return (*norm)(h);
}

Qwen3EmbeddingModel::Qwen3EmbeddingModel(const Qwen3EmbeddingConfiguration& c)
    : kvHeads(static_cast<size_t>(c.hiddenLayers), c.kvHeads),
      model(std::make_shared<Qwen3EmbeddingModelInner>(c)),
      configuration(c) {
    registerModule("model", model);
}

// With no pooled output, pooling has to work from the hidden states. The mask matters there, where
// last-token pooling counts it to find the final real token.
EmbeddingModelOutput Qwen3EmbeddingModel::forward(const Array& inputIds, const std::optional<Array>&,
                                                  const std::optional<Array>&, const std::optional<Array>&) const {
    return {(*model)(inputIds), std::nullopt};
}

// The prefix test matches only at the start of a key: "norm.weight" becomes "model.norm.weight",
// while a key that already has the prefix is kept. If both spellings occur, they land on one key
// and the one visited later wins.
WeightMap Qwen3EmbeddingModel::sanitize(WeightMap weights) {
    WeightMap out;
    out.reserve(weights.size());
    for (auto& [key, value] : weights) {
        if (key.find("self_attn.rotary_emb.inv_freq") != std::string::npos ||
            key.find("lm_head") != std::string::npos) {
            continue;
        }
        out.insert_or_assign(key.rfind("model.", 0) == 0 ? key : "model." + key, std::move(value));
    }
    return out;
}

}  // namespace brevon::embedders
