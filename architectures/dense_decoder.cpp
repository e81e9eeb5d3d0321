/*
 * Builds and runs transformer decoder language models from configurable parts. Token ids are
 * embedded, pass through a list of decoder layers that each add attention and feed-forward results
 * to a residual stream, then get a final norm and become logits. Constructors create the weights
 * and register them under checkpoint keys; the call operators are const and keep no running state,
 * so what carries over between calls is the per-layer cache list the caller passes in. Within a
 * call, the mask and the rotary offset are taken from the caches before attention stores new keys
 * and values in them.
 */
#include "architectures/dense_decoder.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "architectures/cache_checks.h"
#include "model-runtime/attention.h"
#include "model-runtime/cache/attention_mask.h"
#include "support/json/json.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;

std::shared_ptr<nn::UnaryLayer> makeRMSNorm(int dimensions, float eps) {
    return std::make_shared<nn::RMSNorm>(dimensions, eps);
}

std::shared_ptr<nn::UnaryLayer> makeLayerNorm(int dimensions, float eps) {
    return std::make_shared<nn::LayerNorm>(dimensions, eps, true, true);
}

// The scalar takes x's dtype so that both operands match and a half-precision x is not widened by
// the multiplication.
Array scaleBy(const Array& x, float s) { return x * Array(s, x.dtype()); }

// A head dim of 64 gives 0.125. The argument has to be positive, since 0 gives infinity.
float inverseSqrtScale(int headDim) { return std::pow(static_cast<float>(headDim), -0.5f); }

// ---- Attention ----

DenseAttention::DenseAttention(AttentionShape s, std::shared_ptr<nn::OffsetLayer> rotary)
    : shape(std::move(s)), scale(shape.scale), rope(std::move(rotary)) {
    // With 8 heads, 2 key/value heads and a head dim of 64, the query width is 512 and the
    // key/value width 128, so the fused projection has 512 + 2 · 128 = 768 outputs.
    const int queryWidth = shape.heads * shape.headDim;
    const int kvWidth = shape.kvHeads * shape.headDim;
    if (shape.fusedQKV) {
        // One layer has one bias setting, so queryBias decides for all three parts; keyBias and
        // valueBias are not read in the fused form.
        wqkv = std::make_shared<nn::Linear>(shape.hiddenSize, queryWidth + 2 * kvWidth, shape.queryBias);
    } else {
        wq = std::make_shared<nn::Linear>(shape.hiddenSize, queryWidth, shape.queryBias);
        wk = std::make_shared<nn::Linear>(shape.hiddenSize, kvWidth, shape.keyBias);
        wv = std::make_shared<nn::Linear>(shape.hiddenSize, kvWidth, shape.valueBias);
    }
    // The input width is heads · headDim, which need not equal hiddenSize; this layer brings the
    // result back to the residual width.
    wo = std::make_shared<nn::Linear>(queryWidth, shape.hiddenSize, shape.outputBias);
    switch (shape.qkNorm) {
        case AttentionShape::QKNorm::none:
            break;
        case AttentionShape::QKNorm::perHead:
            qNorm = makeRMSNorm(shape.headDim, shape.qkNormEps);
            kNorm = makeRMSNorm(shape.headDim, shape.qkNormEps);
            break;
        case AttentionShape::QKNorm::perProjection:
            qNorm = makeRMSNorm(queryWidth, shape.qkNormEps);
            kNorm = makeRMSNorm(kvWidth, shape.qkNormEps);
            break;
    }
    // The projections of the form that was not built are null here, as the norms and rope can be,
    // so registerModule has to accept null pointers.
    registerModule("q_proj", wq);
    registerModule("k_proj", wk);
    registerModule("v_proj", wv);
    registerModule("qkv_proj", wqkv);
    registerModule(shape.outputKey, wo);
    registerModule("q_norm", qNorm);
    registerModule("k_norm", kNorm);
    registerModule("rope", rope);
}

