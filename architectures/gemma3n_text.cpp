/*
 * Implements the Gemma 3n text decoder, which carries several parallel hidden streams, stacked as
 * [S, B, L, H], through its layers. In each layer the streams are first predicted from one
 * another, one active stream runs through attention and the MLP, and the result corrects all the
 * streams; a per-layer embedding of the tokens is mixed in at the end. The last numKvSharedLayers
 * layers reuse the keys and values of earlier layers, so the cache list is shorter than the layer
 * list and is read through layerIdxToCacheIdx. The layers must therefore run in order.
 */
#include "architectures/gemma3n_text.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "architectures/cache_checks.h"
#include "architectures/configuration_checks.h"
#include "architectures/gemma3_text.h"
#include "architectures/weight_maps.h"
#include "model-runtime/attention.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/rope.h"
#include "support/error.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::DecodingError;
using loading::Json;

namespace {

// These are the spellings expected in "layer_types"; masks, rope bases and cache kinds are all
// chosen by comparing against them.
constexpr const char* kSliding = "sliding_attention";
constexpr const char* kFull = "full_attention";

// x · s with s a one-element float32 array, converted back to x's dtype.
Array scaleInFloat32(const Array& x, float s) { return (x * Array(s, tensor::float32)).astype(x.dtype()); }

// The last axis is kept with size 1, so the result broadcasts against x when used as a divisor or
// a target.
Array rootMeanSquare(const Array& x) { return tensor::sqrt(tensor::mean(tensor::square(x), -1, true)); }

}  // namespace

// ---- IntOrArray ----

IntOrArray IntOrArray::decode(const Decoder& d) {
    const Json& j = d.json();
    if (j.is_array()) {
        // A list with a non-integer entry falls through to the throw below, so it gives the same
        // "Int or [Int]" message as a value of the wrong type.
        try {
            return {d.decode<std::vector<int>>()};
        } catch (const DecodingError&) {
        }
    } else if (j.is_number_integer() || j.is_number_unsigned()) {
        // A single integer is stored as a one-entry list, which stands for the same width in each
        // layer.
        return {{d.decode<int>()}};
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, d.codingPath(), "Expected Int or [Int]");
}

// A one-entry list is written as a bare number, so [8192] and 8192 both come back as 8192; longer
// lists keep their form.
Json IntOrArray::toJson() const {
    if (values.size() == 1) return values[0];
    return values;
}

// ---- Configuration ----

Gemma3nTextConfiguration Gemma3nTextConfiguration::decode(const Decoder& top) {
    const Decoder d = top.hasValue("text_config") ? top.member("text_config") : top;
    Gemma3nTextConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    // Unlike the Gemma 3 configuration, no fallback is passed here: keys read with decode are
    // required, and only those read with decodeIfPresent may be left out.
    c.hiddenSize = d.decode<int>("hidden_size");
    c.numHiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<IntOrArray>("intermediate_size");
    c.numAttentionHeads = d.decode<int>("num_attention_heads");
    c.headDim = d.decode<int>("head_dim");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabSize = d.decode<int>("vocab_size");
    c.numKeyValueHeads = d.decode<int>("num_key_value_heads");
    c.numKvSharedLayers = d.decode<int>("num_kv_shared_layers");
    c.queryPreAttnScalar = d.decodeIfPresent<float>("query_pre_attn_scalar");
    c.vocabSizePerLayerInput = d.decode<int>("vocab_size_per_layer_input");
    c.slidingWindow = d.decode<int>("sliding_window");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.ropeLocalBaseFreq = d.decode<float>("rope_local_base_freq");
    c.ropeTheta = d.decode<float>("rope_theta");
    c.finalLogitSoftcapping = d.decode<float>("final_logit_softcapping");
    const Decoder layerTypes = d.member("layer_types");  // the key must be there; null stands for the default
    if (!layerTypes.isNull()) c.layerTypes = layerTypes.decode<std::vector<std::string>>();
    c.activationSparsityPattern = d.decodeIfPresent<std::vector<float>>("activation_sparsity_pattern");
    c.hiddenSizePerLayerInput = d.decode<int>("hidden_size_per_layer_input");
    c.altupNumInputs = d.decode<int>("altup_num_inputs");
    c.altupCoefClip = d.decodeIfPresent<float>("altup_coef_clip");
    c.altupCorrectScale = d.decode<bool>("altup_correct_scale");
    c.altupActiveIdx = d.decode<int>("altup_active_idx");
    c.laurelRank = d.decode<int>("laurel_rank");
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, std::string>>("rope_scaling");
    c.slidingWindowPattern = d.decodeIfPresent<int>("sliding_window_pattern");

    // What the layers cannot be built from.
    const int n = c.numHiddenLayers;
    requireNonNegative(d, "num_hidden_layers", n);
    for (auto [key, value] :
         {std::pair{"hidden_size", c.hiddenSize}, std::pair{"num_attention_heads", c.numAttentionHeads},
          std::pair{"head_dim", c.headDim}, std::pair{"vocab_size", c.vocabSize},
          std::pair{"vocab_size_per_layer_input", c.vocabSizePerLayerInput},
          std::pair{"hidden_size_per_layer_input", c.hiddenSizePerLayerInput},
          std::pair{"altup_num_inputs", c.altupNumInputs}, std::pair{"laurel_rank", c.laurelRank}}) {
        requirePositive(d, key, value);
    }
    requireGroupedHeads(d, c.numAttentionHeads, c.numKeyValueHeads);
    // Goes through the member decoder of the key, so that the error is tied to the offending entry
    // and not to the whole configuration.
    const auto refuse = [&](const char* key, const std::string& what) { d.member(key).dataCorrupted(what); };
    // The shared layers are the last ones, starting at n - numKvSharedLayers: 35 layers with 15
    // shared put the first shared layer at index 20. A value outside 0 to n would move that start
    // out of the layer range.
    if (c.numKvSharedLayers < 0 || c.numKvSharedLayers > n) {
        refuse("num_kv_shared_layers", "num_kv_shared_layers (" + std::to_string(c.numKvSharedLayers) +
                                           ") must lie between 0 and num_hidden_layers (" + std::to_string(n) + ")");
    }
    // Only a list that is too short is refused; surplus entries are accepted, since layers look up
    // their kind by index.
    if (c.layerTypes && static_cast<int>(c.layerTypes->size()) < n) {
        refuse("layer_types", "layer_types has " + std::to_string(c.layerTypes->size()) + " entries for " +
                                  std::to_string(n) + " layers");
    }
    const auto& widths = c.intermediateSize.values;
    // Either one width serves each layer or there must be at least one per layer, as Gemma3nMLP
    // looks its width up by layer index.
    if (widths.empty() || (widths.size() != 1 && static_cast<int>(widths.size()) < n)) {
        refuse("intermediate_size", "intermediate_size needs one entry or one per layer (" + std::to_string(n) + ")");
    }
    for (int w : widths) {
        if (w <= 0) refuse("intermediate_size", "intermediate_size entries must be greater than 0");
    }
    if (c.activationSparsityPattern) {
        if (static_cast<int>(c.activationSparsityPattern->size()) < n) {
            refuse("activation_sparsity_pattern", "activation_sparsity_pattern has " +
                                                      std::to_string(c.activationSparsityPattern->size()) +
                                                      " entries for " + std::to_string(n) + " layers");
        }
        for (float p : *c.activationSparsityPattern) {
            // Written as a negation so that NaN, which fails every comparison, is refused as well.
            if (!(p < 1.0f)) {
                refuse("activation_sparsity_pattern",
                       "activation_sparsity_pattern entries must be below 1 (the cut-off quantile is infinite)");
            }
        }
    }
    // The index selects along the stream axis in both the prediction and the correction step, so
    // it has to lie in 0 to altupNumInputs - 1.
    if (c.altupActiveIdx < 0 || c.altupActiveIdx >= c.altupNumInputs) {
        refuse("altup_active_idx", "altup_active_idx (" + std::to_string(c.altupActiveIdx) +
                                       ") must name one of the altup_num_inputs streams");
    }
    return c;
}

