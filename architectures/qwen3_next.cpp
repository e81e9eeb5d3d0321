/*
 * Turns a configuration into a runnable decoder and brings checkpoint weights into the layout that
 * decoder expects. Configuration values are checked in decode first, because later code divides by
 * them and sizes its layers from them. qwen3NextInner then gives each layer one mixer (gated delta
 * net or softmax attention) and one feed-forward block, and the inner model runs the layers in
 * order over the embedded tokens. The two mixer kinds need different masks and different caches,
 * so isLinearLayer has to give the same answer when layers are built and when newCache lists their
 * caches. Generation state lives in those caches, not in the modules.
 */
#include "architectures/qwen3_next.h"

#include <cmath>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/gated_delta.h"
#include "architectures/weight_maps.h"
#include "model-runtime/attention.h"
#include "model-runtime/rope.h"
#include "tensor/fast.h"
#include "tensor/ops.h"
#include "tensor/random.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
namespace t = tensor;
using loading::Decoder;
using loading::Json;

// ---- Configuration ----

bool Qwen3NextConfiguration::isSparseLayer(int layer) const {
    // The list wins over the step rule. With a step of 2 and nothing listed, layers 1, 3, 5 are
    // sparse; listing 3 makes it dense. The test for experts comes before the modulo, so a step of
    // 0 is never divided by when there are no experts.
    for (int i : mlpOnlyLayers)
        if (i == layer) return false;
    return numExperts > 0 && (layer + 1) % decoderSparseStep == 0;
}

Qwen3NextConfiguration Qwen3NextConfiguration::decode(const Decoder& d) {
    Qwen3NextConfiguration c;
    c.modelType = d.decode<std::string>("model_type", "qwen3_next");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.linearNumValueHeads = d.decode<int>("linear_num_value_heads");
    c.linearNumKeyHeads = d.decode<int>("linear_num_key_heads");
    c.linearKeyHeadDim = d.decode<int>("linear_key_head_dim");
    c.linearValueHeadDim = d.decode<int>("linear_value_head_dim");
    c.linearConvKernelDim = d.decode<int>("linear_conv_kernel_dim");
    c.numExperts = d.decode<int>("num_experts");
    c.numExpertsPerTok = d.decode<int>("num_experts_per_tok");
    c.decoderSparseStep = d.decode<int>("decoder_sparse_step");
    c.sharedExpertIntermediateSize = d.decode<int>("shared_expert_intermediate_size");
    c.mlpOnlyLayers = d.decode<std::vector<int>>("mlp_only_layers", {});
    c.moeIntermediateSize = d.decode<int>("moe_intermediate_size");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.ropeTheta = d.decode<float>("rope_theta", 1000000.0f);
    c.partialRotaryFactor = d.decode<float>("partial_rotary_factor", 1.0f);
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings", 32768);
    c.normTopkProb = d.decode<bool>("norm_topk_prob", false);
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    c.attentionBias = d.decode<bool>("attention_bias", false);
    // Left empty when absent, in which case resolvedHeadDim() derives the width: a hidden size of
    // 2048 with 16 heads gives 128.
    c.headDim = d.decodeIfPresent<int>("head_dim");
    c.ropeScaling = d.decodeIfPresent<RopeScalingMap>("rope_scaling");
    c.fullAttentionInterval = d.decode<int>("full_attention_interval", 4);

    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, c.headDim.has_value());
    // Checked only when given; an absent value must stay absent rather than fail here.
    if (c.headDim) requirePositive(d, "head_dim", *c.headDim);
    // isLinearLayer takes a remainder by this interval, so 0 has to be refused before a layer is
    // classified.
    requirePositive(d, "full_attention_interval", c.fullAttentionInterval);
    requireGatedDeltaSizes(d, c.linearNumKeyHeads, c.linearNumValueHeads, c.linearKeyHeadDim, c.linearValueHeadDim,
                           c.linearConvKernelDim);
    // Uses the resolved width, so the rotary part is checked for a derived head width as well as
    // for an explicit one.
    requireRotaryDims(d, "partial_rotary_factor", c.partialRotaryFactor, c.resolvedHeadDim());
    // The step matters only for a layer that reaches the modulo in isSparseLayer, which needs
    // experts and a layer not in "mlp_only_layers". If each layer is listed, a step of 0 is
    // accepted. This has to run before the isSparseLayer calls below, which would otherwise divide
    // by that 0.
    if (c.numExperts > 0) {
        for (int i = 0; i < c.hiddenLayers; ++i) {
            bool listed = false;
            for (int m : c.mlpOnlyLayers) listed = listed || m == i;
            if (!listed) requirePositive(d, "decoder_sparse_step", c.decoderSparseStep);
        }
    }
    // Expert counts and widths are demanded only if some layer will use them. With 3 layers and a
    // step of 4, i + 1 reaches only 3, no layer is sparse, and these values are left unchecked.
    bool anySparse = false;
    for (int i = 0; i < c.hiddenLayers; ++i) anySparse = anySparse || c.isSparseLayer(i);
    if (anySparse) {
        requireExpertCounts(d, "num_experts", c.numExperts, "num_experts_per_tok", c.numExpertsPerTok);
        requirePositive(d, "moe_intermediate_size", c.moeIntermediateSize);
        requirePositive(d, "shared_expert_intermediate_size", c.sharedExpertIntermediateSize);
    }
    return c;
}

