/*
 * Builds the AfMoE decoder from its JSON configuration and runs it. decode reads and checks the
 * sizes, afmoeLayers makes one layer per "layer_types" entry, and the constructors register
 * submodules under the names their weights carry; sanitize brings a checkpoint's keys to that
 * layout. In a forward pass the inner model makes one mask per attention kind, then hands each
 * layer the fitting mask and the cache at the layer's own index. newCache must therefore return
 * its caches in layer order and of the kind the layer expects.
 */
#include "architectures/afmoe.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/attention.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/rope.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;

// Absent keys keep the defaults of the struct. The checks come after all reads because several of
// them depend on more than one key, such as the layer types together with the window.
AfMoEConfiguration AfMoEConfiguration::decode(const Decoder& d) {
    AfMoEConfiguration c;
    c.modelType = d.decode<std::string>("model_type", c.modelType);
    c.vocabularySize = d.decode<int>("vocab_size", c.vocabularySize);
    c.hiddenSize = d.decode<int>("hidden_size", c.hiddenSize);
    c.intermediateSize = d.decode<int>("intermediate_size", c.intermediateSize);
    c.moeIntermediateSize = d.decode<int>("moe_intermediate_size", c.moeIntermediateSize);
    c.hiddenLayers = d.decode<int>("num_hidden_layers", c.hiddenLayers);
    c.attentionHeads = d.decode<int>("num_attention_heads", c.attentionHeads);
    c.kvHeads = d.decode<int>("num_key_value_heads", c.kvHeads);
    c.headDim = d.decode<int>("head_dim", c.headDim);
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings", c.maxPositionEmbeddings);
    c.rmsNormEps = d.decode<float>("rms_norm_eps", c.rmsNormEps);
    c.ropeTheta = d.decode<float>("rope_theta", c.ropeTheta);
    c.ropeScaling = d.decodeIfPresent<RopeScalingMap>("rope_scaling");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", c.tieWordEmbeddings);
    c.numExperts = d.decode<int>("num_experts", c.numExperts);
    c.numExpertsPerToken = d.decode<int>("num_experts_per_tok", c.numExpertsPerToken);
    c.numSharedExperts = d.decode<int>("num_shared_experts", c.numSharedExperts);
    c.numDenseLayers = d.decode<int>("num_dense_layers", c.numDenseLayers);
    c.routeNorm = d.decode<bool>("route_norm", c.routeNorm);
    c.routeScale = d.decode<float>("route_scale", c.routeScale);
    c.scoreFunc = d.decode<std::string>("score_func", c.scoreFunc);
    c.nGroup = d.decode<int>("n_group", c.nGroup);
    c.topkGroup = d.decode<int>("topk_group", c.topkGroup);
    // The only key read with neither a fallback nor an optional: layers() is the length of this
    // list, so no layer could be built without it.
    c.layerTypes = d.decode<std::vector<std::string>>("layer_types");
    c.slidingWindow = d.decode<int>("sliding_window", c.slidingWindow);
    c.mupEnabled = d.decode<bool>("mup_enabled", c.mupEnabled);

    requirePositive(d, "vocab_size", c.vocabularySize);
    requirePositive(d, "hidden_size", c.hiddenSize);
    requirePositive(d, "num_attention_heads", c.attentionHeads);
    requirePositive(d, "num_key_value_heads", c.kvHeads);
    requireGroupedHeads(d, c.attentionHeads, c.kvHeads);
    requirePositive(d, "head_dim", c.headDim);
    // Rotary embedding turns the values of a head in pairs, so an odd width matters only where a
    // layer uses it. The optional is tested for presence, so a sliding layer at index 0 counts
    // too.
    if (c.headDim % 2 != 0 && c.slidingIndex()) d.member("head_dim").dataCorrupted("head_dim must be even");
    if (c.slidingIndex()) requirePositive(d, "sliding_window", c.slidingWindow);
    if (c.numDenseLayers > 0) requirePositive(d, "intermediate_size", c.intermediateSize);
    // True when at least one expert layer exists: with 32 layers and 2 dense ones, layers 2 to 31
    // are expert layers. A purely dense model may leave the expert sizes unusable.
    if (c.layers() > c.numDenseLayers) {
        requirePositive(d, "moe_intermediate_size", c.moeIntermediateSize);
        requireGroupedRouterLimits(
            d, c.routerOptions(),
            {.experts = "num_experts", .topK = "num_experts_per_tok", .groups = "n_group", .keptGroups = "topk_group"});
    }
    return c;
}

