/*
 * Implements a mixture-of-experts decoder that mixes windowed and full attention layers, from
 * configuration through the forward pass to checkpoint conversion. The resolved list of layer
 * kinds ties the parts together: decode checks its length, the inner model picks each layer's mask
 * by it and newCache picks the cache type by it, so all three have to read it alike. Token ids are
 * embedded, pass through the blocks, where attention and then routed experts each add to a
 * residual stream, and end in a final norm. Checkpoints with packed or fused expert tensors go
 * through sanitize, which renames them to the modules registered here.
 */
#include "architectures/gpt_oss.h"

#include <algorithm>
#include <utility>

#include "architectures/configuration_checks.h"
#include "model-runtime/attention.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/internal/attention_ops.h"
#include "support/error.h"
#include "tensor/nn/linear.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

namespace {

// A map entry that holds a number (an integer or a float); strings and lists count as missing.
std::optional<StringOrNumber> numberAt(const std::optional<std::map<std::string, StringOrNumber>>& map,
                                       const std::string& key) {
    // An absent map and an absent key give the same empty result, so a caller needs one fallback
    // for both.
    if (!map) return std::nullopt;
    auto entry = map->find(key);
    if (entry == map->end()) return std::nullopt;
    const auto kind = entry->second.kind();
    if (kind != StringOrNumber::Case::int_ && kind != StringOrNumber::Case::float_) return std::nullopt;
    return entry->second;
}

// A kind that does not occur gives 0 instead of a sentinel, so the result can index a non-empty
// list. For sliding, full, sliding the index of "full_attention" is 1.
int firstIndexOf(const std::vector<std::string>& types, const std::string& kind) {
    auto at = std::find(types.begin(), types.end(), kind);
    return at == types.end() ? 0 : static_cast<int>(at - types.begin());
}

}  // namespace

// ---- Configuration ----

GPTOSSConfiguration GPTOSSConfiguration::decode(const Decoder& d) {
    GPTOSSConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.localExperts = d.decode<int>("num_local_experts");
    c.expertsPerToken = d.decode<int>("num_experts_per_tok");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.headDim = d.decode<int>("head_dim");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.slidingWindow = d.decode<int>("sliding_window");
    c.ropeTheta = d.decode<float>("rope_theta", 150000.0f);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");
    c.layerTypes = d.decodeIfPresent<std::vector<std::string>>("layer_types");

    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, true);
    requirePositive(d, "head_dim", c.headDim);
    // Rotary positions turn channels in pairs, so a width of 64 makes 32 pairs and an odd width
    // would leave one over.
    if (c.headDim % 2 != 0)
        d.member("head_dim").dataCorrupted("head_dim must be even, got " + std::to_string(c.headDim));
    requirePositive(d, "sliding_window", c.slidingWindow);
    requireExpertCounts(d, "num_local_experts", c.localExperts, "num_experts_per_tok", c.expertsPerToken);
    // The forward pass indexes the kinds once per layer without a bounds test and relies on this
    // check. Five layers without layer_types resolve to only four kinds and are refused; a list
    // longer than the layer count passes.
    const size_t kinds = c.resolvedLayerTypes().size();
    if (kinds < static_cast<size_t>(c.hiddenLayers)) {
        d.member(c.layerTypes ? "layer_types" : "num_hidden_layers")
            .dataCorrupted("the layer kinds cover " + std::to_string(kinds) + " of " + std::to_string(c.hiddenLayers) +
                           " layers" + (c.layerTypes ? "" : " (without layer_types the layer count must be even)"));
    }
    return c;
}

Json GPTOSSConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["num_hidden_layers"] = hiddenLayers;
    j["num_local_experts"] = localExperts;
    j["num_experts_per_tok"] = expertsPerToken;
    j["vocab_size"] = vocabularySize;
    j["rms_norm_eps"] = rmsNormEps;
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    j["head_dim"] = headDim;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    j["sliding_window"] = slidingWindow;
    j["rope_theta"] = ropeTheta;
    // Absence has to survive the round trip: makeRope uses factor 1 without a map but 32 for a map
    // that lacks a factor.
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    if (layerTypes) j["layer_types"] = *layerTypes;
    return j;
}

