/*
 * Builds the Gemma 3 text decoder from the shared dense-decoder parts: it decodes the
 * configuration, derives each layer's attention shape and rotary embedding, runs the layers, and
 * prepares caches and weights. A layer is global or sliding purely by its index and
 * slidingWindowPattern, and its rope, mask and cache kind have to agree on that. newCache builds
 * the list which the forward pass then reads by layer index. The GELU MLP, the embedding scale and
 * the whole-prompt prepare are free of Gemma 3 configuration, so sibling models can use them too.
 */
#include "architectures/gemma3_text.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/rope.h"
#include "support/logging/log.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

// The round trip through bfloat16 keeps only 8 significant bits, so the factor moves slightly: for
// 2048 the root 45.2548 becomes 45.25. Embeddings scaled with the unrounded root would differ a
// little from those the rounded form gives.
float gemmaEmbeddingScale(int hiddenSize, bool roundToBfloat16) {
    const float s = std::sqrt(static_cast<float>(hiddenSize));
    if (!roundToBfloat16) return s;
    return Array(s, tensor::float32).astype(tensor::bfloat16).astype(tensor::float32).item<float>();
}

GemmaMLP::GemmaMLP(int hiddenSize, int intermediateSize, bool tanh)
    : gate(std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false)),
      down(std::make_shared<nn::Linear>(intermediateSize, hiddenSize, false)),
      up(std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false)),
      tanhApproximation(tanh) {
    registerModule("gate_proj", gate);
    registerModule("down_proj", down);
    registerModule("up_proj", up);
}

Array GemmaMLP::operator()(const Array& x) const {
    // Both projections read the same x, so they are applied together; gu[0] is the gate output and
    // gu[1] the up output, in the order of the list. Only the gate goes through the GELU.
    auto gu = nn::applyShared(x, {gate.get(), up.get()});
    return (*down)((tanhApproximation ? tensor::geluApprox(gu[0]) : tensor::gelu(gu[0])) * gu[1]);
}

// ---- Configuration ----

Gemma3TextConfiguration Gemma3TextConfiguration::decode(const Decoder& top) {
    // Everything below reads from d, so a nested "text_config" replaces the top level entirely: a
    // key found only at the top level is then ignored and the default stays.
    const Decoder d = top.hasValue("text_config") ? top.member("text_config") : top;
    Gemma3TextConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.hiddenSize = d.decode<int>("hidden_size", c.hiddenSize);
    c.hiddenLayers = d.decode<int>("num_hidden_layers", c.hiddenLayers);
    c.intermediateSize = d.decode<int>("intermediate_size", c.intermediateSize);
    c.attentionHeads = d.decode<int>("num_attention_heads", c.attentionHeads);
    c.headDim = d.decode<int>("head_dim", c.headDim);
    c.rmsNormEps = d.decode<float>("rms_norm_eps", c.rmsNormEps);
    c.vocabularySize = d.decode<int>("vocab_size", c.vocabularySize);
    c.kvHeads = d.decode<int>("num_key_value_heads", c.kvHeads);
    c.ropeTheta = d.decode<float>("rope_theta", c.ropeTheta);
    c.ropeLocalBaseFreq = d.decode<float>("rope_local_base_freq", c.ropeLocalBaseFreq);
    c.ropeTraditional = d.decode<bool>("rope_traditional", c.ropeTraditional);
    c.queryPreAttnScalar = d.decode<float>("query_pre_attn_scalar", c.queryPreAttnScalar);
    c.slidingWindow = d.decode<int>("sliding_window", c.slidingWindow);
    c.slidingWindowPattern = d.decode<int>("sliding_window_pattern", c.slidingWindowPattern);
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings", c.maxPositionEmbeddings);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");

    // Checked after decoding so that defaults and decoded values pass the same tests.
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, true);
    requirePositive(d, "head_dim", c.headDim);
    requirePositive(d, "sliding_window", c.slidingWindow);
    // isGlobal and the forward pass both take a remainder by the pattern, so zero would divide by
    // zero, and the forward pass also uses pattern - 1 as an unsigned index.
    requirePositive(d, "sliding_window_pattern", c.slidingWindowPattern);
    return c;
}

Json Gemma3TextConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["head_dim"] = headDim;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["num_key_value_heads"] = kvHeads;
    j["rope_theta"] = ropeTheta;
    j["rope_local_base_freq"] = ropeLocalBaseFreq;
    j["rope_traditional"] = ropeTraditional;
    j["query_pre_attn_scalar"] = queryPreAttnScalar;
    j["sliding_window"] = slidingWindow;
    j["sliding_window_pattern"] = slidingWindowPattern;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    return j;
}

// ---- Layers ----

namespace {

AttentionShape gemma3AttentionShape(const Gemma3TextConfiguration& c) {
    AttentionShape s;
    s.hiddenSize = c.hiddenSize;
    s.heads = c.attentionHeads;
    s.kvHeads = c.kvHeads;
    s.headDim = c.headDim;
    s.qkNorm = AttentionShape::QKNorm::perHead;
    s.qkNormEps = c.rmsNormEps;
    // The factor on the attention scores comes from its own setting and not from headDim: the
    // default 256 gives 256^-0.5 = 0.0625.
    s.scale = std::pow(c.queryPreAttnScalar, -0.5f);
    return s;
}

std::shared_ptr<nn::OffsetLayer> gemma3Rope(const Gemma3TextConfiguration& c, int layer) {
    // Global layers rotate with ropeTheta and honour rope_scaling; sliding layers use the local
    // base and get neither the scaling nor the position limit, because their positions interact
    // only within the window.
    if (c.isGlobal(layer)) {
        return runtime::initializeRope(c.headDim, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
    }
    return runtime::initializeRope(c.headDim, c.ropeLocalBaseFreq, false, std::nullopt, std::nullopt);
}

std::vector<std::shared_ptr<DecoderLayer>> gemma3Blocks(const Gemma3TextConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        blocks.push_back(std::make_shared<Gemma3TransformerBlock>(std::make_shared<Gemma3Attention>(c, i), c.hiddenSize,
                                                                  c.intermediateSize, c.rmsNormEps, true, true));
    }
    return blocks;
}

}  // namespace

