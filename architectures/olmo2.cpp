#include "architectures/olmo2.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

Olmo2Configuration Olmo2Configuration::decode(const Decoder& d) {
    Olmo2Configuration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.headDimensions = d.decodeIfPresent<int>("head_dim");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads", c.attentionHeads);
    c.maxPositionEmbeddings = d.decodeIfPresent<int>("max_position_embeddings");
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.ropeTraditional = d.decode<bool>("rope_traditional", false);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", true);
    c.attentionBias = d.decode<bool>("attention_bias", false);
    c.mlpBias = d.decode<bool>("mlp_bias", false);

    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, c.headDimensions.has_value());
    if (c.headDimensions) requirePositive(d, "head_dim", *c.headDimensions);
    return c;
}

Json Olmo2Configuration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    if (headDimensions) j["head_dim"] = *headDimensions;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["num_key_value_heads"] = kvHeads;
    if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
    j["rope_theta"] = ropeTheta;
    j["rope_traditional"] = ropeTraditional;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["attention_bias"] = attentionBias;
    j["mlp_bias"] = mlpBias;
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