// An explicit list is returned as it stands, whatever its length or wording. The default puts
// sliding attention on even layers and full attention on odd ones, and the halving leaves out the
// last layer of an odd count.
std::vector<std::string> GPTOSSConfiguration::resolvedLayerTypes() const {
    if (layerTypes) return *layerTypes;
    std::vector<std::string> types;
    for (int i = 0; i < hiddenLayers / 2; ++i) {
        types.emplace_back("sliding_attention");
        types.emplace_back("full_attention");
    }
    return types;
}

std::shared_ptr<runtime::YarnRoPE> GPTOSSConfiguration::makeRope() const {
    float factor = 1.0f;
    // No map at all means no stretching, factor 1; a map without a numeric factor means 32.
    if (ropeScaling) factor = numberAt(ropeScaling, "factor") ? *numberAt(ropeScaling, "factor")->asFloat() : 32.0f;
    const auto original = numberAt(ropeScaling, "original_max_position_embeddings");
    const auto betaFast = numberAt(ropeScaling, "beta_fast");
    const auto betaSlow = numberAt(ropeScaling, "beta_slow");
    // The original length is read as a float and truncated, so 4096 and 4096.0 in the
    // configuration act alike. The fallbacks apply both when the map is absent and when only the
    // entry is.
    return std::make_shared<runtime::YarnRoPE>(
        headDim, false, 2048, ropeTheta, factor, original ? static_cast<int>(*original->asFloat()) : 4096,
        betaFast ? *betaFast->asFloat() : 32.0f, betaSlow ? *betaSlow->asFloat() : 1.0f, 1.0f, 0.0f);
}

// ---- Experts ----

Array clampedSwiGLU(const Array& up, const Array& gate) {
    // The gate is capped from above only, while up is clipped on both sides. A gate of 10 and an
    // up of 9 both become 7, and the result is 7 * sigmoid(11.914) * 8, just under 56. The
    // constants take the operands' dtype so that they do not widen half-precision inputs. Both
    // parameters have the same type, so swapped arguments would compile and give wrong values.
    const Array limit(7.0f, gate.dtype());
    const Array g = tensor::minimum(gate, limit);
    const Array u = tensor::clip(up, Array(-7.0f, up.dtype()), Array(7.0f, up.dtype()));
    return g * tensor::sigmoid(g * Array(1.702f, g.dtype())) * (u + Array(1, u.dtype()));
}

