/*
 * Decodes a configuration and builds a decoder that soft-caps both its attention scores and its
 * final logits. Gemma2ModelInner embeds the tokens, makes one mask, sends the hidden state through
 * the layers with one cache each, and applies the last norm; Gemma2Model::head then caps the
 * logits. The attention updates its layer's cache itself, so the mask and the rotary offset both
 * have to be taken before that update. Within the attention the order is scale, cap, mask,
 * softmax.
 */
#include "architectures/gemma2.h"

#include <cmath>
#include <limits>
#include <utility>

#include "architectures/cache_checks.h"
#include "architectures/configuration_checks.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/rope.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;

Gemma2Configuration Gemma2Configuration::decode(const Decoder& d) {
    Gemma2Configuration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.headDimensions = d.decode<int>("head_dim");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    // Defaults are filled in at once, so toJson() writes both rotary keys even when the source had
    // neither.
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.ropeTraditional = d.decode<bool>("rope_traditional", false);
    c.attnLogitSoftcapping = d.decode<float>("attn_logit_softcapping");
    c.finalLogitSoftcapping = d.decode<float>("final_logit_softcapping");
    c.queryPreAttnScalar = d.decode<float>("query_pre_attn_scalar");
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, true);
    requirePositive(d, "head_dim", c.headDimensions);
    // The caps divide the scores and the logits.
    for (auto [key, value] : {std::pair{"attn_logit_softcapping", c.attnLogitSoftcapping},
                              std::pair{"final_logit_softcapping", c.finalLogitSoftcapping}}) {
        // A cap of 0 makes 1 / cap infinite, and an infinite cap makes softCap multiply 0 by
        // infinity, giving NaN. A negative cap is accepted: tanh is odd, so the two signs cancel
        // and -50 acts like 50.
        if (value == 0 || !std::isfinite(value)) {
            d.member(key).dataCorrupted(std::string(key) + " must be a finite number other than 0");
        }
    }
    return c;
}

Json Gemma2Configuration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["head_dim"] = headDimensions;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["num_key_value_heads"] = kvHeads;
    j["rope_theta"] = ropeTheta;
    j["rope_traditional"] = ropeTraditional;
    j["attn_logit_softcapping"] = attnLogitSoftcapping;
    j["final_logit_softcapping"] = finalLogitSoftcapping;
    j["query_pre_attn_scalar"] = queryPreAttnScalar;
    return j;
}

// Small values pass almost unchanged and large ones saturate: with cap 50, x = 1 gives about
// 0.9999 and x = 100 gives 50 · tanh(2), about 48.2.
Array softCap(const Array& x, float cap) { return scaleBy(tensor::tanh(scaleBy(x, 1.0f / cap)), cap); }

// ---- Attention ----

Gemma2Attention::Gemma2Attention(const Gemma2Configuration& c)
    : scale(std::pow(c.queryPreAttnScalar, -0.5f)),
      logitSoftCap(c.attnLogitSoftcapping),
      headDim(c.headDimensions),
      nHeads(c.attentionHeads),
      nKVHeads(c.kvHeads),
      repeats(c.attentionHeads / c.kvHeads),
      wq(std::make_shared<nn::Linear>(c.hiddenSize, c.attentionHeads * c.headDimensions, false)),
      wk(std::make_shared<nn::Linear>(c.hiddenSize, c.kvHeads * c.headDimensions, false)),
      wv(std::make_shared<nn::Linear>(c.hiddenSize, c.kvHeads * c.headDimensions, false)),
      wo(std::make_shared<nn::Linear>(c.attentionHeads * c.headDimensions, c.hiddenSize, false)),
      rope(runtime::initializeRope(c.headDimensions, c.ropeTheta, c.ropeTraditional, std::nullopt, std::nullopt)) {
    // The strings, not the member names, are the registered names, so they have to keep matching
    // the weight keys.
    registerModule("q_proj", wq);
    registerModule("k_proj", wk);
    registerModule("v_proj", wv);
    registerModule("o_proj", wo);
    registerModule("rope", rope);
}

// Splits the head axis so that neighbouring query heads share a key/value head. With n = 8 and m =
// 4, repeats is 2 and query heads 0 and 1 land in group 0.
Array Gemma2Attention::groupedQueries(const Array& q) const {
    if (repeats <= 1) return q;
    return tensor::reshape(q, {q.shape(0), nKVHeads, repeats, q.shape(2), q.shape(3)});
}

// The keys gain an axis of size 1, [B, m, 1, S, d], which broadcasts over the query heads of a
// group, so no keys are repeated. The result is [B, m, n/m, L, S], or [B, n, L, S] when n = m. The
// queries must already be scaled, because the cap acts on the product.
Array Gemma2Attention::scores(const Array& grouped, const Array& keys) const {
    const Array k = repeats > 1 ? tensor::expandDims(keys, 2) : keys;
    return softCap(tensor::matmul(grouped, tensor::swapaxes(k, -1, -2)), logitSoftCap);
}

