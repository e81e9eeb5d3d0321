/*
 * Builds and runs a decoder whose layers use either attention or a state-space mixer, as the list
 * of block types says. That list drives layer construction, the choice of cache per layer and the
 * selection of layers for adapters, so the three stay in step. A mixer layer reads its convolution
 * window from cache slot 0 and its recurrent state from slot 1, runs the mixer, then writes both
 * back. The mixer itself holds no sequence state, and without a cache it starts from zeros.
 */
#include "architectures/jamba.h"

#include <cmath>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/hybrid.h"
#include "architectures/weight_maps.h"
#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/attention_mask.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
namespace t = tensor;
using loading::Decoder;
using loading::Json;

// ---- Configuration ----

JambaConfiguration JambaConfiguration::decode(const Decoder& d) {
    // Reads the required keys first, then fills in the derived values, then checks just the sizes
    // that the chosen layer types use.
    JambaConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.numHiddenLayers = d.decode<int>("num_hidden_layers");
    c.numAttentionHeads = d.decode<int>("num_attention_heads");
    c.numKeyValueHeads = d.decode<int>("num_key_value_heads");
    c.attnLayerOffset = d.decode<int>("attn_layer_offset");
    c.attnLayerPeriod = d.decode<int>("attn_layer_period");
    c.expertLayerOffset = d.decode<int>("expert_layer_offset");
    c.expertLayerPeriod = d.decode<int>("expert_layer_period");
    c.mambaDConv = d.decode<int>("mamba_d_conv");
    c.mambaDState = d.decode<int>("mamba_d_state");
    c.mambaExpand = d.decode<int>("mamba_expand");
    c.numExperts = d.decode<int>("num_experts");
    c.numExpertsPerTok = d.decode<int>("num_experts_per_tok");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.vocabSize = d.decode<int>("vocab_size");
    // A missing rank becomes hidden_size / 16 rounded up: 4096 gives 256 and 1000 gives 63. The
    // flag records whether the rank was given, so that toJson does not write a derived one.
    const auto rank = d.decodeIfPresent<int>("mamba_dt_rank");
    c.mambaDtRankGiven = rank.has_value();
    c.mambaDtRank = rank ? *rank : static_cast<int>(std::ceil(static_cast<double>(c.hiddenSize) / 16.0));
    c.mambaProjBias = d.decode<bool>("mamba_proj_bias", false);
    c.mambaConvBias = d.decode<bool>("mamba_conv_bias", true);
    auto blocks = d.decodeIfPresent<std::vector<std::string>>("layers_block_type");
    c.layersBlockTypeGiven = blocks.has_value();
    // The checks come before the loop because the remainder by a zero period is undefined. With
    // period 8 and offset 4, layers 4, 12, 20 and so on are attention; an offset equal to or above
    // the period yields none.
    if (!blocks) {
        requirePositive(d, "attn_layer_period", c.attnLayerPeriod);
        requireNonNegative(d, "num_hidden_layers", c.numHiddenLayers);
        blocks.emplace();
        for (int i = 0; i < c.numHiddenLayers; ++i)
            blocks->push_back(i % c.attnLayerPeriod == c.attnLayerOffset ? "attention" : "mamba");
    }
    c.layersBlockType = std::move(*blocks);
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", true);

    requirePositive(d, "vocab_size", c.vocabSize);
    requirePositive(d, "hidden_size", c.hiddenSize);
    requirePositive(d, "intermediate_size", c.intermediateSize);
    bool anyAttention = false, anyMamba = false;
    // The conditional picks which of the two flags to set, so one walk finds out whether each kind
    // occurs.
    for (size_t i = 0; i < c.layersBlockType.size(); ++i) (c.isAttentionLayer(i) ? anyAttention : anyMamba) = true;
    // A model of mixer layers alone may carry unusable head counts, since nothing reads them to
    // build a layer.
    if (anyAttention) {
        requirePositive(d, "num_attention_heads", c.numAttentionHeads);
        requirePositive(d, "num_key_value_heads", c.numKeyValueHeads);
        requireGroupedHeads(d, c.numAttentionHeads, c.numKeyValueHeads);
        // Integer division gives 0 when there are more heads than channels, for example 8 / 16,
        // which would leave heads of no width.
        if (c.hiddenSize / c.numAttentionHeads < 1)
            d.member("num_attention_heads").dataCorrupted("num_attention_heads exceeds hidden_size");
    }
    // The rank is checked here whether it was given or derived. A derived one is at least 1,
    // because hidden_size has already been checked.
    if (anyMamba) {
        requirePositive(d, "mamba_d_conv", c.mambaDConv);
        requirePositive(d, "mamba_d_state", c.mambaDState);
        requirePositive(d, "mamba_expand", c.mambaExpand);
        requirePositive(d, "mamba_dt_rank", c.mambaDtRank);
    }
    if (c.isSparse()) requireExpertCounts(d, "num_experts", c.numExperts, "num_experts_per_tok", c.numExpertsPerTok);
    return c;
}

