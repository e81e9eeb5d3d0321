/*
 * Builds the LFM2 decoder whose layers end in either a dense gated block or a mixture of experts,
 * reusing the attention, short convolution and decoder layer of the plain LFM2 model. The
 * configuration makes two independent choices per layer, the mixer and the feed-forward kind, and
 * validates only the sizes those choices use. Routing takes a softmax over the experts, adds an
 * optional learned bias and keeps the top k. The forward pass computes one mask for attention
 * layers and one for convolution layers up front and shares them. Loading renames the checkpoint's
 * weights and stacks the separate expert matrices to fit this structure.
 */
#include "architectures/lfm2_moe.h"

#include <algorithm>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/cache/attention_mask.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
namespace t = tensor;
using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

// ---- Configuration ----

LFM2MoEConfiguration LFM2MoEConfiguration::decode(const Decoder& d) {
    LFM2MoEConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.moeIntermediateSize = d.decode<int>("moe_intermediate_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.numExperts = d.decode<int>("num_experts");
    c.numExpertsPerToken = d.decode<int>("num_experts_per_tok");
    c.normTopkProb = d.decode<bool>("norm_topk_prob");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.useExpertBias = d.decode<bool>("use_expert_bias");
    c.numDenseLayers = d.decode<int>("num_dense_layers");
    c.normEps = d.decode<float>("norm_eps");
    c.convBias = d.decode<bool>("conv_bias");
    c.convLCache = d.decode<int>("conv_L_cache");
    c.ropeTheta = d.decode<float>("rope_theta", 1e6f);
    c.ropeParameters = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_parameters");
    // The nested value, when numeric, replaces the one just read from the top level, so the order
    // of these reads matters.
    if (auto theta = flexibleFloat(c.ropeParameters, "rope_theta")) c.ropeTheta = *theta;
    c.fullAttnIdxsValue = d.decodeIfPresent<std::vector<int>>("full_attn_idxs");
    c.layerTypes = d.decodeIfPresent<std::vector<std::string>>("layer_types");

    requirePositive(d, "vocab_size", c.vocabularySize);
    requireNonNegative(d, "num_hidden_layers", c.hiddenLayers);
    requirePositive(d, "hidden_size", c.hiddenSize);
    requirePositive(d, "conv_L_cache", c.convLCache);
    requireNonNegative(d, "num_dense_layers", c.numDenseLayers);
    // Records which kinds of layer occur at all, so that unused sizes are not refused: a model
    // with only dense layers may have zero experts, and one with only sparse layers may have a
    // zero "intermediate_size".
    bool anyAttention = false, anyDense = false, anySparse = false;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        anyAttention = anyAttention || c.isAttentionLayer(i);
        (c.usesDenseFeedForward(i) ? anyDense : anySparse) = true;
    }
    if (anyAttention) requireAttentionHeads(d, c.hiddenSize, c.attentionHeads, c.kvHeads);
    if (anyDense) requirePositive(d, "intermediate_size", c.intermediateSize);
    if (anySparse) {
        requireExpertCounts(d, "num_experts", c.numExperts, "num_experts_per_tok", c.numExpertsPerToken);
        requirePositive(d, "moe_intermediate_size", c.moeIntermediateSize);
    }
    return c;
}

// The three optional fields are left out when absent, which keeps the fallback order of
// fullAttnIdxs intact after a round trip. "rope_theta" is the resolved value, equal to any numeric
// nested one.
Json LFM2MoEConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["vocab_size"] = vocabularySize;
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    j["moe_intermediate_size"] = moeIntermediateSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["num_experts"] = numExperts;
    j["num_experts_per_tok"] = numExpertsPerToken;
    j["norm_topk_prob"] = normTopkProb;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["use_expert_bias"] = useExpertBias;
    j["num_dense_layers"] = numDenseLayers;
    j["norm_eps"] = normEps;
    j["conv_bias"] = convBias;
    j["conv_L_cache"] = convLCache;
    j["rope_theta"] = ropeTheta;
    if (ropeParameters) j["rope_parameters"] = flexibleMapJson(*ropeParameters);
    if (fullAttnIdxsValue) j["full_attn_idxs"] = *fullAttnIdxsValue;
    if (layerTypes) j["layer_types"] = *layerTypes;
    return j;
}