Json Gemma3nTextConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = numHiddenLayers;
    j["intermediate_size"] = intermediateSize.toJson();
    j["num_attention_heads"] = numAttentionHeads;
    j["head_dim"] = headDim;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabSize;
    j["num_key_value_heads"] = numKeyValueHeads;
    j["num_kv_shared_layers"] = numKvSharedLayers;
    if (queryPreAttnScalar) j["query_pre_attn_scalar"] = *queryPreAttnScalar;
    j["vocab_size_per_layer_input"] = vocabSizePerLayerInput;
    j["sliding_window"] = slidingWindow;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["rope_local_base_freq"] = ropeLocalBaseFreq;
    j["rope_theta"] = ropeTheta;
    j["final_logit_softcapping"] = finalLogitSoftcapping;
    if (layerTypes) j["layer_types"] = *layerTypes;
    if (activationSparsityPattern) j["activation_sparsity_pattern"] = *activationSparsityPattern;
    j["hidden_size_per_layer_input"] = hiddenSizePerLayerInput;
    j["altup_num_inputs"] = altupNumInputs;
    if (altupCoefClip) j["altup_coef_clip"] = *altupCoefClip;
    j["altup_correct_scale"] = altupCorrectScale;
    j["altup_active_idx"] = altupActiveIdx;
    j["laurel_rank"] = laurelRank;
    if (ropeScaling) j["rope_scaling"] = *ropeScaling;
    if (slidingWindowPattern) j["sliding_window_pattern"] = *slidingWindowPattern;
    return j;
}

std::vector<std::string> Gemma3nTextConfiguration::layerKinds() const {
    return layerTypes ? *layerTypes
                      : std::vector<std::string>(static_cast<size_t>(numHiddenLayers), "global_attention");
}

// ---- Layers ----

Array RMSNoScale::operator()(const Array& x) const { return tensor::fast::rmsNorm(x, std::nullopt, eps); }

// A low-rank detour through laurelRank features: for hidden size 2048 and rank 64 the two matrices
// hold 2 · 2048 · 64 = 262144 weights, against 4194304 for one full matrix.
Gemma3nTextLaurelBlock::Gemma3nTextLaurelBlock(const Gemma3nTextConfiguration& c)
    : linearLeft(std::make_shared<nn::Linear>(c.hiddenSize, c.laurelRank, false)),
      linearRight(std::make_shared<nn::Linear>(c.laurelRank, c.hiddenSize, false)),
      postLaurelNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    registerModule("linear_left", linearLeft);
    registerModule("linear_right", linearRight);
    registerModule("post_laurel_norm", postLaurelNorm);
}

