/*
 * Builds and runs a decoder whose layers differ in attention kind and feed-forward kind, both
 * picked by per-layer lists. Decoding checks the attention and feed-forward settings only for the
 * kinds that occur, and the constructors rely on those checks. A forward pass embeds the tokens,
 * makes one mask per attention kind from the cache of a representative layer, and hands each layer
 * the mask and cache that match it. The caches must therefore follow the same per-layer pattern as
 * the layers, and checkpoint weights must pass through sanitize to reach the built layout.
 */
#include "architectures/mimo_v2_flash.h"

#include <tuple>
#include <utility>

#include "architectures/cache_checks.h"
#include "architectures/configuration_checks.h"
#include "architectures/grouped_moe_fields.h"
#include "architectures/weight_maps.h"
#include "model-runtime/attention.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/internal/attention_ops.h"
#include "model-runtime/rope.h"
#include "tensor/nn/rope.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;

MiMoV2FlashConfiguration MiMoV2FlashConfiguration::decode(const Decoder& d) {
    MiMoV2FlashConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.hybridLayerPattern = d.decode<std::vector<int>>("hybrid_layer_pattern");
    c.moeLayerFreq = d.decode<std::vector<int>>("moe_layer_freq");
    c.addSwaAttentionSinkBias = d.decode<bool>("add_swa_attention_sink_bias");
    c.addFullAttentionSinkBias = d.decode<bool>("add_full_attention_sink_bias");
    c.slidingWindowSize = d.decode<int>("sliding_window_size");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    // Fills the expert fields that have no line of their own here, among them nRoutedExperts,
    // which is checked further down.
    decodeGroupedExpertFields(d, c);
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.topkMethod = d.decode<std::string>("topk_method");
    c.scoringFunc = d.decode<std::string>("scoring_func");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.layernormEpsilon = d.decode<float>("layernorm_epsilon");
    c.ropeTheta = d.decode<float>("rope_theta");
    c.swaRopeTheta = d.decode<float>("swa_rope_theta");
    c.swaAttentionHeads = d.decode<int>("swa_num_attention_heads");
    c.swaKvHeads = d.decode<int>("swa_num_key_value_heads");
    c.headDim = d.decode<int>("head_dim");
    c.vHeadDim = d.decode<int>("v_head_dim");
    c.swaHeadDim = d.decode<int>("swa_head_dim");
    c.swaVHeadDim = d.decode<int>("swa_v_head_dim");
    c.partialRotaryFactor = d.decode<float>("partial_rotary_factor");

    requirePositive(d, "vocab_size", c.vocabularySize);
    requireNonNegative(d, "num_hidden_layers", c.hiddenLayers);
    requirePositive(d, "hidden_size", c.hiddenSize);
    // The non-negative check must come before this cast, because -1 would turn into a huge size_t
    // and both lists would look too short.
    const size_t layers = static_cast<size_t>(c.hiddenLayers);
    for (const auto& [key, list] :
         {std::pair{"hybrid_layer_pattern", &c.hybridLayerPattern}, std::pair{"moe_layer_freq", &c.moeLayerFreq}}) {
        // isSliding and isMoELayer index with at(), so a short list would otherwise surface as an
        // out_of_range exception without the key's name. A model of 48 layers needs at least 48
        // entries in each list.
        if (list->size() < layers) {
            d.member(key).dataCorrupted(std::string(key) + " has " + std::to_string(list->size()) + " entries for " +
                                        std::to_string(layers) + " layers");
        }
    }
    // Records which kinds occur, so that settings of an unused kind are not refused. A pattern of
    // {0, 0} leaves sliding false, and the swa_ head settings may then be zero. An entry other
    // than 1 counts as global or dense.
    bool sliding = false, global = false, experts = false, dense = false;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        (c.isSliding(i) ? sliding : global) = true;
        (c.isMoELayer(i) ? experts : dense) = true;
    }
    // Checks one attention kind under its own JSON key names, so that an error points at the key
    // to correct. The key/value count must be known positive before h % k, since a remainder by
    // zero is undefined. 64 heads with 4 key/value heads pass, while 64 with 6 leave a remainder
    // of 4 and are refused.
    const auto attentionKind = [&](const char* heads, int h, const char* kv, int k, const char* dim, int dk,
                                   const char* vdim, int dv) {
        requirePositive(d, heads, h);
        requirePositive(d, kv, k);
        if (h % k != 0) {
            d.member(kv).dataCorrupted(std::string(heads) + " (" + std::to_string(h) + ") must be a multiple of " + kv +
                                       " (" + std::to_string(k) + ")");
        }
        requirePositive(d, dim, dk);
        requirePositive(d, vdim, dv);
        // Both kinds share one rotary factor, but the rotated width also depends on the head
        // width, so the check runs for each kind in use.
        requireRotaryDims(d, "partial_rotary_factor", c.partialRotaryFactor, dk);
    };
    if (global) {
        attentionKind("num_attention_heads", c.attentionHeads, "num_key_value_heads", c.kvHeads, "head_dim", c.headDim,
                      "v_head_dim", c.vHeadDim);
    }
    if (sliding) {
        attentionKind("swa_num_attention_heads", c.swaAttentionHeads, "swa_num_key_value_heads", c.swaKvHeads,
                      "swa_head_dim", c.swaHeadDim, "swa_v_head_dim", c.swaVHeadDim);
        // Only sliding layers need a window: it sizes their rotating caches and limits their mask.
        requirePositive(d, "sliding_window_size", c.slidingWindowSize);
    }
    if (dense) requirePositive(d, "intermediate_size", c.intermediateSize);
    if (experts) {
        // The count stays optional because a model with dense layers only has no use for it.
        if (!c.nRoutedExperts) d.member("n_routed_experts").dataCorrupted("MiMoV2FlashMoE requires nRoutedExperts.");
        requireNoAuxExpertSettings(d, c);
    }
    return c;
}

