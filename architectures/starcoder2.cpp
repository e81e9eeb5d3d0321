/*
 * Reads a Starcoder2 configuration, writes it back, and assembles the decoder from the shared
 * pre-norm building blocks. starcoder2Inner translates the configuration into a PreNormShape,
 * fixing the norm kind, the MLP kind and the biases itself instead of reading them. The model
 * constructor then hands the assembled layers to DecoderModel and keeps the configuration for
 * later queries.
 */
#include "architectures/starcoder2.h"

#include <utility>

#include "architectures/configuration_checks.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

Starcoder2Configuration Starcoder2Configuration::decode(const Decoder& d) {
    Starcoder2Configuration c;
    // The five sizes up to kvHeads have no fallback value, unlike the fields that follow them.
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings", 16384);
    c.normEpsilon = d.decode<float>("norm_epsilon", 1e-5f);
    c.normType = d.decode<std::string>("norm_type", "layer_norm");
    c.vocabularySize = d.decode<int>("vocab_size", 49152);
    c.ropeTheta = d.decode<float>("rope_theta", 100000.0f);
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", true);
    // The sizes are checked here, ahead of the division by attentionHeads in starcoder2Inner. A
    // configuration filled in by hand skips this check and starts with 0 heads, so it must set
    // them itself.
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize);
    return c;
}

Json Starcoder2Configuration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["norm_epsilon"] = normEpsilon;
    j["norm_type"] = normType;
    j["vocab_size"] = vocabularySize;
    j["rope_theta"] = ropeTheta;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    return j;
}

namespace {

std::shared_ptr<DecoderInner> starcoder2Inner(const Starcoder2Configuration& c) {
    PreNormShape s;
    s.hiddenSize = c.hiddenSize;
    s.layers = c.hiddenLayers;
    s.intermediateSize = c.intermediateSize;
    s.normEps = c.normEpsilon;
    // These switches are constants of the architecture; a different normType in the configuration
    // does not change them.
    s.layerNorm = true;
    s.geluMLP = true;
    s.mlpBias = true;
    s.attention.hiddenSize = c.hiddenSize;
    s.attention.heads = c.attentionHeads;
    s.attention.kvHeads = c.kvHeads;
    // Integer division: 3072 over 24 heads gives 128. The scale and the rotary size below both use
    // this value, so it has to be set first.
    s.attention.headDim = c.hiddenSize / c.attentionHeads;
    s.attention.queryBias = s.attention.keyBias = s.attention.valueBias = s.attention.outputBias = true;
    s.attention.scale = inverseSqrtScale(s.attention.headDim);
    const int dims = s.attention.headDim;
    const float base = c.ropeTheta;
    // Size and base are captured by value, so this factory does not depend on c staying alive.
    // Each call makes a new rotary layer, the same for every layer index.
    s.rope = [dims, base](int) { return std::make_shared<tensor::nn::RoPE>(dims, false, base, 1.0f); };
    return std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                          makePreNormBlocks(s), makeLayerNorm(c.hiddenSize, c.normEpsilon));
}

}  // namespace

// The blocks are built from c during base initialisation, which comes before the move into
// configuration_. Each layer gets the same key/value head count.
Starcoder2Model::Starcoder2Model(Starcoder2Configuration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   starcoder2Inner(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

}  // namespace brevon::architectures
