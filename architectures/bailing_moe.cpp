/*
 * Builds a mixture-of-experts decoder in which the first layers may be dense and the later ones
 * route each token to a few experts. The decoded configuration decides per layer index which
 * feed-forward a block receives, and the same router options feed both the validation and the
 * gate. In a block, normalised input passes through attention with packed projections and then
 * through the feed-forward, each added back to its input. Embedding, final norm and head come from
 * the shared decoder classes, which get the layers in index order.
 */
#include "architectures/bailing_moe.h"

#include <utility>
#include <vector>

#include "architectures/configuration_checks.h"
#include "model-runtime/attention.h"
#include "model-runtime/rope.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;

BailingMoeConfiguration BailingMoeConfiguration::decode(const Decoder& d) {
    BailingMoeConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.maxPositionEmbeddings = d.decodeIfPresent<int>("max_position_embeddings");
    c.moeIntermediateSize = d.decode<int>("moe_intermediate_size");
    c.numExperts = d.decode<int>("num_experts");
    c.numSharedExperts = d.decode<int>("num_shared_experts");
    c.normTopkProb = d.decode<bool>("norm_topk_prob");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.numExpertsPerToken = d.decode<int>("num_experts_per_tok");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.ropeTheta = d.decode<float>("rope_theta");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.firstKDenseReplace = d.decode<int>("first_k_dense_replace");
    c.ropeScaling = d.decodeIfPresent<RopeScalingMap>("rope_scaling");
    c.useBias = d.decode<bool>("use_bias");
    c.useQKVBias = d.decode<bool>("use_qkv_bias");
    c.useQKNorm = d.decode<bool>("use_qk_norm");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings");
    c.partialRotaryFactor = d.decode<float>("partial_rotary_factor");
    c.moeRouterEnableExpertBias = d.decode<bool>("moe_router_enable_expert_bias");
    c.routedScalingFactor = d.decode<float>("routed_scaling_factor");
    c.scoreFunction = d.decode<std::string>("score_function");
    c.nGroup = d.decode<int>("n_group");
    c.topkGroup = d.decode<int>("topk_group");
    c.moeSharedExpertIntermediateSize = d.decodeIfPresent<int>("moe_shared_expert_intermediate_size");

    // The sizes are checked before headDim() is used in the rotary check below, since the width of
    // a head depends on them.
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize);
    requireRotaryDims(d, "partial_rotary_factor", c.partialRotaryFactor, c.headDim());
    // Expert settings are checked only if some layer will use them, so a fully dense configuration
    // may carry unusable ones.
    if (c.hasMoELayers()) {
        requirePositive(d, "moe_intermediate_size", c.moeIntermediateSize);
        if (c.numSharedExperts >= 1) {
            // The key named in the error is the one the width was taken from: the shared experts'
            // own width if given, otherwise that of the routed experts.
            requirePositive(
                d, c.moeSharedExpertIntermediateSize ? "moe_shared_expert_intermediate_size" : "moe_intermediate_size",
                c.sharedExpertWidth());
        }
        // The router's limits are tested on generic option fields; this table gives the JSON key
        // to report for each of them.
        requireGroupedRouterLimits(
            d, c.routerOptions(),
            {.experts = "num_experts", .topK = "num_experts_per_tok", .groups = "n_group", .keptGroups = "topk_group"});
    }
    return c;
}

Json BailingMoeConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
    j["moe_intermediate_size"] = moeIntermediateSize;
    j["num_experts"] = numExperts;
    j["num_shared_experts"] = numSharedExperts;
    j["norm_topk_prob"] = normTopkProb;
    j["num_attention_heads"] = attentionHeads;
    j["num_experts_per_tok"] = numExpertsPerToken;
    j["num_hidden_layers"] = hiddenLayers;
    j["num_key_value_heads"] = kvHeads;
    j["rms_norm_eps"] = rmsNormEps;
    j["rope_theta"] = ropeTheta;
    j["vocab_size"] = vocabularySize;
    j["first_k_dense_replace"] = firstKDenseReplace;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["use_bias"] = useBias;
    j["use_qkv_bias"] = useQKVBias;
    j["use_qk_norm"] = useQKNorm;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["partial_rotary_factor"] = partialRotaryFactor;
    j["moe_router_enable_expert_bias"] = moeRouterEnableExpertBias;
    j["routed_scaling_factor"] = routedScalingFactor;
    j["score_function"] = scoreFunction;
    j["n_group"] = nGroup;
    j["topk_group"] = topkGroup;
    if (moeSharedExpertIntermediateSize) j["moe_shared_expert_intermediate_size"] = *moeSharedExpertIntermediateSize;
    return j;
}