// Writes under the same keys that decode reads. An unset "rope_scaling" is left out, so reading
// the result back leaves it unset again.
Json AfMoEConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["vocab_size"] = vocabularySize;
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    j["moe_intermediate_size"] = moeIntermediateSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    j["head_dim"] = headDim;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["rms_norm_eps"] = rmsNormEps;
    j["rope_theta"] = ropeTheta;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["num_experts"] = numExperts;
    j["num_experts_per_tok"] = numExpertsPerToken;
    j["num_shared_experts"] = numSharedExperts;
    j["num_dense_layers"] = numDenseLayers;
    j["route_norm"] = routeNorm;
    j["route_scale"] = routeScale;
    j["score_func"] = scoreFunc;
    j["n_group"] = nGroup;
    j["topk_group"] = topkGroup;
    j["layer_types"] = layerTypes;
    j["sliding_window"] = slidingWindow;
    j["mup_enabled"] = mupEnabled;
    return j;
}

// Any string other than "sliding_attention" gives a full-attention layer. An index outside the
// list throws std::out_of_range through at().
bool AfMoEConfiguration::isSliding(int layer) const {
    return layerTypes.at(static_cast<size_t>(layer)) == "sliding_attention";
}

// When every layer is sliding, the 0 returned here only selects the cache for a mask that no layer
// then uses.
int AfMoEConfiguration::fullAttentionIndex() const {
    for (int i = 0; i < layers(); ++i) {
        if (layerTypes[static_cast<size_t>(i)] == "full_attention") return i;
    }
    return 0;
}

std::optional<int> AfMoEConfiguration::slidingIndex() const {
    for (int i = 0; i < layers(); ++i) {
        if (isSliding(i)) return i;
    }
    return std::nullopt;
}

// Both the limit check in decode and each AfMoEMoE take their options from here, so the values
// checked are the values used.
GroupedRouterOptions AfMoEConfiguration::routerOptions() const {
    return afmoeRouterOptions({.experts = numExperts,
                               .topK = numExpertsPerToken,
                               .groups = nGroup,
                               .keptGroups = topkGroup,
                               .normTopkProb = routeNorm,
                               .routedScaling = routeScale,
                               .scoreFunction = scoreFunc});
}

// Projection widths follow head_dim, not hidden_size divided by the heads. With the defaults,
// queries and gate are 32 × 64 = 2048 wide, keys and values 4 × 64 = 256. The gate must be as wide
// as the joined heads because it multiplies them element by element.
AfMoEAttention::AfMoEAttention(const AfMoEConfiguration& c, bool sliding)
    : heads(c.attentionHeads),
      kvHeads(c.kvHeads),
      headDim(c.headDim),
      scale(inverseSqrtScale(c.headDim)),
      qProj(std::make_shared<nn::Linear>(c.hiddenSize, c.attentionHeads * c.headDim, false)),
      kProj(std::make_shared<nn::Linear>(c.hiddenSize, c.kvHeads * c.headDim, false)),
      vProj(std::make_shared<nn::Linear>(c.hiddenSize, c.kvHeads * c.headDim, false)),
      oProj(std::make_shared<nn::Linear>(c.attentionHeads * c.headDim, c.hiddenSize, false)),
      qNorm(makeRMSNorm(c.headDim, c.rmsNormEps)),
      kNorm(makeRMSNorm(c.headDim, c.rmsNormEps)),
      gateProj(std::make_shared<nn::Linear>(c.hiddenSize, c.attentionHeads * c.headDim, false)) {
    // Stays null on full-attention layers; operator() takes that as the sign to skip positions.
    if (sliding) rope = runtime::initializeRope(c.headDim, c.ropeTheta, false, c.ropeScaling, std::nullopt);
    registerModule("q_proj", qProj);
    registerModule("k_proj", kProj);
    registerModule("v_proj", vProj);
    registerModule("o_proj", oProj);
    registerModule("q_norm", qNorm);
    registerModule("k_norm", kNorm);
    registerModule("gate_proj", gateProj);
    registerModule("rope", rope);
}

