/*
 * Builds the EXAONE 4 decoder and runs its forward pass, in which each layer's kind decides its
 * position encoding, mask and cache. The kind comes from layerKind alone, which the attention
 * constructor, the inner model's local flags and newCache all consult, so the three agree on every
 * layer. A step embeds the tokens, makes one mask for local layers and one for the rest, then
 * passes the hidden state through the blocks and the final norm. Caches are matched to layers by
 * index, so a cache list must keep the order newCache gives it.
 */
#include "architectures/exaone4.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;
using LayerKind = Exaone4Configuration::LayerKind;

Exaone4Configuration Exaone4Configuration::decode(const Decoder& d) {
    Exaone4Configuration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.ropeTheta = d.decode<float>("rope_theta");
    c.headDim = d.decode<int>("head_dim");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings");
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");
    c.slidingWindow = d.decodeIfPresent<int>("sliding_window");
    c.slidingWindowPattern = d.decodeIfPresent<std::string>("sliding_window_pattern");

    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, true);
    requirePositive(d, "head_dim", c.headDim);
    // The two window keys are checked separately because either may be present without the other.
    // A window without a pattern leaves every layer of kind none, so the window then has no
    // effect.
    if (c.slidingWindow) requirePositive(d, "sliding_window", *c.slidingWindow);
    if (c.slidingWindowPattern && c.slidingWindowPattern->empty()) {
        d.member("sliding_window_pattern").dataCorrupted("sliding_window_pattern must not be empty");
    }
    return c;
}

// Optional keys that are unset are left out rather than written as null, so decoding the result
// finds them absent again.
Json Exaone4Configuration::toJson() const {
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
    j["head_dim"] = headDim;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    if (slidingWindow) j["sliding_window"] = *slidingWindow;
    if (slidingWindowPattern) j["sliding_window_pattern"] = *slidingWindowPattern;
    return j;
}

// The pattern repeats over the layers: with "LLLG", layers 0 to 2 are local, layer 3 is global and
// layer 4 is local again. The match is on a capital L only. The empty test also protects the
// modulo from a zero length when the configuration did not come from decode.
LayerKind Exaone4Configuration::layerKind(int layer) const {
    if (!slidingWindowPattern || slidingWindowPattern->empty()) return LayerKind::none;
    const auto& p = *slidingWindowPattern;
    return p[static_cast<size_t>(layer) % p.size()] == 'L' ? LayerKind::local : LayerKind::global;
}

namespace {

AttentionShape exaone4AttentionShape(const Exaone4Configuration& c) {
    AttentionShape s;
    s.hiddenSize = c.hiddenSize;
    s.heads = c.attentionHeads;
    s.kvHeads = c.kvHeads;
    s.headDim = c.headDim;
    s.qkNorm = AttentionShape::QKNorm::perHead;
    s.qkNormEps = c.rmsNormEps;
    s.scale = inverseSqrtScale(c.headDim);
    return s;
}

// Blocks are made in layer order, since the position in this list is the index that the local
// flags and the caches are looked up by.
std::vector<std::shared_ptr<DecoderLayer>> exaone4Blocks(const Exaone4Configuration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        blocks.push_back(std::make_shared<PostNormBlock>(std::make_shared<Exaone4Attention>(c, c.layerKind(i)),
                                                         std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize),
                                                         c.hiddenSize, c.rmsNormEps));
    }
    return blocks;
}

}  // namespace

// A null rope is how a global layer goes without position encoding. Kind none is not local but
// still gets rotary positions, so useRope and isLocal are not interchangeable.
Exaone4Attention::Exaone4Attention(const Exaone4Configuration& c, LayerKind kind)
    : DenseAttention(exaone4AttentionShape(c), kind == LayerKind::global
                                                   ? nullptr
                                                   : runtime::initializeRope(c.headDim, c.ropeTheta, false,
                                                                             c.ropeScaling, c.maxPositionEmbeddings)),
      args(c),
      isLocal(kind == LayerKind::local),
      useRope(kind != LayerKind::global) {}

Exaone4ModelInner::Exaone4ModelInner(const Exaone4Configuration& c)
    : DecoderInner(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize), exaone4Blocks(c),
                   makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      slidingWindow(c.slidingWindow) {
    // Holds one flag per layer, worked out once here so the forward pass need not go back to the
    // pattern.
    for (int i = 0; i < c.hiddenLayers; ++i) local.push_back(c.layerKind(i) == LayerKind::local);
}

Array Exaone4ModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    // Must come before the loops below, which index local and cache with the same i and rely on
    // the counts matching. An empty list is also accepted and means running without caches.
    checkCacheCount(cache, layers.size());
    Array h = (*embedTokens)(inputs);
    // Gives null when there are no caches or when no layer is of the wanted kind.
    const auto firstCache = [&](bool wantLocal) -> std::shared_ptr<KVCache> {
        for (size_t i = 0; i < cache.size(); ++i) {
            if (local[i] == wantLocal) return cache[i];
        }
        return nullptr;
    };
    // The masks describe the caches as they stand before this chunk goes in, so they are made
    // ahead of the layer loop. Without a window, local layers share the other layers' mask.
    const AttentionMaskMode otherMask = runtime::createAttentionMask(h, firstCache(false));
    const AttentionMaskMode localMask =
        slidingWindow ? runtime::createAttentionMask(h, firstCache(true), slidingWindow) : otherMask;
    for (size_t i = 0; i < layers.size(); ++i) {
        h = (*layers[i])(h, local[i] ? localMask : otherMask, cache.empty() ? nullptr : cache[i]);
    }
    return (*norm)(h);
}

Exaone4Model::Exaone4Model(Exaone4Configuration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<Exaone4ModelInner>(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

// The test for a rotating cache is the same pair of conditions that gives a layer the windowed
// mask; changing one without the other would pair a mask with a cache of a different length. With
// "LLLG", 8 layers and a window of 4096, layers 3 and 7 get unbounded caches and the other six
// hold 4096 positions.
KVCacheList Exaone4Model::newCache(const std::optional<runtime::GenerateParameters>&) const {
    KVCacheList caches;
    for (int i = 0; i < configuration_.hiddenLayers; ++i) {
        if (configuration_.slidingWindow && configuration_.layerKind(i) == LayerKind::local) {
            caches.push_back(std::make_shared<runtime::RotatingKVCache>(*configuration_.slidingWindow, 0, 256));
        } else {
            caches.push_back(std::make_shared<runtime::KVCacheSimple>());
        }
    }
    return caches;
}

// A tied model computes its output from the embedding matrix, so a separate head weight would have
// no parameter to load into.
runtime::WeightMap Exaone4Model::sanitize(runtime::WeightMap weights) const {
    return dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace brevon::architectures
