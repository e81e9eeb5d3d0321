/*
 * Turns a decoded LFM2 configuration into a runnable decoder that mixes attention layers with
 * short-convolution layers. Decoding fills the fields and refuses values that would break
 * construction; the same attention-layer test then decides which mixer each layer gets, its
 * key/value head count and its kind of cache, so the three stay aligned by layer index. A forward
 * pass embeds the tokens, builds one attention mask before any layer runs, sends the hidden state
 * through the layers and normalises it. Some helpers defined here, such as the head checks and the
 * index list, also serve the mixture-of-experts variant.
 */
#include "architectures/lfm2.h"

#include <algorithm>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/attention.h"
#include "model-runtime/cache/attention_mask.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

// The positivity checks come first because the grouping check and the division below need non-zero
// counts. The hidden size need not be a multiple of the heads: 10 features and 4 heads give a head
// width of 2, while 4 features and 8 heads give 0 and are refused.
void requireAttentionHeads(const Decoder& d, int hiddenSize, int heads, int kvHeads) {
    requirePositive(d, "num_attention_heads", heads);
    requirePositive(d, "num_key_value_heads", kvHeads);
    requireGroupedHeads(d, heads, kvHeads);
    if (hiddenSize / heads < 1)
        d.member("num_attention_heads").dataCorrupted("num_attention_heads exceeds hidden_size");
}

// Scans in order, so the result is ascending and its front is the earliest attention layer:
// {"conv", "full_attention", "full_attention"} gives {1, 2}. Any other spelling counts as not
// attention.
std::vector<int> fullAttentionIndices(const std::vector<std::string>& layerTypes) {
    std::vector<int> out;
    for (size_t i = 0; i < layerTypes.size(); ++i)
        if (layerTypes[i] == "full_attention") out.push_back(static_cast<int>(i));
    return out;
}

// Without adjustment the width passes through untouched and multipleOf is never read. Otherwise
// both casts truncate before the result is rounded up: 1000 with multiplier 1 and multiple 256
// gives 2000 / 3 → 666, then (666 + 255) / 256 = 3, so 768. multipleOf must not be 0 here.
int lfm2FeedForwardWidth(int blockFFDim, bool autoAdjust, float multiplier, int multipleOf) {
    if (!autoAdjust) return blockFFDim;
    const int a = static_cast<int>(static_cast<float>(2 * blockFFDim) / 3.0f);
    const int m = static_cast<int>(multiplier * static_cast<float>(a));
    return multipleOf * ((m + multipleOf - 1) / multipleOf);
}

LFM2Configuration LFM2Configuration::decode(const Decoder& d) {
    LFM2Configuration c;
    c.modelType = d.decode<std::string>("model_type", "lfm2");
    c.vocabularySize = d.decode<int>("vocab_size", 65536);
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.maxPositionEmbeddings = d.decodeIfPresent<int>("max_position_embeddings");
    c.normEps = d.decode<float>("norm_eps");
    c.convBias = d.decode<bool>("conv_bias", false);
    c.convLCache = d.decode<int>("conv_L_cache", 3);
    c.blockDimValue = d.decodeIfPresent<int>("block_dim");
    c.blockFFDimValue = d.decodeIfPresent<int>("block_ff_dim");
    c.blockMultipleOf = d.decode<int>("block_multiple_of", 256);
    c.blockFFNDimMultiplier = d.decode<float>("block_ffn_dim_multiplier", 1.0f);
    c.blockAutoAdjustFFDim = d.decode<bool>("block_auto_adjust_ff_dim", true);
    c.fullAttnIdxsValue = d.decodeIfPresent<std::vector<int>>("full_attn_idxs");
    c.layerTypes = d.decodeIfPresent<std::vector<std::string>>("layer_types");
    c.ropeParameters = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_parameters");
    c.ropeTheta = d.decode<float>("rope_theta", 1e6f);
    // A numeric theta nested in the rope parameters wins over the top-level key and over the
    // default read just above, so this has to run last.
    if (auto theta = flexibleFloat(c.ropeParameters, "rope_theta")) c.ropeTheta = *theta;

    requirePositive(d, "vocab_size", c.vocabularySize);
    requireNonNegative(d, "num_hidden_layers", c.hiddenLayers);
    requirePositive(d, "hidden_size", c.hiddenSize);
    requirePositive(d, "conv_L_cache", c.convLCache);
    // The head counts matter only if some layer really is attention, so a model made entirely of
    // convolutions may carry zero heads. Listed indices outside 0 … layers − 1 match no layer and
    // do not trigger the check.
    bool anyAttention = false;
    for (int i = 0; i < c.hiddenLayers; ++i) anyAttention = anyAttention || c.isAttentionLayer(i);
    if (anyAttention) requireAttentionHeads(d, c.hiddenSize, c.attentionHeads, c.kvHeads);
    // Must precede the feed-forward width test below, since the rounding in that computation
    // divides by this value.
    if (c.blockAutoAdjustFFDim) requirePositive(d, "block_multiple_of", c.blockMultipleOf);
    requirePositive(d, "block_dim", c.blockDim());
    if (c.feedForwardWidth() < 1)
        d.member("block_ff_dim")
            .dataCorrupted("the feed-forward width " + std::to_string(c.feedForwardWidth()) + " is below 1");
    return c;
}

