/*
 * Builds the decoder from a checked configuration: one block per layer, with embedding, blocks and
 * final norm handed to DecoderInner, and that to DecoderModel. On a call the block adds the
 * attention result to its input, then the feed-forward result to that sum. The norms sit inside
 * those two sub-modules, so a block passes them raw hidden states. Decoding comes first, because
 * the constructors here size and divide by the values without checks of their own.
 */
#include "architectures/lille_130m.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "tensor/nn/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

Lille130mConfiguration Lille130mConfiguration::decode(const Decoder& d) {
    Lille130mConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.blockSize = d.decode<int>("block_size");
    c.layerNormEps = d.decode<float>("layer_norm_eps");
    c.hiddenSize = d.decode<int>("n_embd");
    c.attentionHeads = d.decode<int>("n_head");
    c.kvHeads = d.decode<int>("n_kv_heads");
    c.hiddenLayers = d.decode<int>("n_layer");
    c.ropeTheta = d.decode<float>("rope_theta");
    c.vocabularySize = d.decode<int>("vocab_size");
    requirePositive(d, "vocab_size", c.vocabularySize);
    requireNonNegative(d, "n_layer", c.hiddenLayers);
    requirePositive(d, "n_head", c.attentionHeads);
    requirePositive(d, "n_kv_heads", c.kvHeads);
    // The head counts are checked first because n_kv_heads 0 would make this remainder a division
    // by zero. Each key/value head serves an equal group of query heads: 9 and 3 give groups of
    // three, 9 and 4 leave a remainder and are refused.
    if (c.attentionHeads % c.kvHeads != 0) {
        d.member("n_kv_heads").dataCorrupted("n_head must be a multiple of n_kv_heads");
    }
    // Rotary positions turn the head's components in pairs, hence the even width. With n_head
    // already positive, a quotient of at least 2 also proves n_embd positive, so n_embd needs no
    // check of its own.
    if (c.headDim() < 2 || c.headDim() % 2 != 0) {
        d.member("n_embd").dataCorrupted("n_embd / n_head (" + std::to_string(c.headDim()) +
                                         ") must be a positive even head width");
    }
    return c;
}

Json Lille130mConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["block_size"] = blockSize;
    j["layer_norm_eps"] = layerNormEps;
    j["n_embd"] = hiddenSize;
    j["n_head"] = attentionHeads;
    j["n_kv_heads"] = kvHeads;
    j["n_layer"] = hiddenLayers;
    j["rope_theta"] = ropeTheta;
    j["vocab_size"] = vocabularySize;
    return j;
}

int lilleFeedForwardWidth(int hiddenSize) {
    // Widened before the multiplication, since eight times a large int could overflow. The
    // division truncates: 640 gives 5120 / 3 = 1706.
    const long long third = static_cast<long long>(hiddenSize) * 8 / 3;
    const float r = std::round(static_cast<float>(third) / 256.0f);
    // For 640, 1706 / 256 is about 6.66 and rounds to 7, giving 1792. Widths below 48 round to 0
    // multiples, and the maximum turns that into 1.
    return std::max(1, 256 * static_cast<int>(r));
}

namespace {

AttentionShape lilleAttentionShape(const Lille130mConfiguration& c) {
    AttentionShape s;
    s.hiddenSize = c.hiddenSize;
    s.heads = c.attentionHeads;
    s.kvHeads = c.kvHeads;
    s.headDim = c.headDim();
    s.fusedQKV = true;
    s.outputKey = "out_proj";
    s.scale = inverseSqrtScale(c.headDim());
    return s;
}

// Every layer gets a block of its own, so no weights are shared between layers; zero layers give
// an empty list.
std::vector<std::shared_ptr<DecoderLayer>> lilleBlocks(const Lille130mConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) blocks.push_back(std::make_shared<Lille130mBlock>(c));
    return blocks;
}

}  // namespace

// The base class is initialised before args, so the shape and the rotary module are taken from the
// parameter c.
Lille130mAttention::Lille130mAttention(const Lille130mConfiguration& c)
    : DenseAttention(lilleAttentionShape(c), std::make_shared<tensor::nn::RoPE>(c.headDim(), true, c.ropeTheta, 1.0f)),
      args(c),
      norm(makeRMSNorm(c.hiddenSize, c.layerNormEps)) {
    registerModule("norm", norm);
}

Array Lille130mAttention::operator()(const Array& x, const AttentionMaskMode& mask,
                                     const std::shared_ptr<KVCache>& cache) const {
    return DenseAttention::operator()((*norm)(x), mask, cache);
}

Lille130mMLP::Lille130mMLP(const Lille130mConfiguration& c)
    : GatedMLP(c.hiddenSize, lilleFeedForwardWidth(c.hiddenSize)), norm(makeRMSNorm(c.hiddenSize, c.layerNormEps)) {
    registerModule("norm", norm);
}

Array Lille130mMLP::operator()(const Array& x) const { return GatedMLP::operator()((*norm)(x)); }

Lille130mBlock::Lille130mBlock(const Lille130mConfiguration& c)
    : attention(std::make_shared<Lille130mAttention>(c)), feedForward(std::make_shared<Lille130mMLP>(c)) {
    registerModule("attention", attention);
    registerModule("feed_forward", feedForward);
}

Array Lille130mBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                 const std::shared_ptr<KVCache>& cache) const {
    // The residual sums use the un-normalised x and h; only the copy each sub-module works on is
    // normalised.
    const Array h = x + (*attention)(x, mask, cache);
    return h + (*feedForward)(h);
}

// The key/value head list has one entry per layer, so 3 layers with 3 heads give {3, 3, 3}. The
// cast to size_t relies on decode having refused a negative layer count. Moving c is sound because
// configuration_ is initialised after the base class has finished reading it.
Lille130mModel::Lille130mModel(Lille130mConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<DecoderInner>(
                       std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize), lilleBlocks(c),
                       makeRMSNorm(c.hiddenSize, c.layerNormEps), InnerKeys{.embedding = "tok_embeddings"}),
                   HeadOptions{.tied = true, .modelKey = "transformer"}),
      configuration_(std::move(c)) {}

// Rotary positions come from the module built with ropeTheta, so stored rotary entries are not
// needed.
runtime::WeightMap Lille130mModel::sanitize(runtime::WeightMap weights) const {
    return dropKeysContaining(std::move(weights), "rotary_emb");
}

}  // namespace brevon::architectures
