/*
 * Runs a decoder whose attention and MLP projections are packed ternary layers, from reading the
 * configuration to filtering the loaded weights. Decoding settles every width first, because the
 * constructors size their weights from them without checking again. In a forward pass each block
 * normalises its input, and attention and MLP hand the projections that read the same input to
 * applyShared as one group, then apply a further norm before their output projection. The KV cache
 * is the only state that changes between calls, and attention updates it itself.
 */
#include "architectures/bitnet.h"

#include <utility>
#include <vector>

#include "architectures/cache_checks.h"
#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/attention.h"
#include "model-runtime/rope.h"
#include "support/check.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

// ---- BitLinear ----

BitLinear::BitLinear(int in, int out, bool withBias, bool invert)
    : inFeatures(in),
      outFeatures(out),
      invertWeightScales(invert),
      weight(tensor::zeros({(out + 3) / 4, in}, tensor::uint8)),
      weightScale(tensor::ones({1}, tensor::float64)) {
    // Without a bias the optional stays empty, which is what applyShared tests before adding it.
    if (withBias) bias = tensor::zeros({out}, tensor::float32);
    registerParameter("weight", weight);
    registerParameter("bias", bias);
    registerParameter("weight_scale", weightScale);
}

// A single layer takes the same path as a group, so both give the same numbers; element 0 is the
// only result.
Array BitLinear::operator()(const Array& x) const { return applyShared(x, {this})[0]; }

// Flattens x to rows, runs one kernel call for all layers, then gives each result its leading axes
// back and adds its bias. With x [2, 5, 2560] the kernel sees [10, 2560], and a layer with 640
// outputs returns [2, 5, 640]. Results keep the order of the layers.
std::vector<Array> applyShared(const Array& x, const std::vector<const BitLinear*>& layers) {
    const bool flatten = x.ndim() >= 3;
    const Array rows = flatten ? tensor::reshape(x, {-1, x.shape(-1)}) : x;
    std::vector<tensor::fast::TernaryWeight> weights;
    for (const BitLinear* layer : layers) {
        // The kernel takes one input width for the whole group, so each layer has to agree with
        // the first.
        BREVON_CHECK(layer->inFeatures == layers[0]->inFeatures, "shared ternary layers need one input width");
        weights.push_back({layer->weight, layer->weightScale, layer->invertWeightScales, layer->outFeatures});
    }
    // An empty list ends here: at(0) throws std::out_of_range before the kernel is called.
    std::vector<Array> ys = tensor::fast::bitLinearMatmulShared(rows, weights, layers.at(0)->inFeatures);
    for (size_t i = 0; i < ys.size(); ++i) {
        if (flatten) {
            // A copy of x's shape with only the last axis replaced, since layers in one group may
            // differ in output width.
            tensor::Shape shape = x.shape();
            shape.back() = layers[i]->outFeatures;
            ys[i] = tensor::reshape(ys[i], shape);
        }
        if (layers[i]->bias) ys[i] = ys[i] + *layers[i]->bias;
    }
    return ys;
}

// ---- Configuration ----