// Explicit indices win over the layer types. With neither given the list is empty and every layer
// becomes a convolution, the opposite of the plain LFM2 configuration, where every layer becomes
// attention.
std::vector<int> LFM2MoEConfiguration::fullAttnIdxs() const {
    if (fullAttnIdxsValue) return *fullAttnIdxsValue;
    if (layerTypes) return fullAttentionIndices(*layerTypes);
    return {};
}

bool LFM2MoEConfiguration::isAttentionLayer(int layer) const {
    const auto idxs = fullAttnIdxs();
    return std::find(idxs.begin(), idxs.end(), layer) != idxs.end();
}

// ---- Sparse expert block ----

namespace {

Routing biasedSoftmaxRouting(const Lfm2MoeSparseMoeBlock& block, const Array& logits, const Array& x) {
    // The softmax runs in float32 even for half-precision inputs; the weights return to the
    // input's type only at the end.
    Array p = t::softmax(logits.astype(t::float32), -1);
    // Added after the softmax, so the bias shifts both which experts are chosen and how much they
    // weigh, and the values need no longer sum to 1.
    if (block.useExpertBias && block.expertBias) p = p + *block.expertBias;
    // Partitioning the negated values at k − 1 puts the k largest in the first k places, in no
    // particular order, without a full sort. This needs 1 ≤ k ≤ experts, which decoding checks for
    // models with sparse layers.
    const Array parts = t::argpartition(-p, block.topK - 1, -1);
    t::Shape lo(static_cast<size_t>(parts.ndim()), 0), hi = parts.shape();
    hi.back() = block.topK;
    const Array indices = t::slice(parts, lo, hi);
    Array weights = t::takeAlongAxis(p, indices, -1);
    // The tiny addend guards against dividing by a zero sum and is too small to alter ordinary
    // weights.
    if (block.normTopKProb) weights = weights / (t::sum(weights, -1, true) + Array(1e-20f));
    return {indices, weights.astype(x.dtype())};
}

}  // namespace

Lfm2MoeSparseMoeBlock::Lfm2MoeSparseMoeBlock(int hiddenSize, int expertHiddenSize, int experts, int k, bool normalize,
                                             bool bias)
    : SparseMoeBlock(
          SparseMoeShape{.hiddenSize = hiddenSize, .expertHiddenSize = expertHiddenSize, .numExperts = experts},
          [](const SparseMoeBlock& block, const Array& logits, const Array& x) {
              // The downcast holds because this constructor installs the function on its own
              // object. The routing fields are read when the block runs, not here, where they are
              // not yet initialised.
              return biasedSoftmaxRouting(static_cast<const Lfm2MoeSparseMoeBlock&>(block), logits, x);
          }),
      numExperts(experts),
      topK(k),
      normTopKProb(normalize),
      useExpertBias(bias) {
    // Zeros leave the routing unchanged until trained values are loaded. Without the option,
    // expertBias gets no array and the routing skips it.
    if (bias) expertBias = t::zeros({experts}, t::float32);
    registerParameter("expert_bias", expertBias);
}

// ---- Inner model ----

namespace {

// Mixer and feed-forward are picked separately, so all four combinations can occur. Exactly one of
// attention and conv is set, as the shared decoder layer requires.
std::vector<std::shared_ptr<DecoderLayer>> lfm2MoELayers(const LFM2MoEConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        std::shared_ptr<LFM2Attention> attention;
        std::shared_ptr<LFM2ShortConv> conv;
        if (c.isAttentionLayer(i)) {
            attention =
                std::make_shared<LFM2Attention>(c.hiddenSize, c.attentionHeads, c.kvHeads, c.normEps, c.ropeTheta);
        } else {
            conv = std::make_shared<LFM2ShortConv>(c.hiddenSize, c.convLCache, c.convBias, i);
        }
        std::shared_ptr<nn::UnaryLayer> feedForward;
        if (c.usesDenseFeedForward(i)) {
            feedForward = std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize);
        } else {
            feedForward =
                std::make_shared<Lfm2MoeSparseMoeBlock>(c.hiddenSize, c.moeIntermediateSize, c.numExperts,
                                                        c.numExpertsPerToken, c.normTopkProb, c.useExpertBias);
        }
        layers.push_back(std::make_shared<LFM2DecoderLayer>(std::move(attention), std::move(conv),
                                                            std::move(feedForward), c.hiddenSize, c.normEps));
    }
    return layers;
}

}  // namespace