// Writes the keys that decode reads, so a field added to one must be added to the other.
Json Qwen3NextConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["linear_num_value_heads"] = linearNumValueHeads;
    j["linear_num_key_heads"] = linearNumKeyHeads;
    j["linear_key_head_dim"] = linearKeyHeadDim;
    j["linear_value_head_dim"] = linearValueHeadDim;
    j["linear_conv_kernel_dim"] = linearConvKernelDim;
    j["num_experts"] = numExperts;
    j["num_experts_per_tok"] = numExpertsPerTok;
    j["decoder_sparse_step"] = decoderSparseStep;
    j["shared_expert_intermediate_size"] = sharedExpertIntermediateSize;
    j["mlp_only_layers"] = mlpOnlyLayers;
    j["moe_intermediate_size"] = moeIntermediateSize;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["num_key_value_heads"] = kvHeads;
    j["rope_theta"] = ropeTheta;
    j["partial_rotary_factor"] = partialRotaryFactor;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["norm_topk_prob"] = normTopkProb;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["attention_bias"] = attentionBias;
    // The two optional entries are written only when set, so a configuration that had no head
    // width still derives it after being read back.
    if (headDim) j["head_dim"] = *headDim;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["full_attention_interval"] = fullAttentionInterval;
    return j;
}

void requireGatedDeltaSizes(const Decoder& d, int keyHeads, int valueHeads, int keyHeadDim, int valueHeadDim,
                            int kernel) {
    requirePositive(d, "linear_num_key_heads", keyHeads);
    requirePositive(d, "linear_num_value_heads", valueHeads);
    // Needs the positive check on keyHeads above, since it divides by it. The value heads are
    // shared out evenly among the key heads: 32 value heads over 16 key heads give 2 each, while
    // 30 over 16 is refused.
    if (valueHeads % keyHeads != 0)
        d.member("linear_num_value_heads")
            .dataCorrupted("linear_num_value_heads " + std::to_string(valueHeads) +
                           " is not a multiple of linear_num_key_heads " + std::to_string(keyHeads));
    requirePositive(d, "linear_key_head_dim", keyHeadDim);
    requirePositive(d, "linear_value_head_dim", valueHeadDim);
    // The stored convolution state has K − 1 rows.
    if (kernel < 2) d.member("linear_conv_kernel_dim").dataCorrupted("linear_conv_kernel_dim must be at least 2");
}

// ---- Attention ----