Json MiMoV2FlashConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hybrid_layer_pattern"] = hybridLayerPattern;
    j["moe_layer_freq"] = moeLayerFreq;
    j["add_swa_attention_sink_bias"] = addSwaAttentionSinkBias;
    j["add_full_attention_sink_bias"] = addFullAttentionSinkBias;
    j["sliding_window_size"] = slidingWindowSize;
    j["vocab_size"] = vocabularySize;
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    encodeGroupedExpertFields(*this, j);
    j["num_hidden_layers"] = hiddenLayers;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    j["topk_method"] = topkMethod;
    j["scoring_func"] = scoringFunc;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["layernorm_epsilon"] = layernormEpsilon;
    j["rope_theta"] = ropeTheta;
    j["swa_rope_theta"] = swaRopeTheta;
    j["swa_num_attention_heads"] = swaAttentionHeads;
    j["swa_num_key_value_heads"] = swaKvHeads;
    j["head_dim"] = headDim;
    j["v_head_dim"] = vHeadDim;
    j["swa_head_dim"] = swaHeadDim;
    j["swa_v_head_dim"] = swaVHeadDim;
    j["partial_rotary_factor"] = partialRotaryFactor;
    return j;
}

int MiMoV2FlashConfiguration::rotaryDims(int headWidth) const {
    // With a factor of 0.334, a head width of 192 gives 64.128 and thus 64 rotated features. The
    // cast drops the fraction, so a product just below a whole number loses one.
    return static_cast<int>(partialRotaryFactor * static_cast<float>(headWidth));
}

// Picks the layer whose cache stands for the sliding layers when their mask is made: {0, 0, 1, 1}
// gives 2. Without a sliding entry the result is 0, and the mask made from that cache goes unused.
int MiMoV2FlashConfiguration::swaIdx() const {
    for (size_t i = 0; i < hybridLayerPattern.size(); ++i) {
        if (hybridLayerPattern[i] == 1) return static_cast<int>(i);
    }
    return 0;
}

// The counterpart for global layers: {1, 1, 0} gives 2, so the global mask is sized by a growing
// cache and not by a rotating one.
int MiMoV2FlashConfiguration::gaIdx() const {
    for (size_t i = 0; i < hybridLayerPattern.size(); ++i) {
        if (hybridLayerPattern[i] == 0) return static_cast<int>(i);
    }
    return 0;
}

GroupedRouterOptions MiMoV2FlashConfiguration::routerOptions() const {
    return mimoV2FlashRouterOptions(groupedRouterSettings(*this));
}