Array DenseAttention::operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache,
                                 const Array* queryScale) const {
    const int batch = x.shape(0);
    const int length = x.shape(1);
    Array queries, keys, values;
    if (wqkv) {
        const int queryWidth = shape.heads * shape.headDim;
        const int kvWidth = shape.kvHeads * shape.headDim;
        // The list holds cut positions, not sizes. With widths 512 and 128 the cuts are 512 and
        // 640, giving queries 0–511, keys 512–639 and values 640–767.
        auto parts = tensor::split((*wqkv)(x), {queryWidth, queryWidth + kvWidth}, -1);
        queries = parts[0];
        keys = parts[1];
        values = parts[2];
    } else {
        auto qkv = nn::applyShared(x, {wq.get(), wk.get(), wv.get()});
        queries = qkv[0];
        keys = qkv[1];
        values = qkv[2];
    }
    // These norms were built for the full projected width, so they must run before the reshape
    // splits the last axis into heads.
    if (shape.qkNorm == AttentionShape::QKNorm::perProjection) {
        queries = (*qNorm)(queries);
        keys = (*kNorm)(keys);
    }
    // The -1 resolves to headDim. Keys and values keep their smaller head count and are not
    // repeated here; matching them to the query heads is left to the attention call.
    queries = tensor::reshape(queries, {batch, length, shape.heads, -1});
    keys = tensor::reshape(keys, {batch, length, shape.kvHeads, -1});
    values = tensor::reshape(values, {batch, length, shape.kvHeads, -1});
    if (shape.qkNorm == AttentionShape::QKNorm::perHead) {
        queries = (*qNorm)(queries);
        keys = (*kNorm)(keys);
    }
    // From [B, L, heads, D] to [B, heads, L, D], so that the sequence is the second-to-last axis
    // for the rotary layer, the cache and the attention.
    queries = tensor::transpose(queries, {0, 2, 1, 3});
    keys = tensor::transpose(keys, {0, 2, 1, 3});
    values = tensor::transpose(values, {0, 2, 1, 3});

    if (rope) {
        // Must be read before the cache update below, so that new tokens are placed after the
        // stored ones. With 10 positions cached, 3 new tokens start at position 10; without a
        // cache they start at 0.
        const int offset = cache ? static_cast<int>(cache->offset()) : 0;
        queries = (*rope)(queries, offset);
        keys = (*rope)(keys, offset);
    }
    // A [L, 1] factor broadcasts over batch, heads and head dim, so each query position has its
    // whole row of attention scores scaled by one number.
    if (queryScale) queries = queries * *queryScale;
    // Only the queries are widened. Keys and values go to the cache in their own dtype, and values
    // later supplies the dtype for the cast back.
    if (shape.float32Queries) queries = queries.astype(tensor::float32);

    if (cache && !shape.plainCacheUpdateModelType.empty()) {
        // The check comes before the update so that a refused cache is left unchanged. Afterwards
        // keys and values are what the cache returned, and the call below gets a null cache,
        // because passing it again would store the same tokens twice.
        requireUnquantizedCache(cache, shape.plainCacheUpdateModelType);
        std::tie(keys, values) = cache->update(keys, values);
    }
    // With the plain update done, the shared entry without a cache is exactly the fused attention.
    Array output = runtime::attentionWithCacheUpdate(
        queries, keys, values, shape.plainCacheUpdateModelType.empty() ? cache : nullptr, scale, mask);
    if (shape.float32Queries) output = output.astype(values.dtype());
    // Undoes the head transpose and joins the heads: [B, heads, L, D] becomes [B, L, heads · D],
    // the input width of wo.
    output = tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, length, -1});
    return (*wo)(output);
}

// ---- Feed-forward ----

GatedMLP::GatedMLP(int hiddenSize, int intermediateSize, bool bias, bool fused, const MLPKeys& keys) {
    if (fused) {
        gateUp = std::make_shared<nn::Linear>(hiddenSize, 2 * intermediateSize, bias);
    } else {
        gate = std::make_shared<nn::Linear>(hiddenSize, intermediateSize, bias);
        up = std::make_shared<nn::Linear>(hiddenSize, intermediateSize, bias);
    }
    down = std::make_shared<nn::Linear>(intermediateSize, hiddenSize, bias);
    registerModule(keys.gate, gate);
    registerModule(keys.down, down);
    registerModule(keys.up, up);
    registerModule(keys.gateUp, gateUp);
}

Array GatedMLP::operator()(const Array& x) const {
    if (gateUp) {
        // Here the 2 is a number of equal parts, unlike the cut positions used for the fused
        // attention projection. The first argument of siluMultiply is the one that gets the
        // activation, so the halves must not be swapped.
        auto halves = tensor::split((*gateUp)(x), 2, -1);
        return (*down)(tensor::fast::siluMultiply(halves[0], halves[1]));
    }
    // The results follow the order of the list: gu[0] is the gate and gu[1] the plain factor.
    auto gu = nn::applyShared(x, {gate.get(), up.get()});
    return (*down)(tensor::fast::siluMultiply(gu[0], gu[1]));
}

GeluMLP::GeluMLP(int hiddenSize, int intermediateSize, bool bias, bool tanh, const std::string& fc1Key,
                 const std::string& fc2Key, bool activationModule)
    : fc1(std::make_shared<nn::Linear>(hiddenSize, intermediateSize, bias)),
      fc2(std::make_shared<nn::Linear>(intermediateSize, hiddenSize, bias)),
      tanhApproximation(tanh) {
    if (activationModule) {
        // The forward pass does not call this module; it picks the GELU by tanhApproximation.
        // Replacing act alone therefore leaves the output unchanged.
        act = std::make_shared<nn::GELU>(tanh ? nn::GELU::Approximation::tanh : nn::GELU::Approximation::none);
    }
    registerModule(fc1Key, fc1);
    registerModule(fc2Key, fc2);
    registerModule("act", act);
}