Array Gemma3nTextLaurelBlock::operator()(const Array& x) const {
    // The input is added back here, so the caller receives the residual sum and not just the
    // low-rank change.
    return x + (*postLaurelNorm)((*linearRight)((*linearLeft)(x)));
}

// The initializer of rope reads isSliding, so isSliding has to be declared before rope in the
// class; members are initialized in declaration order. Sliding layers get the local base, the
// others ropeTheta. The shared flag covers the last numKvSharedLayers layers, and those still own
// key and value projections, which they use when there is no cache to read from.
Gemma3nAttention::Gemma3nAttention(const Gemma3nTextConfiguration& c, int layer)
    : isSliding(c.layerKinds().at(static_cast<size_t>(layer)) == kSliding),
      numHeads(c.numAttentionHeads),
      numKVHeads(c.numKeyValueHeads),
      repeats(c.numAttentionHeads / c.numKeyValueHeads),
      headDim(c.headDim),
      layerIdx(layer),
      isKvSharedLayer(layer >= c.numHiddenLayers - c.numKvSharedLayers),
      qProj(std::make_shared<nn::Linear>(c.hiddenSize, c.numAttentionHeads * c.headDim, false)),
      kProj(std::make_shared<nn::Linear>(c.hiddenSize, c.numKeyValueHeads * c.headDim, false)),
      vProj(std::make_shared<nn::Linear>(c.hiddenSize, c.numKeyValueHeads * c.headDim, false)),
      oProj(std::make_shared<nn::Linear>(c.numAttentionHeads * c.headDim, c.hiddenSize, false)),
      qNorm(makeRMSNorm(c.headDim, c.rmsNormEps)),
      kNorm(makeRMSNorm(c.headDim, c.rmsNormEps)),
      vNorm(std::make_shared<RMSNoScale>(c.rmsNormEps)),
      rope(runtime::initializeRope(c.headDim, isSliding ? c.ropeLocalBaseFreq : c.ropeTheta, false, std::nullopt,
                                   std::nullopt)) {
    registerModule("q_proj", qProj);
    registerModule("k_proj", kProj);
    registerModule("v_proj", vProj);
    registerModule("o_proj", oProj);
    registerModule("q_norm", qNorm);
    registerModule("k_norm", kNorm);
    registerModule("v_norm", vNorm);
    registerModule("rope", rope);
}

Array Gemma3nAttention::operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache,
                                   int offset) const {
    // The shared branch below takes the first two state arrays directly as keys and values, which
    // does not hold for a quantized cache.
    requireUnquantizedCache(cache, "gemma3n");
    const int batch = x.shape(0);
    const int length = x.shape(1);
    // The head count is inferred through -1, giving [B, L, heads, headDim], so the norm runs over
    // each head's features.
    Array queries = (*qNorm)(tensor::reshape((*qProj)(x), {batch, length, -1, headDim}));
    Array keys, values;
    bool shared = false;
    // A shared layer is handed the cache of an earlier layer, already updated in this same pass,
    // and only reads it. Updating it again would append the same positions twice. If there is no
    // cache, or it holds no state yet, the layer computes its own keys and values.
    if (isKvSharedLayer && cache) {
        const auto state = cache->state();
        if (state.size() >= 2) {
            keys = state[0];
            values = state[1];
            shared = true;
        }
    }
    if (!shared) {
        keys = (*kNorm)(tensor::reshape((*kProj)(x), {batch, length, -1, headDim}));
        // Keys are rotated before they enter the cache, so cached keys carry their positions with
        // them and a shared layer can use them as they are.
        keys = (*rope)(tensor::transpose(keys, {0, 2, 1, 3}), offset);
        values = (*vNorm)(tensor::reshape((*vProj)(x), {batch, length, -1, headDim}));
        values = tensor::transpose(values, {0, 2, 1, 3});
        // After the update, keys and values cover the cached positions as well as the new ones, so
        // their length axis can exceed that of the queries.
        if (cache) std::tie(keys, values) = cache->update(keys, values);
    }
    // The offset comes from the caller, who read it before any layer ran. Asking the cache at this
    // point would give a value already advanced by the update above, and queries would be rotated
    // to the wrong positions.
    queries = (*rope)(tensor::transpose(queries, {0, 2, 1, 3}), offset);

    AttentionMaskMode m = mask;
    if (m.kind == AttentionMaskMode::Kind::array || m.kind == AttentionMaskMode::Kind::arrays) {
        // The keys are the newest positions: a mask over more positions keeps its last columns.
        Array a = m.masks.at(0);
        const int keyCount = keys.shape(2);
        // For 512 keys and a mask of 600 columns the start is 88, which keeps columns 88 to 599.
        // Rows are left alone, as only the last axis is cut.
        if (a.shape(-1) > keyCount) {
            tensor::Shape start(static_cast<size_t>(a.ndim()), 0);
            start.back() = a.shape(-1) - keyCount;
            a = tensor::slice(a, start, a.shape());
        }
        m = AttentionMaskMode::array(a);
    }
    // The cache argument is null because the keys and values were already merged with the cache
    // above.
    Array output = runtime::attentionWithCacheUpdate(queries, keys, values, nullptr, scale, m);
    output = tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, length, -1});
    return (*oProj)(output);
}