// Takes x as [batch, length, hidden] and returns the same shape. The heads are split before the
// norms, so that each norm, built for headDim, works on one head's vector at a time.
Array AfMoEAttention::operator()(const Array& x, const AttentionMaskMode& mask,
                                 const std::shared_ptr<KVCache>& cache) const {
    const int batch = x.shape(0);
    const int length = x.shape(1);
    auto heads4 = [&](const Array& a, int count) {
        return tensor::transpose(tensor::reshape(a, {batch, length, count, headDim}), {0, 2, 1, 3});
    };
    Array queries = (*qNorm)(heads4((*qProj)(x), heads));
    Array keys = (*kNorm)(heads4((*kProj)(x), kvHeads));
    const Array values = heads4((*vProj)(x), kvHeads);
    if (rope) {
        // Read before the cache update below, so the new tokens continue the cached positions:
        // with offset 10 and length 3 they are rotated as positions 10, 11 and 12. Queries and
        // keys need the same offset.
        const int offset = cache ? static_cast<int>(cache->offset()) : 0;
        queries = (*rope)(queries, offset);
        keys = (*rope)(keys, offset);
    }
    Array output = runtime::attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
    // Undoes the head split; the -1 comes out as heads × headDim, the input width of both the
    // gating product and o_proj.
    output = tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, length, -1});
    return (*oProj)(output * tensor::sigmoid((*gateProj)(x)));
}

namespace {

// Exists to give the gate's weight the nested key "router.gate"; the computation itself stays in
// AfMoEMoE.
class AfMoERouter : public nn::Module {
public:
    AfMoERouter(int hiddenSize, int experts) : gate(std::make_shared<nn::Linear>(hiddenSize, experts, false)) {
        registerModule("gate", gate);
    }
    std::shared_ptr<nn::UnaryLayer> gate;
};

}  // namespace

AfMoEMoE::AfMoEMoE(const AfMoEConfiguration& c)
    : options(c.routerOptions()),
      expertBias(tensor::zeros({c.numExperts}, tensor::float32)),
      experts(std::make_shared<runtime::SwitchGLU>(c.hiddenSize, c.moeIntermediateSize, c.numExperts,
                                                   [](const Array& z) { return tensor::silu(z); })) {
    // The gate is copied out before r is moved away, as r is null afterwards. Both pointers share
    // one layer, and it is registered through the router alone, so its weight appears under a
    // single key.
    auto r = std::make_shared<AfMoERouter>(c.hiddenSize, c.numExperts);
    gate = r->gate;
    router = std::move(r);
    // Several shared experts are one MLP of their summed width, not separate modules: two of width
    // 1024 become one of 2048. With none, the pointer stays null and the forward pass skips it.
    if (c.numSharedExperts >= 1) {
        sharedExperts = std::make_shared<GatedMLP>(c.hiddenSize, c.moeIntermediateSize * c.numSharedExperts);
    }
    registerModule("router", router);
    registerParameter("expert_bias", expertBias);
    registerModule("experts", experts);
    registerModule("shared_experts", sharedExperts);
}

// The gate scores all experts for each token, routeGrouped picks indices and weights from them,
// and the experts run for those indices only. The shared experts see every token and are added
// without a routing weight.
Array AfMoEMoE::operator()(const Array& x) const {
    const Routing r = routeGrouped((*gate)(x), expertBias, options);
    Array y = mixGroupedExperts((*experts)(x, r.indices), r.weights, options);
    if (sharedExperts) y = y + (*sharedExperts)(x);
    return y;
}

// useSliding is passed on to the attention, which is valid because the class declares it before
// selfAttn and members are initialised in declaration order.
AfMoEDecoderLayer::AfMoEDecoderLayer(const AfMoEConfiguration& c, int layer)
    : useSliding(c.isSliding(layer)),
      selfAttn(std::make_shared<AfMoEAttention>(c, useSliding)),
      inputLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      preMlpLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      postMlpLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    if (c.isMoELayer(layer)) {
        mlp = std::make_shared<AfMoEMoE>(c);
    } else {
        mlp = std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize);
    }
    registerModule("self_attn", selfAttn);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
    registerModule("pre_mlp_layernorm", preMlpLayerNorm);
    registerModule("post_mlp_layernorm", postMlpLayerNorm);
}

// Each branch is normalised on its way in and again on its way out, before the addition; the
// running sum itself passes through unnormalised.
Array AfMoEDecoderLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                    const std::shared_ptr<KVCache>& cache) const {
    const Array r = x + (*postAttentionLayerNorm)((*selfAttn)((*inputLayerNorm)(x), mask, cache));
    return r + (*postMlpLayerNorm)((*mlp)((*preMlpLayerNorm)(r)));
}