// The rank and the block list are written only if the source had them, so decoding the result
// derives them again from the same sizes and periods.
Json JambaConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    j["num_hidden_layers"] = numHiddenLayers;
    j["num_attention_heads"] = numAttentionHeads;
    j["num_key_value_heads"] = numKeyValueHeads;
    j["attn_layer_offset"] = attnLayerOffset;
    j["attn_layer_period"] = attnLayerPeriod;
    j["expert_layer_offset"] = expertLayerOffset;
    j["expert_layer_period"] = expertLayerPeriod;
    j["mamba_d_conv"] = mambaDConv;
    j["mamba_d_state"] = mambaDState;
    j["mamba_expand"] = mambaExpand;
    j["num_experts"] = numExperts;
    j["num_experts_per_tok"] = numExpertsPerTok;
    j["rms_norm_eps"] = rmsNormEps;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["vocab_size"] = vocabSize;
    if (mambaDtRankGiven) j["mamba_dt_rank"] = mambaDtRank;
    j["mamba_proj_bias"] = mambaProjBias;
    j["mamba_conv_bias"] = mambaConvBias;
    if (layersBlockTypeGiven) j["layers_block_type"] = layersBlockType;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    return j;
}

// ---- State-space mixer ----

JambaMambaMixer::JambaMambaMixer(const JambaConfiguration& c)
    : hiddenSize(c.hiddenSize),
      ssmStateSize(c.mambaDState),
      convKernelSize(c.mambaDConv),
      intermediateSize(c.innerSize()),
      timeStepRank(c.mambaDtRank),
      inProj(std::make_shared<nn::Linear>(c.hiddenSize, 2 * c.innerSize(), c.mambaProjBias)),
      xProj(std::make_shared<nn::Linear>(c.innerSize(), c.mambaDtRank + 2 * c.mambaDState, false)),
      dtProj(std::make_shared<nn::Linear>(c.mambaDtRank, c.innerSize(), true)),
      outProj(std::make_shared<nn::Linear>(c.innerSize(), c.hiddenSize, c.mambaProjBias)),
      dtLayerNorm(makeRMSNorm(c.mambaDtRank, c.rmsNormEps)),
      bLayerNorm(makeRMSNorm(c.mambaDState, c.rmsNormEps)),
      cLayerNorm(makeRMSNorm(c.mambaDState, c.rmsNormEps)),
      conv1d(std::make_shared<nn::Conv1d>(c.innerSize(), c.innerSize(), c.mambaDConv, 1, 0, 1, c.innerSize(),
                                          c.mambaConvBias)),
      aLog(t::log(t::repeat(t::reshape(t::arange(1.0, c.mambaDState + 1.0, 1.0, t::float32), {1, c.mambaDState}),
                            c.innerSize(), 0))),
      D(t::ones({c.innerSize()})) {
    registerModule("in_proj", inProj);
    registerModule("conv1d", conv1d);
    registerModule("x_proj", xProj);
    registerModule("dt_proj", dtProj);
    registerModule("out_proj", outProj);
    registerModule("dt_layernorm", dtLayerNorm);
    registerModule("b_layernorm", bLayerNorm);
    registerModule("c_layernorm", cLayerNorm);
    // Each inner channel starts with the row log 1, log 2, ... log N, so A starts as −1, −2, ...
    // −N. Keeping the logarithm means that −exp(A_log) cannot become positive whatever is loaded,
    // and the state can decay but not grow by itself.
    registerParameter("A_log", aLog);
    registerParameter("D", D);
}