// The initialisers read isSlidingWindow, the head counts and the widths, which works because the
// class declares those members before the projections, the sink bias and the rotary embedding;
// keep that order. Queries and keys share headDim because they are multiplied together, while
// values may have another width. With 64 heads, headDim 192 and vHeadDim 128, q_proj gives 12288
// features and o_proj takes 8192.
MiMoV2FlashAttention::MiMoV2FlashAttention(const MiMoV2FlashConfiguration& c, int layer)
    : isSlidingWindow(c.isSliding(layer)),
      hasSinks(c.hasSinks(layer)),
      heads(isSlidingWindow ? c.swaAttentionHeads : c.attentionHeads),
      kvHeads(isSlidingWindow ? c.swaKvHeads : c.kvHeads),
      headDim(isSlidingWindow ? c.swaHeadDim : c.headDim),
      vHeadDim(isSlidingWindow ? c.swaVHeadDim : c.vHeadDim),
      qProj(std::make_shared<nn::Linear>(c.hiddenSize, heads * headDim, false)),
      kProj(std::make_shared<nn::Linear>(c.hiddenSize, kvHeads * headDim, false)),
      vProj(std::make_shared<nn::Linear>(c.hiddenSize, kvHeads * vHeadDim, false)),
      oProj(std::make_shared<nn::Linear>(heads * vHeadDim, c.hiddenSize, false)),
      attentionSinkBias(tensor::ones({heads}, tensor::float32)),
      rope(std::make_shared<nn::RoPE>(c.rotaryDims(headDim), false, isSlidingWindow ? c.swaRopeTheta : c.ropeTheta)) {
    // The scores are query-key products, so the scale follows headDim and not the value width.
    scale = inverseSqrtScale(headDim);
    registerModule("q_proj", qProj);
    registerModule("k_proj", kProj);
    registerModule("v_proj", vProj);
    registerModule("o_proj", oProj);
    // Registered even in a layer without sinks, which is why updateMissing makes an exception for
    // it.
    registerParameter("attention_sink_bias", attentionSinkBias);
    registerModule("rope", rope);
}

// Returning early skips the base class's handling of a missing parameter and leaves the bias at
// ones. Other parameters, and the bias of a layer that has sinks, still go to the base class.
void MiMoV2FlashAttention::updateMissing(const std::string& parameter, nn::VerifyUpdate verify, const std::string& path,
                                         const std::string& modulePath) {
    // A layer without sinks never reads its sink logits, so checkpoints may leave them out.
    if (parameter == "attention_sink_bias" && !hasSinks) return;
    nn::Module::updateMissing(parameter, verify, path, modulePath);
}

Array MiMoV2FlashAttention::operator()(const Array& x, const AttentionMaskMode& mask,
                                       const std::shared_ptr<KVCache>& cache) const {
    const int batch = x.shape(0);
    const int length = x.shape(1);
    // Moves the head axis ahead of the sequence axis, as attention expects. With batch 1, length 5
    // and 4 heads of width 192, [1, 5, 768] becomes [1, 4, 5, 192].
    auto split = [&](const Array& a, int count, int width) {
        return tensor::transpose(tensor::reshape(a, {batch, length, count, width}), {0, 2, 1, 3});
    };
    Array queries = split((*qProj)(x), heads, headDim);
    Array keys = split((*kProj)(x), kvHeads, headDim);
    Array values = split((*vProj)(x), kvHeads, vHeadDim);
    // The offset must be read before the cache is updated, because the update moves it past the
    // new tokens. With 10 tokens cached and 3 new ones, the new ones take positions 10 to 12.
    // Queries and keys need the same offset, and values are not rotated.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    queries = (*rope)(queries, offset);
    keys = (*rope)(keys, offset);
    Array output;
    // The sink logits go straight to the attention call, so this branch bypasses
    // attentionWithCacheUpdate and has to update the cache itself. Doing both would store the new
    // tokens twice.
    if (hasSinks) {
        if (cache) {
            // Checked before the update, so a refused cache has not been changed by this layer.
            requireUnquantizedCache(cache, "mimo_v2_flash");
            std::tie(keys, values) = cache->update(keys, values);
        }
        output = runtime::internal::scaledDotProductAttention(queries, keys, values, scale, mask, attentionSinkBias);
    } else {
        output = runtime::attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
    }
    // Undoes the split: the last axis becomes heads * vHeadDim, the input width of o_proj.
    output = tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, length, -1});
    return (*oProj)(output);
}

