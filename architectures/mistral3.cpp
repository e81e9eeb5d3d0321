/*
 * Builds and runs a text decoder whose layers may mix full and sliding-window attention. The list
 * of layer types drives everything: it sets the kind of each block, the kind of each cache and
 * which caches the masks are made from, so the three must keep the same order. A forward pass
 * derives one mask per kind and one position-dependent query scale, then hands them to the blocks
 * in turn. The configuration may come from a nested object, and weights are likewise cut down to
 * the language model before loading.
 */
#include "architectures/mistral3.h"

#include <limits>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/rope.h"
#include "support/error.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

namespace {

// Compared by content, since the other side is a std::string. A layer type that matches neither
// name behaves as full attention: its block takes the full mask and its cache is the plain one.
constexpr const char* kSliding = "sliding_attention";
constexpr const char* kFull = "full_attention";

}  // namespace

Mistral3TextConfiguration Mistral3TextConfiguration::decode(const Decoder& top) {
    const Decoder d = top.hasValue("text_config") ? top.member("text_config") : top;
    Mistral3TextConfiguration c;
    c.modelType = d.decode<std::string>("model_type", "ministral3");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.headDimensions = d.decodeIfPresent<int>("head_dim");
    c.maxPositionEmbeddings = d.decodeIfPresent<int>("max_position_embeddings");
    // Without its own key, each query head gets one key/value head, which is ordinary multi-head
    // attention.
    c.kvHeads = d.decode<int>("num_key_value_heads", c.attentionHeads);
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.ropeParameters = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_parameters");
    // Three steps: the text object, then the top level, then false. A nested configuration that
    // omits the key while the top level says true therefore ends up tied.
    auto tie = d.decodeIfPresent<bool>("tie_word_embeddings");
    if (!tie) tie = top.decodeIfPresent<bool>("tie_word_embeddings");
    c.tieWordEmbeddings = tie.value_or(false);
    // Checked ahead of the other sizes because the default list below is built even when
    // "layer_types" is present, and a negative count cast to size_t would ask for an enormous
    // vector.
    requireNonNegative(d, "num_hidden_layers", c.hiddenLayers);
    c.layerTypes = d.decode<std::vector<std::string>>(
        "layer_types", std::vector<std::string>(static_cast<size_t>(c.hiddenLayers), kFull));
    c.slidingWindow = d.decodeIfPresent<int>("sliding_window");

    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, c.headDimensions.has_value());
    if (c.headDimensions) requirePositive(d, "head_dim", *c.headDimensions);
    if (c.slidingWindow) requirePositive(d, "sliding_window", *c.slidingWindow);
    return c;
}

// Defaults and fallbacks are written as the values decode settled on, so reading this back needs
// no outer object for the tying flag.
Json Mistral3TextConfiguration::toJson() const {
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
    j["num_key_value_heads"] = kvHeads;
    j["rope_theta"] = ropeTheta;
    if (ropeParameters) j["rope_parameters"] = flexibleMapJson(*ropeParameters);
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["layer_types"] = layerTypes;
    if (slidingWindow) j["sliding_window"] = *slidingWindow;
    return j;
}

namespace {

AttentionShape mistral3AttentionShape(const Mistral3TextConfiguration& c) {
    AttentionShape s;
    s.hiddenSize = c.hiddenSize;
    s.heads = c.attentionHeads;
    s.kvHeads = c.kvHeads;
    s.headDim = c.resolvedHeadDim();
    s.scale = inverseSqrtScale(s.headDim);
    return s;
}

// A numeric "rope_theta" inside the rope parameters wins over the plain setting: with 10000
// outside and 1000000 inside, the base is 1000000. A string there is passed over and the plain
// setting stays.
std::shared_ptr<nn::OffsetLayer> mistral3Rope(const Mistral3TextConfiguration& c) {
    float base = c.ropeTheta;
    if (c.ropeParameters) {
        auto theta = c.ropeParameters->find("rope_theta");
        if (theta != c.ropeParameters->end() && (theta->second.kind() == StringOrNumber::Case::int_ ||
                                                 theta->second.kind() == StringOrNumber::Case::float_)) {
            base = *theta->second.asFloat();
        }
    }
    return runtime::initializeRope(c.resolvedHeadDim(), base, false, c.ropeParameters, c.maxPositionEmbeddings);
}

std::vector<std::shared_ptr<DecoderLayer>> mistral3Blocks(const Mistral3TextConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (const auto& type : c.layerTypes) {
        blocks.push_back(std::make_shared<Mistral3TextTransformerBlock>(c, type == kSliding));
    }
    return blocks;
}

}  // namespace

// The sliding flag changes nothing in how the block is built; the model's forward reads it to
// choose the mask.
Mistral3TextTransformerBlock::Mistral3TextTransformerBlock(const Mistral3TextConfiguration& c, bool sliding)
    : DecoderBlock(std::make_shared<DenseAttention>(mistral3AttentionShape(c), mistral3Rope(c)),
                   std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize),
                   makeRMSNorm(c.hiddenSize, c.rmsNormEps), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      numAttentionHeads(c.attentionHeads),
      hiddenSize(c.hiddenSize),
      useSliding(sliding) {}

