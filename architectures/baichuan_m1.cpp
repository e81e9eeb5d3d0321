/*
 * Builds and runs a decoder whose attention smooths keys and values over neighbouring time steps
 * before rotating them, and which mixes full-attention layers with sliding-window ones. Decoding
 * checks the configuration first, and the constructors then size every layer from it by layer
 * index. A forward pass embeds the tokens, makes one mask per layer kind, and sends the hidden
 * state through the blocks in order to the final norm. State between calls lives in the caches
 * made by newCache, whose two-slot layout the attention insists on. The masks and the rotary
 * offset must be read before a layer stores its new keys.
 */
#include "architectures/baichuan_m1.h"

#include <algorithm>
#include <string>
#include <utility>

#include "architectures/cache_checks.h"
#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/attention.h"
#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/cache_list.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "tensor/nn/rope.h"
#include "tensor/ops.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;
namespace nn = tensor::nn;

namespace {

// Quoted in the cache refusals below, so that the error says which architecture rejected the
// cache.
constexpr const char* kModelType = "baichuan_m1";

// Head counts of one layer kind: positive, query heads dividing hidden_size, key/value heads dividing them.
void requireHeads(const Decoder& d, const std::string& headsKey, int heads, const std::string& kvKey, int kvHeads,
                  int hiddenSize) {
    // Zero has to be refused before the remainder is taken, because an integer modulo by zero is
    // undefined. With hidden_size 4096, 32 heads pass and give 128 per head, while 30 heads leave
    // a remainder of 16 and are refused.
    requirePositive(d, headsKey, heads);
    if (hiddenSize % heads != 0) {
        d.member(headsKey).dataCorrupted("hidden_size (" + std::to_string(hiddenSize) + ") must be a multiple of " +
                                         headsKey + " (" + std::to_string(heads) + ")");
    }
    requirePositive(d, kvKey, kvHeads);
    if (heads % kvHeads != 0) {
        d.member(kvKey).dataCorrupted(headsKey + " (" + std::to_string(heads) + ") must be a multiple of " + kvKey +
                                      " (" + std::to_string(kvHeads) + ")");
    }
}

}  // namespace

BaichuanM1Configuration BaichuanM1Configuration::decode(const Decoder& d) {
    BaichuanM1Configuration c;
    c.vocabularySize = d.decode<int>("vocab_size");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.ropeTheta = d.decode<float>("rope_theta");
    c.slidingWindow = d.decode<int>("sliding_window");
    c.slidingWindowLayers = d.decode<std::vector<int>>("sliding_window_layers");
    c.convWindow = d.decode<int>("conv_window");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    // An absent count stays unset instead of being filled in here; numHeads and numKVHeads fall
    // back to the general counts when they are asked.
    c.swaAttentionHeads = d.decodeIfPresent<int>("num_swa_attention_heads");
    c.swaKvHeads = d.decodeIfPresent<int>("num_swa_key_value_heads");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings");

    requirePositive(d, "vocab_size", c.vocabularySize);
    requireNonNegative(d, "num_hidden_layers", c.hiddenLayers);
    requirePositive(d, "hidden_size", c.hiddenSize);
    requirePositive(d, "intermediate_size", c.intermediateSize);
    // Finds which layer kinds occur, so that head counts no layer uses cannot make a configuration
    // fail. With 2 layers and sliding_window_layers [1] both kinds are checked; with [0, 1] only
    // the sliding kind is. An entry beyond the last layer matches nothing, and zero layers skip
    // both checks.
    bool anyFull = false, anySliding = false;
    for (int i = 0; i < c.hiddenLayers; ++i) (c.isSlidingWindowLayer(i) ? anySliding : anyFull) = true;
    if (anyFull) {
        requireHeads(d, "num_attention_heads", c.attentionHeads, "num_key_value_heads", c.kvHeads, c.hiddenSize);
    }
    if (anySliding) {
        // The key passed along follows the value: when a sliding-window count is absent, the error
        // names the general key the number really came from.
        requireHeads(d, c.swaAttentionHeads ? "num_swa_attention_heads" : "num_attention_heads",
                     c.swaAttentionHeads.value_or(c.attentionHeads),
                     c.swaKvHeads ? "num_swa_key_value_heads" : "num_key_value_heads", c.swaKvHeads.value_or(c.kvHeads),
                     c.hiddenSize);
        requirePositive(d, "sliding_window", c.slidingWindow);
    }
    // shortConvolution slices tap columns 0 and 1, so a window of 1 would have no second column.
    // Further taps are accepted but not read.
    if (c.convWindow < 2) {
        d.member("conv_window")
            .dataCorrupted("conv_window must be at least 2 (the convolution reads two taps), got " +
                           std::to_string(c.convWindow));
    }
    return c;
}

