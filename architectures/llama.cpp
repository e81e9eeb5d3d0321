/*
 * Maps a Llama-shaped configuration onto the shared dense decoder parts. Decoding reads the fields
 * through the common helper and then checks them; the model constructor turns the result into
 * blocks, a final norm and a tied or separate head. Attention width, rotary width and scale all
 * derive from resolvedHeadDim, so they agree whether or not "head_dim" is given.
 */
#include "architectures/llama.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/llama_fields.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

namespace {

// Each block gets two separate norm modules with the same width and epsilon, because their weights
// are learned independently.
std::vector<std::shared_ptr<DecoderLayer>> llamaBlocks(const LlamaConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        blocks.push_back(std::make_shared<DecoderBlock>(
            std::make_shared<LlamaAttention>(c),
            std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize, c.mlpBias),
            makeRMSNorm(c.hiddenSize, c.rmsNormEps), makeRMSNorm(c.hiddenSize, c.rmsNormEps)));
    }
    return blocks;
}

}  // namespace

LlamaConfiguration LlamaConfiguration::decode(const Decoder& d) {
    LlamaConfiguration c;
    decodeLlamaFields(d, c);

    // The helper only reads values, so whatever construction depends on is checked from here on,
    // and the rotary map only when it is present.
    if (c.ropeScaling) validateLlamaRopeScaling(d, *c.ropeScaling);
    requirePositive(d, "vocab_size", c.vocabularySize);
    requireNonNegative(d, "num_hidden_layers", c.hiddenLayers);
    requirePositive(d, "hidden_size", c.hiddenSize);
    requirePositive(d, "intermediate_size", c.intermediateSize);
    requirePositive(d, "num_attention_heads", c.attentionHeads);
    // An explicit head width is checked itself; otherwise the quotient is, since positive inputs
    // can still yield zero: hidden_size 4 with 8 heads gives 0. The division relies on the head
    // count check just above.
    if (c.headDimensions)
        requirePositive(d, "head_dim", *c.headDimensions);
    else
        requirePositive(d, "hidden_size", c.hiddenSize / c.attentionHeads);
    requireGroupedHeads(d, c.attentionHeads, c.kvHeads);
    return c;
}

Json LlamaConfiguration::toJson() const {
    Json j = Json::object();
    encodeLlamaFields(*this, j);
    return j;
}

namespace {

AttentionShape llamaAttentionShape(const LlamaConfiguration& c) {
    AttentionShape s;
    s.hiddenSize = c.hiddenSize;
    s.heads = c.attentionHeads;
    s.kvHeads = c.kvHeads;
    s.headDim = c.resolvedHeadDim();
    // One flag switches the bias of all four projections together.
    s.queryBias = s.keyBias = s.valueBias = s.outputBias = c.attentionBias;
    // Reads s.headDim, so it must follow that assignment; a width of 64 gives a scale of 0.125.
    s.scale = inverseSqrtScale(s.headDim);
    return s;
}

}  // namespace

LlamaAttention::LlamaAttention(const LlamaConfiguration& c)
    : DenseAttention(llamaAttentionShape(c),
                     runtime::initializeRope(c.resolvedHeadDim(), c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                                             c.maxPositionEmbeddings)),
      args(c) {}

// Reads c throughout the base initialiser and moves it only afterwards, into configuration_.
LlamaModel::LlamaModel(LlamaConfiguration c)
    : DecoderModel(
          c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
          std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                         llamaBlocks(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
          HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

runtime::WeightMap LlamaModel::sanitize(runtime::WeightMap weights) const {
    return dropKeysContaining(std::move(weights), "self_attn.rotary_emb.inv_freq");
}

// Unlike the LLMModel default, the choice of generator here depends on the tokenizer.
std::shared_ptr<const generation::MessageGenerator> LlamaModel::messageGenerator(
    const std::shared_ptr<const generation::Tokenizer>& tokenizer) const {
    return probeSystemMessageSupport(tokenizer);
}

}  // namespace brevon::architectures