LFM2MoEModelInner::LFM2MoEModelInner(const LFM2MoEConfiguration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize), lfm2MoELayers(c),
                   makeRMSNorm(c.hiddenSize, c.normEps), InnerKeys{"embed_tokens", "layers", "embedding_norm"}) {
    const auto idxs = c.fullAttnIdxs();
    // An empty list or a negative front leaves the member at its declared default, as the cast
    // would otherwise produce a huge index.
    if (!idxs.empty() && idxs.front() >= 0) firstAttentionIndex = static_cast<size_t>(idxs.front());
    // Stops at the first layer that is not attention; its cache is the one to consult for the
    // convolution mask. If every layer is attention, the default stays.
    for (int i = 0; i < c.hiddenLayers; ++i) {
        if (!c.isAttentionLayer(i)) {
            firstConvIndex = static_cast<size_t>(i);
            break;
        }
    }
}

Array LFM2MoEModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    checkCacheCount(cache, layers.size());
    Array h = embed(inputs);
    // Both masks are made before the loop, while the caches still describe the state before these
    // tokens.
    const HybridMasks masks = hybridMasks(h, cache, firstAttentionIndex, firstConvIndex);
    for (size_t i = 0; i < layers.size(); ++i) {
        // The static cast is valid because lfm2MoELayers creates no other layer type. Calling
        // forward directly is what lets the convolution mask through; the plain call operator
        // would pass none.
        const auto& layer = static_cast<const LFM2DecoderLayer&>(*layers[i]);
        h = layer.forward(h, masks.attention, masks.mixer, cache.empty() ? nullptr : cache[i]);
    }
    return (*norm)(h);
}

// ---- Model ----

namespace {

std::vector<int> lfm2MoEKVHeads(const LFM2MoEConfiguration& c) {
    std::vector<int> heads;
    for (int i = 0; i < c.hiddenLayers; ++i) heads.push_back(c.isAttentionLayer(i) ? c.kvHeads : 0);
    return heads;
}

// The search resumes after the inserted text, so a replacement that contains the pattern cannot be
// matched again.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// c is moved only after the base class has used it, since bases are initialised before members.
LFM2MoEModel::LFM2MoEModel(LFM2MoEConfiguration c)
    : DecoderModel(c.vocabularySize, lfm2MoEKVHeads(c), c.hiddenSize, std::make_shared<LFM2MoEModelInner>(c),
                   HeadOptions{.tied = true}),
      configuration_(std::move(c)) {}

KVCacheList LFM2MoEModel::newCache(const std::optional<runtime::GenerateParameters>&) const {
    std::vector<bool> mixer;
    for (int i = 0; i < configuration_.hiddenLayers; ++i) mixer.push_back(!configuration_.isAttentionLayer(i));
    return hybridCacheList(mixer);
}

runtime::WeightMap LFM2MoEModel::sanitize(runtime::WeightMap weights) const {
    // Runs in three steps: fix the kernel axes, rename, then stack. Renaming must come before
    // stacking, which looks for the new names.
    weights = swapConvKernelAxes(std::move(weights), "conv.weight");
    runtime::WeightMap renamed;
    for (auto& [name, value] : weights) {
        // Applies to dense and expert weights alike: "feed_forward.experts.0.w1.weight" becomes
        // "feed_forward.experts.0.gate_proj.weight". Names without these fragments pass through
        // unchanged.
        std::string key = replaceAll(name, "w1.weight", "gate_proj.weight");
        key = replaceAll(std::move(key), "w2.weight", "down_proj.weight");
        key = replaceAll(std::move(key), "w3.weight", "up_proj.weight");
        renamed.insert_or_assign(std::move(key), std::move(value));
    }
    for (int l = 0; l < configuration_.hiddenLayers; ++l) {
        const std::string prefix = "model.layers." + std::to_string(l) + ".feed_forward";
        // Expert 0 serves as the probe: dense layers and checkpoints already stacked lack this key
        // and are left as they are.
        if (!renamed.contains(prefix + ".experts.0.gate_proj.weight")) continue;
        renamed =
            stackExperts(std::move(renamed), prefix, configuration_.numExperts,
                         {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}}, {"weight"});
    }
    return renamed;
}

}  // namespace brevon::architectures