Mistral3TextModelInner::Mistral3TextModelInner(const Mistral3TextConfiguration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize), mistral3Blocks(c),
                   makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      args(c) {
    // The first layer of each kind stands for all of its kind when masks are made. For sliding,
    // full, sliding this gives faIdx 1 and swaIdx 0. Without a full layer faIdx stays 0, while an
    // empty swaIdx means no sliding mask is built.
    for (size_t i = 0; i < c.layerTypes.size(); ++i) {
        if (c.layerTypes[i] == kFull) {
            faIdx = static_cast<int>(i);
            break;
        }
    }
    for (size_t i = 0; i < c.layerTypes.size(); ++i) {
        if (c.layerTypes[i] == kSliding) {
            swaIdx = static_cast<int>(i);
            break;
        }
    }
}

Array Mistral3TextModelInner::queryScale(int64_t offset, int length, tensor::Dtype dtype) const {
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    // The sum is formed in 64 bits and tested before narrowing, because offset + length becomes
    // the exclusive int32 end of the range below.
    if (offset < 0 || offset + length > limit) {
        throw Error(ErrorKind::invalidInput, "positions " + std::to_string(offset) + " to " +
                                                 std::to_string(offset + length - 1) +
                                                 " exceed the largest position this model supports (2^31 - 1)");
    }
    const auto beta = flexibleFloat(args.ropeParameters, "llama_4_scaling_beta");
    std::optional<int64_t> original;
    if (args.ropeParameters) {
        auto it = args.ropeParameters->find("original_max_position_embeddings");
        // Only an integer value counts; a length stored as a float or a string leaves the scale at
        // ones.
        if (it != args.ropeParameters->end() && it->second.kind() == StringOrNumber::Case::int_)
            original = it->second.asInt();
    }
    // Ones leave the queries unchanged. The test on the length also keeps a zero divisor and the
    // logarithm of a negative number out of the formula.
    if (!beta || !original || *original <= 0) return tensor::ones({length, 1}, dtype);
    const int start = static_cast<int>(offset);
    const Array p = tensor::arange(start, start + length, 1, tensor::int32).astype(tensor::float32);
    // With a length of 16384 and a beta of 0.1, position 16383 gives step 0 and scale 1, position
    // 16384 gives step 1 and about 1.069, and position 32768 gives step 2 and about 1.110. The
    // scale rises in jumps, not smoothly.
    const Array steps = tensor::floor(p / Array(static_cast<float>(*original), tensor::float32));
    const Array s = Array(1.0f, tensor::float32) +
                    Array(*beta, tensor::float32) * tensor::log(Array(1.0f, tensor::float32) + steps);
    // The cast comes last because a half-precision type could not hold large positions exactly.
    // The trailing axis of 1 lets one value per position broadcast over the features.
    return tensor::reshape(s, {length, 1}).astype(dtype);
}

Array Mistral3TextModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    return forward(inputs, cache, std::nullopt);
}

Array Mistral3TextModelInner::forward(const Array& inputs, const KVCacheList& cache,
                                      const std::optional<Array>& inputEmbeddings) const {
    checkCacheCount(cache, layers.size());
    // Given embeddings replace the lookup, but inputs is still needed: its second dimension sets
    // the length of the query scale, so both must cover the same number of positions.
    Array h = inputEmbeddings ? *inputEmbeddings : (*embedTokens)(inputs);
    const bool cached = !cache.empty();
    // The first cache speaks for all layers, which advance together. An empty list or a null first
    // entry means the sequence starts at position 0.
    const int64_t offset = cached && cache.front() ? cache.front()->offset() : 0;
    const auto cacheAt = [&](std::optional<int> i) -> std::shared_ptr<KVCache> {
        return cached && i && *i < static_cast<int>(cache.size()) ? cache[static_cast<size_t>(*i)] : nullptr;
    };
    // Masks and scale are made before the loop, from the state the caches have before this call's
    // tokens are added.
    const AttentionMaskMode fullMask = runtime::createAttentionMask(h, cacheAt(faIdx));
    const AttentionMaskMode slidingMask =
        swaIdx ? runtime::createAttentionMask(h, cacheAt(swaIdx), args.slidingWindow) : AttentionMaskMode::none();
    const Array scale = queryScale(offset, inputs.shape(1), h.dtype());
    for (size_t i = 0; i < layers.size(); ++i) {
        // The unchecked cast holds because mistral3Blocks creates only this block type; putting
        // another layer type in the list would make it undefined behaviour.
        const auto& block = static_cast<const Mistral3TextTransformerBlock&>(*layers[i]);
        h = block.forward(h, block.useSliding ? slidingMask : fullMask, cached ? cache[i] : nullptr, &scale);
    }
    return (*norm)(h);
}

Mistral3TextModel::Mistral3TextModel(Mistral3TextConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<Mistral3TextModelInner>(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

KVCacheList Mistral3TextModel::newCache(const std::optional<runtime::GenerateParameters>&) const {
    KVCacheList caches;
    // Walks the same list as mistral3Blocks, so cache i belongs to block i.
    for (const auto& type : configuration_.layerTypes) {
        if (type == kSliding && configuration_.slidingWindow) {
            caches.push_back(std::make_shared<runtime::RotatingKVCache>(*configuration_.slidingWindow, 0, 256));
        } else {
            caches.push_back(std::make_shared<runtime::KVCacheSimple>());
        }
    }
    return caches;
}

runtime::WeightMap Mistral3TextModel::sanitize(runtime::WeightMap weights) const {
    // Comes first so the later steps see plain text-model names, without the outer
    // "language_model" level.
    weights = extractSubtree(std::move(weights), "language_model");
    weights = dropKeysContaining(std::move(weights), "self_attn.rotary_emb.inv_freq");
    weights = dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
    return foldWeightScaleInv(std::move(weights));
}

}  // namespace brevon::architectures
