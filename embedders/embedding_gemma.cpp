/*
 * Turns token ids into one unit-length embedding per row by running a Gemma 3 stack and pooling
 * its token states. decode() validates the configuration first, because the constructors divide by
 * and multiply its values unchecked. sanitize() then reshapes the checkpoint's map to the
 * registered module names and may install the dense projections, which forward() applies between
 * pooling and normalisation. Attention and the backbone each work out from the layer index whether
 * a layer is sliding or global, so those two formulas must stay in step.
 */
#include "embedders/embedding_gemma.h"

#include <cmath>
#include <utility>

#include "embedders/config_checks.h"
#include "model-runtime/attention.h"
#include "model-runtime/cache/attention_mask.h"
#include "tensor/ops.h"

namespace brevon::embedders {

namespace nn = tensor::nn;
namespace t = tensor;
using loading::Decoder;
using runtime::Gemma::RMSNorm;

// ---- Configuration ----

Gemma3Configuration Gemma3Configuration::decode(const Decoder& top) {
    // With a nested object, "model_type" and the other keys are read from there and not from the
    // top level, and errors carry the nested path.
    const Decoder d = top.hasValue("text_config") ? top.member("text_config") : top;
    Gemma3Configuration c;
    c.modelType = d.decode<std::string>("model_type");
    // The current member value is passed as the default, so a missing key keeps the initialiser
    // from the struct.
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
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, loading::StringOrNumber>>("rope_scaling");

    // The minimums come before the product and divisibility checks, which rely on positive
    // operands: a kvHeads of 0 would make the remainder below undefined. Zero layers are accepted
    // and leave the embedding followed by the final norm.
    detail::requireAtLeast(d, "vocab_size", c.vocabularySize, 1);
    detail::requireAtLeast(d, "num_hidden_layers", c.hiddenLayers, 0);
    detail::requireAtLeast(d, "hidden_size", c.hiddenSize, 1);
    detail::requireAtLeast(d, "intermediate_size", c.intermediateSize, 1);
    detail::requireAtLeast(d, "num_attention_heads", c.attentionHeads, 1);
    detail::requireAtLeast(d, "num_key_value_heads", c.kvHeads, 1);
    detail::requireAtLeast(d, "head_dim", c.headDim, 1);
    detail::requireAtLeast(d, "sliding_window_pattern", c.slidingWindowPattern, 1);
    // These products are the projection widths that Attention computes in int; the defaults give 4
    // x 256 = 1024 for queries and 1 x 256 = 256 for keys and values.
    detail::requireProductFits(d, "num_attention_heads", c.attentionHeads, c.headDim);
    detail::requireProductFits(d, "num_key_value_heads", c.kvHeads, c.headDim);
    // Attention stores the quotient as its repeat count, so 4 heads with 2 key/value heads pass,
    // giving 2, while 4 with 3 are refused.
    if (c.attentionHeads % c.kvHeads != 0) {
        detail::refuse(d, "num_key_value_heads",
                       "(" + std::to_string(c.kvHeads) + ") must divide num_attention_heads (" +
                           std::to_string(c.attentionHeads) + ")");
    }
    return c;
}

// Writes a flat object even if the values came from "text_config"; decode() reads it back because
// it then falls through to the top level.
loading::Json Gemma3Configuration::toJson() const {
    loading::Json j = loading::Json::object();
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
    if (ropeScaling) {
        loading::Json scaling = loading::Json::object();
        for (const auto& [key, value] : *ropeScaling) scaling[key] = value.toJson();
        j["rope_scaling"] = std::move(scaling);
    }
    return j;
}

namespace gemma {

// ---- Layers ----

Attention::Attention(const Gemma3Configuration& c, int index)
    : nHeads(c.attentionHeads),
      nKVHeads(c.kvHeads),
      repeats(c.attentionHeads / c.kvHeads),
      headDim(c.headDim),
      layerIdx(index),
      scale(std::pow(c.queryPreAttnScalar, -0.5f)),
      isSliding((index + 1) % c.slidingWindowPattern != 0),
      slidingWindow(c.slidingWindow),
      slidingWindowPattern(c.slidingWindowPattern),
      queryProj(std::make_shared<nn::Linear>(c.hiddenSize, c.attentionHeads * c.headDim, false)),
      keyProj(std::make_shared<nn::Linear>(c.hiddenSize, c.kvHeads * c.headDim, false)),
      valueProj(std::make_shared<nn::Linear>(c.hiddenSize, c.kvHeads * c.headDim, false)),
      outputProj(std::make_shared<nn::Linear>(c.attentionHeads * c.headDim, c.hiddenSize, false)),
      queryNorm(std::make_shared<RMSNorm>(c.headDim, c.rmsNormEps)),
      keyNorm(std::make_shared<RMSNorm>(c.headDim, c.rmsNormEps)),
      rope(std::make_shared<nn::RoPE>(c.headDim, false, isSliding ? c.ropeLocalBaseFreq : c.ropeTheta, 1.0f)) {
    // The names registered here form the parameter paths that checkpoint keys must match. The rope
    // initialiser above reads isSliding, so isSliding has to stay declared before rope in the
    // class. With the default scalar of 256, scale is 1/16.
    registerModule("q_proj", queryProj);
    registerModule("k_proj", keyProj);
    registerModule("v_proj", valueProj);
    registerModule("o_proj", outputProj);
    registerModule("q_norm", queryNorm);
    registerModule("k_norm", keyNorm);
    registerModule("rope", rope);
}

Array Attention::operator()(const Array& x, const runtime::AttentionMaskMode& mask) const {
    const int batch = x.shape(0), length = x.shape(1);
    // Splits [B, L, count x headDim] into [B, count, L, headDim]. The norms that follow therefore
    // act on one head's vector at a time, matching their headDim size.
    const auto heads = [&](const Array& a, int count) {
        return t::transpose(t::reshape(a, {batch, length, count, headDim}), {0, 2, 1, 3});
    };
    Array q = (*queryNorm)(heads((*queryProj)(x), nHeads));
    Array k = (*keyNorm)(heads((*keyProj)(x), nKVHeads));
    const Array v = heads((*valueProj)(x), nKVHeads);
    // Rotation comes after the norms and starts at position 0, since the whole sequence is
    // processed in one pass without a cache. Values are not rotated.
    q = (*rope)(q, 0);
    k = (*rope)(k, 0);
    const Array o = runtime::attentionWithCacheUpdate(q, k, v, nullptr, scale, mask);
    // Moves the heads back beside their features before merging them. The merged width need not
    // equal the hidden size (1024 against 1152 by default), and the output projection maps it back
    // so that the residual fits.
    return (*outputProj)(t::reshape(t::transpose(o, {0, 2, 1, 3}), {batch, length, nHeads * headDim}));
}

MLP::MLP(int dimensions, int hiddenDimensions)
    : gateProj(std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false)),
      downProj(std::make_shared<nn::Linear>(hiddenDimensions, dimensions, false)),
      upProj(std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false)) {
    registerModule("gate_proj", gateProj);
    registerModule("down_proj", downProj);
    registerModule("up_proj", upProj);
}

