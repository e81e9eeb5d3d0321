/*
 * Builds a dense pre-norm decoder that rescales its activations, and decodes the configuration
 * that supplies the factors. The embedding and residual factors are fixed when the layers are
 * built, whereas the divisor before the head is worked out from the stored configuration on each
 * call. The decoded sizes must be valid before construction, since head width and residual scale
 * both come from divisions.
 */
#include "architectures/minicpm.h"

#include <cmath>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

MiniCPMConfiguration MiniCPMConfiguration::decode(const Decoder& d) {
    MiniCPMConfiguration c;
    c.modelType = d.decode<std::string>("model_type", "minicpm");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    // The fallback is a value read earlier, so the head count must be decoded first. Without this
    // key each query head has its own key/value head.
    c.kvHeads = d.decode<int>("num_key_value_heads", c.attentionHeads);
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    // Falling back to hidden_size makes the head's divisor 1, which leaves the hidden states as
    // they are.
    c.dimModelBase = d.decode<int>("dim_model_base", c.hiddenSize);
    c.scaleDepth = d.decode<float>("scale_depth", 1.0f);
    c.scaleEmb = d.decode<float>("scale_emb", 1.0f);
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize);
    // The head divides by hidden_size / dim_model_base, which needs a positive base.
    if (d.hasValue("dim_model_base")) requirePositive(d, "dim_model_base", c.dimModelBase);
    return c;
}

Json MiniCPMConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    // Fallbacks are written out resolved, so a configuration decoded without this key gains it
    // here.
    j["num_key_value_heads"] = kvHeads;
    j["rope_theta"] = ropeTheta;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["dim_model_base"] = dimModelBase;
    j["scale_depth"] = scaleDepth;
    j["scale_emb"] = scaleEmb;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    return j;
}

// The factor shrinks with depth: scale_depth 1.4 over 40 layers gives 1.4 / 6.3246, about 0.2214.
float MiniCPMConfiguration::residualScale() const { return scaleDepth / std::sqrt(static_cast<float>(hiddenLayers)); }

namespace {

std::shared_ptr<DecoderInner> miniCPMInner(const MiniCPMConfiguration& c) {
    PreNormShape s;
    s.hiddenSize = c.hiddenSize;
    s.layers = c.hiddenLayers;
    s.intermediateSize = c.intermediateSize;
    s.normEps = c.rmsNormEps;
    s.residualMultiplier = c.residualScale();
    s.attention.hiddenSize = c.hiddenSize;
    s.attention.heads = c.attentionHeads;
    s.attention.kvHeads = c.kvHeads;
    s.attention.headDim = c.hiddenSize / c.attentionHeads;
    s.attention.scale = inverseSqrtScale(s.attention.headDim);
    const int dims = s.attention.headDim;
    s.rope = [&c, dims](int) {
        // The traditional layout is not configurable here and stays off. The lambda refers to c,
        // so it may be called only while c lives.
        return runtime::initializeRope(dims, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
    };
    std::optional<float> embeddingScale;
    // A factor of exactly 1 leaves the optional empty, so no embedding scale is passed on.
    if (c.scaleEmb != 1.0f) embeddingScale = c.scaleEmb;
    return std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                          makePreNormBlocks(s), makeRMSNorm(c.hiddenSize, c.rmsNormEps), InnerKeys{},
                                          embeddingScale);
}

}  // namespace

// The inner model reads c before the move into configuration_, which head and sanitize use later.
MiniCPMModel::MiniCPMModel(MiniCPMConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   miniCPMInner(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

// Scales first and then lets the base class project, so tied and separate heads are treated alike.
// A hidden size of 2304 with a base of 256 gives 9. Both sizes are cast before dividing, which
// keeps a fractional ratio. The divisor takes h's dtype so that half-precision states are not
// widened, and a zero ratio skips the division.
Array MiniCPMModel::head(const Array& h) const {
    const float r = static_cast<float>(configuration_.hiddenSize) / static_cast<float>(configuration_.dimModelBase);
    return DecoderModel::head(r != 0.0f ? h / Array(r, h.dtype()) : h);
}

runtime::WeightMap MiniCPMModel::sanitize(runtime::WeightMap weights) const {
    // A tied head projects with the embedding matrix, so a stored head weight would have no
    // parameter to fill.
    return dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace brevon::architectures
