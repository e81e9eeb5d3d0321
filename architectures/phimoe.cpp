/*
 * Decodes a PhiMoE configuration, builds a decoder whose feed-forward part is a mixture of
 * experts, and adapts checkpoint weights to that layout. Decoding goes beyond the common size
 * checks, since the rotary factors and the expert routing add limits of their own. The block
 * builder gives each layer its own rotary layer and its own mixture, while the attention shape is
 * shared by value. Weights should pass through sanitize before loading, because the mixture
 * expects stacked expert matrices under other names.
 */
#include "architectures/phimoe.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

PhiMoEConfiguration PhiMoEConfiguration::decode(const Decoder& d) {
    PhiMoEConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.originalMaxPositionEmbeddings = d.decode<int>("original_max_position_embeddings");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.ropeScaling = d.decodeIfPresent<RopeScalingWithFactorArrays>("rope_scaling");
    c.numLocalExperts = d.decode<int>("num_local_experts");
    c.numExpertsPerToken = d.decode<int>("num_experts_per_tok");
    c.ropeTheta = d.decode<float>("rope_theta");

    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize);
    const int headDim = c.headDim();
    // Rotary embedding turns dimensions in pairs, so an odd head would leave one without a
    // partner. The list check that follows also relies on headDim / 2 being exact.
    if (headDim % 2 != 0) {
        d.member("hidden_size")
            .dataCorrupted("the head width hidden_size / num_attention_heads must be even, got " +
                           std::to_string(headDim));
    }
    if (c.ropeScaling && c.ropeScaling->longFactor) {
        const size_t n = c.ropeScaling->longFactor->size();
        // One value serves all pairs, otherwise there must be one per pair. Hidden size 4096 with
        // 32 heads gives a head width of 128, so a list of 1 or 64 values passes and one of 128 is
        // refused.
        if (n != 1 && n != static_cast<size_t>(headDim / 2)) {
            d.member("rope_scaling")
                .dataCorrupted("long_factor must hold 1 or " + std::to_string(headDim / 2) + " values, got " +
                               std::to_string(n));
        }
    }
    requirePositive(d, "original_max_position_embeddings", c.originalMaxPositionEmbeddings);
    requireExpertCounts(d, "num_local_experts", c.numLocalExperts, "num_experts_per_tok", c.numExpertsPerToken);
    return c;
}

Json PhiMoEConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["vocab_size"] = vocabularySize;
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["original_max_position_embeddings"] = originalMaxPositionEmbeddings;
    j["rms_norm_eps"] = rmsNormEps;
    if (ropeScaling) j["rope_scaling"] = ropeScaling->toJson();
    j["num_local_experts"] = numLocalExperts;
    j["num_experts_per_tok"] = numExpertsPerToken;
    j["rope_theta"] = ropeTheta;
    return j;
}

namespace {

std::vector<std::shared_ptr<DecoderLayer>> phimoeBlocks(const PhiMoEConfiguration& c) {
    const int d = c.headDim();
    AttentionShape a;
    a.hiddenSize = c.hiddenSize;
    a.heads = c.attentionHeads;
    a.kvHeads = c.kvHeads;
    a.headDim = d;
    a.queryBias = a.keyBias = a.valueBias = a.outputBias = true;
    a.scale = inverseSqrtScale(d);
    // Stands in for a missing factor list, and for both lists when rope_scaling is absent, so this
    // model uses the same rotary class with or without scaling. A single 1 passes the length rule
    // whatever the head width.
    const std::vector<float> unit = {1.0f};
    const auto& scaling = c.ropeScaling;
    // Copied into a local so that the routing lambda holds the number itself. The lambda is kept
    // by the block and outlives this function, so capturing c by reference could leave it
    // dangling.
    const int k = c.numExpertsPerToken;
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        // Unlike Phi3, the optional m-scales are passed on here, and the scaling type is not
        // consulted: factor lists take effect whatever the type says.
        auto rope = std::make_shared<runtime::SuScaledRoPE>(
            d, c.ropeTheta, c.maxPositionEmbeddings, c.originalMaxPositionEmbeddings,
            scaling ? scaling->shortFactor.value_or(unit) : unit, scaling ? scaling->longFactor.value_or(unit) : unit,
            scaling ? scaling->shortMScale : std::nullopt, scaling ? scaling->longMScale : std::nullopt);
        auto moe = std::make_shared<SparseMoeBlock>(
            SparseMoeShape{
                .hiddenSize = c.hiddenSize, .expertHiddenSize = c.intermediateSize, .numExperts = c.numLocalExperts},
            [k](const SparseMoeBlock&, const Array& logits, const Array&) { return routeTopLogitsSoftmax(logits, k); });
        // The shape a is passed without a move because the next iteration needs it again; rope and
        // moe belong to this layer alone and are moved. The mlp key must match the prefix that
        // sanitize writes under, or the stacked weights would not find their layer.
        blocks.push_back(std::make_shared<DecoderBlock>(std::make_shared<DenseAttention>(a, std::move(rope)),
                                                        std::move(moe), makeLayerNorm(c.hiddenSize, c.rmsNormEps),
                                                        makeLayerNorm(c.hiddenSize, c.rmsNormEps),
                                                        BlockKeys{.mlp = "block_sparse_moe"}));
    }
    return blocks;
}

}  // namespace

PhiMoEModel::PhiMoEModel(PhiMoEConfiguration c)
    : DecoderModel(
          c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
          std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                         phimoeBlocks(c), makeLayerNorm(c.hiddenSize, c.rmsNormEps)),
          HeadOptions{.tied = false, .bias = true}),
      configuration_(std::move(c)) {}

// One key decides for the whole map: if layer 0 has no separate expert 0, the weights are taken as
// already stacked and returned unchanged, so a second pass does nothing.
runtime::WeightMap PhiMoEModel::sanitize(runtime::WeightMap weights) const {
    if (weights.empty() || !weights.contains("model.layers.0.block_sparse_moe.experts.0.w1.weight")) return weights;
    for (int l = 0; l < configuration_.hiddenLayers; ++l) {
        // The map is moved in and replaced by the result on each turn. With 16 experts, a layer's
        // 48 weight matrices become 3, and experts.5.w2 ends up as entry 5 of down_proj. Note that
        // w2 is the down projection and w3 the up projection, not the reverse.
        weights =
            stackExperts(std::move(weights), "model.layers." + std::to_string(l) + ".block_sparse_moe",
                         configuration_.numLocalExperts, {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}});
    }
    return weights;
}

}  // namespace brevon::architectures