// Expands packed 4-bit codes to bfloat16: each byte holds two codes, and each row along the last
// axis shares one exponent. Blocks of [10, 4, 16] with scales of [10, 4] give [10, 128], since 4
// groups of 16 bytes hold 128 codes.
Array dequantizeMXFP4(const Array& blocks, const Array& scales, const std::string& key) {
    tensor::Shape leading = blocks.shape();
    // A scalar has an empty shape, on which pop_back is undefined; it is refused by the axis test
    // below.
    if (!leading.empty()) leading.pop_back();
    if (blocks.ndim() < 2 || leading != scales.shape() || blocks.dtype() != tensor::uint8 ||
        scales.dtype() != tensor::uint8) {
        throw Error(ErrorKind::corruptData, "the MXFP4 tensor \"" + key + "\" has blocks and scales that do not match");
    }
    // The code itself is the index, so the order matters: the upper eight entries repeat the lower
    // eight with the sign turned, and code 9 gives -0.5.
    static const std::vector<float> kE2M1 = {+0.0f, +0.5f, +1.0f, +1.5f, +2.0f, +3.0f, +4.0f, +6.0f,
                                             -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
    const Array table = Array(kE2M1, {16}, tensor::float32).astype(tensor::bfloat16);
    const int groups = blocks.shape(-2);
    const int bytes = blocks.shape(-1);
    tensor::Shape outer = blocks.shape();
    outer.resize(outer.size() - 2);
    const Array rows = tensor::reshape(blocks, {-1, bytes});
    // The subtraction needs a signed type. A stored 120 becomes -7 here, where uint8 arithmetic
    // would wrap to 249.
    const Array exponents = tensor::reshape(scales.astype(tensor::int32) - Array(127, tensor::int32), {-1, 1});
    // The low half of a byte comes first. Byte 0x3A gives code 10 and then code 3, that is -1.0
    // followed by 1.5.
    const Array lo = tensor::bitwiseAnd(rows, Array(15, tensor::uint8));
    const Array hi = tensor::rightShift(rows, Array(4, tensor::uint8));
    // Stacking on a new last axis sets the two values of each byte side by side, so the reshape
    // keeps them in order; joining the halves end to end would put all low codes before all high
    // ones.
    Array values = tensor::stack({tensor::take(table, lo, 0), tensor::take(table, hi, 0)}, -1);
    values = tensor::reshape(values, {rows.shape(0), 2 * bytes});
    // The exponents have one column and so spread over their row: a stored 125 scales 1.5 by 2 to
    // the power -2, giving 0.375. The product is formed in float32 and narrowed to bfloat16 only
    // at the end.
    values = values * tensor::power(Array(2.0f), exponents.astype(tensor::float32));
    tensor::Shape shape = outer;
    shape.push_back(groups * bytes * 2);
    return tensor::reshape(values, shape).astype(tensor::bfloat16);
}

SwiGLUSwitchGLU::SwiGLUSwitchGLU(int inputDims, int hiddenDims, int numExperts)
    : gateProj(std::make_shared<runtime::SwitchLinear>(inputDims, hiddenDims, numExperts, true)),
      upProj(std::make_shared<runtime::SwitchLinear>(inputDims, hiddenDims, numExperts, true)),
      downProj(std::make_shared<runtime::SwitchLinear>(hiddenDims, inputDims, numExperts, true)),
      inputDims(inputDims),
      hiddenDims(hiddenDims),
      numExperts(numExperts) {
    // These names must match the key parts that sanitize writes, or the converted weights find no
    // module.
    registerModule("gate_proj", gateProj);
    registerModule("up_proj", upProj);
    registerModule("down_proj", downProj);
}

Array SwiGLUSwitchGLU::operator()(const Array& xIn, const Array& indices) const {
    // An input of [batch, length, dims] becomes [batch, length, 1, 1, dims], which leaves an axis
    // to spread over the chosen experts. The one remaining unit axis is squeezed out at the end.
    Array x = tensor::expandDims(xIn, tensor::Axes{-3, -2});
    // Counts tokens times experts per token: 16 tokens with 4 experts reach 64 and are sorted, a
    // single token is not. Sorting brings the rows of one expert together. The flag also tells the
    // three projections that idx is sorted, so it may be true only when gatherSort has run.
    const bool doSort = indices.size() >= 64;
    Array idx = indices;
    Array inverse;
    if (doSort) std::tie(x, idx, inverse) = runtime::gatherSort(x, indices);
    const Array up = (*upProj)(x, idx, doSort);
    const Array gate = (*gateProj)(x, idx, doSort);
    Array y = (*downProj)(clampedSwiGLU(up, gate), idx, doSort);
    // Restores the caller's order, without which the outputs would be mixed with other experts'
    // weights.
    if (doSort) y = runtime::scatterUnsort(y, inverse, indices.shape());
    return tensor::squeeze(y, -2);
}

MLPBlock::MLPBlock(const GPTOSSConfiguration& c)
    : hiddenSize(c.hiddenSize),
      numLocalExperts(c.localExperts),
      numExpertsPerTok(c.expertsPerToken),
      experts(std::make_shared<SwiGLUSwitchGLU>(c.hiddenSize, c.intermediateSize, c.localExperts)),
      router(std::make_shared<nn::Linear>(c.hiddenSize, c.localExperts, true)) {
    registerModule("experts", experts);
    registerModule("router", router);
}

Array MLPBlock::operator()(const Array& x) const {
    // One routing result supplies both indices and weights, so the output of the k-th chosen
    // expert meets the k-th weight in the mix.
    const Routing r = routeTopLogitsSoftmax((*router)(x), numExpertsPerTok);
    return mixExperts((*experts)(x, r.indices), r.weights);
}

// ---- Attention ----

AttentionBlock::AttentionBlock(const GPTOSSConfiguration& c)
    : headDim(c.headDim),
      numAttentionHeads(c.attentionHeads),
      numKeyValueHeads(c.kvHeads),
      numKeyValueGroups(c.attentionHeads / c.kvHeads),
      smScale(inverseSqrtScale(c.headDim)),
      sinks(tensor::zeros({c.attentionHeads}, tensor::float32)),
      qProj(std::make_shared<nn::Linear>(c.hiddenSize, c.attentionHeads * c.headDim, true)),
      kProj(std::make_shared<nn::Linear>(c.hiddenSize, c.kvHeads * c.headDim, true)),
      vProj(std::make_shared<nn::Linear>(c.hiddenSize, c.kvHeads * c.headDim, true)),
      oProj(std::make_shared<nn::Linear>(c.attentionHeads * c.headDim, c.hiddenSize, true)),
      rope(c.makeRope()) {
    // One value per query head, zero at construction, so the block attends without sinks until
    // other values are loaded.
    registerParameter("sinks", sinks);
    registerModule("q_proj", qProj);
    registerModule("k_proj", kProj);
    registerModule("v_proj", vProj);
    registerModule("o_proj", oProj);
}

// Decides once whether a sink differs from zero and keeps the answer: negative is undecided, 0 is
// no, 1 is yes. Reading the value forces an evaluation, which would be costly on every pass. A
// decided answer is not computed again here, so weights should be loaded before the first forward
// pass.
bool AttentionBlock::sinksActive() const {
    int state = cachedSinksActive_.load(std::memory_order_acquire);
    if (state < 0) {
        // Squaring makes negative sinks count: for 0 and -2 the plain maximum would be 0, the
        // squared one is 4.
        const int decided = tensor::max(tensor::square(sinks.astype(tensor::float32))).item<float>() > 0 ? 1 : 0;
        int expected = -1;
        // Several threads may compute the answer at once, but only the first stores it. The reload
        // makes the others return that stored value.
        cachedSinksActive_.compare_exchange_strong(expected, decided, std::memory_order_acq_rel);
        state = cachedSinksActive_.load(std::memory_order_acquire);
    }
    return state == 1;
}

// Projects, splits into heads, rotates, attends and projects back. Active sinks take a separate
// path because the attention call has to receive them, and that path must update the cache itself.
Array AttentionBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                 const std::shared_ptr<KVCache>& cache) const {
    const int batch = x.shape(0);
    const int length = x.shape(1);
    auto qkv = nn::applyShared(x, {qProj.get(), kProj.get(), vProj.get()});
    // The -1 resolves to the query head count here and to the smaller or equal key/value head
    // count in the next two lines. The transpose puts heads before positions, as the rotation and
    // attention expect.
    Array queries = tensor::transpose(tensor::reshape(qkv[0], {batch, length, -1, headDim}), {0, 2, 1, 3});
    Array keys = tensor::transpose(tensor::reshape(qkv[1], {batch, length, -1, headDim}), {0, 2, 1, 3});
    Array values = tensor::transpose(tensor::reshape(qkv[2], {batch, length, -1, headDim}), {0, 2, 1, 3});
    const bool active = sinksActive();
    // Stands before any cache update, so a refused call leaves the cache as it was.
    if (active && std::dynamic_pointer_cast<runtime::QuantizedKVCacheProtocol>(cache)) {
        throw Error(ErrorKind::invalidInput, "Quantized attention does not support non-zero sinks.");
    }
    // Must be read before the update, which moves the offset on. With 10 tokens cached, the next
    // token is rotated as position 10 in queries and keys alike.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    queries = (*rope)(queries, offset);
    keys = (*rope)(keys, offset);
    Array output;
    if (active) {
        if (cache) std::tie(keys, values) = cache->update(keys, values);
        output = runtime::internal::scaledDotProductAttention(queries, keys, values, smScale, mask, sinks);
    } else {
        // Here the cache is handed over and updated inside the call; updating it beforehand as
        // well would store the same keys twice.
        output = runtime::attentionWithCacheUpdate(queries, keys, values, cache, smScale, mask);
    }
    // The joined width is heads times head_dim, which need not equal hidden_size; the output
    // projection maps it back.
    output = tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, length, -1});
    return (*oProj)(output);
}