// The width and the sparsity are both looked up per layer; without a pattern the sparsity is 0,
// which leaves stdMultiplier unset and switches the cut-off off.
Gemma3nMLP::Gemma3nMLP(const Gemma3nTextConfiguration& c, int layer)
    : hiddenSize(c.hiddenSize),
      intermediateSize(c.intermediateSize.at(layer)),
      activationSparsity(c.activationSparsityPattern ? c.activationSparsityPattern->at(static_cast<size_t>(layer))
                                                     : 0.0f) {
    gateProj = std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false);
    upProj = std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false);
    downProj = std::make_shared<nn::Linear>(intermediateSize, hiddenSize, false);
    registerModule("gate_proj", gateProj);
    registerModule("up_proj", upProj);
    registerModule("down_proj", downProj);
    if (activationSparsity > 0) {
        // This is the standard normal quantile of the wanted sparsity p, √2 · erfinv(2p - 1). For
        // p = 0.95 it is 1.4142 · 1.1631 ≈ 1.645, so about 95 % of normally distributed gate
        // values lie below mean + 1.645 deviations.
        stdMultiplier = static_cast<float>(std::sqrt(2.0) * tensor::erfinv(2.0 * activationSparsity - 1.0));
    }
}

Array Gemma3nMLP::sparseGate(const Array& g) const {
    if (!stdMultiplier) return g;
    const Array mean = tensor::mean(g, -1, true);
    const Array deviation = tensor::sqrt(tensor::mean(tensor::square(g - mean), -1, true));
    const Array cutoff = mean + deviation * Array(*stdMultiplier, deviation.dtype());
    return tensor::maximum(g - cutoff, Array(0.0f, g.dtype()));
}

Array Gemma3nMLP::operator()(const Array& x) const {
    const Array g = sparseGate((*gateProj)(x));
    // GELU maps 0 to 0, so a feature that sparseGate cut off contributes nothing, whatever the up
    // projection gives for it.
    return (*downProj)(tensor::geluApprox(g) * (*upProj)(x));
}

// For S streams the prediction needs a full S × S mixing matrix per position, hence S · S outputs,
// while the correction needs just one factor per stream. The output scale starts at zero and is a
// registered parameter, so its useful values come from the loaded weights.
Gemma3nAltUp::Gemma3nAltUp(const Gemma3nTextConfiguration& c)
    : correctOutputScale(tensor::zeros({c.hiddenSize})),
      correctionCoefs(std::make_shared<nn::Linear>(c.altupNumInputs, c.altupNumInputs, false)),
      predictionCoefs(std::make_shared<nn::Linear>(c.altupNumInputs, c.altupNumInputs * c.altupNumInputs, false)),
      modalityRouter(std::make_shared<nn::Linear>(c.hiddenSize, c.altupNumInputs, false)),
      routerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      routerInputScale(1.0f / static_cast<float>(c.hiddenSize)),
      streams(c.altupNumInputs),
      activeIdx(c.altupActiveIdx),
      coefClip(c.altupCoefClip) {
    registerParameter("correct_output_scale", correctOutputScale);
    registerModule("correction_coefs", correctionCoefs);
    registerModule("prediction_coefs", predictionCoefs);
    registerModule("modality_router", modalityRouter);
    registerModule("router_norm", routerNorm);
}

// Clipping works on a float32 copy at each use, so the stored weight keeps its values. The callers
// multiply by this result themselves, because calling the layer directly would bypass the clip.
Array Gemma3nAltUp::coefficients(const nn::Linear& layer) const {
    Array w = layer.weight.astype(tensor::float32);
    if (coefClip) w = tensor::clip(w, Array(-*coefClip), Array(*coefClip));
    return w;
}

Array Gemma3nAltUp::routerModalities(const Array& x) const {
    const Array normed = (*routerNorm)(x);
    // The cast is unchecked, so routerNorm has to stay an nn::RMSNorm. Its weight is needed for
    // the dtype alone: a float32 factor could otherwise widen half-precision activations.
    const auto& normWeight = std::static_pointer_cast<nn::RMSNorm>(routerNorm)->weight;
    const Array routed = normed * Array(routerInputScale, tensor::float32).astype(normWeight.dtype());
    // tanh bounds each of the S routing values to between -1 and 1, in float32, whatever the size
    // of the activations.
    return tensor::tanh((*modalityRouter)(routed).astype(tensor::float32));
}

// Estimates each stream as itself plus a mix of all streams, with mixing weights computed per
// position from the active stream alone.
Array Gemma3nAltUp::predict(const Array& x) const {
    const Array modalities = routerModalities(tensor::take(x, activeIdx, 0));
    const Array w = coefficients(*predictionCoefs);  // [S·S, S]
    tensor::Shape shape = modalities.shape();
    shape.pop_back();
    shape.push_back(streams);
    shape.push_back(streams);
    // Entry [s, t] is the weight of input stream t in output stream s, taken from flat output s ·
    // S + t; with four streams, input 2 for output 1 is number 6.
    const Array c = tensor::reshape(tensor::matmul(modalities, tensor::transpose(w)), shape);  // [B, L, S, S]
    const Array xf = x.astype(tensor::float32);
    const Array moved = tensor::transpose(xf, {1, 2, 3, 0});                 // [B, L, H, S]
    // Streams sit on the last axis here, so the matrix multiplies from the right and its two
    // stream axes have to be swapped; without the swap, inputs and outputs would trade roles.
    const Array mixed = tensor::matmul(moved, tensor::swapaxes(c, -1, -2));  // [B, L, H, S]
    // The input is added back before returning to x's dtype, so zero coefficients leave the
    // streams as they were.
    return (tensor::transpose(mixed, {3, 0, 1, 2}) + xf).astype(x.dtype());
}