// Runs the selective recurrence over u [B, L, Di] and returns the output with the state after the
// last position. Step size, input weights and output weights are all computed from u, so they
// differ per position. An absent state acts as zeros.
std::pair<Array, Array> JambaMambaMixer::ssmStep(const Array& u, const Array& A,
                                                 const std::optional<Array>& state) const {
    const int batch = u.shape(0), L = u.shape(1), R = timeStepRank, N = ssmStateSize;
    // The split points cut the last axis into widths R, N and N. With R = 256 and N = 16, the 288
    // columns divide at 256 and 272.
    const auto parts = t::split((*xProj)(u), {R, R + N}, -1);
    const Array dt = (*dtLayerNorm)(parts[0]);
    const Array Bs = (*bLayerNorm)(parts[1]);
    const Array Cs = (*cLayerNorm)(parts[2]);
    // logaddexp(v, 0) is log(1 + exp(v)), computed without overflow for large v. It keeps the step
    // size from going negative; v = 0 gives about 0.693.
    const Array delta = t::logaddexp((*dtProj)(dt), Array(0.0f));
    // The trailing axis of delta · u against the inserted axis of Bs forms an outer product per
    // position: the input each of the N states receives.
    const Array S = t::expandDims(delta * u, -1) * t::expandDims(Bs, -2);  // [B, L, Di, N]
    // A [Di, N] broadcasts over batch and length. With delta at or above 0 and A at or below 0,
    // each factor lies between 0 and 1.
    const Array dA = t::exp(t::expandDims(delta, -1) * A);
    // The recurrence over time, one position after another.
    std::vector<Array> steps;
    steps.reserve(static_cast<size_t>(L));
    std::optional<Array> carried = state;
    const int Di = S.shape(2);
    for (int l = 0; l < L; ++l) {
        Array s = t::squeeze(t::slice(S, {0, l, 0, 0}, {batch, l + 1, Di, N}), 1);
        // Each state depends on the one before it, hence the loop. With decay 0.5 and input 1 at
        // both positions, the states are 1 and then 0.5 · 1 + 1 = 1.5. The first step without a
        // state skips the product, which would be zero.
        if (carried) s = *carried * t::squeeze(t::slice(dA, {0, l, 0, 0}, {batch, l + 1, Di, N}), 1) + s;
        carried = s;
        steps.push_back(s);
    }
    const Array all = t::stack(steps, 1);
    // Weights the N states of each channel by Cs: [B, L, Di, N] times [B, L, N, 1], squeezed to
    // [B, L, Di]. D · u then adds a direct path around the recurrence.
    Array y = t::squeeze(t::matmul(all, t::expandDims(Cs, -1)), -1);
    y = y + D * u;
    return {y, *carried};
}