namespace {

// Counts by "layer_types", as newCache does, so layers and caches match in number.
std::vector<std::shared_ptr<DecoderLayer>> afmoeLayers(const AfMoEConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (int i = 0; i < c.layers(); ++i) layers.push_back(std::make_shared<AfMoEDecoderLayer>(c, i));
    return layers;
}

// For a hidden size of 2048 the factor is about 45.25; no value means that the embeddings stay
// unscaled.
std::optional<float> mupScale(const AfMoEConfiguration& c) {
    if (!c.mupEnabled) return std::nullopt;
    return std::sqrt(static_cast<float>(c.hiddenSize));
}

}  // namespace

AfMoEModelInner::AfMoEModelInner(const AfMoEConfiguration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize), afmoeLayers(c),
                   makeRMSNorm(c.hiddenSize, c.rmsNormEps), InnerKeys{}, mupScale(c)),
      faIdx(c.fullAttentionIndex()),
      swaIdx(c.slidingIndex()),
      slidingWindow(c.slidingWindow) {}

Array AfMoEModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    // Must come before the first at(), which indexes the list without a bounds check. An empty
    // list means running without caches, and at() then gives null for each layer.
    checkCacheCount(cache, layers.size());
    Array h = embed(inputs);
    const auto at = [&](size_t i) { return cache.empty() ? nullptr : cache[i]; };
    // Both masks are made before the loop, while the caches still hold the state before this call.
    // One cache stands for all of its kind, since the layers of a kind advance together.
    const AttentionMaskMode fullMask = runtime::createAttentionMask(h, at(static_cast<size_t>(faIdx)));
    AttentionMaskMode slidingMask = fullMask;
    if (swaIdx) slidingMask = runtime::createAttentionMask(h, at(static_cast<size_t>(*swaIdx)), slidingWindow);
    for (size_t i = 0; i < layers.size(); ++i) {
        // The unchecked downcast holds because afmoeLayers creates nothing but AfMoEDecoderLayer;
        // it is needed to reach useSliding.
        const auto& layer = static_cast<const AfMoEDecoderLayer&>(*layers[i]);
        h = layer(h, layer.useSliding ? slidingMask : fullMask, at(i));
    }
    return (*norm)(h);
}

// The clamp keeps a negative layer count from becoming a huge vector length in the cast to size_t.
// The base class is initialised first, so c is still whole there and is moved only at the end.
AfMoEModel::AfMoEModel(AfMoEConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(std::max(c.hiddenLayers, 0)), c.kvHeads),
                   c.hiddenSize, std::make_shared<AfMoEModelInner>(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

// The choice must follow isSliding just as the layers do, because the inner model derives the
// windowed mask from the cache at the first sliding index.
KVCacheList AfMoEModel::newCache(const std::optional<runtime::GenerateParameters>&) const {
    KVCacheList caches;
    for (int i = 0; i < configuration_.layers(); ++i) {
        if (configuration_.isSliding(i)) {
            caches.push_back(std::make_shared<runtime::RotatingKVCache>(configuration_.slidingWindow, 0, 256));
        } else {
            caches.push_back(std::make_shared<runtime::KVCacheSimple>());
        }
    }
    return caches;
}

// Stacking has to come before the renaming, since it puts its results under "switch_mlp", where
// the loops below look for them.
runtime::WeightMap AfMoEModel::sanitize(runtime::WeightMap weights) const {
    const AfMoEConfiguration& c = configuration_;
    weights = dropKeysContaining(std::move(weights), "rotary_emb.inv_freq");
    weights = dropTiedHead(std::move(weights), c.tieWordEmbeddings);
    for (int l = c.numDenseLayers; l < c.hiddenLayers; ++l) {
        const std::string prefix = "model.layers." + std::to_string(l) + ".mlp";
        weights = stackExperts(std::move(weights), prefix, c.numExperts,
                               {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}});
        // The stacked experts live under "experts" in this layout, not "switch_mlp".
        const std::string from = prefix + ".switch_mlp.";
        // Keys are collected first because renaming entries while iterating over the same map
        // would disturb the iteration.
        std::vector<std::string> stacked;
        for (const auto& [key, value] : weights) {
            if (key.starts_with(from)) stacked.push_back(key);
        }
        for (const std::string& key : stacked) {
            // Moving the map node changes the key without touching the stored array:
            // "model.layers.2.mlp.switch_mlp.up_proj.weight" becomes
            // "model.layers.2.mlp.experts.up_proj.weight".
            auto node = weights.extract(key);
            node.key() = prefix + ".experts." + key.substr(from.size());
            weights.insert(std::move(node));
        }
    }
    return weights;
}

}  // namespace brevon::architectures