MiMoV2FlashDecoderLayer::MiMoV2FlashDecoderLayer(const MiMoV2FlashConfiguration& c, int layer)
    : isSlidingWindow(c.isSliding(layer)),
      selfAttn(std::make_shared<MiMoV2FlashAttention>(c, layer)),
      inputLayerNorm(makeRMSNorm(c.hiddenSize, c.layernormEpsilon)),
      postAttentionLayerNorm(makeRMSNorm(c.hiddenSize, c.layernormEpsilon)) {
    // The layer index lets the shared builder choose between a dense and an expert feed-forward,
    // both of which fit behind the same one-input interface.
    mlp = groupedMoEFeedForward(c, layer, c.routerOptions());
    registerModule("self_attn", selfAttn);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array MiMoV2FlashDecoderLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                          const std::shared_ptr<KVCache>& cache) const {
    const Array h = x + (*selfAttn)((*inputLayerNorm)(x), mask, cache);
    return h + (*mlp)((*postAttentionLayerNorm)(h));
}

namespace {

// Creates no other layer type, and the cast in the inner model's forward pass depends on that.
std::vector<std::shared_ptr<DecoderLayer>> mimoLayers(const MiMoV2FlashConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (int i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<MiMoV2FlashDecoderLayer>(c, i));
    return layers;
}

}  // namespace

MiMoV2FlashModelInner::MiMoV2FlashModelInner(const MiMoV2FlashConfiguration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize), mimoLayers(c),
                   makeRMSNorm(c.hiddenSize, c.layernormEpsilon)),
      swaIdx(c.swaIdx()),
      gaIdx(c.gaIdx()),
      slidingWindowSize(c.slidingWindowSize) {}

// The cache count is checked first because the lookup below does not check its index. An empty
// list means running without caches, and each layer then gets a null one.
Array MiMoV2FlashModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    checkCacheCount(cache, layers.size());
    Array h = embed(inputs);
    const auto at = [&](int i) { return cache.empty() ? nullptr : cache[static_cast<size_t>(i)]; };
    // Both masks are made before the loop, because the layers advance their caches as they run and
    // a later mask would count the new tokens twice. One mask per kind is enough, since layers of
    // a kind advance together.
    const AttentionMaskMode globalMask = runtime::createAttentionMask(h, at(gaIdx));
    const AttentionMaskMode slidingMask = runtime::createAttentionMask(h, at(swaIdx), slidingWindowSize);
    for (size_t i = 0; i < layers.size(); ++i) {
        const auto& layer = static_cast<const MiMoV2FlashDecoderLayer&>(*layers[i]);
        h = layer(h, layer.isSlidingWindow ? slidingMask : globalMask, at(static_cast<int>(i)));
    }
    return (*norm)(h);
}

// The configuration has no tying flag, so the head is always separate from the embedding. The
// inner model is complete before c is moved into configuration_.
MiMoV2FlashModel::MiMoV2FlashModel(MiMoV2FlashConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<MiMoV2FlashModelInner>(c), HeadOptions{.tied = false}),
      configuration_(std::move(c)) {}

// Uses the same test as the attention layers, in the same order, so position i holds the cache for
// layer i. A pattern of {0, 1, 1} gives one growing cache followed by two rotating ones.
KVCacheList MiMoV2FlashModel::newCache(const std::optional<runtime::GenerateParameters>&) const {
    KVCacheList caches;
    for (int i = 0; i < configuration_.hiddenLayers; ++i) {
        if (configuration_.isSliding(i)) {
            caches.push_back(std::make_shared<runtime::RotatingKVCache>(configuration_.slidingWindowSize, 0, 256));
        } else {
            caches.push_back(std::make_shared<runtime::KVCacheSimple>());
        }
    }
    return caches;
}

runtime::WeightMap MiMoV2FlashModel::sanitize(runtime::WeightMap weights) const {
    // Runs before stacking, while each expert's weight still sits under its own name beside its
    // scale.
    weights = dequantizeWeightScaleInvBlocks(std::move(weights));
    // decode guarantees a count whenever an expert layer exists, so the 1 is a fallback for models
    // with dense layers only. The loop below visits dense layers as well.
    const int experts = configuration_.nRoutedExperts.value_or(1);
    for (int l = 0; l < configuration_.hiddenLayers; ++l) {
        weights = stackExperts(std::move(weights), "model.layers." + std::to_string(l) + ".mlp", experts,
                               {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
    }
    // The prefix has no closing dot, so "model.mtp.0" and "model.mtp_layers.0" both match.
    return dropKeysWithPrefix(std::move(weights), "model.mtp");
}

}  // namespace brevon::architectures