// ---- Blocks and model ----

GPTOSSTransformerBlock::GPTOSSTransformerBlock(const GPTOSSConfiguration& c)
    : selfAttn(std::make_shared<AttentionBlock>(c)),
      mlp(std::make_shared<MLPBlock>(c)),
      inputLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    registerModule("self_attn", selfAttn);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array GPTOSSTransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                         const std::shared_ptr<KVCache>& cache) const {
    // Only the input of each sub-block is normed; the sums keep the unnormed x and r.
    const Array r = x + (*selfAttn)((*inputLayerNorm)(x), mask, cache);
    return r + (*mlp)((*postAttentionLayerNorm)(r));
}

namespace {

// All blocks are built alike. Whether one attends through a window is decided by the mask and
// cache it is given on each call.
std::vector<std::shared_ptr<DecoderLayer>> gptOssBlocks(const GPTOSSConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) blocks.push_back(std::make_shared<GPTOSSTransformerBlock>(c));
    return blocks;
}

}  // namespace

// The two indices are computed from the layerTypes member, so that member must be declared ahead
// of them: members are initialized in declaration order.
GPTOSSModelInner::GPTOSSModelInner(const GPTOSSConfiguration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize), gptOssBlocks(c),
                   makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      layerTypes(c.resolvedLayerTypes()),
      windowSize(c.slidingWindow),
      slidingAttentionIndex(firstIndexOf(layerTypes, "sliding_attention")),
      fullAttentionIndex(firstIndexOf(layerTypes, "full_attention")) {}

