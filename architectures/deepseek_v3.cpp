/*
 * Builds the DeepSeek-V3 decoder from its configuration, together with the expert routing and
 * latent attention it runs on. Presets turn configuration values into router options; the router
 * turns logits into expert indices and weights, and the expert block uses these to run and mix the
 * chosen experts. Latent attention squeezes keys and values into one vector per token and updates
 * the cache itself. Router options should pass the limit checks before any routing, because the
 * routing code divides and partitions by them without testing. Sanitizing renames and stacks
 * loaded weights to fit the registered module names.
 */
#include "architectures/deepseek_v3.h"

#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "architectures/cache_checks.h"
#include "architectures/configuration_checks.h"
#include "architectures/grouped_moe_fields.h"
#include "architectures/weight_maps.h"
#include "model-runtime/attention.h"
#include "model-runtime/rope.h"
#include "support/error.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"

namespace brevon::architectures {

namespace {

// The first `count` entries of `a` along `axis`.
Array leading(const Array& a, int count, int axis) {
    // A negative axis counts from the end, so -2 on a 3-dimensional array becomes 1. The other
    // axes keep their full extent. The caller must keep count within the axis size, as it is not
    // checked here.
    const int ax = axis < 0 ? axis + a.ndim() : axis;
    tensor::Shape start(static_cast<size_t>(a.ndim()), 0);
    tensor::Shape stop = a.shape();
    stop[static_cast<size_t>(ax)] = count;
    return tensor::slice(a, start, stop);
}

// Copies the counts shared by the presets and leaves the behaviour switches at their defaults. An
// absent count becomes 1, so without group keys there is one group, it is kept, and nothing is
// dropped.
GroupedRouterOptions counted(const GroupedRouterSettings& s) {
    GroupedRouterOptions o;
    o.experts = s.experts;
    o.topK = s.topK.value_or(1);
    o.groups = s.groups.value_or(1);
    o.keptGroups = s.keptGroups.value_or(1);
    o.routedScaling = s.routedScaling;
    return o;
}

// An absent name means sigmoid. The text is read here and not stored in the options, so it needs
// to live only until the preset returns.
RouterScore scoreByName(const GroupedRouterSettings& s) {
    return !s.scoreFunction || *s.scoreFunction == "sigmoid" ? RouterScore::sigmoid : RouterScore::softmax;
}

// The routers derived from DeepSeek-V3 share V1 (float32 logits), V4 (grouping only with several groups),
// V7 (weights from the plain scores), V9 (scaling always), V10 (mix cast back) and V11 (plain SiLU).
GroupedRouterOptions derived(const GroupedRouterSettings& s, float epsilon) {
    GroupedRouterOptions o = counted(s);
    o.float32Logits = true;
    o.groupAlways = false;
    o.weights = RouterWeights::plainScores;
    o.renormalize = s.normTopkProb;
    o.renormalizeEpsilon = epsilon;
    o.alwaysScale = true;
    o.mixInExpertType = true;
    o.activation = ExpertActivation::silu;
    o.sharedExperts = SharedExpertsRule::atLeastOne;
    return o;
}

}  // namespace

// Keeps the defaults for the rest: grouping on every call even with one group, weights from the
// masked corrected scores, clipped SiLU, and scaling tied to renormalisation. With k = 1 the
// chosen weight is therefore neither renormalised nor scaled.
GroupedRouterOptions deepseekV3RouterOptions(const GroupedRouterSettings& s) {
    GroupedRouterOptions o = counted(s);
    // Renormalisation (and with it the scaling) needs "num_experts_per_tok" to be given.
    o.renormalize = s.normTopkProb && s.topK.has_value();
    return o;
}

// Epsilon 0 selects the plain sum as divisor. The score stays sigmoid whatever scoreFunction says,
// unlike in the next preset.
GroupedRouterOptions glm4MoELiteRouterOptions(const GroupedRouterSettings& s) { return derived(s, 0.0f); }

GroupedRouterOptions glm4MoERouterOptions(const GroupedRouterSettings& s) {
    GroupedRouterOptions o = derived(s, 0.0f);
    o.score = scoreByName(s);
    return o;
}

// Starts from the counts rather than from derived(), so it keeps grouping on every call, weights
// read from the masked corrected scores, and the 1e-20 epsilon.
GroupedRouterOptions bailingMoERouterOptions(const GroupedRouterSettings& s) {
    GroupedRouterOptions o = counted(s);
    o.float32Logits = true;
    o.renormalize = s.normTopkProb;
    o.alwaysScale = true;
    o.weightsInLogitsType = true;
    o.activation = ExpertActivation::silu;
    o.sharedExperts = SharedExpertsRule::atLeastOne;
    return o;
}

GroupedRouterOptions afmoeRouterOptions(const GroupedRouterSettings& s) {
    GroupedRouterOptions o = derived(s, 0.0f);
    o.score = scoreByName(s);
    return o;
}

GroupedRouterOptions mimoV2FlashRouterOptions(const GroupedRouterSettings& s) {
    // The epsilon vanishes in float32 rounding next to an ordinary sum, but it keeps a sum of zero
    // from dividing zero by zero.
    GroupedRouterOptions o = derived(s, 1e-20f);
    // Overrides the derived rule, so a configured count of 0 still counts as having shared
    // experts.
    o.sharedExperts = SharedExpertsRule::wheneverPresent;
    return o;
}

bool groupingRuns(const GroupedRouterOptions& o) { return o.groupAlways || o.groups > 1; }

Routing routeGrouped(const Array& logits, const Array& correctionBias, const GroupedRouterOptions& o) {
    // Taken before the conversion below, because the weights may have to return to this type at
    // the end.
    const tensor::Dtype logitsType = logits.dtype();
    const Array g = o.float32Logits ? logits.astype(tensor::float32) : logits;
    const Array scores = o.score == RouterScore::sigmoid ? tensor::sigmoid(g) : tensor::softmax(g, -1);
    // The bias steers which experts are chosen. The plain scores are kept apart, since some
    // presets read the weights from them.
    Array masked = scores + correctionBias;
    if (groupingRuns(o)) {
        const tensor::Shape flat = masked.shape();
        // Splits the expert axis into groups: 256 experts in 8 groups turn [..., 256] into [...,
        // 8, 32].
        tensor::Shape grouped(flat.begin(), flat.end() - 1);
        grouped.push_back(o.groups);
        grouped.push_back(o.experts / o.groups);
        Array byGroup = tensor::reshape(masked, grouped);
        // Two entries per group are taken, which is why each group needs at least two experts.
        // Sorting is ascending, so its first two are the lowest.
        const Array best =
            o.groupScoreFromLowest ? leading(tensor::sort(byGroup, -1), 2, -1) : tensor::topk(byGroup, 2, -1);
        // The summed axis is kept with size 1, giving [..., G, 1], so the group axis is still -2
        // and the result can be broadcast over a group's experts.
        const Array groupScores = tensor::sum(best, -1, true);
        const int dropped = o.groups - o.keptGroups;
        // With every group kept there is nothing to drop (the partition would select no entry).
        if (dropped > 0) {
            // The partition moves the lowest-scoring groups to the front in no particular order.
            // With 8 groups and 4 kept, dropped is 4, the pivot is index 3, and the first 4
            // entries name the groups to drop. No gradient flows through the choice.
            Array lowest =
                tensor::stopGradient(leading(tensor::argpartition(groupScores, dropped - 1, -2), dropped, -2));
            tensor::Shape wide = grouped;
            // Repeats each dropped group's index across its experts, [..., 4, 1] to [..., 4, 32]
            // in the same example, so that the write below clears whole groups.
            wide[wide.size() - 2] = dropped;
            lowest = tensor::broadcastTo(lowest, wide);
            byGroup = tensor::putAlongAxis(byGroup, lowest, Array(0.0f), -2);
        }
        masked = tensor::reshape(byGroup, flat);
    }
    // Negation puts the largest scores first. The k indices are not sorted among themselves, so
    // weights must be gathered with these same indices to stay paired.
    const Array indices = leading(tensor::argpartition(-masked, o.topK - 1, -1), o.topK, -1);
    Array w = tensor::takeAlongAxis(o.weights == RouterWeights::maskedCorrected ? masked : scores, indices, -1);
    // With a single expert, dividing by the sum would turn its weight into 1 and lose the score,
    // so k = 1 is left out.
    const bool renormalized = o.renormalize && o.topK > 1;
    if (renormalized) {
        const Array total = tensor::sum(w, -1, true);
        w = w / (o.renormalizeEpsilon != 0.0f ? total + Array(o.renormalizeEpsilon) : total);
    }
    // Weights 0.6 and 0.2 renormalise to 0.75 and 0.25, and a routed scaling of 2 then makes them
    // 1.5 and 0.5.
    if (renormalized || o.alwaysScale) w = w * Array(o.routedScaling);
    if (o.weightsInLogitsType) w = w.astype(logitsType);
    return {indices, w};
}

void requireGroupedRouterLimits(const loading::Decoder& d, const GroupedRouterOptions& o,
                                const GroupedRouterKeys& keys) {
    // Reports at the key when the input has it, otherwise at the enclosing object. The second case
    // arises when the offending value is a default, such as a group count of 1 for an absent key.
    auto refuse = [&](std::string_view key, const std::string& what) {
        if (d.contains(key)) d.member(key).dataCorrupted(what);
        d.dataCorrupted(what);
    };
    const std::string groups = std::string(keys.groups);
    // Comes first because the divisibility test and the group size below divide by the group
    // count.
    if (o.groups < 1) refuse(keys.groups, groups + " must be at least 1, got " + std::to_string(o.groups));
    if (o.experts < 1) {
        refuse(keys.experts, std::string(keys.experts) + " must be at least 1, got " + std::to_string(o.experts));
    }
    if (o.experts % o.groups != 0) {
        refuse(keys.groups, groups + " (" + std::to_string(o.groups) + ") must divide " + std::string(keys.experts) +
                                " (" + std::to_string(o.experts) + ")");
    }
    // Keeps the number of dropped groups between 0 and G - 1, so at least one group remains to
    // choose from.
    if (o.keptGroups < 1 || o.keptGroups > o.groups) {
        refuse(keys.keptGroups, std::string(keys.keptGroups) + " must lie between 1 and " + groups + " (" +
                                    std::to_string(o.groups) + "), got " + std::to_string(o.keptGroups));
    }
    // Keeps the pivot k - 1 inside the expert axis when the router partitions the scores.
    if (o.topK < 1 || o.topK > o.experts) {
        refuse(keys.topK, std::string(keys.topK) + " must lie between 1 and " + std::string(keys.experts) + " (" +
                              std::to_string(o.experts) + "), got " + std::to_string(o.topK));
    }
    // 8 experts in 8 groups leave one per group, too few for a group score made of two entries.
    // Options that skip grouping are exempt, for example one expert in one group when grouping is
    // not forced.
    if (groupingRuns(o) && o.experts / o.groups < 2) {
        refuse(keys.groups, groups + " (" + std::to_string(o.groups) + ") leaves fewer than two of the " +
                                std::to_string(o.experts) + " experts per group");
    }
}

Array groupedExpertActivation(const Array& z, ExpertActivation activation) {
    const Array a = tensor::silu(z);
    if (activation == ExpertActivation::silu) return a;
    // SiLU never falls below about -0.28, so in effect the upper bound of 100 is the one that
    // limits large activations.
    return tensor::clip(a, Array(-100), Array(100));
}

Array mixGroupedExperts(const Array& y, const Array& weights, const GroupedRouterOptions& o) {
    const Array mixed = mixExperts(y, weights);
    // Weights computed in float32 can widen the mix of half-precision expert outputs; the cast
    // returns it to the experts' own type.
    return o.mixInExpertType ? mixed.astype(y.dtype()) : mixed;
}

bool hasSharedExperts(std::optional<int> count, const GroupedRouterOptions& o) {
    if (!count) return false;
    // A count of 0 is where the two rules differ: present under wheneverPresent, absent under
    // atLeastOne.
    return o.sharedExperts == SharedExpertsRule::wheneverPresent || *count >= 1;
}

GroupedRouter::GroupedRouter(int hiddenSize, GroupedRouterOptions o)
    : options(o),
      weight(tensor::zeros({o.experts, hiddenSize}, tensor::float32)),
      correctionBias(tensor::zeros({o.experts}, tensor::float32)) {
    registerParameter("weight", weight);
    registerParameter("e_score_correction_bias", correctionBias);
}

Routing GroupedRouter::operator()(const Array& x) const {
    // [..., H] times the transposed [E, H] weight gives one logit per expert, [..., E].
    return routeGrouped(tensor::matmul(x, tensor::transpose(weight)), correctionBias, options);
}

GroupedMoE::GroupedMoE(int hiddenSize, int expertHiddenSize, GroupedRouterOptions o,
                       std::shared_ptr<tensor::nn::UnaryLayer> shared)
    : gate(std::make_shared<GroupedRouter>(hiddenSize, o)),
      switchMLP(std::make_shared<runtime::SwitchGLU>(
          hiddenSize, expertHiddenSize, o.experts,
          [activation = o.activation](const Array& z) { return groupedExpertActivation(z, activation); })),
      sharedExperts(std::move(shared)) {
    registerModule("gate", gate);
    registerModule("switch_mlp", switchMLP);
    registerModule("shared_experts", sharedExperts);
}

Array GroupedMoE::operator()(const Array& x) const {
    // The gate runs first, since its indices decide which experts the switch layer evaluates. The
    // shared experts see the same input, and their output is added without a routing weight.
    const Routing r = (*gate)(x);
    Array y = mixGroupedExperts((*switchMLP)(x, r.indices), r.weights, gate->options);
    if (sharedExperts) y = y + (*sharedExperts)(x);
    return y;
}

// ---- Multi-head latent attention ----

namespace nn = tensor::nn;

float latentAttentionScale(int headDim, const std::optional<RopeScalingMap>& ropeScaling) {
    const float scale = inverseSqrtScale(headDim);
    if (!ropeScaling || ropeScaling->empty()) return scale;
    const std::optional<float> allDim = flexibleFloat(ropeScaling, "mscale_all_dim");
    const std::optional<float> factor = flexibleFloat(ropeScaling, "factor");
    // A factor of 1 or less, or a missing or zero mscale_all_dim, leaves the plain scale.
    if (!allDim || *allDim == 0.0f || !factor || *factor <= 1.0f) return scale;
    // For factor 40 and mscale_all_dim 1, m is about 1.369. With headDim 64 the scale then grows
    // from 0.125 to about 0.234.
    const float m = 0.1f * *allDim * std::log(*factor) + 1.0f;
    return m * (m * scale);
}

MultiLinear::MultiLinear(int in, int out, int heads) : inputDims(in), outputDims(out), numHeads(heads) {
    const float bound = std::sqrt(1.0f / static_cast<float>(in));
    const tensor::Shape shape{heads, out, in};
    // Shape and bound are captured by value so the initializer can run after the constructor has
    // returned. For 64 inputs the values are drawn between -0.125 and 0.125.
    weight = Array::deferred(shape, tensor::float32,
                             [shape, bound] { return tensor::random::uniform(-bound, bound, shape); });
    registerParameter("weight", weight);
}

MultiLinear::MultiLinear(int in, int out, int heads, Array w)
    : inputDims(in), outputDims(out), numHeads(heads), weight(std::move(w)) {
    registerParameter("weight", weight);
}

// The stored layout is [heads, out, in], so the last two axes are swapped to multiply row vectors.
// The head axis lines up with that of x, giving each head its own matrix.
Array MultiLinear::operator()(const Array& x) const { return tensor::matmul(x, tensor::swapaxes(weight, -1, -2)); }

std::shared_ptr<nn::Module> MultiLinear::toQuantized(int groupSize, int bits, nn::QuantMode mode) const {
    return std::make_shared<QuantizedMultiLinear>(*this, groupSize, bits, mode);
}

// Delegates to the private constructor so that quantization runs once and its three results can be
// moved into the base class and the members.
QuantizedMultiLinear::QuantizedMultiLinear(const MultiLinear& layer, int groupSize, int bits, nn::QuantMode mode)
    : QuantizedMultiLinear(layer, tensor::quantize(layer.weight, groupSize, bits, mode), groupSize, bits, mode) {}

QuantizedMultiLinear::QuantizedMultiLinear(const MultiLinear& layer,
                                           std::tuple<Array, Array, std::optional<Array>> parts, int groupSize,
                                           int bits, nn::QuantMode mode)
    : MultiLinear(layer.inputDims, layer.outputDims, layer.numHeads, std::move(std::get<0>(parts))),
      scales(std::move(std::get<1>(parts))),
      biases(std::move(std::get<2>(parts))),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
    registerParameter("scales", scales);
    registerParameter("biases", biases);
    freeze();
}