Json BaichuanM1Configuration::toJson() const {
    Json j = Json::object();
    j["vocab_size"] = vocabularySize;
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    j["rope_theta"] = ropeTheta;
    j["sliding_window"] = slidingWindow;
    j["sliding_window_layers"] = slidingWindowLayers;
    j["conv_window"] = convWindow;
    j["rms_norm_eps"] = rmsNormEps;
    // Unset counts are left out instead of written with their fallback, so a configuration decoded
    // from this JSON still follows the general counts.
    if (swaAttentionHeads) j["num_swa_attention_heads"] = *swaAttentionHeads;
    if (swaKvHeads) j["num_swa_key_value_heads"] = *swaKvHeads;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    return j;
}

// A linear search through the listed indices, in any order and with duplicates allowed. The inner
// model keeps the answers in a vector so that a forward pass does not search again.
bool BaichuanM1Configuration::isSlidingWindowLayer(int layer) const {
    return std::find(slidingWindowLayers.begin(), slidingWindowLayers.end(), layer) != slidingWindowLayers.end();
}

int BaichuanM1Configuration::numHeads(int layer) const {
    return isSlidingWindowLayer(layer) ? swaAttentionHeads.value_or(attentionHeads) : attentionHeads;
}

int BaichuanM1Configuration::numKVHeads(int layer) const {
    return isSlidingWindowLayer(layer) ? swaKvHeads.value_or(kvHeads) : kvHeads;
}

// Differs between layer kinds when their head counts do: hidden size 4096 gives 128 with 32 heads
// and 64 with 64 heads. Zero heads, as in a default-constructed configuration, give 0 instead of a
// division by zero.
int BaichuanM1Configuration::headDim(int layer) const {
    const int heads = numHeads(layer);
    return heads ? hiddenSize / heads : 0;
}

// ---- Convolution and attention ----

Array shortConvolution(const Array& u, const Array& weight, const std::optional<Array>& state) {
    const int batch = u.shape(0), heads = u.shape(1), length = u.shape(2), width = u.shape(3);
    // [1, 1, G, 1, w] keeps tap j of head i at flat position i·w + j.
    const Array taps = tensor::reshape(weight, {heads, static_cast<int>(weight.size()) / heads});
    // Cuts out one tap per head, shaped to broadcast over batch, time and width. The cast keeps a
    // half-precision input from being promoted to float32; for a non-floating input it is skipped,
    // since it would cut the fractions off the taps.
    const auto tap = [&](int j) {
        Array t = tensor::reshape(tensor::slice(taps, {0, j}, {heads, j + 1}), {1, heads, 1, 1});
        return tensor::isFloating(u.dtype()) ? t.astype(u.dtype()) : t;
    };
    const Array previous = state ? *state : tensor::zeros({batch, heads, 1, width}, u.dtype());
    // The input moved one step later in time: [a, b, c] after p becomes [p, a, b]. A single
    // position needs nothing but the previous row, so the slice and the join are skipped.
    const Array shifted =
        length < 2
            ? previous
            : tensor::concatenate({previous, tensor::slice(u, {0, 0, 0, 0}, {batch, heads, length - 1, width})}, 2);
    // With taps 0.5 and 1, the inputs 2 and 4 after a zero state give 2 and 0.5·2 + 4 = 5. Feeding
    // 2 and 4 in separate calls gives the same, provided the state carries the raw 2 and not an
    // output.
    return shifted * tap(0) + u * tap(1);
}

