/*
 * Decodes a Qwen2 configuration, builds the decoder through the shared pre-norm block builder, and
 * removes checkpoint entries the model has no use for. Instead of looping over layers, it fills in
 * one shape description and a rotary factory, from which the builder makes the blocks. Rope
 * scaling stays a loose map of strings and numbers, so its linear factor is checked at decoding,
 * before ropeScale() relies on it.
 */
#include "architectures/qwen2.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

Qwen2Configuration Qwen2Configuration::decode(const Decoder& d) {
    Qwen2Configuration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.ropeTheta = d.decode<float>("rope_theta", 1000000.0f);
    c.ropeTraditional = d.decode<bool>("rope_traditional", false);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);

    if (c.ropeScaling) {
        auto type = c.ropeScaling->find("type");
        auto factor = c.ropeScaling->find("factor");
        // Only a linear type with a factor that cannot be read as a float is refused. A missing
        // factor, or another type with any factor, passes this test.
        if (type != c.ropeScaling->end() && type->second.asString() == std::optional<std::string>("linear") &&
            factor != c.ropeScaling->end() && !factor->second.asFloat()) {
            d.member("rope_scaling").dataCorrupted("ropeScaling.factor must be a float");
        }
    }
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize);
    return c;
}

Json Qwen2Configuration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["num_key_value_heads"] = kvHeads;
    j["rope_theta"] = ropeTheta;
    j["rope_traditional"] = ropeTraditional;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["tie_word_embeddings"] = tieWordEmbeddings;
    return j;
}

// Worked out from the map on each call rather than stored, so it cannot drift from ropeScaling.
float Qwen2Configuration::ropeScale() const { return linearRopeScale(ropeScaling); }

namespace {

std::shared_ptr<DecoderInner> qwen2Inner(const Qwen2Configuration& c) {
    PreNormShape s;
    s.hiddenSize = c.hiddenSize;
    s.layers = c.hiddenLayers;
    s.intermediateSize = c.intermediateSize;
    s.normEps = c.rmsNormEps;
    s.attention.hiddenSize = c.hiddenSize;
    s.attention.heads = c.attentionHeads;
    s.attention.kvHeads = c.kvHeads;
    // Hidden size 896 with 14 heads gives 64 per head, and so an attention scale of 1/8.
    s.attention.headDim = c.hiddenSize / c.attentionHeads;
    // The output projection is left out of this chain and keeps the shape's default.
    s.attention.queryBias = s.attention.keyBias = s.attention.valueBias = true;
    s.attention.scale = inverseSqrtScale(s.attention.headDim);
    const int dims = s.attention.headDim;
    // c is captured by reference, which holds only because makePreNormBlocks runs before this
    // function returns; the factory must not be kept beyond that. The int argument is ignored, so
    // each call builds a new layer with the same settings.
    s.rope = [&c, dims](int) {
        return std::make_shared<tensor::nn::RoPE>(dims, c.ropeTraditional, c.ropeTheta, c.ropeScale());
    };
    return std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                          makePreNormBlocks(s), makeRMSNorm(c.hiddenSize, c.rmsNormEps));
}

}  // namespace

// The head is tied by the same flag that sanitize later reads from configuration_, so the layout
// and the weight filter agree.
Qwen2Model::Qwen2Model(Qwen2Configuration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   qwen2Inner(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

// With tied embeddings the output head reuses the embedding table, so a separate head matrix in
// the checkpoint would have no parameter to go to.
runtime::WeightMap Qwen2Model::sanitize(runtime::WeightMap weights) const {
    weights = dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
    // Rotary frequencies follow from the head width and theta, so tables saved in a checkpoint are
    // dropped, whether or not the head is tied.
    return dropKeysContaining(std::move(weights), "self_attn.rotary_emb.inv_freq");
}

}  // namespace brevon::architectures