Array GeluMLP::operator()(const Array& x) const {
    const Array h = (*fc1)(x);
    return (*fc2)(tanhApproximation ? tensor::geluApprox(h) : tensor::gelu(h));
}

// ---- Blocks ----

DecoderBlock::DecoderBlock(std::shared_ptr<DenseAttention> attn, std::shared_ptr<nn::UnaryLayer> feedForward,
                           std::shared_ptr<nn::UnaryLayer> inputNorm, std::shared_ptr<nn::UnaryLayer> postNorm,
                           const BlockKeys& keys, std::optional<float> multiplier)
    : attention(std::move(attn)),
      mlp(std::move(feedForward)),
      inputLayerNorm(std::move(inputNorm)),
      postAttentionLayerNorm(std::move(postNorm)),
      residualMultiplier(multiplier) {
    registerModule(keys.attention, attention);
    registerModule(keys.mlp, mlp);
    registerModule(keys.inputNorm, inputLayerNorm);
    registerModule(keys.postNorm, postAttentionLayerNorm);
}

Array DecoderBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                               const std::shared_ptr<KVCache>& cache) const {
    // Runs without query scaling; a caller that has a per-position scale uses forward directly.
    return forward(x, mask, cache, nullptr);
}

Array DecoderBlock::forward(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache,
                            const Array* queryScale) const {
    // Attention and feed-forward read the same normed input, and residualMultiplier is not applied
    // on this path. The brackets fix the order of the additions, since regrouping floating-point
    // sums can change the last bits.
    if (!postAttentionLayerNorm) {
        const Array n = (*inputLayerNorm)(x);
        return ((*attention)(n, mask, cache, queryScale) + (*mlp)(n)) + x;
    }
    Array a = (*attention)((*inputLayerNorm)(x), mask, cache, queryScale);
    // The multiplier applies to the sub-layer output before the addition, so the residual x itself
    // stays unscaled.
    if (residualMultiplier) a = scaleBy(a, *residualMultiplier);
    const Array h = x + a;
    Array m = (*mlp)((*postAttentionLayerNorm)(h));
    if (residualMultiplier) m = scaleBy(m, *residualMultiplier);
    return h + m;
}

PostNormBlock::PostNormBlock(std::shared_ptr<DenseAttention> attn, std::shared_ptr<nn::UnaryLayer> feedForward,
                             int hiddenSize, float normEps)
    : attention(std::move(attn)),
      mlp(std::move(feedForward)),
      postAttentionLayerNorm(makeRMSNorm(hiddenSize, normEps)),
      postFeedforwardLayerNorm(makeRMSNorm(hiddenSize, normEps)) {
    registerModule("self_attn", attention);
    registerModule("mlp", mlp);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
    registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

Array PostNormBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                const std::shared_ptr<KVCache>& cache) const {
    // The residual stream itself is not normed inside the block; that is left to the inner model's
    // final norm.
    const Array h = x + (*postAttentionLayerNorm)((*attention)(x, mask, cache));
    return h + (*postFeedforwardLayerNorm)((*mlp)(h));
}

// ---- Inner model ----

void checkCacheCount(const KVCacheList& cache, size_t layers) {
    // An empty list means running without caches and passes. For 28 layers, a list of 0 or 28 is
    // accepted and one of 27 throws.
    if (!cache.empty() && cache.size() != layers) {
        throw runtime::KVCacheError("the cache list holds " + std::to_string(cache.size()) +
                                    " caches but the model has " + std::to_string(layers) + " layers");
    }
}

DecoderInner::DecoderInner(std::shared_ptr<nn::Embedding> embedding, std::vector<std::shared_ptr<DecoderLayer>> blocks,
                           std::shared_ptr<nn::UnaryLayer> finalNorm, const InnerKeys& keys,
                           std::optional<float> multiplier)
    : embedTokens(std::move(embedding)),
      layers(std::move(blocks)),
      norm(std::move(finalNorm)),
      embeddingMultiplier(multiplier) {
    registerModule(keys.embedding, embedTokens);
    registerModules(keys.layers, layers);
    registerModule(keys.norm, norm);
}

Array DecoderInner::embed(const Array& inputs) const {
    Array h = (*embedTokens)(inputs);
    return embeddingMultiplier ? scaleBy(h, *embeddingMultiplier) : h;
}