Array GPTOSSModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    // An empty list means a run without caches. Any other list must cover every layer, and a
    // longer one is accepted.
    if (!cache.empty() && cache.size() < layers.size()) {
        throw runtime::KVCacheError("the cache list holds " + std::to_string(cache.size()) +
                                    " caches but the model has " + std::to_string(layers.size()) + " layers");
    }
    Array h = (*embedTokens)(inputs);
    const auto cacheAt = [&](size_t i) -> std::shared_ptr<KVCache> { return i < cache.size() ? cache[i] : nullptr; };
    std::optional<AttentionMaskMode> fullMask, slidingMask;
    for (size_t i = 0; i < layers.size(); ++i) {
        // Any kind other than "full_attention" is treated as sliding, and newCache makes the same
        // test. Changing one alone would pair a mask with the wrong cache.
        const bool full = layerTypes[i] == "full_attention";
        std::optional<AttentionMaskMode>& mask = full ? fullMask : slidingMask;
        // Each mask is made when the first layer of its kind is reached and then reused by the
        // later ones. For the two named kinds it is built from that same layer's cache, which has
        // not yet taken in the new tokens, so its offset still counts only earlier ones.
        if (!mask) {
            mask =
                full ? runtime::createAttentionMask(h, cacheAt(static_cast<size_t>(fullAttentionIndex)))
                     : runtime::createAttentionMask(h, cacheAt(static_cast<size_t>(slidingAttentionIndex)), windowSize);
        }
        h = (*layers[i])(h, *mask, cacheAt(i));
    }
    return (*norm)(h);
}

GPTOSSModel::GPTOSSModel(GPTOSSConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<GPTOSSModelInner>(c), HeadOptions{.tied = false}),
      configuration_(std::move(c)) {}

// Makes one cache per resolved kind in layer order, as the forward pass indexes them by layer.
// Full layers keep the whole history, while the others get a rotating cache sized by
// sliding_window. The generation parameters have no influence.
KVCacheList GPTOSSModel::newCache(const std::optional<runtime::GenerateParameters>&) const {
    KVCacheList caches;
    for (const std::string& kind : configuration_.resolvedLayerTypes()) {
        if (kind == "full_attention") {
            caches.push_back(std::make_shared<runtime::KVCacheSimple>());
        } else {
            caches.push_back(std::make_shared<runtime::RotatingKVCache>(configuration_.slidingWindow, 0, 256));
        }
    }
    return caches;
}