// Moves each stream by the difference between the activated output and the active stream's
// prediction, weighted by a factor per stream and position.
Array Gemma3nAltUp::correct(const Array& predictions, const Array& activated) const {
    const Array modalities = routerModalities(activated);
    const Array w = coefficients(*correctionCoefs);                                  // [S, S]
    // The added 1 makes the full difference the default. With a prediction of 2 and an activation
    // of 5, a factor of 1 gives the active stream 5, and a factor of 0.5 gives 3.5.
    const Array k = tensor::matmul(modalities, tensor::transpose(w)) + Array(1.0f);  // [B, L, S]
    const Array innovation = (activated - tensor::take(predictions, activeIdx, 0)).astype(tensor::float32);
    // Bringing the stream axis to the front and adding a trailing axis lets the factors broadcast
    // over the [B, L, H] difference, giving one corrected copy per stream.
    const Array perStream = tensor::expandDims(tensor::transpose(k, {2, 0, 1}), -1);  // [S, B, L, 1]
    return (predictions.astype(tensor::float32) + perStream * innovation).astype(activated.dtype());
}

Gemma3nDecoderLayer::Gemma3nDecoderLayer(const Gemma3nTextConfiguration& c, int layer)
    : layerIdx(layer),
      isSliding(c.layerKinds().at(static_cast<size_t>(layer)) == kSliding),
      activeIdx(c.altupActiveIdx),
      correctScale(c.altupCorrectScale),
      selfAttn(std::make_shared<Gemma3nAttention>(c, layer)),
      mlp(std::make_shared<Gemma3nMLP>(c, layer)),
      inputLayernorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayernorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      preFeedforwardLayernorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      postFeedforwardLayernorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      altup(std::make_shared<Gemma3nAltUp>(c)),
      laurel(std::make_shared<Gemma3nTextLaurelBlock>(c)),
      perLayerInputGate(std::make_shared<nn::Linear>(c.hiddenSize, c.hiddenSizePerLayerInput, false)),
      perLayerProjection(std::make_shared<nn::Linear>(c.hiddenSizePerLayerInput, c.hiddenSize, false)),
      postPerLayerInputNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    registerModule("self_attn", selfAttn);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputLayernorm);
    registerModule("post_attention_layernorm", postAttentionLayernorm);
    registerModule("pre_feedforward_layernorm", preFeedforwardLayernorm);
    registerModule("post_feedforward_layernorm", postFeedforwardLayernorm);
    registerModule("altup", altup);
    registerModule("laurel", laurel);
    registerModule("per_layer_input_gate", perLayerInputGate);
    registerModule("per_layer_projection", perLayerProjection);
    registerModule("post_per_layer_input_norm", postPerLayerInputNorm);
}

Array Gemma3nDecoderLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                      const std::shared_ptr<KVCache>& cache, const Array& perLayerInput,
                                      int offset) const {
    // The untouched predictions are kept until the correction step, which measures the change
    // against them.
    const Array predictions = altup->predict(x);
    const Array active = tensor::take(predictions, activeIdx, 0);
    const Array z = (*inputLayernorm)(active);
    // The low-rank branch reads the same normalised input as the attention, so the two run side by
    // side and not in sequence.
    const Array laurelOut = (*laurel)(z);
    const Array attended = (*postAttentionLayernorm)((*selfAttn)(z, mask, cache, offset));
    Array g = active + attended;
    // Two branches, each carrying its own residual, are added here; the factor 1/√2 ≈ 0.7071 keeps
    // the variance of the sum level if they are about equal and independent. It is made in
    // active's dtype so that the sum is not widened.
    g = (g + laurelOut) * Array(static_cast<float>(1.0 / std::sqrt(2.0)), active.dtype());
    const Array out = g + (*postFeedforwardLayernorm)((*mlp)((*preFeedforwardLayernorm)(g)));
    const Array corrected = altup->correct(predictions, out);
    // From here on e is a value of its own: the optional scale shapes only the per-layer signal
    // and leaves the corrected streams untouched.
    Array e = tensor::take(corrected, activeIdx, 0);
    if (correctScale) e = e * altup->correctOutputScale.astype(e.dtype());
    // The token's embedding for this layer multiplies the gate feature by feature, so both need
    // width hiddenSizePerLayerInput before the projection back to the hidden size.
    e = tensor::geluApprox((*perLayerInputGate)(e)) * perLayerInput;
    e = (*postPerLayerInputNorm)((*perLayerProjection)(e));
    const int s = corrected.shape(0);
    // With one stream there is nothing after stream 0 to receive e, and the slice below would be
    // empty.
    if (s == 1) return corrected;
    tensor::Shape restStart(4, 0);
    restStart[0] = 1;
    // Stream 0 passes through as corrected, while e is added to streams 1 and up by broadcasting
    // over the stream axis.
    const Array first =
        tensor::slice(corrected, tensor::Shape(4, 0), {1, corrected.shape(1), corrected.shape(2), corrected.shape(3)});
    const Array rest = tensor::slice(corrected, restStart, corrected.shape()) + e;
    return tensor::concatenate({first, rest}, 0);
}