Array QuantizedMultiLinear::operator()(const Array& x) const {
    // The true flag asks for the transposed product, matching the axis swap in the unquantized
    // layer.
    return tensor::quantizedMatmul(x, weight, scales, biases, true, groupSize_, bits_, mode_);
}

std::shared_ptr<nn::Module> QuantizedMultiLinear::toQuantized(int, int, nn::QuantMode) const {
    // The class inherits the quantizable interface from MultiLinear, so this override stops a
    // second pass from quantizing the already packed weight.
    throw Error(ErrorKind::internal, "QuantizedMultiLinear is already quantized");
}

LatentAttention::LatentAttention(LatentAttentionShape s, std::shared_ptr<nn::OffsetLayer> rotary)
    : shape(std::move(s)), rope(std::move(rotary)) {
    const int n = shape.heads;
    // Width of one query head: the part without rotation plus the rotary part, for example 128 +
    // 64 = 192.
    const int d = shape.nopeDim + shape.ropeDim;
    const int c = shape.kvLoraRank;
    if (shape.qLoraRank) {
        qAProj = std::make_shared<nn::Linear>(shape.hiddenSize, *shape.qLoraRank, shape.bias);
        qALayerNorm = makeRMSNorm(*shape.qLoraRank, shape.latentNormEps);
        qBProj = std::make_shared<nn::Linear>(*shape.qLoraRank, n * d, false);
    } else {
        qProj = std::make_shared<nn::Linear>(shape.hiddenSize, n * d, false);
    }
    // One projection yields both the latent vector of width c and a single rotary key part shared
    // by all heads, which is why ropeDim is not multiplied by the head count.
    kvAProjWithMqa = std::make_shared<nn::Linear>(shape.hiddenSize, c + shape.ropeDim, shape.bias);
    kvALayerNorm = makeRMSNorm(c, shape.latentNormEps);
    // The two forms own different submodules, and the forward pass picks its path by the same
    // flag, so compressed must not change after construction.
    if (shape.compressed) {
        embedQ = std::make_shared<MultiLinear>(shape.nopeDim, c, n);
        unembedOut = std::make_shared<MultiLinear>(c, shape.valueDim, n);
    } else {
        kvBProj = std::make_shared<nn::Linear>(c, n * (shape.nopeDim + shape.valueDim), false);
    }
    oProj = std::make_shared<nn::Linear>(n * shape.valueDim, shape.hiddenSize, shape.bias);
    // The names form the weight keys. Members that this shape does not use are still null here.
    registerModule("q_proj", qProj);
    registerModule("q_a_proj", qAProj);
    registerModule("q_a_layernorm", qALayerNorm);
    registerModule("q_b_proj", qBProj);
    registerModule("kv_a_proj_with_mqa", kvAProjWithMqa);
    registerModule("kv_a_layernorm", kvALayerNorm);
    registerModule("kv_b_proj", kvBProj);
    registerModule("embed_q", embedQ);
    registerModule("unembed_out", unembedOut);
    registerModule("o_proj", oProj);
    registerModule("rope", rope);
}

