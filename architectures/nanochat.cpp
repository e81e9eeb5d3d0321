/*
 * Turns a decoded JSON configuration into a transformer decoder and runs it: token ids are
 * embedded, normed, passed through the residual blocks, normed again and turned into logits by the
 * head. Decoding checks the values once, and the constructors rely on those checks, for instance
 * on an even head width. The norms hold no weights, so they are calls to one free function instead
 * of registered modules. With a cache list, which has one entry per block, attention takes its
 * rotary offset from the block's entry, so successive calls continue the same sequence.
 */
#include "architectures/nanochat.h"

#include <cmath>
#include <utility>

#include "architectures/configuration_checks.h"
#include "model-runtime/attention.h"
#include "model-runtime/cache/attention_mask.h"
#include "tensor/fast.h"
#include "tensor/nn/linear.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;

NanoChatConfiguration NanoChatConfiguration::decode(const Decoder& d) {
    NanoChatConfiguration c;
    c.modelType = d.decode<std::string>("model_type", std::string("nanochat"));
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    // Falls back to the head count read just above, giving one key/value head per query head, so
    // these two reads must keep their order.
    c.kvHeads = d.decode<int>("num_key_value_heads", c.attentionHeads);
    c.vocabularySize = d.decode<int>("vocab_size");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.rmsNormEps = d.decode<float>("rms_norm_eps", 1e-5f);
    c.logitsSoftcap = d.decode<float>("logits_softcap", 15.0f);

    requirePositive(d, "vocab_size", c.vocabularySize);
    requireNonNegative(d, "num_hidden_layers", c.hiddenLayers);
    requirePositive(d, "num_attention_heads", c.attentionHeads);
    requirePositive(d, "intermediate_size", c.intermediateSize);
    requireGroupedHeads(d, c.attentionHeads, c.kvHeads);
    // A zero or negative hidden_size has no check of its own; it is refused here because the
    // quotient falls below 2. The width must be even because the rotation works on pairs of
    // features.
    const int headDim = c.headDim();
    if (headDim < 2 || headDim % 2 != 0) {
        d.member("hidden_size")
            .dataCorrupted("hidden_size / num_attention_heads (" + std::to_string(headDim) +
                           ") must be a positive even head width");
    }
    // Written as a negated comparison so that NaN is refused too; nanoChatRopeFreqs takes the
    // logarithm of this value.
    if (!(c.ropeTheta > 0)) d.member("rope_theta").dataCorrupted("rope_theta must be greater than 0");
    return c;
}

Json NanoChatConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    j["vocab_size"] = vocabularySize;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["intermediate_size"] = intermediateSize;
    j["rope_theta"] = ropeTheta;
    j["rms_norm_eps"] = rmsNormEps;
    j["logits_softcap"] = logitsSoftcap;
    return j;
}

Array nanoChatNorm(const Array& x, float eps) {
    const Array meanSquare = tensor::mean(x * x, -1, true);
    // eps keeps the reciprocal root finite for an all-zero vector, which therefore stays zero. It
    // is built in the dtype of the mean so that both operands of the sum match.
    return x * tensor::rsqrt(meanSquare + Array(eps, meanSquare.dtype()));
}

Array nanoChatRopeFreqs(int headDim, float ropeTheta) {
    const int half = headDim / 2;
    const float c = static_cast<float>(std::log(static_cast<double>(ropeTheta)) / half);
    std::vector<float> freqs(static_cast<size_t>(half));
    // Computes −θ^(i/half) as an exponential of a multiple of ln θ. With headDim 8 and θ 10000,
    // half is 4 and the table is about −1, −10, −100, −1000.
    for (int i = 0; i < half; ++i) freqs[static_cast<size_t>(i)] = -std::exp(static_cast<float>(i) * c);
    return Array(freqs, {half}, tensor::float32);
}

NanoChatAttention::NanoChatAttention(const NanoChatConfiguration& c)
    : config(c),
      numHeads(c.attentionHeads),
      numKVHeads(c.kvHeads),
      headDim(c.headDim()),
      scale(inverseSqrtScale(c.headDim())),
      wq(std::make_shared<nn::Linear>(c.hiddenSize, c.attentionHeads * c.headDim(), false)),
      wk(std::make_shared<nn::Linear>(c.hiddenSize, c.kvHeads * c.headDim(), false)),
      wv(std::make_shared<nn::Linear>(c.hiddenSize, c.kvHeads * c.headDim(), false)),
      wo(std::make_shared<nn::Linear>(c.attentionHeads * c.headDim(), c.hiddenSize, false)),
      _ropeFreqs(nanoChatRopeFreqs(c.headDim(), c.ropeTheta)) {
    registerModule("c_q", wq);
    registerModule("c_k", wk);
    registerModule("c_v", wv);
    registerModule("c_proj", wo);
}