Array Gemma2Attention::operator()(const Array& x, const AttentionMaskMode& mask,
                                  const std::shared_ptr<KVCache>& cache) const {
    // The steps below multiply the arrays returned by update() directly, so they need plain keys
    // and values.
    requireUnquantizedCache(cache, "gemma2");
    const int batch = x.shape(0);
    const int length = x.shape(1);
    auto qkv = nn::applyShared(x, {wq.get(), wk.get(), wv.get()});
    Array queries = tensor::transpose(tensor::reshape(qkv[0], {batch, length, nHeads, -1}), {0, 2, 1, 3});
    Array keys = tensor::transpose(tensor::reshape(qkv[1], {batch, length, nKVHeads, -1}), {0, 2, 1, 3});
    Array values = tensor::transpose(tensor::reshape(qkv[2], {batch, length, nKVHeads, -1}), {0, 2, 1, 3});
    // Read before update() adds this chunk. With 10 cached positions and a chunk of 3, queries and
    // keys are both rotated for positions 10, 11 and 12.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    queries = (*rope)(queries, offset);
    keys = (*rope)(keys, offset);
    // Keys are stored after rotation, so cached ones must not be rotated again on later calls.
    if (cache) std::tie(keys, values) = cache->update(keys, values);

    // The scale is query_pre_attn_scalar^-0.5, for example 256 gives 0.0625. Applying it after the
    // cap would change which scores saturate.
    Array s = scores(groupedQueries(scaleBy(queries, scale)), keys);
    // Other mask kinds leave the scores unmasked; Gemma2ModelInner passes either one array or
    // none.
    if (mask.kind == AttentionMaskMode::Kind::array || mask.kind == AttentionMaskMode::Kind::arrays) {
        Array m = mask.masks.at(0);
        // A bounded cache returns fewer keys than positions so far: they are the newest ones (older than
        // every query, plus this chunk), so the mask's last columns are theirs.
        const int keyCount = s.shape(-1);
        if (m.shape(-1) > keyCount) {
            // The slice has two bounds per side, so the mask must be [L, K]. With 103 mask columns
            // and 64 keys, columns 39 to 102 are kept.
            m = tensor::slice(m, {0, m.shape(-1) - keyCount}, {m.shape(0), m.shape(-1)});
        }
        // Masking has to follow the cap: tanh would turn -infinity into a finite -cap, and masked
        // positions would get some weight. The infinity takes the dtype of the scores so that it
        // does not widen them.
        s = tensor::where(m, s, Array(-std::numeric_limits<float>::infinity(), s.dtype()));
    }
    const Array weights = tensor::softmax(s, -1, true);
    // The values need the same extra axis as the keys to line up with the grouped weights.
    Array out = tensor::matmul(weights, repeats > 1 ? tensor::expandDims(values, 2) : values);
    // Undoes groupedQueries, merging m and n/m back into n heads, since the transpose below
    // expects four axes.
    if (repeats > 1) out = tensor::reshape(out, {batch, nHeads, length, -1});
    out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {batch, length, -1});
    return (*wo)(out);
}

// ---- Model ----

namespace {

std::vector<std::shared_ptr<DecoderLayer>> gemma2Blocks(const Gemma2Configuration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        // Each layer gets its own attention object, and with it its own projections and rotary
        // layer.
        blocks.push_back(std::make_shared<Gemma2TransformerBlock>(std::make_shared<Gemma2Attention>(c), c.hiddenSize,
                                                                  c.intermediateSize, c.rmsNormEps, false, false));
    }
    return blocks;
}

}  // namespace

Gemma2ModelInner::Gemma2ModelInner(const Gemma2Configuration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize), gemma2Blocks(c),
                   std::make_shared<runtime::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps), InnerKeys{},
                   gemmaEmbeddingScale(c.hiddenSize, false)) {}

Array Gemma2ModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    // The loop below indexes the caches by layer, so a non-empty list needs an entry for each one.
    checkCacheCount(cache, layers.size());
    Array h = embed(inputs);
    // Built once before the loop, because the layers advance their caches as they run; a mask made
    // later would count this chunk twice.
    const auto maskArray = runtime::createAttentionMask(h, cache);
    const AttentionMaskMode mask = maskArray ? AttentionMaskMode::array(*maskArray) : AttentionMaskMode::none();
    for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache.empty() ? nullptr : cache[i]);
    return (*norm)(h);
}

// configuration_ is initialised after the base class, so `c` is still whole when the inner model
// is built from it.
Gemma2Model::Gemma2Model(Gemma2Configuration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<Gemma2ModelInner>(c)),
      configuration_(std::move(c)) {}

// The cap is an increasing function, so apart from rounding the ranking of tokens stays the same,
// but the gaps shrink and sampling probabilities change. With cap 30, a logit of 30 becomes 30 ·
// tanh(1), about 22.8.
Array Gemma2Model::head(const Array& h) const {
    return softCap(DecoderModel::head(h), configuration_.finalLogitSoftcapping);
}

std::shared_ptr<const generation::MessageGenerator> Gemma2Model::messageGenerator(
    const std::shared_ptr<const generation::Tokenizer>&) const {
    return std::make_shared<generation::NoSystemMessageGenerator>();
}

}  // namespace brevon::architectures