namespace {

// The search resumes behind the inserted text, so turning "down_proj" into "down_proj.weight" does
// not match its own result again. The searched text must not be empty, or the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Rows `start`, start + 2, … of `axis` (−2 or −1), copied contiguous.
Array everyOther(const Array& a, int start, int axis) {
    // Takes every index from start in steps of 2 on the chosen axis and everything on the others.
    // Of six rows, start 0 picks 0, 2, 4 and start 1 picks 1, 3, 5.
    tensor::Shape from(static_cast<size_t>(a.ndim()), 0);
    tensor::Shape strides(static_cast<size_t>(a.ndim()), 1);
    const int axisIndex = a.ndim() + axis;
    const auto at = static_cast<size_t>(axisIndex);
    from[at] = start;
    strides[at] = 2;
    return tensor::contiguous(tensor::slice(a, from, a.shape(), strides));
}

void requireEvenRows(const std::string& key, const Array& a, int axis) {
    // The axis is negative, so the first test makes sure it exists before its size is read. A
    // one-dimensional tensor with axis -2 is refused this way.
    if (a.ndim() < -axis || a.shape(axis) % 2 != 0) {
        throw Error(ErrorKind::corruptData,
                    "the fused gate/up tensor \"" + key + "\" needs an even number of rows to split into gate and up");
    }
}

}  // namespace

runtime::WeightMap GPTOSSModel::sanitize(runtime::WeightMap weights) const {
    // A split gate weight means the map is already converted. Going on would rename
    // "down_proj.weight" to "down_proj.weight.weight".
    for (const auto& [key, value] : weights) {
        if (contains(key, "gate_proj.weight")) return weights;
    }
    const bool packed = std::any_of(weights.begin(), weights.end(),
                                    [](const auto& entry) { return contains(entry.first, "gate_up_proj_scales"); });
    if (packed) {
        runtime::WeightMap unpacked;
        for (auto& [key, value] : weights) {
            // Scales get no entry of their own; they are looked up from the blocks key that goes
            // with them.
            if (key.ends_with("_scales")) continue;
            if (key.ends_with("_blocks")) {
                auto scales = weights.find(replaceAll(key, "_blocks", "_scales"));
                if (scales != weights.end()) {
                    // Dropping the suffix turns "gate_up_proj_blocks" into "gate_up_proj", the
                    // name the next loop expects, so packed and plain checkpoints share the
                    // splitting code.
                    unpacked.insert_or_assign(replaceAll(key, "_blocks", ""),
                                              dequantizeMXFP4(value, scales->second, key));
                }
                continue;
            }
            unpacked.insert_or_assign(key, value);
        }
        weights = std::move(unpacked);
    }
    runtime::WeightMap out;
    for (auto& [key, value] : weights) {
        // The bias test is needed because "gate_up_proj_bias" contains "gate_up_proj" too and has
        // its own branch below.
        if (contains(key, "gate_up_proj") && !contains(key, "bias")) {
            requireEvenRows(key, value, -2);
            // Gate and up rows alternate, so a [32, 8, 4] tensor yields two of [32, 4, 4]: even
            // rows for the gate, odd rows for up. Swapping the starts would exchange the two roles
            // without an error.
            out.insert_or_assign(replaceAll(key, "gate_up_proj", "gate_proj.weight"), everyOther(value, 0, -2));
            out.insert_or_assign(replaceAll(key, "gate_up_proj", "up_proj.weight"), everyOther(value, 1, -2));
        } else if (contains(key, "down_proj") && !contains(key, "bias")) {
            out.insert_or_assign(replaceAll(key, "down_proj", "down_proj.weight"), tensor::contiguous(value));
        } else if (contains(key, "gate_up_proj_bias")) {
            // A bias has no input axis, so its rows lie on the last axis instead of the one before
            // it.
            requireEvenRows(key, value, -1);
            out.insert_or_assign(replaceAll(key, "gate_up_proj_bias", "gate_proj.bias"), everyOther(value, 0, -1));
            out.insert_or_assign(replaceAll(key, "gate_up_proj_bias", "up_proj.bias"), everyOther(value, 1, -1));
        } else if (contains(key, "down_proj_bias")) {
            out.insert_or_assign(replaceAll(key, "down_proj_bias", "down_proj.bias"), tensor::contiguous(value));
        } else {
            // Keys outside the expert projections, such as norms and attention, keep their names
            // and values.
            out.insert_or_assign(key, value);
        }
    }
    return out;
}

}  // namespace brevon::architectures