Qwen3NextAttention::Qwen3NextAttention(int hiddenSize, int h, int kv, int d, bool bias, float normEps,
                                       std::shared_ptr<nn::OffsetLayer> rotary)
    : heads(h),
      kvHeads(kv),
      headDim(d),
      scale(inverseSqrtScale(d)),
      qProj(std::make_shared<nn::Linear>(hiddenSize, 2 * h * d, bias)),
      kProj(std::make_shared<nn::Linear>(hiddenSize, kv * d, bias)),
      vProj(std::make_shared<nn::Linear>(hiddenSize, kv * d, bias)),
      oProj(std::make_shared<nn::Linear>(h * d, hiddenSize, bias)),
      qNorm(makeRMSNorm(d, normEps)),
      kNorm(makeRMSNorm(d, normEps)),
      rope(std::move(rotary)) {
    // These names become parts of the weight keys; "q_norm" and "k_norm" also appear in
    // qwen3NextShiftedNorms(), so renaming one here means changing it there.
    registerModule("q_proj", qProj);
    registerModule("k_proj", kProj);
    registerModule("v_proj", vProj);
    registerModule("o_proj", oProj);
    registerModule("q_norm", qNorm);
    registerModule("k_norm", kNorm);
    registerModule("rope", rope);
}

Array Qwen3NextAttention::operator()(const Array& x, const AttentionMaskMode& mask,
                                     const std::shared_ptr<KVCache>& cache) const {
    const int batch = x.shape(0), length = x.shape(1);
    auto qkv = nn::applyShared(x, {qProj.get(), kProj.get(), vProj.get()});
    // The reshape to heads must come before the split, because each head's queries and gate lie
    // next to each other. With 2 heads of width 4 the projection has 16 entries: 0–3 are head 0's
    // queries, 4–7 its gate, 8–11 head 1's queries, 12–15 its gate. Halving the flat 16 would take
    // all of head 0 as queries.
    const auto halves = t::split(t::reshape(qkv[0], {batch, length, heads, 2 * headDim}), 2, -1);
    // Flattened back over the heads so that it lines up entry by entry with the merged attention
    // output.
    const Array gate = t::reshape(halves[1], {batch, length, heads * headDim});
    Array q = t::transpose((*qNorm)(halves[0]), {0, 2, 1, 3});
    Array k = t::transpose((*kNorm)(t::reshape(qkv[1], {batch, length, kvHeads, headDim})), {0, 2, 1, 3});
    const Array v = t::transpose(t::reshape(qkv[2], {batch, length, kvHeads, headDim}), {0, 2, 1, 3});
    // New tokens continue the positions already cached: after 10 tokens the next one is rotated as
    // position 10. The offset is read before the cache is handed on for its update, and queries
    // and keys must share it.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    q = (*rope)(q, offset);
    k = (*rope)(k, offset);
    const Array out = runtime::attentionWithCacheUpdate(q, k, v, cache, scale, mask);
    const Array merged = t::reshape(t::transpose(out, {0, 2, 1, 3}), {batch, length, heads * headDim});
    // The gate scales each entry by a factor between 0 and 1 before "o_proj" mixes the heads;
    // after it, the entries would no longer belong to single heads.
    return (*oProj)(merged * t::sigmoid(gate));
}

// ---- Gated delta net ----

GatedDeltaNetCore::GatedDeltaNetCore(const GatedDeltaNetShape& s)
    : shape(s),
      conv1d(std::make_shared<nn::Conv1d>(s.convDim(), s.convDim(), s.convKernelSize, 1, 0, 1, s.convDim(), false)),
      dtBias(t::ones({s.numVHeads})),
      aLog(Array::deferred({s.numVHeads}, t::float32,
                           [n = s.numVHeads] { return t::log(t::random::uniform(0.0, 16.0, {n})); })),
      norm(std::make_shared<Qwen3NextRMSNormGated>(s.headVDim, s.normEps)),
      outProj(std::make_shared<nn::Linear>(s.valueDim(), s.hiddenSize, false)) {
    // The convolution has one group per channel and no padding of its own, so its left context has
    // to come from causalConv1dWithState in mix. "dt_bias" starts at ones and "A_log" at the log
    // of a uniform draw from 0 to 16, one entry per value head.
    registerModule("conv1d", conv1d);
    registerParameter("dt_bias", dtBias);
    registerParameter("A_log", aLog);
    registerModule("norm", norm);
    registerModule("out_proj", outProj);
}