// ---- Language model ----

namespace {

// A missing kind is an error because the index found here picks the cache from which that kind's
// mask is built.
int firstIndexOf(const std::vector<std::string>& kinds, const char* kind) {
    const auto it = std::find(kinds.begin(), kinds.end(), kind);
    if (it == kinds.end()) {
        throw Error(ErrorKind::invalidInput, std::string("Layer type '") + kind + "' not found in layer_types");
    }
    return static_cast<int>(it - kinds.begin());
}

// The streams k ≥ 1 rescaled to the root mean square `target` of stream 0 (ε the smallest normal float).
Array rescaleStreams(const Array& streams, const Array& target) {
    // A single stream is its own reference, and splitting it would leave an empty rest.
    if (streams.shape(0) == 1) return streams;
    const tensor::Shape& sh = streams.shape();
    const Array first = tensor::slice(streams, tensor::Shape(4, 0), {1, sh[1], sh[2], sh[3]});
    const Array rest = tensor::slice(streams, {1, 0, 0, 0}, sh);
    const Array epsilon(1.1754944e-38f, streams.dtype());
    // The ratio is taken per position: where a stream has root mean square 2 and the target is 6,
    // its features are multiplied by 3. The lower bound on the divisor keeps an all-zero stream at
    // zero instead of turning it into NaN.
    const Array scaled = rest * (target / tensor::maximum(rootMeanSquare(rest), epsilon));
    return tensor::concatenate({first, scaled}, 0);
}

}  // namespace

// Works out the two index tables before building the layers: where the shared layers begin and
// which cache each layer reads. layerKinds has to be initialized before the two first-index
// members, whose initializers search it.
Gemma3nLanguageModel::Gemma3nLanguageModel(const Gemma3nTextConfiguration& c)
    : config(c),
      layerKinds(c.layerKinds()),
      firstKvSharedLayerIdx(c.numHiddenLayers - c.numKvSharedLayers),
      firstSlidingIdx(firstIndexOf(layerKinds, kSliding)),
      firstFullIdx(firstIndexOf(layerKinds, kFull)),
      embedTokens(std::make_shared<nn::Embedding>(c.vocabSize, c.hiddenSize)),
      embedTokensPerLayer(
          std::make_shared<nn::Embedding>(c.vocabSizePerLayerInput, c.numHiddenLayers * c.hiddenSizePerLayerInput)),
      perLayerModelProjection(
          std::make_shared<nn::Linear>(c.hiddenSize, c.numHiddenLayers * c.hiddenSizePerLayerInput, false)),
      perLayerProjectionNorm(makeRMSNorm(c.hiddenSizePerLayerInput, c.rmsNormEps)),
      norm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    for (size_t i = 0; i < layerKinds.size(); ++i) {
        const int index = static_cast<int>(i);
        // Layers before the shared range own the cache at their own index, which matches the order
        // in which newCache creates them.
        if (index < firstKvSharedLayerIdx) {
            layerIdxToCacheIdx.push_back(index);
            continue;
        }
        const std::string& kind = layerKinds[i];
        if (kind != kFull && kind != kSliding) throw Error(ErrorKind::invalidInput, "Unknown layer type: " + kind);
        int source = 0;
        // The loop does not stop at a match, so the last unshared layer of the same kind wins. For
        // kinds sliding, sliding, full, sliding, full, sliding with two shared layers, the table
        // becomes 0, 1, 2, 3, 2, 3.
        for (int j = 0; j < firstKvSharedLayerIdx; ++j)
            if (layerKinds[static_cast<size_t>(j)] == kind) source = j;
        layerIdxToCacheIdx.push_back(source);
    }
    for (int i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<Gemma3nDecoderLayer>(c, i));
    // Stream 0 is the plain embedding and needs no projection, so S streams use S - 1 pairs; entry
    // k - 1 belongs to stream k.
    for (int k = 1; k < c.altupNumInputs; ++k) {
        altupProjections.push_back(std::make_shared<nn::Linear>(c.hiddenSize, c.hiddenSize, false));
        altupUnembedProjections.push_back(std::make_shared<nn::Linear>(c.hiddenSize, c.hiddenSize, false));
    }
    registerModule("embed_tokens", embedTokens);
    registerModules("layers", layers);
    registerModule("embed_tokens_per_layer", embedTokensPerLayer);
    registerModule("per_layer_model_projection", perLayerModelProjection);
    registerModule("per_layer_projection_norm", perLayerProjectionNorm);
    registerModules("altup_projections", altupProjections);
    registerModules("altup_unembed_projections", altupUnembedProjections);
    registerModule("norm", norm);
}

// Looks up one small embedding per token and layer in a single table whose rows hold the vectors
// of all layers end to end, then splits them into [B, L, layers, width].
Array Gemma3nLanguageModel::embedPerLayerInputs(const Array& inputs) const {
    const Array ids = inputs.astype(tensor::int32);
    const Array valid = tensor::logicalAnd(tensor::greaterEqual(ids, Array(0, tensor::int32)),
                                           tensor::less(ids, Array(config.vocabSizePerLayerInput, tensor::int32)));
    // Ids outside the per-layer vocabulary, which may be smaller than the main one, are sent to
    // row 0 so that the lookup stays in range. They still get an embedding, that of id 0, not a
    // zero vector.
    const Array safe = tensor::where(valid, ids, tensor::zerosLike(ids));
    const Array e =
        scaleInFloat32((*embedTokensPerLayer)(safe), std::sqrt(static_cast<float>(config.hiddenSizePerLayerInput)));
    tensor::Shape shape = inputs.shape();
    shape.push_back(config.numHiddenLayers);
    shape.push_back(config.hiddenSizePerLayerInput);
    return tensor::reshape(e, shape);
}