Array LatentAttention::operator()(const Array& x, const AttentionMaskMode& mask,
                                  const std::shared_ptr<KVCache>& cache) const {
    const int batch = x.shape(0);
    const int length = x.shape(1);
    const int n = shape.heads;
    const int p = shape.nopeDim;
    const int c = shape.kvLoraRank;
    Array q = qProj ? (*qProj)(x) : (*qBProj)((*qALayerNorm)((*qAProj)(x)));
    q = tensor::transpose(tensor::reshape(q, {batch, length, n, p + shape.ropeDim}), {0, 2, 1, 3});
    // The first p entries of each head stay unrotated and the remaining ropeDim entries go through
    // the rotary embedding.
    auto qParts = tensor::split(q, tensor::Shape{p}, -1);

    auto kvParts = tensor::split((*kvAProjWithMqa)(x), tensor::Shape{c}, -1);
    Array keyRope = tensor::transpose(tensor::reshape(kvParts[1], {batch, length, 1, shape.ropeDim}), {0, 2, 1, 3});
    const Array latent = (*kvALayerNorm)(kvParts[0]);

    // Read before the cache is updated further down, and used for queries and keys alike, so a
    // token gets the same position on both sides.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    const Array queryRope = (*rope)(qParts[1], offset);
    keyRope = (*rope)(keyRope, offset);

    Array queries, keys, values;
    if (shape.compressed) {
        // Scores q_nope · (W_k · latent) = (q_nope · W_k) · latent: the queries move into the compressed
        // space and every head reads the one cached latent head.
        const Array shared = tensor::expandDims(latent, 1);
        // Shapes are [B, n, L, c + r] for the queries and [B, 1, L, c + r] for the keys, so the
        // single key head broadcasts over the query heads.
        queries = tensor::concatenate({(*embedQ)(qParts[0]), queryRope}, -1);
        keys = tensor::concatenate({shared, keyRope}, -1);
        values = shared;
    } else {
        Array kv = tensor::reshape((*kvBProj)(latent), {batch, length, n, -1});
        auto kvSplit = tensor::split(tensor::transpose(kv, {0, 2, 1, 3}), tensor::Shape{p}, -1);
        // The shared rotary part is repeated for each head, because the expanded keys already have
        // n heads and concatenation needs equal leading sizes.
        keyRope = tensor::broadcastTo(keyRope, {batch, n, length, shape.ropeDim});
        queries = tensor::concatenate({qParts[0], queryRope}, -1);
        keys = tensor::concatenate({kvSplit[0], keyRope}, -1);
        values = kvSplit[1];
    }
    if (cache) {
        // The check precedes the update, so a refused cache is not modified first.
        requireUnquantizedCache(cache, shape.modelType);
        std::tie(keys, values) = cache->update(keys, values);
    }
    // The cache argument is null because keys and values were already merged with the cache above;
    // passing it would add them again.
    Array output = runtime::attentionWithCacheUpdate(queries, keys, values, nullptr, shape.scale, mask);
    // Attention returned mixtures of latent vectors, and the per-head value map brings them from
    // width c to valueDim, as the output projection expects.
    if (shape.compressed) output = (*unembedOut)(output);
    output = tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, length, -1});
    return (*oProj)(output);
}