// Optional fields are written only when present, so decoding the result again still tells an
// absent key from a given one. "rope_theta" receives the resolved value; if the nested one is
// present too, it wins again on decoding and yields the same number.
Json LFM2Configuration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["vocab_size"] = vocabularySize;
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
    j["norm_eps"] = normEps;
    j["conv_bias"] = convBias;
    j["conv_L_cache"] = convLCache;
    if (blockDimValue) j["block_dim"] = *blockDimValue;
    if (blockFFDimValue) j["block_ff_dim"] = *blockFFDimValue;
    j["block_multiple_of"] = blockMultipleOf;
    j["block_ffn_dim_multiplier"] = blockFFNDimMultiplier;
    j["block_auto_adjust_ff_dim"] = blockAutoAdjustFFDim;
    if (fullAttnIdxsValue) j["full_attn_idxs"] = *fullAttnIdxsValue;
    if (layerTypes) j["layer_types"] = *layerTypes;
    if (ropeParameters) j["rope_parameters"] = flexibleMapJson(*ropeParameters);
    j["rope_theta"] = ropeTheta;
    return j;
}

// Presence decides, not content: an explicit empty index list means no attention layers at all,
// while leaving out both keys makes every layer attention.
std::vector<int> LFM2Configuration::fullAttnIdxs() const {
    if (fullAttnIdxsValue) return *fullAttnIdxsValue;
    if (layerTypes) return fullAttentionIndices(*layerTypes);
    std::vector<int> all;
    for (int i = 0; i < hiddenLayers; ++i) all.push_back(i);
    return all;
}

// Recomputes the index list on each call and searches it linearly, so the indices may be given in
// any order or repeated. Used while building and checking, not in the forward pass.
bool LFM2Configuration::isAttentionLayer(int layer) const {
    const auto idxs = fullAttnIdxs();
    return std::find(idxs.begin(), idxs.end(), layer) != idxs.end();
}

int LFM2Configuration::feedForwardWidth() const {
    return lfm2FeedForwardWidth(blockFFDim(), blockAutoAdjustFFDim, blockFFNDimMultiplier, blockMultipleOf);
}

// ---- Attention ----

LFM2Attention::LFM2Attention(int hiddenSize, int h, int kv, float normEps, float ropeTheta)
    : heads(h),
      kvHeads(kv),
      headDim(hiddenSize / h),
      scale(inverseSqrtScale(hiddenSize / h)),
      qProj(std::make_shared<nn::Linear>(hiddenSize, h * (hiddenSize / h), false)),
      kProj(std::make_shared<nn::Linear>(hiddenSize, kv * (hiddenSize / h), false)),
      vProj(std::make_shared<nn::Linear>(hiddenSize, kv * (hiddenSize / h), false)),
      outProj(std::make_shared<nn::Linear>(h * (hiddenSize / h), hiddenSize, false)),
      qLayerNorm(makeRMSNorm(hiddenSize / h, normEps)),
      kLayerNorm(makeRMSNorm(hiddenSize / h, normEps)),
      rope(std::make_shared<nn::RoPE>(hiddenSize / h, false, ropeTheta, 1.0f)) {
    // These names are the keys under which the weights are found, so renaming one breaks loading
    // of existing checkpoints.
    registerModule("q_proj", qProj);
    registerModule("k_proj", kProj);
    registerModule("v_proj", vProj);
    registerModule("out_proj", outProj);
    registerModule("q_layernorm", qLayerNorm);
    registerModule("k_layernorm", kLayerNorm);
    registerModule("rope", rope);
}