Array GatedDeltaNetCore::mix(const Array& mixed, const Array& z, const Array& a, const Array& b,
                             const std::optional<Array>& mask, runtime::MambaCache* cache) const {
    const int batch = mixed.shape(0), length = mixed.shape(1);
    // Padding is zeroed before the convolution, not after, because the kernel would otherwise
    // carry padded entries into the real tokens that follow them.
    const Array conv = t::silu(causalConv1dWithState(zeroMasked(mixed, mask), *conv1d, cache));
    // The numbers are cut points, not sizes. With 2 key heads of width 8 and 4 value heads of
    // width 6, the 56 channels are cut at 16 and 32 into 16 queries, 16 keys and 24 values.
    const auto qkv = t::split(conv, {shape.keyDim(), 2 * shape.keyDim()}, -1);
    // An RMS-normed vector of width d has length about √d, so a factor of 1/√d brings each key to
    // about unit length, and 1/d leaves each query at about 1/√d. For d = 64, inv is 0.125: keys
    // are scaled by 0.125 and queries by 0.015625.
    const float inv = std::pow(static_cast<float>(shape.headKDim), -0.5f);
    const Array q = scaleBy(
        t::fast::rmsNorm(t::reshape(qkv[0], {batch, length, shape.numKHeads, shape.headKDim}), std::nullopt, 1e-6f),
        inv * inv);
    const Array k = scaleBy(
        t::fast::rmsNorm(t::reshape(qkv[1], {batch, length, shape.numKHeads, shape.headKDim}), std::nullopt, 1e-6f),
        inv);
    const Array v = t::reshape(qkv[2], {batch, length, shape.numVHeads, shape.headVDim});
    // Slot 1 holds the recurrence state from the previous call; without a cache the recurrence is
    // given no earlier state. Slot 0 belongs to the convolution.
    const std::optional<Array> state = cache ? (*cache)[1] : std::nullopt;
    auto [y, newState] = gatedDeltaRecurrence(q, k, v, a, b, aLog, dtBias, state, mask);
    // Stored so that the next chunk goes on from here; leaving it out would make each call forget
    // the tokens before it.
    if (cache) cache->set(1, newState);
    // z enters here as the gate of the norm, without having gone through the convolution or the
    // recurrence. The value heads are then merged for "out_proj".
    return (*outProj)(t::reshape((*norm)(y, z), {batch, length, shape.valueDim()}));
}

// The fused width is split evenly over the key heads when the layer runs. For 2 key heads of width
// 8 and 4 value heads of width 6 it is 2·16 + 2·24 = 80, or 40 per key head.
Qwen3NextGatedDeltaNet::Qwen3NextGatedDeltaNet(const GatedDeltaNetShape& s)
    : GatedDeltaNetCore(s),
      inProjQKVZ(std::make_shared<nn::Linear>(s.hiddenSize, 2 * s.keyDim() + 2 * s.valueDim(), false)),
      inProjBA(std::make_shared<nn::Linear>(s.hiddenSize, 2 * s.numVHeads, false)) {
    registerModule("in_proj_qkvz", inProjQKVZ);
    registerModule("in_proj_ba", inProjBA);
}