// The norms span headDim, not hiddenSize, since queries and keys are normalised per head. Both the
// rope and isSliding derive from isGlobal(layer), which keeps them in step.
Gemma3Attention::Gemma3Attention(const Gemma3TextConfiguration& c, int layer)
    : DenseAttention(gemma3AttentionShape(c), gemma3Rope(c, layer)), layerIdx(layer), isSliding(!c.isGlobal(layer)) {
    qNorm = std::make_shared<runtime::Gemma::RMSNorm>(c.headDim, c.rmsNormEps);
    kNorm = std::make_shared<runtime::Gemma::RMSNorm>(c.headDim, c.rmsNormEps);
}

Gemma3Model::Gemma3Model(const Gemma3TextConfiguration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize), gemma3Blocks(c),
                   std::make_shared<runtime::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps), InnerKeys{},
                   gemmaEmbeddingScale(c.hiddenSize, true)),
      config(c) {}

Array Gemma3Model::operator()(const Array& inputs, const KVCacheList& cache) const {
    // An empty list means running without caches. A non-empty list shorter than the layers is
    // refused, because the lookup below would otherwise hand null to the last layers and they
    // would silently forget earlier tokens.
    if (!cache.empty() && cache.size() < layers.size()) {
        throw runtime::KVCacheError("the cache list holds " + std::to_string(cache.size()) +
                                    " caches but the model has " + std::to_string(layers.size()) + " layers");
    }
    Array h = embed(inputs);
    // With the default pattern 6 the global layers are 5, 11, 17 and 23 of 26, so index pattern -
    // 1 is the first global one and layer 0 is sliding.
    const size_t pattern = static_cast<size_t>(config.slidingWindowPattern);
    const auto cacheAt = [&](size_t i) -> std::shared_ptr<KVCache> { return i < cache.size() ? cache[i] : nullptr; };
    // Without a global layer (fewer layers than the pattern) no global mask is needed.
    const AttentionMaskMode globalMask = runtime::createAttentionMask(h, cacheAt(pattern - 1));
    // With pattern 1 each layer is global, so the sliding mask is never picked and layer 0's cache
    // must not be used to build one.
    const AttentionMaskMode slidingMask =
        pattern < 2 ? AttentionMaskMode::none() : runtime::createAttentionMask(h, cacheAt(0), config.slidingWindow);
    for (size_t i = 0; i < layers.size(); ++i) {
        const bool global = i % pattern == pattern - 1;
        h = (*layers[i])(h, global ? globalMask : slidingMask, cacheAt(i));
    }
    return (*norm)(h);
}

// ---- Model ----

Gemma3TextModel::Gemma3TextModel(Gemma3TextConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<Gemma3Model>(c), HeadOptions{.tied = false}),
      configuration_(std::move(c)) {}

KVCacheList Gemma3TextModel::newCache(const std::optional<runtime::GenerateParameters>&) const {
    KVCacheList caches;
    // One cache per layer in layer order, chosen by the same isGlobal test as the masks. A sliding
    // layer needs to keep just its window, while a global one keeps the full history.
    for (int i = 0; i < configuration_.hiddenLayers; ++i) {
        if (configuration_.isGlobal(i)) {
            auto simple = std::make_shared<runtime::KVCacheSimple>();
            simple->setStep(1024);
            caches.push_back(std::move(simple));
        } else {
            caches.push_back(std::make_shared<runtime::RotatingKVCache>(configuration_.slidingWindow, 0, 256));
        }
    }
    return caches;
}

PrepareResult wholePromptPrepare(const LMInput& input, std::string_view modelName) {
    // ndim is tested first because a scalar token array has no axis 0 to ask for.
    if (input.text.tokens.ndim() > 0 && input.text.tokens.shape(0) > 0) return PrepareResult::tokens(input.text);
    logging::logger("com.brevonai.vantrel", "Architectures")
        ->warn("{}: preparing with an empty prompt (no tokens)", modelName);
    return PrepareResult::tokens(LMInput::Text(tensor::zeros({0}, tensor::int32)));
}

PrepareResult Gemma3TextModel::prepare(const LMInput& input, const KVCacheList&, std::optional<int>) {
    return wholePromptPrepare(input, configuration_.modelType);
}

// The order matters: the subtree is extracted first so that the names below match, and rows are
// cut before the embedding is copied, so a head made from it already has vocabularySize rows.
runtime::WeightMap Gemma3TextModel::sanitize(runtime::WeightMap weights) const {
    weights = extractSubtree(std::move(weights), "language_model");
    weights = trimRows(std::move(weights),
                       {"model.embed_tokens.weight", "model.embed_tokens.scales", "model.embed_tokens.biases",
                        "lm_head.weight", "lm_head.scales", "lm_head.biases"},
                       configuration_.vocabularySize);
    return copyTiedHead(std::move(weights), "model.embed_tokens", "lm_head");
}

}  // namespace brevon::architectures
