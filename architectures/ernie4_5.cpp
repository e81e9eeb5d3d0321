/*
 * Turns an Ernie 4.5 configuration into a decoder and adds no forward pass of its own. Values read
 * and checked by decode are copied by ernieBlocks into the shared pre-norm description, and the
 * model constructor hands the finished blocks to DecoderModel with the embedding and the final
 * norm. Sizes are checked in decode alone; the building code here takes them as given, so a
 * configuration filled in by hand must already hold usable ones.
 */
#include "architectures/ernie4_5.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

Ernie45Configuration Ernie45Configuration::decode(const Decoder& d) {
    Ernie45Configuration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.numAttentionHeads = d.decode<int>("num_attention_heads");
    c.numKeyValueHeads = d.decode<int>("num_key_value_heads");
    c.headDim = d.decode<int>("head_dim");
    c.numHiddenLayers = d.decode<int>("num_hidden_layers");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.ropeTheta = d.decode<float>("rope_theta");
    c.useBias = d.decode<bool>("use_bias");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings");
    requireDecoderSizes(d, c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads, c.numKeyValueHeads,
                        c.vocabularySize, true);
    // The head width is a key of its own, not hidden_size / num_attention_heads: with a hidden
    // size of 1024 and 16 heads it may be 128 rather than 64. The attention scale is derived from
    // it, so zero must not get through.
    requirePositive(d, "head_dim", c.headDim);
    return c;
}

Json Ernie45Configuration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["num_attention_heads"] = numAttentionHeads;
    j["num_key_value_heads"] = numKeyValueHeads;
    j["head_dim"] = headDim;
    j["num_hidden_layers"] = numHiddenLayers;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["rope_theta"] = ropeTheta;
    j["use_bias"] = useBias;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    return j;
}

namespace {

std::vector<std::shared_ptr<DecoderLayer>> ernieBlocks(const Ernie45Configuration& c) {
    PreNormShape s;
    s.hiddenSize = c.hiddenSize;
    s.layers = c.numHiddenLayers;
    s.intermediateSize = c.intermediateSize;
    s.normEps = c.rmsNormEps;
    // Must equal the block's own hidden size, since the attention output is added back to the
    // block's input.
    s.attention.hiddenSize = c.hiddenSize;
    s.attention.heads = c.numAttentionHeads;
    s.attention.kvHeads = c.numKeyValueHeads;
    s.attention.headDim = c.headDim;
    s.attention.queryBias = s.attention.keyBias = s.attention.valueBias = s.attention.outputBias = c.useBias;
    s.attention.scale = inverseSqrtScale(c.headDim);
    s.mlpBias = c.useBias;
    // Captures the configuration by value, so the function does not depend on how long the
    // caller's reference lives. The layer index is ignored: every layer gets the same rotary
    // settings, with no scaling.
    s.rope = [c](int) {
        return runtime::initializeRope(c.headDim, c.ropeTheta, true, std::nullopt, c.maxPositionEmbeddings);
    };
    return makePreNormBlocks(s);
}

}  // namespace

// The base class is initialised before configuration_, so every read of c is done by the time it
// is moved from.
Ernie45Model::Ernie45Model(Ernie45Configuration c)
    : DecoderModel(
          c.vocabularySize, std::vector<int>(static_cast<size_t>(c.numHiddenLayers), c.numKeyValueHeads), c.hiddenSize,
          std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                         ernieBlocks(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
          HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

}  // namespace brevon::architectures