BitnetConfiguration BitnetConfiguration::decode(const Decoder& d) {
    BitnetConfiguration c;
    c.modelType = d.decode<std::string>("model_type", "bitnet");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.headDimensions = d.decodeIfPresent<int>("head_dim");
    c.maxPositionEmbeddings = d.decodeIfPresent<int>("max_position_embeddings");
    c.kvHeadsValue = d.decodeIfPresent<int>("num_key_value_heads");
    c.attentionBias = d.decode<bool>("attention_bias", false);
    c.mlpBias = d.decode<bool>("mlp_bias", false);
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.ropeTraditional = d.decode<bool>("rope_traditional", false);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", true);

    // kvHeads() falls back to num_attention_heads when the key is absent, so the check sees the
    // count the model will use.
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads(),
                        c.vocabularySize, c.headDimensions.has_value());
    if (c.headDimensions) requirePositive(d, "head_dim", *c.headDimensions);
    // Errors name the key the head size came from: head_dim when given, otherwise the head count
    // that divides hidden_size.
    const std::string headKey = c.headDimensions ? "head_dim" : "num_attention_heads";
    // One byte holds the codes of four outputs, so 2560 outputs fill exactly 640 byte rows, while
    // 6 outputs would leave a row partly used.
    const auto multipleOf4 = [&](const std::string& key, long long width, const std::string& what) {
        if (width % 4 != 0) {
            d.member(key).dataCorrupted(what + " (" + std::to_string(width) +
                                        ") must be a multiple of 4 for the ternary projections");
        }
    };
    // These two are output widths as well: hidden_size of o_proj and down_proj, intermediate_size
    // of gate_proj and up_proj.
    multipleOf4("hidden_size", c.hiddenSize, "hidden_size");
    multipleOf4("intermediate_size", c.intermediateSize, "intermediate_size");
    // Widened before multiplying, so large values from the file cannot overflow int ahead of the
    // checks.
    const long long queryWidth = static_cast<long long>(c.attentionHeads) * c.headDim();
    const long long kvWidth = static_cast<long long>(c.kvHeads()) * c.headDim();
    multipleOf4(headKey, queryWidth, "num_attention_heads × head size");
    // Blames the key that decides the width. With hidden_size 12, 4 heads and 2 key/value heads,
    // the head size is 3 and the query width 12 passes, but the key/value width 6 fails and
    // num_key_value_heads is named.
    multipleOf4(c.headDimensions || !c.kvHeadsValue ? headKey : "num_key_value_heads", kvWidth,
                "num_key_value_heads × head size");
    // An explicit head_dim can break this: 20 heads of 64 give 1280 against a hidden_size of 2560.
    if (queryWidth != c.hiddenSize) {
        d.member(headKey).dataCorrupted("num_attention_heads × head size (" + std::to_string(queryWidth) +
                                        ") must equal hidden_size (" + std::to_string(c.hiddenSize) +
                                        "): attn_sub_norm normalises the attention output over hidden_size");
    }
    return c;
}

Json BitnetConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    if (headDimensions) j["head_dim"] = *headDimensions;
    if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
    // Writes the stored optional rather than kvHeads(), so a key that was absent stays absent and
    // decodes to the same fallback.
    if (kvHeadsValue) j["num_key_value_heads"] = *kvHeadsValue;
    j["attention_bias"] = attentionBias;
    j["mlp_bias"] = mlpBias;
    j["rope_theta"] = ropeTheta;
    j["rope_traditional"] = ropeTraditional;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["tie_word_embeddings"] = tieWordEmbeddings;
    return j;
}

// ---- Layers ----

BitnetAttention::BitnetAttention(const BitnetConfiguration& c)
    : heads(c.attentionHeads),
      kvHeads(c.kvHeads()),
      scale(inverseSqrtScale(c.headDim())),
      qProj(std::make_shared<BitLinear>(c.hiddenSize, c.attentionHeads * c.headDim(), c.attentionBias)),
      kProj(std::make_shared<BitLinear>(c.hiddenSize, c.kvHeads() * c.headDim(), c.attentionBias)),
      vProj(std::make_shared<BitLinear>(c.hiddenSize, c.kvHeads() * c.headDim(), c.attentionBias)),
      oProj(std::make_shared<BitLinear>(c.attentionHeads * c.headDim(), c.hiddenSize, c.attentionBias)),
      attnSubNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      rope(runtime::initializeRope(c.headDim(), c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                                   c.maxPositionEmbeddings)) {
    registerModule("q_proj", qProj);
    registerModule("k_proj", kProj);
    registerModule("v_proj", vProj);
    registerModule("o_proj", oProj);
    registerModule("attn_sub_norm", attnSubNorm);
    registerModule("rope", rope);
}