// Leaves the given states untouched and returns their successors; storing them is the caller's
// job. Both states should come from the same earlier call, or the window and the recurrence would
// describe different positions.
std::tuple<Array, Array, Array> JambaMambaMixer::operator()(const Array& x, const std::optional<Array>& convState,
                                                            const std::optional<Array>& ssmState) const {
    // The projection is twice the inner width: the first half goes through convolution and
    // recurrence, the second becomes the gate applied to the result.
    const auto halves = t::split((*inProj)(x), 2, -1);
    const Array& xs = halves[0];
    const Array& z = halves[1];
    const int K = convKernelSize;
    // The convolution has no padding of its own, so the left context has to be supplied here. With
    // K = 4, three rows go in front of xs, from the state or as zeros, and the output has as many
    // rows as xs without seeing later ones.
    const Array c =
        convState ? t::concatenate({convState->astype(xs.dtype()), xs}, 1) : t::pad(xs, {{0, 0}, {K - 1, 0}, {0, 0}});
    // The last K − 1 positions (the slice from 1 − K on).
    const int length = c.shape(1);
    const int from = K - 1 > 0 ? length - (K - 1) : 0;
    const Array newConv = t::slice(c, {0, from, 0}, {c.shape(0), length, c.shape(2)}).contiguous();
    const Array u = t::silu((*conv1d)(c));
    // Recomputed from the parameter on each call, so newly loaded or trained values take effect at
    // once.
    const Array A = -t::exp(aLog);
    auto [y, newState] = ssmStep(u, A, ssmState);
    return {(*outProj)(t::silu(z) * y), newConv, newState};
}

// ---- Feed-forward blocks ----

JambaSparseMoeBlock::JambaSparseMoeBlock(int hiddenSize, int intermediateSize, int experts, int k)
    : numExpertsPerTok(k),
      router(std::make_shared<nn::Linear>(hiddenSize, experts, false)),
      switchMLP(std::make_shared<runtime::SwitchGLU>(hiddenSize, intermediateSize, experts,
                                                     [](const Array& a) { return t::silu(a); })) {
    registerModule("router", router);
    registerModule("switch_mlp", switchMLP);
}

// The expert layer gets only the chosen indices, so its outputs are still separate per expert. The
// routing weights must therefore be applied afterwards, and in the same order as the indices.
Array JambaSparseMoeBlock::operator()(const Array& x) const {
    const Routing r = routeTopLogitsSoftmax((*router)(x), numExpertsPerTok);
    return mixExperts((*switchMLP)(x, r.indices), r.weights);
}

// ---- Layer ----

JambaDecoderLayer::JambaDecoderLayer(const JambaConfiguration& c, size_t index)
    : isAttn(c.isAttentionLayer(index)),
      isSparseMoe(c.isSparse()),
      inputLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      preFfLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    // The index decides the mixer, and just one of the two is built. The other pointer stays null,
    // and operator() relies on isAttn to avoid it.
    if (isAttn) {
        AttentionShape a;
        a.hiddenSize = c.hiddenSize;
        a.heads = c.numAttentionHeads;
        a.kvHeads = c.numKeyValueHeads;
        a.headDim = c.hiddenSize / c.numAttentionHeads;
        a.scale = inverseSqrtScale(a.headDim);
        selfAttn = std::make_shared<DenseAttention>(a, nullptr);
    } else {
        mamba = std::make_shared<JambaMambaMixer>(c);
    }
    // This choice takes no index, so the layers of one model share the same kind of feed-forward
    // block.
    if (isSparseMoe) {
        feedForward =
            std::make_shared<JambaSparseMoeBlock>(c.hiddenSize, c.intermediateSize, c.numExperts, c.numExpertsPerTok);
    } else {
        feedForward = std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize);
    }
    registerModule("self_attn", selfAttn);
    registerModule("mamba", mamba);
    registerModule("feed_forward", feedForward);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("pre_ff_layernorm", preFfLayerNorm);
}

