/*
 * Turns a JSON configuration into a Phi decoder and writes the configuration back out. Decoding
 * checks the sizes, because the construction code divides and allocates by them without checking
 * again. The model constructor then builds the embedding, the blocks and the final norm from that
 * one configuration and hands them to the shared decoder base. What is specific to this model is
 * the shapes, the layer choices and the weight key names.
 */
#include "architectures/phi.h"

#include <cmath>
#include <utility>

#include "architectures/configuration_checks.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

PhiConfiguration PhiConfiguration::decode(const Decoder& d) {
    PhiConfiguration c;
    c.maxPositionalEmbeddings = d.decode<int>("max_position_embeddings");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    // Read after num_attention_heads because that count is the fallback: 32 heads without this key
    // give 32 key/value heads, one per query head.
    c.kvHeads = d.decode<int>("num_key_value_heads", c.attentionHeads);
    c.partialRotaryFactor = d.decode<float>("partial_rotary_factor");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.layerNormEps = d.decode<float>("layer_norm_eps");
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);

    // The zero test comes first so that it short-circuits the remainder, which would otherwise
    // divide by zero.
    if (c.attentionHeads <= 0 || c.hiddenSize % c.attentionHeads != 0) {
        d.member("hidden_size").dataCorrupted("hidden_size must be divisible by num_heads");
    }
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize);
    // headDim() divides by the head count, so this must follow the head-count check. Hidden size
    // 2560, 32 heads and factor 0.5 give heads 80 wide with 40 rotary dimensions.
    requireRotaryDims(d, "partial_rotary_factor", c.partialRotaryFactor, c.headDim());
    return c;
}

Json PhiConfiguration::toJson() const {
    Json j = Json::object();
    j["max_position_embeddings"] = maxPositionalEmbeddings;
    j["vocab_size"] = vocabularySize;
    j["hidden_size"] = hiddenSize;
    j["num_attention_heads"] = attentionHeads;
    j["num_hidden_layers"] = hiddenLayers;
    j["num_key_value_heads"] = kvHeads;
    j["partial_rotary_factor"] = partialRotaryFactor;
    j["intermediate_size"] = intermediateSize;
    j["layer_norm_eps"] = layerNormEps;
    j["rope_theta"] = ropeTheta;
    return j;
}

namespace {

AttentionShape phiAttentionShape(const PhiConfiguration& c) {
    AttentionShape s;
    s.hiddenSize = c.hiddenSize;
    s.heads = c.attentionHeads;
    s.kvHeads = c.kvHeads;
    s.headDim = c.headDim();
    s.queryBias = s.keyBias = s.valueBias = s.outputBias = true;
    s.outputKey = "dense";
    s.scale = std::sqrt(1.0f / static_cast<float>(s.headDim));
    s.float32Queries = true;
    return s;
}

std::shared_ptr<DecoderInner> phiInner(const PhiConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        // The null in place of a second norm leaves one layer norm per block, whose output feeds
        // both attention and MLP.
        blocks.push_back(std::make_shared<DecoderBlock>(
            std::make_shared<PhiAttention>(c),
            std::make_shared<GeluMLP>(c.hiddenSize, c.intermediateSize, true, true, "fc1", "fc2", true),
            makeLayerNorm(c.hiddenSize, c.layerNormEps), nullptr));
    }
    return std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                          std::move(blocks), makeLayerNorm(c.hiddenSize, c.layerNormEps),
                                          InnerKeys{.norm = "final_layernorm"});
}

}  // namespace

PhiAttention::PhiAttention(const PhiConfiguration& c)
    : DenseAttention(phiAttentionShape(c), std::make_shared<tensor::nn::RoPE>(c.ropeDims(), false, c.ropeTheta, 1.0f)),
      args(c),
      heads(c.attentionHeads),
      headDim(c.headDim()) {}

// The base is initialised before configuration_, so c is still intact while phiInner reads it and
// is moved from only at the end.
PhiModel::PhiModel(PhiConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   phiInner(c), HeadOptions{.tied = false, .bias = true}),
      configuration_(std::move(c)) {}

}  // namespace brevon::architectures