LatentDecoderLayer::LatentDecoderLayer(std::shared_ptr<LatentAttention> attn, std::shared_ptr<nn::UnaryLayer> ff,
                                       int hiddenSize, float normEps)
    : attention(std::move(attn)),
      mlp(std::move(ff)),
      inputLayerNorm(makeRMSNorm(hiddenSize, normEps)),
      postAttentionLayerNorm(makeRMSNorm(hiddenSize, normEps)) {
    registerModule("self_attn", attention);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array LatentDecoderLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                     const std::shared_ptr<KVCache>& cache) const {
    const Array h = x + (*attention)((*inputLayerNorm)(x), mask, cache);
    return h + (*mlp)((*postAttentionLayerNorm)(h));
}

bool isLatentMoELayer(int layer, bool hasExperts, int firstKDense, int frequency) {
    // The zero test guards the modulo. With firstKDense 3 and frequency 2, the first expert layers
    // are 4 and 6, since the multiple is counted from layer 0 and not from firstKDense.
    return hasExperts && layer >= firstKDense && frequency != 0 && layer % frequency == 0;
}

// ---- DeepSeek-V3 ----

using loading::Decoder;
using loading::Json;

DeepseekV3Configuration DeepseekV3Configuration::decode(const Decoder& d) {
    DeepseekV3Configuration c;
    decodeLatentDecoderFields(d, c);
    decodeGroupedExpertFields(d, c);
    c.moeLayerFreq = d.decode<int>("moe_layer_freq");

    requireLatentDecoderSizes(d, c);
    requireNonNegative(d, "qk_nope_head_dim", c.qkNopeHeadDim);
    // Expert sizes and router limits matter only if some layer uses experts, so an all-dense
    // configuration is not refused for them.
    if (c.hasMoELayers()) {
        requirePositive(d, "moe_intermediate_size", c.moeIntermediateSize);
        if (c.nSharedExperts) requireNonNegative(d, "n_shared_experts", *c.nSharedExperts);
        requireGroupedRouterLimits(d, c.routerOptions());
    }
    return c;
}

