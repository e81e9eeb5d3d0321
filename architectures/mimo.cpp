/*
 * Turns a JSON configuration into a dense pre-norm decoder and filters checkpoint weights to fit
 * it. The shared pre-norm builder makes the blocks, so only their sizes, attention biases and
 * rotary embedding are chosen here. Decoding has to come first, because the constructor divides by
 * the head count and uses the layer count as a list length. At load time the stored configuration
 * decides whether the head weight is kept.
 */
#include "architectures/mimo.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

MiMoConfiguration MiMoConfiguration::decode(const Decoder& d) {
    MiMoConfiguration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings", 32768);
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.ropeTraditional = d.decode<bool>("rope_traditional", false);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    c.numNextnPredictLayers = d.decode<int>("num_nextn_predict_layers", 2);
    // The sizes are checked together once all of them are read, so no model is built from a
    // half-decoded configuration.
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize);
    return c;
}

Json MiMoConfiguration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["num_key_value_heads"] = kvHeads;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["rope_theta"] = ropeTheta;
    j["rope_traditional"] = ropeTraditional;
    // An absent map is left out rather than written as null, so decoding this output gives an
    // empty optional again.
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["num_nextn_predict_layers"] = numNextnPredictLayers;
    return j;
}

namespace {

std::shared_ptr<DecoderInner> mimoInner(const MiMoConfiguration& c) {
    PreNormShape s;
    s.hiddenSize = c.hiddenSize;
    s.layers = c.hiddenLayers;
    s.intermediateSize = c.intermediateSize;
    s.normEps = c.rmsNormEps;
    s.attention.hiddenSize = c.hiddenSize;
    s.attention.heads = c.attentionHeads;
    s.attention.kvHeads = c.kvHeads;
    // The head width has no key of its own. The division is integral: 4096 with 32 heads gives
    // 128.
    s.attention.headDim = c.hiddenSize / c.attentionHeads;
    s.attention.queryBias = s.attention.keyBias = s.attention.valueBias = true;
    s.attention.scale = inverseSqrtScale(s.attention.headDim);
    const int dims = s.attention.headDim;
    // max_position_embeddings is kept in the configuration but not given to the rotary factory.
    s.rope = [&c, dims](int) {
        // The layer index is ignored, so all layers get the same rotary settings. The lambda holds
        // c by reference and must not be called after the constructor's argument is gone.
        return runtime::initializeRope(dims, c.ropeTheta, c.ropeTraditional, c.ropeScaling, std::nullopt);
    };
    return std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                          makePreNormBlocks(s), makeRMSNorm(c.hiddenSize, c.rmsNormEps));
}

}  // namespace

// The base is initialised before configuration_, so c is still whole when the layers are built and
// is moved from only afterwards. Three layers with 8 key/value heads give the list {8, 8, 8}.
MiMoModel::MiMoModel(MiMoConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   mimoInner(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

runtime::WeightMap MiMoModel::sanitize(runtime::WeightMap weights) const {
    weights = dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
    // Rotary embeddings are set up from the configuration, so stored frequencies are not needed.
    weights = dropKeysContaining(std::move(weights), "self_attn.rotary_emb.inv_freq");
    return dropKeysWithPrefix(std::move(weights), "model.mtp_layers.");
}

}  // namespace brevon::architectures