// Splits the projections into [batch, length, heads, headDim], normalises queries and keys over
// headDim while it is the last axis, and only then moves the heads in front of the length. Values
// are neither normalised nor rotated.
Array LFM2Attention::operator()(const Array& x, const AttentionMaskMode& mask,
                                const std::shared_ptr<KVCache>& cache) const {
    const int batch = x.shape(0), length = x.shape(1);
    auto qkv = nn::applyShared(x, {qProj.get(), kProj.get(), vProj.get()});
    Array q = tensor::transpose((*qLayerNorm)(tensor::reshape(qkv[0], {batch, length, heads, headDim})), {0, 2, 1, 3});
    Array k =
        tensor::transpose((*kLayerNorm)(tensor::reshape(qkv[1], {batch, length, kvHeads, headDim})), {0, 2, 1, 3});
    const Array v = tensor::transpose(tensor::reshape(qkv[2], {batch, length, kvHeads, headDim}), {0, 2, 1, 3});
    // Read before the cache is handed to the attention call that updates it, so new tokens are
    // rotated from the position where the cached ones end: with 7 cached tokens the next one gets
    // position 7. Without a cache the positions start at 0.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    q = (*rope)(q, offset);
    k = (*rope)(k, offset);
    const Array out = runtime::attentionWithCacheUpdate(q, k, v, cache, scale, mask);
    // The transpose has to come before the reshape, or features of different heads would be
    // interleaved. The −1 resolves to heads × headDim, which can be smaller than the hidden size;
    // the output projection restores it.
    return (*outProj)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {batch, length, -1}));
}

// ---- Short convolution ----

LFM2ShortConv::LFM2ShortConv(int hiddenSize, int kernelSize, bool withBias, int layer)
    : layerIdx(layer),
      lCache(kernelSize),
      bias(withBias),
      conv(std::make_shared<nn::Conv1d>(hiddenSize, hiddenSize, kernelSize, 1, 0, 1, hiddenSize, withBias)),
      inProj(std::make_shared<nn::Linear>(hiddenSize, 3 * hiddenSize, withBias)),
      outProj(std::make_shared<nn::Linear>(hiddenSize, hiddenSize, withBias)) {
    // The convolution is built with one group per feature and no padding of its own, so the left
    // context has to be supplied by causalConv1dWithState.
    registerModule("conv", conv);
    registerModule("in_proj", inProj);
    registerModule("out_proj", outProj);
}

// The mask is applied before the convolution so that masked positions contribute nothing to later
// windows or to the kept state. C multiplies only the convolved result, so it never enters that
// state. With K = 3, the output at position t reads gated inputs t − 2 … t.
Array LFM2ShortConv::operator()(const Array& x, const std::optional<Array>& mask, runtime::MambaCache* cache) const {
    const auto bcu = tensor::split((*inProj)(x), 3, -1);
    const Array gated = zeroMasked(bcu[0] * bcu[2], mask);
    return (*outProj)(bcu[1] * causalConv1dWithState(gated, *conv, cache));
}

// ---- Decoder layer ----

LFM2DecoderLayer::LFM2DecoderLayer(std::shared_ptr<LFM2Attention> attention, std::shared_ptr<LFM2ShortConv> shortConv,
                                   std::shared_ptr<nn::UnaryLayer> ff, int hiddenSize, float normEps)
    : selfAttn(std::move(attention)),
      conv(std::move(shortConv)),
      feedForward(std::move(ff)),
      operatorNorm(makeRMSNorm(hiddenSize, normEps)),
      ffnNorm(makeRMSNorm(hiddenSize, normEps)) {
    registerModule("self_attn", selfAttn);
    registerModule("conv", conv);
    registerModule("feed_forward", feedForward);
    registerModule("operator_norm", operatorNorm);
    registerModule("ffn_norm", ffnNorm);
}

Array LFM2DecoderLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                   const std::shared_ptr<KVCache>& cache) const {
    return forward(x, mask, std::nullopt, cache);
}

