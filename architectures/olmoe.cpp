/*
 * Builds a decoder in which each layer's feed-forward part is a set of experts, and reshapes
 * checkpoints to suit it. decode reads the fields shared with the Llama-style models first, adds
 * the expert settings and checks them together. olmoeBlocks then makes one attention shape and one
 * routing rule and reuses them for every layer. sanitize needs the same expert count as the
 * configuration, since it gathers separate expert tensors into the stacked form.
 */
#include "architectures/olmoe.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/llama_fields.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

OlmoEConfiguration OlmoEConfiguration::decode(const Decoder& d) {
    OlmoEConfiguration c;
    decodeLlamaFields(d, c);
    c.numExperts = d.decode<int>("num_experts");
    c.numExpertsPerToken = d.decode<int>("num_experts_per_tok");
    c.normTopkProb = d.decode<bool>("norm_topk_prob", false);

    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, c.headDimensions.has_value());
    if (c.headDimensions) requirePositive(d, "head_dim", *c.headDimensions);
    // Runs before any block is built, because k experts are later picked out of numExperts and k
    // cannot exceed that number.
    requireExpertCounts(d, "num_experts", c.numExperts, "num_experts_per_tok", c.numExpertsPerToken);
    return c;
}

Json OlmoEConfiguration::toJson() const {
    Json j = Json::object();
    encodeLlamaFields(*this, j);
    j["num_experts"] = numExperts;
    j["num_experts_per_tok"] = numExpertsPerToken;
    j["norm_topk_prob"] = normTopkProb;
    return j;
}

namespace {

std::vector<std::shared_ptr<DecoderLayer>> olmoeBlocks(const OlmoEConfiguration& c) {
    // The shape is the same for all layers, so it is filled once and passed to each attention; the
    // rotary object is still made anew per layer.
    const int d = c.resolvedHeadDim();
    AttentionShape a;
    a.hiddenSize = c.hiddenSize;
    a.heads = c.attentionHeads;
    a.kvHeads = c.kvHeads;
    a.headDim = d;
    a.queryBias = a.keyBias = a.valueBias = a.outputBias = c.attentionBias;
    a.qkNorm = AttentionShape::QKNorm::perProjection;
    a.qkNormEps = c.rmsNormEps;
    a.scale = inverseSqrtScale(d);
    // These are copied into locals so the routing lambda can capture them by value. The blocks
    // keep that lambda after this function returns, when a captured reference to c could dangle.
    const int k = c.numExpertsPerToken;
    const bool normalize = c.normTopkProb;
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        // intermediateSize is the width of a single expert, not a total shared among them: 64
        // experts of width 1024 hold 64 separate MLPs of that width.
        auto moe =
            std::make_shared<SparseMoeBlock>(SparseMoeShape{.hiddenSize = c.hiddenSize,
                                                            .expertHiddenSize = c.intermediateSize,
                                                            .numExperts = c.numExperts,
                                                            .expertBias = c.mlpBias},
                                             [k, normalize](const SparseMoeBlock&, const Array& logits, const Array&) {
                                                 return routeSoftmaxTopProbabilities(logits, k, normalize);
                                             });
        blocks.push_back(std::make_shared<DecoderBlock>(
            std::make_shared<DenseAttention>(
                a, runtime::initializeRope(d, c.ropeTheta, c.ropeTraditional, c.ropeScaling, c.maxPositionEmbeddings)),
            std::move(moe), makeRMSNorm(c.hiddenSize, c.rmsNormEps), makeRMSNorm(c.hiddenSize, c.rmsNormEps)));
    }
    return blocks;
}

}  // namespace

// c is read by the base class arguments and moved into configuration_ afterwards, as bases are
// initialised before members.
OlmoEModel::OlmoEModel(OlmoEConfiguration c)
    : DecoderModel(
          c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
          std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                         olmoeBlocks(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
          HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

runtime::WeightMap OlmoEModel::sanitize(runtime::WeightMap weights) const {
    // One key from layer 0 stands for the whole checkpoint. If it is absent, the experts are taken
    // to be stacked already and the map passes through unchanged, so running this on its own
    // output does nothing more.
    if (weights.empty() || !weights.contains("model.layers.0.mlp.experts.0.up_proj.weight")) return weights;
    for (int l = 0; l < configuration_.hiddenLayers; ++l) {
        // The map is moved in and taken back on each round, so a layer sees the result of the
        // previous one without a copy. With 16 layers and 64 experts, 16 × 64 × 3 = 3072 "weight"
        // tensors become 48. The suffix list also carries quantisation scales and biases along
        // with their weights.
        weights =
            stackExperts(std::move(weights), "model.layers." + std::to_string(l) + ".mlp", configuration_.numExperts,
                         {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}},
                         {"weight", "scales", "biases", "bias"});
    }
    return weights;
}

}  // namespace brevon::architectures