Array Qwen3NextGatedDeltaNet::operator()(const Array& x, const std::optional<Array>& mask,
                                         runtime::MambaCache* cache) const {
    const int batch = x.shape(0), length = x.shape(1);
    // r is the number of value heads per key head; the division is exact only because
    // requireGatedDeltaSizes refuses other counts.
    const int hk = shape.numKHeads, dk = shape.headKDim, dv = shape.headVDim, r = shape.numVHeads / hk;
    auto projected = nn::applyShared(x, {inProjQKVZ.get(), inProjBA.get()});
    // Cut points within one key head's group. For dk = 8, r = 2, dv = 6 the group has 40 entries,
    // cut at 8, 16 and 28 into 8 queries, 8 keys, 12 values and 12 gates.
    const auto qkvz =
        t::split(t::reshape(projected[0], {batch, length, hk, 2 * dk + 2 * r * dv}), {dk, 2 * dk, 2 * dk + r * dv}, -1);
    // Split at r (b then a per key head); a bare {r} would pick the overload that makes r equal parts.
    const auto ba = t::split(t::reshape(projected[1], {batch, length, hk, 2 * r}), tensor::Shape{r}, -1);
    // Regroups from "everything of key head 0, then of key head 1" to "all queries, all keys, all
    // values". mix cuts its input by that second order, and the depthwise convolution ties each
    // channel to its place, so the order here must not change.
    const Array mixed =
        t::concatenate({t::reshape(qkvz[0], {batch, length, -1}), t::reshape(qkvz[1], {batch, length, -1}),
                        t::reshape(qkvz[2], {batch, length, -1})},
                       -1);
    // Joining the key-head axis with r keeps neighbours together: with r = 2, key head 0 supplies
    // value heads 0 and 1, key head 1 supplies 2 and 3. The values, a and b follow the same
    // numbering.
    const Array z = t::reshape(qkvz[3], {batch, length, shape.numVHeads, dv});
    const Array b = t::reshape(ba[0], {batch, length, shape.numVHeads});
    const Array a = t::reshape(ba[1], {batch, length, shape.numVHeads});
    return mix(mixed, z, a, b, mask, cache);
}

// ---- Sparse expert block ----

Qwen3NextSparseMoeBlock::Qwen3NextSparseMoeBlock(int hiddenSize, int expertHiddenSize, int experts, int k,
                                                 bool normalize, int sharedHiddenSize)
    : SparseMoeBlock(
          SparseMoeShape{.hiddenSize = hiddenSize, .expertHiddenSize = expertHiddenSize, .numExperts = experts},
          [k, normalize](const SparseMoeBlock&, const Array& logits, const Array&) {
              return routeSoftmaxTopProbabilities(logits, k, normalize);
          }),
      normTopkProb(normalize),
      numExperts(experts),
      topK(k),
      sharedExpert(std::make_shared<GatedMLP>(hiddenSize, sharedHiddenSize)),
      sharedExpertGate(std::make_shared<nn::Linear>(hiddenSize, 1, false)) {
    // The router given to the base class holds its own copies of k and normalize, so changing topK
    // or normTopkProb later does not change the routing.
    registerModule("shared_expert", sharedExpert);
    registerModule("shared_expert_gate", sharedExpertGate);
}

Array Qwen3NextSparseMoeBlock::operator()(const Array& x) const {
    // The gate is a single number per token and is broadcast over the hidden width. A gate logit
    // of 0 adds half of the shared expert's output. It is independent of the router, so it takes
    // no share from the routed experts' weights.
    return SparseMoeBlock::operator()(x) + t::sigmoid((*sharedExpertGate)(x)) * (*sharedExpert)(x);
}

// ---- Decoder layer and inner model ----

Qwen3NextDecoderLayer::Qwen3NextDecoderLayer(std::shared_ptr<GatedDeltaNetCore> linear,
                                             std::shared_ptr<Qwen3NextAttention> attention,
                                             std::shared_ptr<nn::UnaryLayer> feedForward, int hiddenSize, float normEps)
    : linearAttn(std::move(linear)),
      selfAttn(std::move(attention)),
      mlp(std::move(feedForward)),
      inputLayerNorm(makeRMSNorm(hiddenSize, normEps)),
      postAttentionLayerNorm(makeRMSNorm(hiddenSize, normEps)) {
    // qwen3NextInner sets just one of these two mixers and leaves the other null; isLinear() tells
    // them apart by that.
    registerModule("linear_attn", linearAttn);
    registerModule("self_attn", selfAttn);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array Qwen3NextDecoderLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                        const std::shared_ptr<KVCache>& cache) const {
    // A linear layer called this way gets no state-space mask, so padded tokens count as real
    // ones. The inner model calls forward directly to pass that mask.
    return forward(x, mask, std::nullopt, cache);
}

