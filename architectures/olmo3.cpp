/*
 * Builds a decoder whose layers differ by kind, with the strings in layerTypes deciding rotary
 * embedding, attention mask and cache for each layer. decode settles that list once, and
 * olmo3Rope, the forward pass and newCache all test it against "full_attention", so any other
 * string is handled as a sliding layer. These three places must keep agreeing: a layer given the
 * mask of one kind and the cache of the other would attend over the wrong positions. Caches are
 * matched to layers purely by index.
 */
#include "architectures/olmo3.h"

#include <algorithm>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/rope.h"
#include "tensor/nn/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

// With 8 layers, indexes 3 and 7 are full and the other six sliding. Fewer than 4 layers gives no
// full layer, and zero gives an empty list.
std::vector<std::string> defaultOlmo3LayerTypes(int layers) {
    std::vector<std::string> types;
    for (int i = 0; i < layers; ++i) types.push_back((i + 1) % 4 == 0 ? "full_attention" : "sliding_attention");
    return types;
}

Olmo3Configuration Olmo3Configuration::decode(const Decoder& d) {
    Olmo3Configuration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.headDimensions = d.decodeIfPresent<int>("head_dim");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.slidingWindow = d.decode<int>("sliding_window");
    // Falls back to one key/value head per query head, so attentionHeads has to be read before
    // this line.
    c.kvHeads = d.decode<int>("num_key_value_heads", c.attentionHeads);
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.attentionBias = d.decode<bool>("attention_bias", false);
    auto types = d.decodeIfPresent<std::vector<std::string>>("layer_types");
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);

    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, c.headDimensions.has_value());
    if (c.headDimensions) requirePositive(d, "head_dim", *c.headDimensions);
    requirePositive(d, "sliding_window", c.slidingWindow);
    // The default list is built only after hiddenLayers has been through the size check, since its
    // length follows from that count.
    c.layerTypes = types ? std::move(*types) : defaultOlmo3LayerTypes(c.hiddenLayers);
    // A short list would make isFullAttention index past the end. A longer one is accepted: the
    // loops stop at hiddenLayers and ignore the surplus entries.
    if (static_cast<long long>(c.layerTypes.size()) < c.hiddenLayers) {
        d.member("layer_types")
            .dataCorrupted("layer_types has " + std::to_string(c.layerTypes.size()) + " entries for " +
                           std::to_string(c.hiddenLayers) + " layers");
    }
    return c;
}

Json Olmo3Configuration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    // Written only when it was set, so that decoding the result again still derives the width from
    // hiddenSize and attentionHeads.
    if (headDimensions) j["head_dim"] = *headDimensions;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["num_key_value_heads"] = kvHeads;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["sliding_window"] = slidingWindow;
    j["rope_theta"] = ropeTheta;
    j["attention_bias"] = attentionBias;
    j["layer_types"] = layerTypes;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["tie_word_embeddings"] = tieWordEmbeddings;
    return j;
}

namespace {

std::shared_ptr<tensor::nn::OffsetLayer> olmo3Rope(const Olmo3Configuration& c, int layer) {
    // Only full layers receive ropeScaling and maxPositionEmbeddings. Sliding layers keep the
    // plain base with a scale of 1, whatever the configuration says about scaling.
    if (c.isFullAttention(layer)) {
        return runtime::initializeRope(c.resolvedHeadDim(), c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
    }
    return std::make_shared<tensor::nn::RoPE>(c.resolvedHeadDim(), false, c.ropeTheta, 1.0f);
}

std::vector<std::shared_ptr<DecoderLayer>> olmo3Blocks(const Olmo3Configuration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        blocks.push_back(std::make_shared<PostNormBlock>(std::make_shared<Olmo3Attention>(c, i),
                                                         std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize),
                                                         c.hiddenSize, c.rmsNormEps));
    }
    return blocks;
}

// Returning 0 for a missing kind keeps the result usable as a cache index. If no entry is
// "full_attention", the full mask is made from layer 0's cache but no layer picks it.
int firstIndexOf(const std::vector<std::string>& types, const std::string& kind) {
    const auto it = std::find(types.begin(), types.end(), kind);
    return it == types.end() ? 0 : static_cast<int>(it - types.begin());
}

}  // namespace

// The layer parameter, not the layerIdx member, goes to olmo3Rope because members are not yet
// initialised while the base class is being built.
Olmo3Attention::Olmo3Attention(const Olmo3Configuration& c, int layer)
    : DenseAttention(olmoAttentionShape(c.hiddenSize, c.attentionHeads, c.kvHeads, c.resolvedHeadDim(), c.attentionBias,
                                        c.rmsNormEps),
                     olmo3Rope(c, layer)),
      args(c),
      layerIdx(layer) {}

Olmo3ModelInner::Olmo3ModelInner(const Olmo3Configuration& c)
    : DecoderInner(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize), olmo3Blocks(c),
                   makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      slidingWindow(c.slidingWindow),
      layerTypes(c.layerTypes),
      swaIdx(firstIndexOf(c.layerTypes, "sliding_attention")),
      gaIdx(firstIndexOf(c.layerTypes, "full_attention")) {}

Array Olmo3ModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    // The loop below indexes cache by layer, so the list must be either empty, meaning no caching,
    // or hold an entry for each layer.
    checkCacheCount(cache, layers.size());
    Array h = (*embedTokens)(inputs);
    // The bound covers an empty cache list and also an index found in the surplus part of
    // layerTypes. With 4 layers and 6 entries whose first full one is at 5, gaIdx is 5 and this
    // yields null.
    const auto cacheAt = [&](int i) -> std::shared_ptr<KVCache> {
        return i < static_cast<int>(cache.size()) ? cache[static_cast<size_t>(i)] : nullptr;
    };
    // Both masks are made once, before any layer runs, so they describe the caches as they stood
    // at the start of the pass. One cache can speak for its whole kind because layers of a kind
    // are fed the same tokens in step.
    const AttentionMaskMode fullMask = runtime::createAttentionMask(h, cacheAt(gaIdx));
    const AttentionMaskMode slidingMask = runtime::createAttentionMask(h, cacheAt(swaIdx), slidingWindow);
    for (size_t i = 0; i < layers.size(); ++i) {
        const bool full = layerTypes[i] == "full_attention";
        h = (*layers[i])(h, full ? fullMask : slidingMask, cache.empty() ? nullptr : cache[i]);
    }
    return (*norm)(h);
}

Olmo3Model::Olmo3Model(Olmo3Configuration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<Olmo3ModelInner>(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      args_(std::move(c)) {}

// Entry i belongs to layer i. The choice uses the same test as the forward pass, so a windowed
// cache meets the windowed mask and both take their length from slidingWindow.
KVCacheList Olmo3Model::newCache(const std::optional<runtime::GenerateParameters>&) const {
    KVCacheList caches;
    for (int i = 0; i < args_.hiddenLayers; ++i) {
        if (args_.isFullAttention(i)) {
            caches.push_back(std::make_shared<runtime::KVCacheSimple>());
        } else {
            caches.push_back(std::make_shared<runtime::RotatingKVCache>(args_.slidingWindow, 0, 256));
        }
    }
    return caches;
}

// Rotary frequencies are computed from the configuration by the layers' rope objects, so stored
// copies have no parameter to go to.
runtime::WeightMap Olmo3Model::sanitize(runtime::WeightMap weights) const {
    return dropKeysContaining(std::move(weights), "self_attn.rotary_emb.inv_freq");
}

}  // namespace brevon::architectures
