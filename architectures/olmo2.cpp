/*
 * Turns a configuration into a decoder stack and prepares checkpoint weights for it. decode fills
 * the fields and checks them; the model constructor then hands them to olmo2Blocks for the layers
 * and to the base class for the embedding, final norm and head. The constructor makes no size
 * checks of its own here, so a hand-built configuration must already hold usable values.
 * olmoAttentionShape also serves the OLMo 3 attention, so a change to it reaches both models.
 */
#include "architectures/olmo2.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/llama_fields.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

Olmo2Configuration Olmo2Configuration::decode(const Decoder& d) {
    Olmo2Configuration c;
    decodeLlamaFields(d, c);

    // The flag tells the check whether head_dim was given; without it the head width is hiddenSize
    // / attentionHeads, for example 4096 / 32 = 128.
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, c.headDimensions.has_value());
    if (c.headDimensions) requirePositive(d, "head_dim", *c.headDimensions);
    return c;
}

Json Olmo2Configuration::toJson() const {
    Json j = Json::object();
    encodeLlamaFields(*this, j);
    return j;
}

AttentionShape olmoAttentionShape(int hiddenSize, int heads, int kvHeads, int headDim, bool bias, float normEps) {
    AttentionShape s;
    s.hiddenSize = hiddenSize;
    s.heads = heads;
    s.kvHeads = kvHeads;
    s.headDim = headDim;
    s.queryBias = s.keyBias = s.valueBias = s.outputBias = bias;
    s.qkNorm = AttentionShape::QKNorm::perProjection;
    s.qkNormEps = normEps;
    s.scale = inverseSqrtScale(headDim);
    return s;
}

Olmo2Attention::Olmo2Attention(const Olmo2Configuration& c)
    : DenseAttention(olmoAttentionShape(c.hiddenSize, c.attentionHeads, c.kvHeads, c.resolvedHeadDim(), c.attentionBias,
                                        c.rmsNormEps),
                     runtime::initializeRope(c.resolvedHeadDim(), c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                                             c.maxPositionEmbeddings)),
      args(c) {}

namespace {

std::vector<std::shared_ptr<DecoderLayer>> olmo2Blocks(const Olmo2Configuration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        blocks.push_back(std::make_shared<PostNormBlock>(
            std::make_shared<Olmo2Attention>(c),
            std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize, c.mlpBias), c.hiddenSize, c.rmsNormEps));
    }
    return blocks;
}

}  // namespace

// The base class is built before configuration_, so c is still whole while these arguments read it
// and is moved from last. hiddenLayers must not be negative, because the cast to size_t would turn
// it into an enormous count.
Olmo2Model::Olmo2Model(Olmo2Configuration c)
    : DecoderModel(
          c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
          std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                         olmo2Blocks(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
          HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

runtime::WeightMap Olmo2Model::sanitize(runtime::WeightMap weights) const {
    return dropKeysContaining(std::move(weights), "self_attn.rotary_emb.inv_freq");
}

}  // namespace brevon::architectures