Array DecoderInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    // Comes first so that cache[i] below stays in range and a wrong list is refused before any
    // layer has written to a cache.
    checkCacheCount(cache, layers.size());
    Array h = embed(inputs);
    const std::shared_ptr<KVCache> first = cache.empty() ? nullptr : cache.front();
    // Built once before the loop, because the first layer's attention adds to this cache. Every
    // layer shares the mask, so all caches in the list need to be at the same position.
    const AttentionMaskMode mask = runtime::createAttentionMask(h, first);
    for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache.empty() ? nullptr : cache[i]);
    return (*norm)(h);
}

// ---- Model ----

DecoderModel::DecoderModel(int vocabularySize, std::vector<int> kvHeads, int hiddenSize,
                           std::shared_ptr<DecoderInner> inner, const HeadOptions& options)
    : vocabularySize_(vocabularySize), kvHeads_(std::move(kvHeads)), model_(std::move(inner)) {
    registerModule(options.modelKey, model_);
    // When tied, lmHead stays null, and head() takes that as the sign to use the embedding table.
    if (!options.tied) lmHead = std::make_shared<nn::Linear>(hiddenSize, vocabularySize, options.bias);
    registerModule(options.headKey, lmHead);
}

Array DecoderModel::head(const Array& h) const { return lmHead ? (*lmHead)(h) : model_->embedTokens->asLinear(h); }

Array DecoderModel::hidden(const Array& inputs, const KVCacheList& cache) const { return (*model_)(inputs, cache); }

Array DecoderModel::operator()(const Array& inputs, const KVCacheList& cache) { return head(hidden(inputs, cache)); }

runtime::LMOutput DecoderModel::forwardLast(const runtime::LMInput::Text& input, const KVCacheList& cache,
                                            const std::optional<runtime::LMOutput::State>&) {
    Array h = hidden(input.tokens, cache);
    // The slice keeps the length axis: [1, 12, hidden] becomes [1, 1, hidden], which spares the
    // head 11 projections onto the vocabulary. All 12 tokens have already gone through the layers,
    // so the caches are complete.
    if (h.shape(1) > 1) h = tensor::index(h, {tensor::Slice{}, tensor::Slice{-1, std::nullopt}});
    return runtime::LMOutput(head(h));
}

std::vector<std::shared_ptr<nn::Module>> DecoderModel::loraLayers() const {
    // The list is new but its pointers are shared with the model, so changes made inside a
    // returned block take effect in the model.
    return {model_->layers.begin(), model_->layers.end()};
}

std::vector<std::shared_ptr<DecoderLayer>> makePreNormBlocks(const PreNormShape& s) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    // A negative layer count is clamped to 0 because the cast to size_t would turn it into a huge
    // reservation. The loop then does not run and the list comes back empty.
    blocks.reserve(static_cast<size_t>(std::max(s.layers, 0)));
    // Each call makes a new layer, so no two norms share weights.
    const auto norm = [&] {
        return s.layerNorm ? makeLayerNorm(s.hiddenSize, s.normEps) : makeRMSNorm(s.hiddenSize, s.normEps);
    };
    for (int i = 0; i < s.layers; ++i) {
        std::shared_ptr<nn::UnaryLayer> mlp;
        if (s.geluMLP) {
            mlp = std::make_shared<GeluMLP>(s.hiddenSize, s.intermediateSize, s.mlpBias, false, "c_fc", "c_proj");
        } else {
            mlp = std::make_shared<GatedMLP>(s.hiddenSize, s.intermediateSize, s.mlpBias, s.fusedGateUp);
        }
        // An empty std::function throws when called, so it is tested first. A set one is asked per
        // layer index and may return null to leave that layer without rotary positions.
        auto attention = std::make_shared<DenseAttention>(s.attention, s.rope ? s.rope(i) : nullptr);
        auto inputNorm = norm();
        // Since this norm is created for every block, these blocks take the sequential path of
        // DecoderBlock::forward, not the parallel one.
        auto postNorm = norm();
        blocks.push_back(std::make_shared<DecoderBlock>(std::move(attention), std::move(mlp), std::move(inputNorm),
                                                        std::move(postNorm), BlockKeys{}, s.residualMultiplier));
    }
    return blocks;
}

std::shared_ptr<const generation::MessageGenerator> probeSystemMessageSupport(
    const std::shared_ptr<const generation::Tokenizer>& tokenizer) {
    // With no tokenizer there is no template to probe, so system messages are assumed to be
    // supported.
    if (!tokenizer) return std::make_shared<generation::DefaultMessageGenerator>();
    try {
        // The rendered result is discarded; what counts is whether the call throws. Any
        // std::exception is taken as a refusal, whatever its cause.
        tokenizer->applyChatTemplate({json::Json{{"role", "system"}, {"content", "test"}}});
    } catch (const std::exception&) {
        return std::make_shared<generation::NoSystemMessageGenerator>();
    }
    return std::make_shared<generation::DefaultMessageGenerator>();
}

}  // namespace brevon::architectures