// Combines two per-layer signals: a projection of the scaled embeddings, and the looked-up table
// entries if given. Without the second, the normalised projection is returned alone and without
// the 1/√2 factor.
Array Gemma3nLanguageModel::mergePerLayerInputs(const Array& h, const std::optional<Array>& perLayerInputs) const {
    // The projection is scaled by hiddenSize^-0.5, for 2048 about 0.0221, with the factor cast to
    // h's dtype to keep the result from being widened.
    Array p =
        (*perLayerModelProjection)(h)*Array(std::pow(static_cast<float>(config.hiddenSize), -0.5f), tensor::float32)
            .astype(h.dtype());
    tensor::Shape shape = h.shape();
    shape.pop_back();
    shape.push_back(config.numHiddenLayers);
    shape.push_back(config.hiddenSizePerLayerInput);
    p = (*perLayerProjectionNorm)(tensor::reshape(p, shape));
    if (!perLayerInputs) return p;
    Array q = *perLayerInputs;
    if (q.shape() != p.shape()) {
        tensor::Shape stop = q.shape();
        // The layer axis is the second to last. A table made for more layers is cut to the first
        // numHiddenLayers, so entry i still belongs to layer i.
        stop[stop.size() - 2] = std::min(stop[stop.size() - 2], config.numHiddenLayers);
        q = tensor::slice(q, tensor::Shape(static_cast<size_t>(q.ndim()), 0), stop);
    }
    return (p + q) * Array(static_cast<float>(1.0 / std::sqrt(2.0)), tensor::float32).astype(h.dtype());
}

// Runs embedding, stream set-up, layers and merge, and returns normalised hidden states of shape
// [B, L, H] without logits, so callers can drop positions before the costly output step.
Array Gemma3nLanguageModel::hidden(const Array& inputs, const KVCacheList& cache) const {
    // An empty list means no caching. Otherwise the list must reach the first full and the first
    // sliding layer, since both masks are built from those caches.
    if (!cache.empty() &&
        (static_cast<int>(cache.size()) <= firstFullIdx || static_cast<int>(cache.size()) <= firstSlidingIdx)) {
        throw runtime::KVCacheError("the cache list holds " + std::to_string(cache.size()) +
                                    " caches; this model reads caches " + std::to_string(firstFullIdx) + " and " +
                                    std::to_string(firstSlidingIdx));
    }
    const Array h = scaleInFloat32((*embedTokens)(inputs), std::sqrt(static_cast<float>(config.hiddenSize)));
    // The per-layer signal depends on the token ids and embeddings alone, so it is computed once
    // for all layers.
    const Array perLayer = mergePerLayerInputs(h, embedPerLayerInputs(inputs));
    const auto cacheAt = [&](int i) -> std::shared_ptr<KVCache> {
        return i >= 0 && i < static_cast<int>(cache.size()) ? cache[static_cast<size_t>(i)] : nullptr;
    };
    // Read once before the loop, because each owning layer advances its cache as it runs. All
    // layers then rotate by the same offset, shared layers included.
    const int offset = cacheAt(0) ? static_cast<int>(cacheAt(0)->offset()) : 0;
    const AttentionMaskMode globalMask = runtime::createAttentionMask(h, cacheAt(firstFullIdx));
    const AttentionMaskMode slidingMask =
        runtime::createAttentionMask(h, cacheAt(firstSlidingIdx), config.effectiveSlidingWindow());

    // Streams: h and its projections, rescaled to h's magnitude.
    const Array target = rootMeanSquare(h);
    std::vector<Array> streams = {h};
    for (const auto& projection : altupProjections) streams.push_back((*projection)(h).astype(h.dtype()));
    // Stacking gives [S, B, L, H]. The projected streams are brought to the embedding's magnitude
    // per position, so that the first prediction step mixes streams of like size.
    Array x = rescaleStreams(tensor::stack(streams, 0), target);

    const int perLayerWidth = config.hiddenSizePerLayerInput;
    for (size_t i = 0; i < layers.size(); ++i) {
        const tensor::Shape& ps = perLayer.shape();
        // Cuts out layer i of the [B, L, layers, width] signal; the slice leaves an axis of size
        // 1, which the squeeze removes to give [B, L, width].
        const Array u = tensor::squeeze(tensor::slice(perLayer, {0, 0, static_cast<int>(i), 0},
                                                      {ps[0], ps[1], static_cast<int>(i) + 1, perLayerWidth}),
                                        2);
        const bool full = layerKinds[i] == kFull;
        // The cache goes through the table and not by layer index: a shared layer receives the
        // cache its source layer filled earlier in this loop. Running the layers in another order
        // would let it read keys from the previous call.
        x = (*layers[i])(x, full ? globalMask : slidingMask, cacheAt(layerIdxToCacheIdx[i]), u, offset);
    }

    // Merge: streams k ≥ 1 through their unembedding, rescaled to stream 0, then averaged.
    const Array first = tensor::take(x, 0, 0);
    std::vector<Array> merged = {first};
    for (size_t k = 0; k < altupUnembedProjections.size(); ++k) {
        merged.push_back((*altupUnembedProjections[k])(tensor::take(x, static_cast<int>(k) + 1, 0)).astype(h.dtype()));
    }
    x = rescaleStreams(tensor::stack(merged, 0), rootMeanSquare(first));
    // Averaging over the stream axis returns to [B, L, H] before the final norm.
    return (*norm)(tensor::mean(x, 0, false));
}