// How many dimensions of each head are rotated; the cast drops any fraction. A factor of 0.5 with
// 96-wide heads gives 48.
int BailingMoeConfiguration::rotaryDims() const {
    return static_cast<int>(partialRotaryFactor * static_cast<float>(headDim()));
}

// With first_k_dense_replace 1, layer 0 is dense and layers from 1 on are sparse. Zero experts
// make every layer dense, whatever that setting says.
bool BailingMoeConfiguration::isMoELayer(int layer) const { return numExperts >= 1 && layer >= firstKDenseReplace; }

// Asks whether the last layer is sparse, without a loop: 4 layers with 4 dense ones have none,
// with 3 they have one. It must change together with isMoELayer, or decode could skip the checks
// for a layer that is then built with experts.
bool BailingMoeConfiguration::hasMoELayers() const { return numExperts >= 1 && hiddenLayers > firstKDenseReplace; }

// All shared experts form one wide MLP, so the width is multiplied by their number, also when it
// is given explicitly: 2 experts of 1024 make 2048. Zero shared experts give 0, which the callers
// avoid by testing the count first.
int BailingMoeConfiguration::sharedExpertWidth() const {
    return moeSharedExpertIntermediateSize.value_or(moeIntermediateSize) * numSharedExperts;
}

// Called by decode for the limits and by the sparse block for its gate, so what was checked is
// what the router runs with.
GroupedRouterOptions BailingMoeConfiguration::routerOptions() const {
    return bailingMoERouterOptions({.experts = numExperts,
                                    .topK = numExpertsPerToken,
                                    .groups = nGroup,
                                    .keptGroups = topkGroup,
                                    .normTopkProb = normTopkProb,
                                    .routedScaling = routedScalingFactor,
                                    .scoreFunction = std::nullopt});
}

// The projection gives one score per expert. The bias has one entry per expert as well, starts at
// zero, and is a registered parameter of its own instead of the bias of the linear layer.
BailingMoeGate::BailingMoeGate(int hiddenSize, GroupedRouterOptions o)
    : options(o),
      gateProj(std::make_shared<nn::Linear>(hiddenSize, o.experts, false)),
      expertBias(tensor::zeros({o.experts}, tensor::float32)) {
    registerModule("gate_proj", gateProj);
    registerParameter("expert_bias", expertBias);
}

Routing BailingMoeGate::operator()(const Array& x) const { return routeGrouped((*gateProj)(x), expertBias, options); }

BailingMoeSparseMoeBlock::BailingMoeSparseMoeBlock(const BailingMoeConfiguration& c)
    : gate(std::make_shared<BailingMoeGate>(c.hiddenSize, c.routerOptions())),
      switchMLP(std::make_shared<runtime::SwitchGLU>(
          c.hiddenSize, c.moeIntermediateSize, c.numExperts, [](const Array& z) { return tensor::silu(z); },
          c.useBias)) {
    // Stays null without shared experts, and the forward pass tests for that. The assignment has
    // to precede the registration below, which would otherwise be handed an empty pointer.
    if (c.numSharedExperts >= 1)
        sharedExperts = std::make_shared<GatedMLP>(c.hiddenSize, c.sharedExpertWidth(), c.useBias);
    registerModule("switch_mlp", switchMLP);
    registerModule("gate", gate);
    registerModule("shared_experts", sharedExperts);
}

// The gate picks the expert indices and weights, the expert layer computes outputs for those
// indices, and the mix combines them by weight. The gate's options go to the mix as well, so
// routing and mixing share one set of settings.
Array BailingMoeSparseMoeBlock::operator()(const Array& x) const {
    const Routing r = (*gate)(x);
    Array y = mixGroupedExperts((*switchMLP)(x, r.indices), r.weights, gate->options);
    // The shared experts see the same input as the routed ones, and their output is added without
    // a routing weight.
    if (sharedExperts) y = y + (*sharedExperts)(x);
    return y;
}