Array LFM2DecoderLayer::forward(const Array& x, const AttentionMaskMode& mask, const std::optional<Array>& convMask,
                                const std::shared_ptr<KVCache>& cache) const {
    // A non-null selfAttn selects the mixer, so a layer must be built with exactly one of the two.
    // The cast yields null for a missing cache or one of another type, and the convolution then
    // runs without stored state.
    const Array n = (*operatorNorm)(x);
    const Array r =
        selfAttn ? (*selfAttn)(n, mask, cache) : (*conv)(n, convMask, dynamic_cast<runtime::MambaCache*>(cache.get()));
    const Array h = x + r;
    return h + (*feedForward)((*ffnNorm)(h));
}

// ---- Model ----

namespace {

// Creates exactly one mixer per layer and leaves the other pointer null, which is what the decoder
// layer's dispatch relies on. The feed-forward width is the same for all layers, so it is computed
// once.
std::vector<std::shared_ptr<DecoderLayer>> lfm2Layers(const LFM2Configuration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    const int width = c.feedForwardWidth();
    for (int i = 0; i < c.hiddenLayers; ++i) {
        std::shared_ptr<LFM2Attention> attention;
        std::shared_ptr<LFM2ShortConv> conv;
        if (c.isAttentionLayer(i)) {
            attention =
                std::make_shared<LFM2Attention>(c.hiddenSize, c.attentionHeads, c.kvHeads, c.normEps, c.ropeTheta);
        } else {
            conv = std::make_shared<LFM2ShortConv>(c.hiddenSize, c.convLCache, c.convBias, i);
        }
        auto mlp = std::make_shared<GatedMLP>(c.blockDim(), width, false, false, MLPKeys{"w1", "w2", "w3"});
        layers.push_back(
            std::make_shared<LFM2DecoderLayer>(std::move(attention), std::move(conv), mlp, c.hiddenSize, c.normEps));
    }
    return layers;
}

// One entry per layer, with 0 for convolution layers because they hold no keys or values.
std::vector<int> lfm2KVHeads(const LFM2Configuration& c) {
    std::vector<int> heads;
    for (int i = 0; i < c.hiddenLayers; ++i) heads.push_back(c.isAttentionLayer(i) ? c.kvHeads : 0);
    return heads;
}

}  // namespace

LFM2ModelInner::LFM2ModelInner(const LFM2Configuration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize), lfm2Layers(c),
                   makeRMSNorm(c.hiddenSize, c.normEps), InnerKeys{"embed_tokens", "layers", "embedding_norm"}) {
    const auto idxs = c.fullAttnIdxs();
    firstAttentionIndex = idxs.empty() ? 0 : idxs.front();
}

Array LFM2ModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    checkCacheCount(cache, layers.size());
    Array h = embed(inputs);
    // Built before the loop because running an attention layer advances its cache, and the mask
    // must reflect the state before this step. The clamp keeps a negative first index from turning
    // into a huge size_t.
    const AttentionMaskMode mask =
        runtime::createAttentionMask(h, cacheAt(cache, static_cast<size_t>(std::max(firstAttentionIndex, 0))));
    for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache.empty() ? nullptr : cache[i]);
    return (*norm)(h);
}

// The base class is initialised before configuration_, so c is still intact for the head list and
// the inner model and is moved from only at the end.
LFM2Model::LFM2Model(LFM2Configuration c)
    : DecoderModel(c.vocabularySize, lfm2KVHeads(c), c.hiddenSize, std::make_shared<LFM2ModelInner>(c),
                   HeadOptions{.tied = true}),
      configuration_(std::move(c)) {}

// Follows layer order, one entry each, because the forward pass pairs cache i with layer i.
KVCacheList LFM2Model::newCache(const std::optional<runtime::GenerateParameters>&) const {
    std::vector<bool> mixer;
    for (int i = 0; i < configuration_.hiddenLayers; ++i) mixer.push_back(!configuration_.isAttentionLayer(i));
    return hybridCacheList(mixer);
}

runtime::WeightMap LFM2Model::sanitize(runtime::WeightMap weights) const {
    return swapConvKernelAxes(std::move(weights), "conv.weight");
}

}  // namespace brevon::architectures