Json DeepseekV3Configuration::toJson() const {
    Json j = Json::object();
    encodeLatentDecoderFields(*this, j);
    encodeGroupedExpertFields(*this, j);
    j["moe_layer_freq"] = moeLayerFreq;
    return j;
}

bool DeepseekV3Configuration::isMoELayer(int layer) const {
    return isLatentMoELayer(layer, nRoutedExperts.has_value(), firstKDenseReplace, moeLayerFreq);
}

bool DeepseekV3Configuration::hasMoELayers() const { return anyMoELayer(*this); }

GroupedRouterOptions DeepseekV3Configuration::routerOptions() const {
    return deepseekV3RouterOptions(groupedRouterSettings(*this));
}

namespace {

std::vector<std::shared_ptr<DecoderLayer>> deepseekV3Layers(const DeepseekV3Configuration& c) {
    LatentAttentionShape a;
    // The latent norms use this fixed epsilon, while the model's final norm takes rmsNormEps from
    // the configuration.
    a.latentNormEps = 1e-5f;
    a.modelType = "deepseek_v3";
    return latentMoELayers(c, a, true);
}

}  // namespace

// The base class is initialized before configuration_, so c is still intact for all the reads here
// and is moved from last. The layer count must not be negative, as the cast to size_t would turn
// it into a huge length; decode checks this.
DeepseekV3Model::DeepseekV3Model(DeepseekV3Configuration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<DecoderInner>(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                                  deepseekV3Layers(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
                   HeadOptions{.tied = false}),
      configuration_(std::move(c)) {}

runtime::WeightMap DeepseekV3Model::sanitize(runtime::WeightMap weights) const {
    // Runs before stacking, while each weight still sits beside its own scale under its per-expert
    // key.
    weights = dequantizeWeightScaleInvBlocks(std::move(weights));
    const int experts = configuration_.nRoutedExperts.value_or(1);
    for (int l = 0; l < configuration_.hiddenLayers; ++l) {
        // Called for dense layers as well as expert layers. Each of the three projections is
        // gathered per layer over the configured number of experts, with 1 standing in when none
        // is configured.
        weights = stackExperts(std::move(weights), "model.layers." + std::to_string(l) + ".mlp", experts,
                               {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
    }
    weights = dropKeysWithPrefix(std::move(weights), "model.layers.61");
    return dropKeysContaining(std::move(weights), "rotary_emb.inv_freq");
}

}  // namespace brevon::architectures