// Both kinds of layer share the residual frame and differ in the middle step. The mask reaches
// attention alone; the mixer is causal by construction, since it looks back and never ahead.
Array JambaDecoderLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                    const std::shared_ptr<KVCache>& cache) const {
    const Array n = (*inputLayerNorm)(x);
    Array r;
    if (isAttn) {
        r = (*selfAttn)(n, mask, cache);
    } else if (auto* states = dynamic_cast<runtime::MambaCache*>(cache.get())) {
        // Both slots are read before either is written, and an empty slot counts as the start of a
        // sequence. Writing both after the call keeps them at the same position.
        auto [out, conv, ssm] = (*mamba)(n, (*states)[0], (*states)[1]);
        states->set(0, conv);
        states->set(1, ssm);
        r = out;
    } else {
        // Reached with a null cache or one of another kind. The whole input is then treated as a
        // fresh sequence and the new states are dropped.
        r = std::get<0>((*mamba)(n, std::nullopt, std::nullopt));
    }
    const Array h = x + r;
    return h + (*feedForward)((*preFfLayerNorm)(h));
}

// ---- Model ----

namespace {

// The length of the block list sets the number of layers here.
std::vector<std::shared_ptr<DecoderLayer>> jambaLayers(const JambaConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (size_t i = 0; i < c.layersBlockType.size(); ++i) layers.push_back(std::make_shared<JambaDecoderLayer>(c, i));
    return layers;
}

}  // namespace

JambaModelInner::JambaModelInner(const JambaConfiguration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabSize, c.hiddenSize), jambaLayers(c),
                   makeRMSNorm(c.hiddenSize, c.rmsNormEps), InnerKeys{"embed_tokens", "layers", "final_layernorm"}) {
    // Stops at the first attention layer, and attnIdx stays empty if there is none.
    for (size_t i = 0; i < c.layersBlockType.size() && !attnIdx; ++i)
        if (c.isAttentionLayer(i)) attnIdx = i;
}

// One mask serves all attention layers, since their caches advance together. It is taken from the
// first of them because a mixer cache in front holds states rather than a growing run of keys.
// With no attention layer, the lookup gives null.
Array JambaModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    // Comes before the loop, which indexes the cache by layer. An empty list is how a caller asks
    // for a pass without caches.
    checkCacheCount(cache, layers.size());
    Array h = embed(inputs);
    const AttentionMaskMode mask = runtime::createAttentionMask(h, cacheAt(cache, attnIdx));
    for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache.empty() ? nullptr : cache[i]);
    return (*norm)(h);
}

// The clamp matters when the block list is given, because decode then does not check the layer
// count, and a negative one would turn into a huge size.
JambaModel::JambaModel(JambaConfiguration c)
    : DecoderModel(c.vocabSize,
                   std::vector<int>(static_cast<size_t>(std::max(c.numHiddenLayers, 0)), c.numKeyValueHeads),
                   c.hiddenSize, std::make_shared<JambaModelInner>(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

// Walks the same list the layers were built from, so the entries line up with the layers by index.
// The generation parameters are ignored.
KVCacheList JambaModel::newCache(const std::optional<runtime::GenerateParameters>&) const {
    std::vector<bool> mixer;
    for (size_t i = 0; i < configuration_.layersBlockType.size(); ++i)
        mixer.push_back(!configuration_.isAttentionLayer(i));
    return hybridCacheList(mixer);
}

// Offers only attention layers for adapters. The pointers are shared with the model, so a change
// to a returned layer changes the model. The static cast holds because jambaLayers creates no
// other layer type.
std::vector<std::shared_ptr<nn::Module>> JambaModel::loraLayers() const {
    std::vector<std::shared_ptr<nn::Module>> out;
    for (const auto& layer : model()->layers)
        if (static_cast<const JambaDecoderLayer&>(*layer).isAttn) out.push_back(layer);
    return out;
}

// The convolution wants its kernels as [channels, K, 1], so those entries go through the axis move
// before loading. The tie flag is passed on because a tied model takes its output projection from
// the embedding.
runtime::WeightMap JambaModel::sanitize(runtime::WeightMap weights) const {
    weights = moveConvKernelAxis(std::move(weights), "conv1d.weight");
    return dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace brevon::architectures