// Reuses the token embedding as output matrix, then squashes the logits smoothly into the range
// from -cap to cap. With a cap of 30, a raw 3 becomes about 2.99 and a raw 60 about 28.9. As tanh
// is increasing, the ranking of tokens stays the same up to rounding.
Array Gemma3nLanguageModel::logits(const Array& y) const {
    const float cap = config.finalLogitSoftcapping;
    return scaleBy(tensor::tanh(scaleBy(embedTokens->asLinear(y), 1.0f / cap)), cap);
}

// ---- Model ----

Gemma3nTextModel::Gemma3nTextModel(Gemma3nTextConfiguration c)
    : languageModel(std::make_shared<Gemma3nLanguageModel>(c)),
      kvHeads_(static_cast<size_t>(c.numHiddenLayers), c.numKeyValueHeads) {
    // The name becomes the leading part of the parameter paths and agrees with the
    // "language_model." prefix that sanitize writes.
    registerModule("language_model", languageModel);
}

Array Gemma3nTextModel::operator()(const Array& inputs, const KVCacheList& cache) {
    return languageModel->logits(languageModel->hidden(inputs, cache));
}

// Gives logits for the last position only, which is all that sampling the next token needs. The
// state argument is not used.
runtime::LMOutput Gemma3nTextModel::forwardLast(const LMInput::Text& input, const KVCacheList& cache,
                                                const std::optional<LMOutput::State>&) {
    Array h = languageModel->hidden(input.tokens, cache);
    // A range is used instead of a plain index so that the length axis stays, giving [B, 1, H].
    // Cutting before the logits avoids a vocabulary-sized row for each prompt position.
    if (h.shape(1) > 1) h = tensor::index(h, {tensor::Slice{}, tensor::Slice{-1, std::nullopt}});
    return runtime::LMOutput(languageModel->logits(h));
}

KVCacheList Gemma3nTextModel::newCache(const std::optional<runtime::GenerateParameters>&) const {
    KVCacheList caches;
    const auto& kinds = languageModel->layerKinds;
    // Only the unshared layers get a cache: 35 layers with 15 shared yield 20 caches. The list is
    // therefore not indexed by layer; hidden maps each layer to its entry.
    for (int i = 0; i < languageModel->firstKvSharedLayerIdx; ++i) {
        const std::string& kind = kinds.at(static_cast<size_t>(i));
        if (kind == kFull) {
            caches.push_back(std::make_shared<runtime::KVCacheSimple>());
        } else if (kind == kSliding) {
            // The window has to be the one hidden passes when it builds the sliding mask, or mask
            // columns and cached keys would cover different spans.
            caches.push_back(std::make_shared<runtime::RotatingKVCache>(config().effectiveSlidingWindow(), 0, 256));
        } else {
            throw Error(ErrorKind::invalidInput, "Unknown layer type: " + kind + " for layer " + std::to_string(i));
        }
    }
    return caches;
}

// No chunking takes place: the cache and window size are ignored and the whole prompt goes to the
// first step.
PrepareResult Gemma3nTextModel::prepare(const LMInput& input, const KVCacheList&, std::optional<int>) {
    return wholePromptPrepare(input, config().modelType);
}

// Renames weights into the module tree and then cuts the listed tensors to vocabSize. The map is
// taken by value, so its tensors can be moved into the new one.
runtime::WeightMap Gemma3nTextModel::sanitize(runtime::WeightMap weights) const {
    const std::string from = "model.language_model.";
    const std::string to = "language_model.";
    runtime::WeightMap out;
    for (auto& [name, value] : weights) {
        std::string key = name;
        // Only names that begin with the long prefix are rewritten:
        // "model.language_model.norm.weight" becomes "language_model.norm.weight", while other
        // names pass through unchanged.
        if (key.starts_with(from)) {
            // The search resumes after the text just written, so a replacement is never scanned
            // again and the loop ends.
            for (size_t at = key.find(from); at != std::string::npos; at = key.find(from, at + to.size()))
                key.replace(at, from.size(), to);
        }
        // If two source names end up the same, the one visited later replaces the earlier entry.
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return trimRows(std::move(out),
                    {"language_model.model.embed_tokens.weight", "language_model.model.embed_tokens.scales",
                     "language_model.model.embed_tokens.biases", "language_model.lm_head.weight",
                     "language_model.lm_head.scales", "language_model.lm_head.biases"},
                    config().vocabSize);
}

// The returned pointers share ownership of the live decoder layers, so a change made through them
// takes effect in this model.
std::vector<std::shared_ptr<nn::Module>> Gemma3nTextModel::loraLayers() const {
    return {languageModel->layers.begin(), languageModel->layers.end()};
}

}  // namespace brevon::architectures