// The gate and up projections share the hidden width because their outputs are multiplied element
// by element.
Array MLP::operator()(const Array& x) const { return (*downProj)(t::geluApprox((*gateProj)(x)) * (*upProj)(x)); }

TransformerBlock::TransformerBlock(const Gemma3Configuration& c, int index)
    : selfAttention(std::make_shared<Attention>(c, index)),
      mlp(std::make_shared<MLP>(c.hiddenSize, c.intermediateSize)),
      inputLayerNorm(std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      preFeedforwardLayerNorm(std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      postFeedforwardLayerNorm(std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
    registerModule("self_attn", selfAttention);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
    registerModule("pre_feedforward_layernorm", preFeedforwardLayerNorm);
    registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

Array TransformerBlock::operator()(const Array& x, const runtime::AttentionMaskMode& mask) const {
    // Each sublayer is normalised on its way in and again on its way out, before it joins the
    // residual. The second norm acts on the sublayer's output alone, leaving x itself
    // unnormalised.
    const Array a = (*postAttentionLayerNorm)((*selfAttention)((*inputLayerNorm)(x), mask));
    const Array h = runtime::Gemma::clipResidual(x, a);
    const Array f = (*postFeedforwardLayerNorm)((*mlp)((*preFeedforwardLayerNorm)(h)));
    return runtime::Gemma::clipResidual(h, f);
}

}  // namespace gemma

// ---- Backbone ----

Gemma3ModelBackbone::Gemma3ModelBackbone(const Gemma3Configuration& c)
    : embedTokens(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize)),
      norm(std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      config(c) {
    layers.reserve(static_cast<size_t>(c.hiddenLayers));
    // The index decides the layer's rotary base, so the blocks must be built in the order in which
    // they run.
    for (int i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<gemma::TransformerBlock>(c, i));
    registerModule("embed_tokens", embedTokens);
    registerModules("layers", layers);
    registerModule("norm", norm);
}

float Gemma3ModelBackbone::embeddingScale(int hiddenSize) {
    // Reading the value back shows the rounding: for a hidden size of 1152 the root is about
    // 33.94, and bfloat16, with steps of 0.25 in that range, gives 34.
    return Array(std::sqrt(static_cast<float>(hiddenSize)), t::bfloat16).item<float>();
}

Array Gemma3ModelBackbone::operator()(const Array& inputIds) const {
    Array h = (*embedTokens)(inputIds);
    // The rounded scale is cast to the embeddings' type so that the product keeps that type.
    h = h * Array(embeddingScale(config.hiddenSize), t::bfloat16).astype(h.dtype());

    const auto global = runtime::createAttentionMask(h, nullptr);
    // A pattern of 1 makes every layer global, so no windowed mask is needed and the global one
    // stands in.
    const auto sliding =
        config.slidingWindowPattern > 1 ? runtime::createAttentionMask(h, nullptr, config.slidingWindow) : global;
    for (size_t i = 0; i < layers.size(); ++i) {
        // With a pattern of 6, layers 5, 11, 17 and 23 of 26 are global. This matches isSliding in
        // Attention, which tests (index + 1) % 6; changing one alone would pair a mask with the
        // wrong rotary base.
        const bool isGlobal = static_cast<int>(i) % config.slidingWindowPattern == config.slidingWindowPattern - 1;
        h = (*layers[i])(h, isGlobal ? global : sliding);
    }
    return (*norm)(h);
}

// ---- Model ----

EmbeddingGemma::EmbeddingGemma(const Gemma3Configuration& c)
    : backbone(std::make_shared<Gemma3ModelBackbone>(c)), config(c) {
    registerModule("model", backbone);
    registerModules("dense", dense);
}

EmbeddingModelOutput EmbeddingGemma::forward(const Array& inputIdsIn, const std::optional<Array>&,
                                             const std::optional<Array>&,
                                             const std::optional<Array>& attentionMask) const {
    // A single unbatched sequence becomes a batch of one, since the layers read batch and length
    // from the first two axes.
    const Array inputIds = inputIdsIn.ndim() == 1 ? t::reshape(inputIdsIn, {1, -1}) : inputIdsIn;
    const Array h = (*backbone)(inputIds);

    // This mask affects pooling only; the backbone receives just the ids. Without a given mask,
    // ids [5, 7, 0] yield [1, 1, 0], so the mean covers the first two states.
    const Array mask = t::astype(attentionMask ? *attentionMask : t::notEqual(inputIds, Array(0)), h.dtype());
    // A row without real tokens has a count of 0; flooring it at 1 pools that row to zeros.
    const Array count = t::maximum(t::sum(mask, -1, true), Array(1.0f));
    // The mask gains a trailing axis to broadcast over the features, [B, L, 1] against [B, L, E].
    // Summing over axis 1 leaves [B, E], divided by a [B, 1] count.
    Array pooled = t::sum(h * t::expandDims(mask, -1), 1) / count;
    for (const auto& element : dense) {
        if (const auto* linear = dynamic_cast<const nn::Linear*>(element.get())) pooled = (*linear)(pooled);
    }
    // The cast precedes the norm so that the squares, the division and the result are computed in
    // float32 even when the model runs in a narrower type.
    pooled = t::astype(pooled, t::float32);
    // The floor keeps an all-zero row at zero instead of dividing by zero. The dense layers have
    // no bias, so such a row reaches this point still zero.
    pooled = pooled / t::maximum(t::linalg::norm(pooled, {-1}, true), Array(1e-6f));
    return {h, pooled};
}

WeightMap EmbeddingGemma::sanitize(WeightMap weights) {
    const std::string wrapper = "language_model.";
    bool wrapped = false;
    // One key with the prefix is enough to treat the whole map as wrapped.
    for (const auto& [key, value] : weights) {
        if (key.rfind(wrapper, 0) == 0) {
            wrapped = true;
            break;
        }
    }
    if (wrapped) {
        WeightMap inner;
        for (auto& [key, value] : weights) {
            // Turns "language_model.model.embed_tokens.weight" into "model.embed_tokens.weight".
            // This has to happen first, because the later steps test for unwrapped names at the
            // start of the key.
            if (key.rfind(wrapper, 0) == 0) inner.emplace(key.substr(wrapper.size()), std::move(value));
        }
        weights = std::move(inner);
    }

    for (const auto& [key, value] : weights) {
        if (key.rfind("dense.", 0) == 0) {
            // Changes the model as well as the map: hidden to intermediate size and back, so the
            // pooled width stays E. Without such a key, dense is left as it was.
            dense = {std::make_shared<nn::Linear>(config.hiddenSize, config.intermediateSize, false),
                     std::make_shared<nn::Linear>(config.intermediateSize, config.hiddenSize, false)};
            break;
        }
    }

    // A table padded to 262208 rows is cut to the first 262144 when that is the vocabulary size,
    // to match the embedding module's shape. A smaller table passes through unchanged, and the
    // ndim test protects the read of shape(0).
    if (auto it = weights.find("model.embed_tokens.weight");
        it != weights.end() && it->second.ndim() >= 1 && it->second.shape(0) > config.vocabularySize) {
        it->second = t::index(it->second, {t::Slice{0, config.vocabularySize}});
    }

    for (auto it = weights.begin(); it != weights.end();) {
        // Matches anywhere in the key, so the layer number before the rotary name does not matter.
        // The model registers no module for either kind of entry.
        const bool drop = it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos ||
                          it->first.find("lm_head") != std::string::npos;
        // erase() returns the following iterator, which keeps the loop valid after a removal.
        it = drop ? weights.erase(it) : std::next(it);
    }
    return weights;
}

}  // namespace brevon::embedders