Array NanoChatAttention::rotateAndNorm(const Array& x, int offset) const {
    // The base is left empty because the explicit table supplies the periods. The norm must follow
    // the rotation and runs over the head width, separately for each head and position.
    const Array rotated = tensor::fast::rope(x, headDim, false, std::nullopt, 1.0f, offset, _ropeFreqs);
    return nanoChatNorm(rotated, config.rmsNormEps);
}

Array NanoChatAttention::operator()(const Array& x, const AttentionMaskMode& mask,
                                    const std::shared_ptr<KVCache>& cache) const {
    const int batch = x.shape(0);
    const int length = x.shape(1);
    auto qkv = nn::applyShared(x, {wq.get(), wk.get(), wv.get()});
    // [B, L, heads · d] becomes [B, heads, L, d], the layout rotateAndNorm expects; −1 lets the
    // reshape work out d.
    Array queries = tensor::transpose(tensor::reshape(qkv[0], {batch, length, numHeads, -1}), {0, 2, 1, 3});
    Array keys = tensor::transpose(tensor::reshape(qkv[1], {batch, length, numKVHeads, -1}), {0, 2, 1, 3});
    const Array values = tensor::transpose(tensor::reshape(qkv[2], {batch, length, numKVHeads, -1}), {0, 2, 1, 3});
    // Read before the cache takes in the new keys, so new tokens are numbered after the cached
    // ones: with 5 positions cached, the next token is rotated as position 5. Values are neither
    // rotated nor normed.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    queries = rotateAndNorm(queries, offset);
    keys = rotateAndNorm(keys, offset);
    Array output = runtime::attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
    output = tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, length, -1});
    return (*wo)(output);
}

NanoChatMLP::NanoChatMLP(const NanoChatConfiguration& c)
    : fc(std::make_shared<nn::Linear>(c.hiddenSize, c.intermediateSize, false)),
      proj(std::make_shared<nn::Linear>(c.intermediateSize, c.hiddenSize, false)) {
    registerModule("c_fc", fc);
    registerModule("c_proj", proj);
}

Array NanoChatMLP::operator()(const Array& x) const {
    // Negative activations become 0 and positive ones are squared: −2 gives 0 and 3 gives 9.
    const Array r = tensor::relu((*fc)(x));
    return (*proj)(r * r);
}

NanoChatBlock::NanoChatBlock(const NanoChatConfiguration& c)
    : config(c), attention(std::make_shared<NanoChatAttention>(c)), mlp(std::make_shared<NanoChatMLP>(c)) {
    registerModule("attn", attention);
    registerModule("mlp", mlp);
}

Array NanoChatBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                const std::shared_ptr<KVCache>& cache) const {
    const Array h = x + (*attention)(nanoChatNorm(x, config.rmsNormEps), mask, cache);
    return h + (*mlp)(nanoChatNorm(h, config.rmsNormEps));
}

namespace {

std::vector<std::shared_ptr<DecoderLayer>> nanoChatBlocks(const NanoChatConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) blocks.push_back(std::make_shared<NanoChatBlock>(c));
    return blocks;
}

}  // namespace

NanoChatModelInner::NanoChatModelInner(const NanoChatConfiguration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize), nanoChatBlocks(c), nullptr,
                   InnerKeys{.embedding = "wte", .layers = "h", .norm = "norm"}),
      config(c) {}

Array NanoChatModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    checkCacheCount(cache, layers.size());
    Array x = nanoChatNorm((*embedTokens)(inputs), config.rmsNormEps);
    // An empty list means a run without caching. The one mask is made from the first entry before
    // any block runs, and all blocks share it, so the entries must stand at the same offset.
    const std::shared_ptr<KVCache> first = cache.empty() ? nullptr : cache.front();
    const AttentionMaskMode mask = runtime::createAttentionMask(x, first);
    for (size_t i = 0; i < layers.size(); ++i) x = (*layers[i])(x, mask, cache.empty() ? nullptr : cache[i]);
    return nanoChatNorm(x, config.rmsNormEps);
}

NanoChatModel::NanoChatModel(NanoChatConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<NanoChatModelInner>(c), HeadOptions{.tied = false, .modelKey = "transformer"}),
      config_(std::move(c)) {}

Array NanoChatModel::head(const Array& h) const {
    Array logits = (*lmHead)(h);
    if (config_.logitsSoftcap > 0) {
        const Array cap(config_.logitsSoftcap, logits.dtype());
        // Squashes logits smoothly into (−c, c) without changing their order: with c = 15, a logit
        // of 30 becomes about 14.46, while 1 stays near 0.999. A cap of 0 or less leaves the
        // logits as they are.
        logits = cap * tensor::tanh(logits / cap);
    }
    return logits;
}

}  // namespace brevon::architectures
