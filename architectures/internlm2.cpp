/*
 * Turns a checkpoint's configuration into a decoder and runs its attention and feed-forward
 * blocks. The decoded values size each block, and the rotary scale derived from them goes to the
 * rotary layer inside each attention module. In a pass, one projection yields queries, keys and
 * values together; queries and keys are rotated from the cache's current offset before the cache
 * is updated. The rotary base is recomputed per call, so it depends on how far the sequence has
 * got and nothing about it is stored.
 */
#include "architectures/internlm2.h"

#include <cmath>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/attention.h"
#include "support/error.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

// Keys read without a default are required. The checks run after all fields are read, and the
// derived head size is tested last because it divides two of them.
InternLM2Configuration InternLM2Configuration::decode(const Decoder& d) {
    InternLM2Configuration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    // Must follow the read of num_attention_heads, which is the fallback. Without the key each
    // query head has its own key/value head, so kvGroups becomes 1.
    c.kvHeads = d.decode<int>("num_key_value_heads", c.attentionHeads);
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.ropeTraditional = d.decode<bool>("rope_traditional", false);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    c.bias = d.decode<bool>("bias", true);

    if (c.ropeScaling) {
        if (!c.ropeScaling->contains("factor") || !c.ropeScaling->contains("type")) {
            d.member("rope_scaling").dataCorrupted(R"(rope_scaling must contain keys ["factor", "type"])");
        }
        // Both sides of the comparisons are optionals, so an empty type matches neither name and
        // is refused before *type is read below.
        const auto type = c.ropeScaling->at("type").asString();
        if (type != std::optional<std::string>("linear") && type != std::optional<std::string>("dynamic")) {
            d.member("rope_scaling").dataCorrupted("rope_scaling 'type' currently only supports 'linear' or 'dynamic'");
        }
        // Tests that a float is present, not what its value is. A dynamic type needs the key but
        // not a numeric value, as its rotary scale is 1.
        if (*type == "linear" && !c.ropeScaling->at("factor").asFloat()) {
            d.member("rope_scaling").dataCorrupted("ropeScaling.factor must be a float");
        }
    }
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize);
    requirePositive(d, "max_position_embeddings", c.maxPositionEmbeddings);
    // The rotary layer divides by dims − 2 when it grows the base, so a head size of 2 would give
    // an infinite exponent. For example, hidden_size 64 with 32 heads gives 2 and is refused.
    if (c.hiddenSize / c.attentionHeads <= 2) {
        d.member("hidden_size").dataCorrupted("the head size hidden_size / num_attention_heads must exceed 2");
    }
    return c;
}

// Values that decode filled in by default are written out as well, so num_key_value_heads appears
// even if the source lacked it. Only rope_scaling is left out when absent.
Json InternLM2Configuration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["num_key_value_heads"] = kvHeads;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["rope_theta"] = ropeTheta;
    j["rope_traditional"] = ropeTraditional;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["bias"] = bias;
    return j;
}

float InternLM2Configuration::ropeScale() const { return linearRopeScale(ropeScaling); }

// ---- Rotary layer ----

Internlm2DynamicNTKScalingRoPE::Internlm2DynamicNTKScalingRoPE(int d, int maxPositions, bool t, float base, float s)
    : dims(d), maxPositionEmbeddings(maxPositions), traditional(t), originalBase(base), scale(s) {}

// At length = maxPositionEmbeddings the formula would give p = 1, so the base grows without a jump
// from the original. With dims 128, scale 1, base 10000, a limit of 2048 and length 4096, p is 2,
// the exponent is 128/126 and the result is about 20221. With scale 0.5 the same length gives p =
// 1.5.
float Internlm2DynamicNTKScalingRoPE::base(int64_t length) const {
    if (!(maxPositionEmbeddings < length)) return originalBase;
    const float p = (scale * static_cast<float>(length)) / static_cast<float>(maxPositionEmbeddings) - (scale - 1.0f);
    const float e = static_cast<float>(dims) / static_cast<float>(dims - 2);
    return originalBase * std::pow(p, e);
}

// The base follows from the last position of the call and applies to all its rows. With a limit of
// 2048, offset 2040 and 10 new rows end at 2050, so even the rows below 2048 use the grown base.
// Keys cached by earlier calls keep the rotation they were given then.
Array Internlm2DynamicNTKScalingRoPE::operator()(const Array& x, int offset) const {
    const int length = x.shape(-2);
    return tensor::fast::rope(x, dims, traditional, base(static_cast<int64_t>(offset) + length), scale, offset);
}

Array Internlm2DynamicNTKScalingRoPE::operator()(const Array& x, const Array& offset) const {
    if (offset.ndim() != 0) {
        throw Error(ErrorKind::invalidInput, "the dynamic rotary layer takes one offset for the whole batch");
    }
    // The offset is needed as a plain number here, because the base is computed from it outside
    // the tensor operations.
    return (*this)(x, offset.item<int>());
}

// ---- Attention ----