// Members initialise in the order the class declares them, and scale and the projections read
// headDim and the head counts, so those must stay declared first. For hidden size 4096, 32 query
// heads and 8 key/value heads the packed layer is 4096 + 2·8·128 = 6144 wide. The taps start at
// zero, which makes every key and value zero until weights are loaded.
BaichuanM1Attention::BaichuanM1Attention(const BaichuanM1Configuration& c, int index)
    : layerIdx(index),
      isSWA(c.isSlidingWindowLayer(index)),
      numHeads(c.numHeads(index)),
      numKVHeads(c.numKVHeads(index)),
      hiddenSize(c.hiddenSize),
      headDim(c.headDim(index)),
      scale(inverseSqrtScale(headDim)),
      wPack(std::make_shared<nn::Linear>(hiddenSize, hiddenSize + 2 * numKVHeads * headDim, false)),
      oProj(std::make_shared<nn::Linear>(numHeads * headDim, hiddenSize, false)),
      rope(std::make_shared<nn::RoPE>(headDim, false, c.ropeTheta, 1.0f)),
      convK(tensor::zeros({1, 1, numKVHeads, 1, c.convWindow}, tensor::float32)),
      convV(tensor::zeros({1, 1, numKVHeads, 1, c.convWindow}, tensor::float32)) {
    registerModule("W_pack", wPack);
    registerModule("o_proj", oProj);
    registerParameter("conv_k", convK);
    registerParameter("conv_v", convV);
}

namespace {

// The layer's CacheList as newCache builds it; a quantized cache gets the shared refusal, another layout a
// KVCacheError.
std::shared_ptr<runtime::CacheList> layerCaches(const std::shared_ptr<KVCache>& cache) {
    // Checked before the layout, so a quantized cache gets its own error and not the general
    // layout message.
    requireUnquantizedCache(cache, kModelType);
    auto list = std::dynamic_pointer_cast<runtime::CacheList>(cache);
    // The size test comes first because the indexing after it relies on two entries being there.
    if (list && list->size() == 2 && std::dynamic_pointer_cast<runtime::MambaCache>((*list)[0]) && (*list)[1]) {
        requireUnquantizedCache((*list)[1], kModelType);
        return list;
    }
    throw runtime::KVCacheError(std::string(kModelType) +
                                " runs only on the caches of its own newCache: per layer a CacheList of a MambaCache "
                                "and a key/value cache");
}

}  // namespace

Array BaichuanM1Attention::operator()(const Array& x, const AttentionMaskMode& mask,
                                      const std::shared_ptr<KVCache>& cache) const {
    const int batch = x.shape(0), length = x.shape(1);
    const int width = x.shape(2);
    const int kvWidth = numKVHeads * headDim;
    // The numbers are cut positions, not sizes: 4096 and 5120 split a 6144-wide output into
    // queries, keys and values.
    const auto parts = tensor::split((*wPack)(x), {width, width + kvWidth}, -1);
    const auto heads = [&](const Array& a, int n) {
        return tensor::transpose(tensor::reshape(a, {batch, length, n, headDim}), {0, 2, 1, 3});
    };
    Array queries = heads(parts[0], numHeads);
    const Array rawKeys = heads(parts[1], numKVHeads);
    const Array rawValues = heads(parts[2], numKVHeads);

    // Throws on a foreign layout before this layer has changed either of its caches.
    const std::shared_ptr<runtime::CacheList> list = cache ? layerCaches(cache) : nullptr;
    std::shared_ptr<runtime::MambaCache> convState =
        list ? std::dynamic_pointer_cast<runtime::MambaCache>((*list)[0]) : nullptr;
    // Read before update moves it on: with 10 positions stored, 3 new tokens are rotated as
    // positions 10, 11 and 12.
    const int offset = list ? static_cast<int>((*list)[1]->offset()) : 0;
    // The convolution works on unrotated keys, so it must run before the rotary embedding; an
    // empty slot, as on the first call, counts as zeros.
    Array keys = shortConvolution(rawKeys, convK, convState ? (*convState)[0] : std::nullopt);
    Array values = shortConvolution(rawValues, convV, convState ? (*convState)[1] : std::nullopt);
    queries = (*rope)(queries, offset);
    keys = (*rope)(keys, offset);
    if (list) {
        std::tie(keys, values) = (*list)[1]->update(keys, values);
        // An empty call leaves the stored rows alone, as there is no last position to slice.
        if (length >= 1) {
            const auto last = [&](const Array& a) {
                return tensor::slice(a, {0, 0, length - 1, 0}, {batch, numKVHeads, length, headDim});
            };
            // The raw rows are stored, since the next call needs its u[−1] from before the
            // convolution; saving the convolved or rotated ones would change the result at every
            // call boundary.
            convState->set(0, last(rawKeys));
            convState->set(1, last(rawValues));
        }
    }
    // The fused attention over the keys and values gathered above (the shared entry without a cache).
    const Array output = runtime::attentionWithCacheUpdate(queries, keys, values, nullptr, scale, mask);
    return (*oProj)(tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, length, -1}));
}

// ---- Blocks, inner model, model ----