Array Qwen3NextDecoderLayer::forward(const Array& x, const AttentionMaskMode& mask, const std::optional<Array>& ssmMask,
                                     const std::shared_ptr<KVCache>& cache) const {
    const Array n = (*inputLayerNorm)(x);
    // The cast gives null for an absent cache and also for one of another kind, and the delta net
    // then runs without stored state instead of failing. The cache list must therefore follow the
    // layer kinds, as newCache arranges.
    const Array r = linearAttn ? (*linearAttn)(n, ssmMask, dynamic_cast<runtime::MambaCache*>(cache.get()))
                               : (*selfAttn)(n, mask, cache);
    const Array h = x + r;
    // The feed-forward part reads the normed sum h, but the residual adds h itself, un-normed.
    return h + (*mlp)((*postAttentionLayerNorm)(h));
}

// faIdx is the index of the first attention layer: an interval of 4 gives 3, matching
// isLinearLayer, where layer 3 is the first with (layer + 1) % 4 equal to 0.
Qwen3NextModelInner::Qwen3NextModelInner(std::shared_ptr<nn::Embedding> embedding,
                                         std::vector<std::shared_ptr<DecoderLayer>> blocks,
                                         std::shared_ptr<nn::UnaryLayer> finalNorm, int fullAttentionInterval)
    : DecoderInner(std::move(embedding), std::move(blocks), std::move(finalNorm)), faIdx(fullAttentionInterval - 1) {}

Array Qwen3NextModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    checkCacheCount(cache, layers.size());
    Array h = embed(inputs);
    // Both masks are made once, before the loop, since running a layer can advance its cache and
    // the masks must describe the state before this call.
    const HybridMasks masks = hybridMasks(h, cache, static_cast<size_t>(faIdx), static_cast<size_t>(ssmIdx));
    for (size_t i = 0; i < layers.size(); ++i) {
        // The cast is unchecked. It holds because qwen3NextInner builds only
        // Qwen3NextDecoderLayer, although the constructor accepts any DecoderLayer.
        const auto& layer = static_cast<const Qwen3NextDecoderLayer&>(*layers[i]);
        // An empty list means running without caches. The conditional yields a temporary pointer,
        // which the const reference keeps alive for the rest of the iteration.
        const auto& layerCache = cache.empty() ? nullptr : cache[i];
        h = layer.isLinear() ? layer.forward(h, AttentionMaskMode::none(), masks.mixer, layerCache)
                             : layer.forward(h, masks.attention, std::nullopt, layerCache);
    }
    return (*norm)(h);
}

// ---- Model ----