Internlm2Attention::Internlm2Attention(const InternLM2Configuration& c)
    : args(c),
      scale(inverseSqrtScale(c.hiddenSize / c.attentionHeads)),
      heads(c.attentionHeads),
      kvHeads(c.kvHeads),
      kvGroups(c.attentionHeads / c.kvHeads),
      headDim(c.hiddenSize / c.attentionHeads),
      wqkv(std::make_shared<nn::Linear>(c.hiddenSize, (heads + 2 * kvHeads) * headDim, c.bias)),
      wo(std::make_shared<nn::Linear>(heads * headDim, c.hiddenSize, c.bias)),
      rope(std::make_shared<Internlm2DynamicNTKScalingRoPE>(headDim, c.maxPositionEmbeddings, c.ropeTraditional,
                                                            c.ropeTheta, c.ropeScale())) {
    // These names form the weight paths, so they have to match the checkpoint's keys.
    registerModule("wqkv", wqkv);
    registerModule("wo", wo);
    registerModule("rope", rope);
}

Array Internlm2Attention::operator()(const Array& x, const AttentionMaskMode& mask,
                                     const std::shared_ptr<KVCache>& cache) const {
    const int batch = x.shape(0);
    const int length = x.shape(1);
    // Each key/value head owns kvGroups query vectors, then one key and one value vector.
    const Array qkv = tensor::reshape((*wqkv)(x), {batch, length, -1, kvGroups + 2, headDim});
    // The inferred axis of the reshape comes out as kvHeads only if heads is a multiple of
    // kvHeads. With 32 heads, 8 key/value heads and headDim 128, the projection is 48 · 128 = 6144
    // wide, which splits into 8 groups of 6 vectors: 4 queries, 1 key, 1 value.
    Array queries = tensor::slice(qkv, {0, 0, 0, 0, 0}, {batch, length, kvHeads, kvGroups, headDim});
    Array keys = tensor::slice(qkv, {0, 0, 0, kvGroups, 0}, {batch, length, kvHeads, kvGroups + 1, headDim});
    Array values = tensor::slice(qkv, {0, 0, 0, kvGroups + 1, 0}, {batch, length, kvHeads, kvGroups + 2, headDim});
    // Merging the group axes keeps query heads of one group next to each other: with kvGroups 4,
    // query heads 4 to 7 belong to key/value head 1. Changing the order would pair queries with
    // the wrong keys.
    queries = tensor::transpose(tensor::reshape(queries, {batch, length, heads, headDim}), {0, 2, 1, 3});
    keys = tensor::transpose(tensor::reshape(keys, {batch, length, kvHeads, headDim}), {0, 2, 1, 3});
    values = tensor::transpose(tensor::reshape(values, {batch, length, kvHeads, headDim}), {0, 2, 1, 3});

    // Read before the cache is passed on for updating, so the new rows are numbered after those
    // already held. Queries and keys must share this offset.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    queries = (*rope)(queries, offset);
    keys = (*rope)(keys, offset);
    Array output = runtime::attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
    // The head axis moves back behind the length axis before flattening; otherwise the reshape
    // would mix values from different positions.
    output = tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, length, -1});
    return (*wo)(output);
}

// ---- Blocks and model ----

Internlm2TransformerBlock::Internlm2TransformerBlock(const InternLM2Configuration& c)
    : attention(std::make_shared<Internlm2Attention>(c)),
      feedForward(std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize, false, false,
                                             MLPKeys{.gate = "w1", .down = "w2", .up = "w3"})),
      attentionNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      ffnNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    registerModule("attention", attention);
    registerModule("feed_forward", feedForward);
    registerModule("attention_norm", attentionNorm);
    registerModule("ffn_norm", ffnNorm);
}

// Each sublayer gets a normalised input, while the running sum itself is never normalised here.
// The cache is touched by the attention step alone.
Array Internlm2TransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                            const std::shared_ptr<KVCache>& cache) const {
    const Array h = x + (*attention)((*attentionNorm)(x), mask, cache);
    return h + (*feedForward)((*ffnNorm)(h));
}

namespace {

// Each block is a separate object with its own weights. Only the embedding's key is overridden
// here.
std::shared_ptr<DecoderInner> internLM2Inner(const InternLM2Configuration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) blocks.push_back(std::make_shared<Internlm2TransformerBlock>(c));
    return std::make_shared<DecoderInner>(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                          std::move(blocks), makeRMSNorm(c.hiddenSize, c.rmsNormEps),
                                          InnerKeys{.embedding = "tok_embeddings"});
}

}  // namespace

// The base class is initialised before the member, so c is still whole when its sizes are read and
// can be moved afterwards.
InternLM2Model::InternLM2Model(InternLM2Configuration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   internLM2Inner(c), HeadOptions{.tied = c.tieWordEmbeddings, .headKey = "output"}),
      configuration_(std::move(c)) {}

// The rotary layer works out its frequencies on each call and registers no parameter, so stored
// inverse frequencies would have nowhere to go.
runtime::WeightMap InternLM2Model::sanitize(runtime::WeightMap weights) const {
    return dropKeysContaining(std::move(weights), "attention.rope.inv_freq");
}

}  // namespace brevon::architectures
