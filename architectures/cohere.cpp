/*
 * Turns a Cohere configuration into a decoder assembled from the shared dense parts, adding only
 * its own head. Decoding checks the sizes, cohereInner builds the layers from them, and the head
 * multiplies the embedding table's logits by the configured scale.
 */
#include "architectures/cohere.h"

#include <utility>

#include "architectures/configuration_checks.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

CohereConfiguration CohereConfiguration::decode(const Decoder& d) {
    CohereConfiguration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.layerNormEps = d.decode<float>("layer_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.ropeTheta = d.decode<float>("rope_theta", 8000000.0f);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");
    c.logitScale = d.decode<float>("logit_scale");
    // Set here instead of read, so a "rope_traditional" key in the file has no effect.
    c.ropeTraditional = true;
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize);
    return c;
}

Json CohereConfiguration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    j["rope_theta"] = ropeTheta;
    j["vocab_size"] = vocabularySize;
    j["layer_norm_eps"] = layerNormEps;
    j["logit_scale"] = logitScale;
    j["rope_traditional"] = ropeTraditional;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    return j;
}

namespace {

// Builds the layers, each with its own attention, rotary module, MLP and norm.
std::shared_ptr<DecoderInner> cohereInner(const CohereConfiguration& c) {
    AttentionShape s;
    s.hiddenSize = c.hiddenSize;
    s.heads = c.attentionHeads;
    s.kvHeads = c.kvHeads;
    // Needs a nonzero head count; 4096 over 32 heads gives 128.
    s.headDim = c.hiddenSize / c.attentionHeads;
    s.scale = inverseSqrtScale(s.headDim);
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        // The null argument stands where a second norm would go, as attention and MLP share one.
        // The rotary scale is fixed at 1.0, so ropeScaling changes nothing here.
        blocks.push_back(std::make_shared<DecoderBlock>(
            std::make_shared<DenseAttention>(
                s, std::make_shared<tensor::nn::RoPE>(s.headDim, c.ropeTraditional, c.ropeTheta, 1.0f)),
            std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize), makeLayerNorm(c.hiddenSize, c.layerNormEps),
            nullptr));
    }
    return std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                          std::move(blocks), makeLayerNorm(c.hiddenSize, c.layerNormEps));
}

}  // namespace

// c is moved last, after the base class has read it.
CohereModel::CohereModel(CohereConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   cohereInner(c), HeadOptions{.tied = true}),
      configuration_(std::move(c)) {}

// Reuses the embedding table as the output projection, so no separate head weight is involved; a
// raw logit of 8 with a scale of 0.0625 becomes 0.5.
Array CohereModel::head(const Array& h) const {
    return scaleBy(model()->embedTokens->asLinear(h), configuration_.logitScale);
}

}  // namespace brevon::architectures