namespace {

std::shared_ptr<Qwen3NextModelInner> qwen3NextInner(const Qwen3NextConfiguration& c) {
    const int d = c.resolvedHeadDim();
    // The product is truncated and kept at 1 or more: a head width of 128 with a factor of 0.25
    // rotates 32 dimensions, and the others pass without position.
    const int ropeDims = std::max(1, static_cast<int>(c.partialRotaryFactor * static_cast<float>(d)));
    const GatedDeltaNetShape shape{c.hiddenSize,         c.linearNumValueHeads, c.linearNumKeyHeads, c.linearKeyHeadDim,
                                   c.linearValueHeadDim, c.linearConvKernelDim, c.rmsNormEps};
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        // Both start null and the branch fills exactly one. With an interval of 4, layers 0, 1 and
        // 2 get a delta net and layer 3 gets attention.
        std::shared_ptr<GatedDeltaNetCore> linear;
        std::shared_ptr<Qwen3NextAttention> attention;
        if (c.isLinearLayer(i)) {
            linear = std::make_shared<Qwen3NextGatedDeltaNet>(shape);
        } else {
            attention = std::make_shared<Qwen3NextAttention>(
                c.hiddenSize, c.attentionHeads, c.kvHeads, d, c.attentionBias, c.rmsNormEps,
                runtime::initializeRope(ropeDims, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings));
        }
        std::shared_ptr<nn::UnaryLayer> mlp;
        // Chosen independently of the mixer, so either mixer can be paired with either
        // feed-forward block.
        if (c.isSparseLayer(i)) {
            mlp = std::make_shared<Qwen3NextSparseMoeBlock>(c.hiddenSize, c.moeIntermediateSize, c.numExperts,
                                                            c.numExpertsPerTok, c.normTopkProb,
                                                            c.sharedExpertIntermediateSize);
        } else {
            mlp = std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize);
        }
        layers.push_back(std::make_shared<Qwen3NextDecoderLayer>(std::move(linear), std::move(attention),
                                                                 std::move(mlp), c.hiddenSize, c.rmsNormEps));
    }
    return std::make_shared<Qwen3NextModelInner>(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                                 std::move(layers), makeRMSNorm(c.hiddenSize, c.rmsNormEps),
                                                 c.fullAttentionInterval);
}

}  // namespace

// The final norm is listed with its "model." prefix on purpose: a bare ".norm.weight" would also
// match the gated norm inside the delta net, which is not among the shifted ones. The list is
// built on the first call and lives until the program ends, so the reference stays valid.
const std::vector<std::string_view>& qwen3NextShiftedNorms() {
    static const std::vector<std::string_view> suffixes = {".input_layernorm.weight",
                                                           ".post_attention_layernorm.weight", "model.norm.weight",
                                                           ".q_norm.weight", ".k_norm.weight"};
    return suffixes;
}

// The base class is initialised before configuration_, so c is still whole while the sizes and
// layers are read from it; it is moved from only at the end. The head-count list has one entry per
// layer, linear layers included.
Qwen3NextModel::Qwen3NextModel(Qwen3NextConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   qwen3NextInner(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

KVCacheList Qwen3NextModel::newCache(const std::optional<runtime::GenerateParameters>&) const {
    std::vector<bool> linear;
    // Entry i must describe layer i, since the inner model pairs caches and layers by index.
    for (int i = 0; i < configuration_.hiddenLayers; ++i) linear.push_back(configuration_.isLinearLayer(i));
    return hybridCacheList(linear);
}

runtime::WeightMap Qwen3NextModel::sanitize(runtime::WeightMap weights) const {
    // These two removals apply to converted and raw checkpoints alike, so they come before the
    // test that returns early.
    weights = dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
    weights = dropKeysContaining(std::move(weights), "mtp.");
    // A converted checkpoint has no per-expert tensors in layer 0.
    if (weights.empty() || !weights.contains("model.layers.0.mlp.experts.0.up_proj.weight")) return weights;
    // Only raw weights get this far. The early return matters most for the norm shift at the end,
    // which must happen once: a stored 0.02 becomes 1.02, and a second pass would make it 2.02.
    for (int l = 0; l < configuration_.hiddenLayers; ++l) {
        weights =
            stackExperts(std::move(weights), "model.layers." + std::to_string(l) + ".mlp", configuration_.numExperts,
                         {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}}, {"weight"});
    }
    // A depthwise kernel stored as [C, 1, K] becomes [C, K, 1]; with 56 channels and a kernel of
    // 4, [56, 1, 4] turns into [56, 4, 1].
    weights = moveConvKernelAxis(std::move(weights), "conv1d.weight");
    return shiftNormWeights(std::move(weights), qwen3NextShiftedNorms());
}

}  // namespace brevon::architectures