// One linear layer yields queries, keys and values together. With 16 query heads, 4 key/value
// heads and 64 per head it is (16 + 2·4)·64 = 1536 wide.
BailingMoeAttention::BailingMoeAttention(const BailingMoeConfiguration& c)
    : heads(c.attentionHeads),
      kvHeads(c.kvHeads),
      headDim(c.headDim()),
      scale(inverseSqrtScale(c.headDim())),
      qkv(std::make_shared<nn::Linear>(c.hiddenSize, (c.attentionHeads + 2 * c.kvHeads) * c.headDim(), c.useQKVBias)),
      wo(std::make_shared<nn::Linear>(c.attentionHeads * c.headDim(), c.hiddenSize, c.useBias)),
      rope(runtime::initializeRope(c.rotaryDims(), c.ropeTheta, false, c.ropeScaling, std::nullopt)) {
    // The norms span one head, not the whole projection. Without use_qk_norm both stay null and
    // the forward pass skips them.
    if (c.useQKNorm) {
        qNorm = makeRMSNorm(headDim, c.rmsNormEps);
        kNorm = makeRMSNorm(headDim, c.rmsNormEps);
    }
    registerModule("query_key_value", qkv);
    registerModule("dense", wo);
    registerModule("query_layernorm", qNorm);
    registerModule("key_layernorm", kNorm);
    registerModule("rope", rope);
}

Array BailingMoeAttention::operator()(const Array& x, const AttentionMaskMode& mask,
                                      const std::shared_ptr<KVCache>& cache) const {
    const int batch = x.shape(0);
    const int length = x.shape(1);
    // Cut positions along the last axis: in the 1536-wide example, 1024 and 1280, leaving 256 each
    // for keys and values.
    auto parts = tensor::split((*qkv)(x), tensor::Shape{heads * headDim, (heads + kvHeads) * headDim}, -1);
    Array queries = tensor::reshape(parts[0], {batch, length, heads, -1});
    Array keys = tensor::reshape(parts[1], {batch, length, kvHeads, -1});
    // Normalising comes after the split into heads, because the norm is sized for the last axis
    // being one head wide, and before the rotation. The values are neither normalised nor rotated.
    if (qNorm) queries = (*qNorm)(queries);
    if (kNorm) keys = (*kNorm)(keys);
    queries = tensor::transpose(queries, {0, 2, 1, 3});
    keys = tensor::transpose(keys, {0, 2, 1, 3});
    const Array values = tensor::transpose(tensor::reshape(parts[2], {batch, length, kvHeads, -1}), {0, 2, 1, 3});
    // Taken before the attention call, which is given the cache to store the new keys and values.
    // A cache holding 10 positions makes the first new token position 10; without a cache counting
    // starts at 0.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    queries = (*rope)(queries, offset);
    keys = (*rope)(keys, offset);
    Array output = runtime::attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
    // Puts time before heads again and joins the heads, giving the width the output projection
    // takes.
    output = tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, length, -1});
    return (*wo)(output);
}

BailingMoeTransformerBlock::BailingMoeTransformerBlock(const BailingMoeConfiguration& c, int layer)
    : attention(std::make_shared<BailingMoeAttention>(c)),
      inputLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    // Both kinds sit behind the same member and the same registered name, so the forward pass
    // needs no case distinction. What differs is the set of parameters found under "mlp".
    if (c.isMoELayer(layer)) {
        mlp = std::make_shared<BailingMoeSparseMoeBlock>(c);
    } else {
        mlp = std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize, c.useBias);
    }
    registerModule("attention", attention);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array BailingMoeTransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                             const std::shared_ptr<KVCache>& cache) const {
    // The residual adds the unnormalised input, and the second half starts from that sum, not from
    // x.
    const Array h = x + (*attention)((*inputLayerNorm)(x), mask, cache);
    return h + (*mlp)((*postAttentionLayerNorm)(h));
}

namespace {

// The index is passed on because it alone decides whether a block becomes dense or sparse.
std::vector<std::shared_ptr<DecoderLayer>> bailingLayers(const BailingMoeConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (int i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<BailingMoeTransformerBlock>(c, i));
    return layers;
}

}  // namespace

// The base class is built first, so all its arguments read c before configuration_ takes it over.
// The embedding is registered as "word_embeddings", so its weights must be supplied under that
// name.
BailingMoeModel::BailingMoeModel(BailingMoeConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<DecoderInner>(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                                  bailingLayers(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps),
                                                  InnerKeys{.embedding = "word_embeddings"}),
                   HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

}  // namespace brevon::architectures