BaichuanM1DecoderLayer::BaichuanM1DecoderLayer(const BaichuanM1Configuration& c, int index)
    : attention(std::make_shared<BaichuanM1Attention>(c, index)),
      mlp(std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize)),
      inputLayernorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayernorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    registerModule("self_attn", attention);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputLayernorm);
    registerModule("post_attention_layernorm", postAttentionLayernorm);
}

Array BaichuanM1DecoderLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                         const std::shared_ptr<KVCache>& cache) const {
    const Array h = x + (*attention)((*inputLayernorm)(x), mask, cache);
    return h + (*mlp)((*postAttentionLayernorm)(h));
}

namespace {

std::vector<std::shared_ptr<DecoderLayer>> baichuanLayers(const BaichuanM1Configuration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (int i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<BaichuanM1DecoderLayer>(c, i));
    return layers;
}

}  // namespace

BaichuanM1ModelInner::BaichuanM1ModelInner(const BaichuanM1Configuration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize), baichuanLayers(c),
                   makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      slidingWindow(c.slidingWindow) {
    // Indexed like layers and filled from the same configuration, so the mask chosen for a block
    // agrees with the cache and head counts it was built with.
    for (int i = 0; i < c.hiddenLayers; ++i) sliding.push_back(c.isSlidingWindowLayer(i));
}

Array BaichuanM1ModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    checkCacheCount(cache, layers.size());
    Array h = (*embedTokens)(inputs);
    // Both masks are made before the first block runs, because each block advances its own cache
    // and a later reading would count the new tokens twice.
    const AttentionMaskMode fullMask = runtime::createAttentionMask(h, cache.empty() ? nullptr : cache.front());
    std::optional<AttentionMaskMode> slidingMask;
    // Stops at the first sliding layer, whose mask serves all of them. Without one the mask stays
    // unset, and the loop below never dereferences it.
    for (size_t i = 0; i < layers.size() && !slidingMask; ++i) {
        if (!sliding[i]) continue;
        if (cache.empty()) {
            slidingMask = runtime::createAttentionMask(h, nullptr, slidingWindow);
        } else {
            // The key/value entry of the first sliding layer's CacheList, read before any layer stores.
            slidingMask = runtime::createAttentionMask(h, (*layerCaches(cache[i]))[1], slidingWindow);
        }
    }
    for (size_t i = 0; i < layers.size(); ++i) {
        h = (*layers[i])(h, sliding[i] ? *slidingMask : fullMask, cache.empty() ? nullptr : cache[i]);
    }
    return (*norm)(h);
}

// The base class is initialised before configuration_, so its arguments read c before it is moved
// from.
BaichuanM1Model::BaichuanM1Model(BaichuanM1Configuration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<BaichuanM1ModelInner>(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

KVCacheList BaichuanM1Model::newCache(const std::optional<runtime::GenerateParameters>&) const {
    KVCacheList caches;
    for (int i = 0; i < configuration_.hiddenLayers; ++i) {
        std::shared_ptr<KVCache> kv;
        if (configuration_.isSlidingWindowLayer(i)) {
            kv = std::make_shared<runtime::RotatingKVCache>(configuration_.slidingWindow, 0, 256);
        } else {
            kv = std::make_shared<runtime::KVCacheSimple>();
        }
        // The order is what layerCaches and the attention expect: convolution rows at 0, keys and
        // values at 1.
        caches.push_back(std::make_shared<runtime::CacheList>(std::make_shared<runtime::MambaCache>(), kv));
    }
    return caches;
}

runtime::WeightMap BaichuanM1Model::sanitize(runtime::WeightMap weights) const {
    auto head = weights.find("lm_head.weight");
    // With "lm_head.scales" present the weight holds quantized codes, whose row norms would mean
    // nothing, so it is left as it is.
    if (head != weights.end() && !weights.contains("lm_head.scales")) {
        // Widened before squaring, since in half precision a weight of 300 would already overflow:
        // 90000 is above the maximum of 65504.
        const Array w = head->second.astype(tensor::float32);
        // Keeping the summed axis gives one norm per row that broadcasts in the division. A row
        // (3, 4) has norm 5 and becomes about (0.6, 0.8); the small addend keeps an all-zero row
        // at zero instead of NaN.
        const Array norms = tensor::sqrt(tensor::sum(w * w, -1, true));
        head->second = w / (norms + Array(1e-7f));
    }
    return dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace brevon::architectures