Array BitnetAttention::operator()(const Array& x, const AttentionMaskMode& mask,
                                  const std::shared_ptr<KVCache>& cache) const {
    // Has to come before the cache is touched, because the plain update below is what a quantized
    // cache does not support.
    requireUnquantizedCache(cache, "bitnet");
    const int batch = x.shape(0);
    const int length = x.shape(1);
    // The results follow the pointer order: 0 queries, 1 keys, 2 values.
    const std::vector<Array> qkv = applyShared(x, {qProj.get(), kProj.get(), vProj.get()});
    // Goes from [batch, length, heads × head size] to [batch, heads, length, head size]; the -1
    // works out the head size, such as 2560 / 20 = 128.
    Array queries = tensor::transpose(tensor::reshape(qkv[0], {batch, length, heads, -1}), {0, 2, 1, 3});
    Array keys = tensor::transpose(tensor::reshape(qkv[1], {batch, length, kvHeads, -1}), {0, 2, 1, 3});
    Array values = tensor::transpose(tensor::reshape(qkv[2], {batch, length, kvHeads, -1}), {0, 2, 1, 3});
    // Read before the update and used for both rotations, so new queries and keys get the same
    // positions, following those already cached.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    queries = (*rope)(queries, offset);
    keys = (*rope)(keys, offset);
    // Keys are stored already rotated, so cached ones must not be rotated again on later calls.
    if (cache) std::tie(keys, values) = cache->update(keys, values);
    // Without a cache the shared entry is the plain fused attention.
    Array output = runtime::attentionWithCacheUpdate(queries, keys, values, nullptr, scale, mask);
    // Joins the heads again; the last axis equals hidden_size, as decode requires, which is the
    // width attnSubNorm was built for.
    output = tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, length, -1});
    return (*oProj)((*attnSubNorm)(output));
}

BitnetMLP::BitnetMLP(const BitnetConfiguration& c)
    : gateProj(std::make_shared<BitLinear>(c.hiddenSize, c.intermediateSize, c.mlpBias)),
      downProj(std::make_shared<BitLinear>(c.intermediateSize, c.hiddenSize, c.mlpBias)),
      upProj(std::make_shared<BitLinear>(c.hiddenSize, c.intermediateSize, c.mlpBias)),
      ffnSubNorm(makeRMSNorm(c.intermediateSize, c.rmsNormEps)) {
    registerModule("gate_proj", gateProj);
    registerModule("down_proj", downProj);
    registerModule("up_proj", upProj);
    registerModule("ffn_sub_norm", ffnSubNorm);
}

Array BitnetMLP::operator()(const Array& x) const {
    const std::vector<Array> gateUp = applyShared(x, {gateProj.get(), upProj.get()});
    // The zero is made in the gate's own dtype so that the comparison does not promote a
    // half-precision result.
    const Array gate = tensor::maximum(gateUp[0], Array(0.0f, gateUp[0].dtype()));
    // A gate of 3 with an up value of 0.5 gives 3 × 3 × 0.5 = 4.5, while a gate of -2 is clipped
    // and gives 0.
    return (*downProj)((*ffnSubNorm)(gate * gate * gateUp[1]));
}

BitnetTransformerBlock::BitnetTransformerBlock(const BitnetConfiguration& c)
    : attention(std::make_shared<BitnetAttention>(c)),
      mlp(std::make_shared<BitnetMLP>(c)),
      inputLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    registerModule("self_attn", attention);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array BitnetTransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                         const std::shared_ptr<KVCache>& cache) const {
    // The second residual starts from h, not x, so the MLP sees the attention's contribution.
    const Array h = x + (*attention)((*inputLayerNorm)(x), mask, cache);
    return h + (*mlp)((*postAttentionLayerNorm)(h));
}

// ---- Model ----

namespace {

std::vector<std::shared_ptr<DecoderLayer>> bitnetBlocks(const BitnetConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) blocks.push_back(std::make_shared<BitnetTransformerBlock>(c));
    return blocks;
}

}  // namespace

// The base class is initialised first and reads c throughout, so c may be moved only in the last
// initialiser. The vector holds one key/value head count per layer and must stay as long as the
// list from bitnetBlocks.
BitnetModel::BitnetModel(BitnetConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads()), c.hiddenSize,
                   std::make_shared<DecoderInner>(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                                  bitnetBlocks(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
                   HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

runtime::WeightMap BitnetModel::sanitize(runtime::WeightMap weights) const {
    // Reassigned because the map is moved in and handed back.
    weights = dropKeysContaining(std::move(weights), "self_attn.rotary_emb.inv_freq");
    // Uses the same flag that the constructor passes to HeadOptions, so the head weight is dropped
    // according to how the head was built.
    return dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace brevon::architectures
