/*
 * Decodes a Phi3 configuration and builds the decoder from it, with the choice of rotary layer as
 * the main decision. Decoding fills in defaults and checks sizes, and the model constructor then
 * assembles the embedding, one block per layer and the final norm. Each attention layer calls
 * makePhi3Rope for its own rotary layer, then records which kind it received. The rope-scaling
 * type is decoded and written separately, so that other configurations can hold one too.
 */
#include "architectures/phi3.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

// Nothing is rejected here: a missing key stays an empty optional, and the code that builds the
// rotary layer decides whether enough of the fields are present to be used.
RopeScalingWithFactorArrays RopeScalingWithFactorArrays::decode(const Decoder& d) {
    RopeScalingWithFactorArrays r;
    r.longFactor = d.decodeIfPresent<std::vector<float>>("long_factor");
    r.shortFactor = d.decodeIfPresent<std::vector<float>>("short_factor");
    r.factor = d.decodeIfPresent<float>("factor");
    r.type = d.decodeIfPresent<std::string>("type");
    r.longMScale = d.decodeIfPresent<float>("long_mscale");
    r.shortMScale = d.decodeIfPresent<float>("short_mscale");
    return r;
}

Json RopeScalingWithFactorArrays::toJson() const {
    Json j = Json::object();
    if (type) j["type"] = *type;
    if (factor) j["factor"] = *factor;
    if (longFactor) j["long_factor"] = *longFactor;
    if (shortFactor) j["short_factor"] = *shortFactor;
    if (longMScale) j["long_mscale"] = *longMScale;
    if (shortMScale) j["short_mscale"] = *shortMScale;
    return j;
}

Phi3Configuration Phi3Configuration::decode(const Decoder& d) {
    Phi3Configuration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.ropeTraditional = d.decode<bool>("rope_traditional", false);
    c.ropeScaling = d.decodeIfPresent<RopeScalingWithFactorArrays>("rope_scaling");
    c.partialRotaryFactor = d.decode<float>("partial_rotary_factor", 1.0f);
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.originalMaxPositionEmbeddings = d.decode<int>("original_max_position_embeddings");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize);
    // The rotary width depends on both the factor and the head width. When the factor is absent it
    // defaults to 1, so a bad width can only come from the head, and the error is then reported
    // against hidden_size.
    requireRotaryDims(d, d.contains("partial_rotary_factor") ? "partial_rotary_factor" : "hidden_size",
                      c.partialRotaryFactor, c.headDim());
    return c;
}

// Defaults filled in by decode are written as explicit values, while rope_scaling is left out when
// absent, so decoding the result gives an absent value again.
Json Phi3Configuration::toJson() const {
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
    if (ropeScaling) j["rope_scaling"] = ropeScaling->toJson();
    j["partial_rotary_factor"] = partialRotaryFactor;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["original_max_position_embeddings"] = originalMaxPositionEmbeddings;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    return j;
}

// Picks the rotary layer from the scaling type and the fields that come with it. A "su" or
// "longrope" type with only one of the two factor lists does not qualify and falls through to the
// plain layer with scale 1, as does a type that is not recognised.
std::pair<std::shared_ptr<tensor::nn::OffsetLayer>, Phi3Attention::PositionalEncoding> makePhi3Rope(
    const Phi3Configuration& c) {
    const auto& scaling = c.ropeScaling;
    // The optionals are tested before they are dereferenced, so the order of these conditions
    // matters. The constructor call that follows takes the short list before the long one; both
    // are float vectors, so swapping them would still compile.
    if (scaling && scaling->type && (*scaling->type == "su" || *scaling->type == "longrope") && scaling->longFactor &&
        scaling->shortFactor) {
        // The m-scales are not passed: the layer works its scale out from the two lengths.
        return {std::make_shared<runtime::SuScaledRoPE>(c.ropeDim(), c.ropeTheta, c.maxPositionEmbeddings,
                                                        c.originalMaxPositionEmbeddings, *scaling->shortFactor,
                                                        *scaling->longFactor),
                Phi3Attention::PositionalEncoding::suScaledRoPE};
    }
    float scale = 1.0f;
    // Comparing against an optional makes a missing type simply unequal, with no separate presence
    // test. A linear factor of 4 gives a scale of 0.25, so position 8 is rotated as position 2
    // would be; "linear" without a factor keeps scale 1.
    if (scaling && scaling->type == std::optional<std::string>("linear") && scaling->factor)
        scale = 1.0f / *scaling->factor;
    return {std::make_shared<tensor::nn::RoPE>(c.ropeDim(), c.ropeTraditional, c.ropeTheta, scale),
            Phi3Attention::PositionalEncoding::rope};
}

namespace {

AttentionShape phi3AttentionShape(const Phi3Configuration& c) {
    AttentionShape s;
    s.hiddenSize = c.hiddenSize;
    s.heads = c.attentionHeads;
    s.kvHeads = c.kvHeads;
    s.headDim = c.headDim();
    // Queries, keys and values come from a single projection, so the checkpoint needs one matrix
    // here rather than three.
    s.fusedQKV = true;
    s.scale = inverseSqrtScale(s.headDim);
    return s;
}

std::shared_ptr<DecoderInner> phi3Inner(const Phi3Configuration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        // Attention, MLP and both norms are created inside the loop, so no layer shares parameters
        // with another.
        blocks.push_back(std::make_shared<DecoderBlock>(
            std::make_shared<Phi3Attention>(c),
            std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize, false, true),
            makeRMSNorm(c.hiddenSize, c.rmsNormEps), makeRMSNorm(c.hiddenSize, c.rmsNormEps)));
    }
    return std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                          std::move(blocks), makeRMSNorm(c.hiddenSize, c.rmsNormEps));
}

}  // namespace

// The base takes only the layer from makePhi3Rope, so the kind is recovered by a cast on the
// inherited rope member. This works because the base is initialised before encoding; calling the
// function again would build a second, unused layer.
Phi3Attention::Phi3Attention(const Phi3Configuration& c)
    : DenseAttention(phi3AttentionShape(c), makePhi3Rope(c).first),
      args(c),
      encoding(std::dynamic_pointer_cast<runtime::SuScaledRoPE>(rope) ? PositionalEncoding::suScaledRoPE
                                                                      : PositionalEncoding::rope) {}

// The cache head counts are one kvHeads entry per layer, so 32 layers with 8 key/value heads give
// a vector of 32 eights. c is moved into configuration_ only after the base has finished reading
// it.
Phi3Model::Phi3Model(Phi3Configuration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   phi3Inner(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

}  // namespace brevon::architectures
