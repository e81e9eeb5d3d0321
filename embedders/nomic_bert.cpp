/*
 * Implements a BERT-style encoder with rotary positions, gated feed-forward layers and
 * normalization after each residual sum. Token ids become vectors in NomicEmbedding, pass through
 * the encoder's blocks in order, and leave as hidden states, joined by a pooled first token if
 * there is a pooler, or as vocabulary scores if there is a language-model head. Decoding the
 * configuration checks sizes that the constructors later divide by and allocate with. The names
 * given to registerModule form the key paths of the weights, and sanitize rewrites checkpoint keys
 * to match them.
 */
#include "embedders/nomic_bert.h"

#include <cmath>
#include <limits>
#include <utility>

#include "embedders/config_checks.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace brevon::embedders {

namespace nn = tensor::nn;
namespace t = tensor;
using loading::Decoder;

// ---- Configuration ----

NomicBertConfiguration NomicBertConfiguration::decode(const Decoder& d) {
    NomicBertConfiguration c;
    c.layerNormEps = d.decode<float>("layer_norm_epsilon", c.layerNormEps);
    c.maxTrainedPositions = d.decode<int>("max_trained_positions", c.maxTrainedPositions);
    c.mlpFc1Bias = d.decode<bool>("mlp_fc1_bias", c.mlpFc1Bias);
    c.mlpFc2Bias = d.decode<bool>("mlp_fc2_bias", c.mlpFc2Bias);
    c.qkvProjBias = d.decode<bool>("qkv_proj_bias", c.qkvProjBias);
    c.embedDim = d.decode<int>("n_embd", c.embedDim);
    c.numHeads = d.decode<int>("n_head", c.numHeads);
    c.MLPDim = d.decode<int>("n_inner", c.MLPDim);
    c.numLayers = d.decode<int>("n_layer", c.numLayers);
    c.rotaryEmbBase = d.decode<float>("rotary_emb_base", c.rotaryEmbBase);
    c.rotaryEmbFraction = d.decode<float>("rotary_emb_fraction", c.rotaryEmbFraction);
    c.rotaryEmbInterleaved = d.decode<bool>("rotary_emb_interleaved", c.rotaryEmbInterleaved);
    c.rotaryEmbScaleBase = d.decodeIfPresent<float>("rotary_emb_scale_base");
    c.rotaryScalingFactor = d.decodeIfPresent<float>("rotary_scaling_factor");
    c.typeVocabularySize = d.decode<int>("type_vocab_size", c.typeVocabularySize);
    c.vocabularySize = d.decode<int>("vocab_size", c.vocabularySize);
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings", c.maxPositionEmbeddings);

    detail::requireAtLeast(d, "vocab_size", c.vocabularySize, 1);
    detail::requireAtLeast(d, "n_layer", c.numLayers, 0);
    detail::requireAtLeast(d, "n_embd", c.embedDim, 1);
    detail::requireAtLeast(d, "n_head", c.numHeads, 1);
    detail::requireAtLeast(d, "n_inner", c.MLPDim, 1);
    // Rounding up to a multiple of 256 adds at most 255. The largest value let through,
    // 2147483392, is itself such a multiple; one more would round up to 2147483648, which a 32-bit
    // int cannot hold.
    if (c.MLPDim > std::numeric_limits<int>::max() - 255) {
        detail::refuse(d, "n_inner", "is beyond the integer range once rounded up to a multiple of 256");
    }
    detail::requireAtLeast(d, "type_vocab_size", c.typeVocabularySize, 0);
    detail::requireAtLeast(d, "max_position_embeddings", c.maxPositionEmbeddings, 0);
    // The check for at least one head has to come first, since this takes a remainder by it. A
    // width of 768 with 12 heads gives 64 per head, while 10 heads would leave 8 over and be
    // refused.
    if (c.embedDim % c.numHeads != 0) {
        detail::refuse(d, "n_head",
                       "(" + std::to_string(c.numHeads) + ") must divide n_embd (" + std::to_string(c.embedDim) + ")");
    }
    // This repeats the product in rotaryEmbDim, where converting a float that does not fit into an
    // int would be undefined behaviour; infinity and NaN are refused as well.
    const float rotated = static_cast<float>(c.embedDim / c.numHeads) * c.rotaryEmbFraction;
    if (!std::isfinite(rotated) || std::abs(rotated) >= static_cast<float>(std::numeric_limits<int>::max())) {
        detail::refuse(d, "rotary_emb_fraction", "gives a rotary width beyond the integer range");
    }
    return c;
}

// The cast truncates toward zero. With 64 dimensions per head, a fraction of 0.5 gives 32, and a
// fraction of 0 gives 0, which makes Attention leave out the rotation.
int NomicBertConfiguration::rotaryEmbDim() const {
    return static_cast<int>(static_cast<float>(embedDim / numHeads) * rotaryEmbFraction);
}

namespace nomic {

// ---- Rotary embedding with the dynamic NTK rule ----

DynamicNTKScalingRoPE::DynamicNTKScalingRoPE(int d, std::optional<int> limit, bool trad, float b, float s)
    : dims(d), maxPositionEmbeddings(limit), traditional(trad), base(b), scale(s) {}

float DynamicNTKScalingRoPE::baseFor(int positions) const {
    // A limit of 0 means none was configured: the base never grows.
    if (!maxPositionEmbeddings || *maxPositionEmbeddings <= 0 || positions <= *maxPositionEmbeddings) return base;
    // Past the limit the base grows with the sequence. With dims 64, a limit of 2048, base 10000
    // and scale 1, 4096 positions give ratio 2 and exponent 64/62, so the base becomes about
    // 20450. At 2048 positions or fewer it is still 10000.
    const float ratio = static_cast<float>(positions) / static_cast<float>(*maxPositionEmbeddings);
    const float exponent = static_cast<float>(dims) / static_cast<float>(dims - 2);
    return base * scale * std::pow(ratio, exponent);
}

Array DynamicNTKScalingRoPE::operator()(const Array& x, int offset) const {
    return t::fast::rope(x, dims, traditional, baseFor(offset + x.shape(-2)), scale, offset);
}

Array DynamicNTKScalingRoPE::operator()(const Array& x, const Array& offset) const {
    // One base has to serve the whole batch, so rows with different offsets share the one that the
    // largest offset calls for.
    const int first = offset.size() == 1 ? offset.item<int>() : t::max(offset).item<int>();
    return t::fast::rope(x, dims, traditional, baseFor(first + x.shape(-2)), scale, offset);
}

// ---- Layers ----

Attention::Attention(const NomicBertConfiguration& c)
    : numHeads(c.numHeads),
      headDim(c.embedDim / c.numHeads),
      rotaryEmbDim(c.rotaryEmbDim()),
      normFactor(std::sqrt(static_cast<float>(c.embedDim / c.numHeads))),
      wqkv(std::make_shared<nn::Linear>(c.embedDim, 3 * c.embedDim, c.qkvProjBias)),
      wo(std::make_shared<nn::Linear>(c.embedDim, c.embedDim, c.qkvProjBias)) {
    // The presence of a scaling factor, whatever its value, selects the rope whose base can grow
    // with length; otherwise the base stays fixed and the scale is 1.
    if (c.rotaryScalingFactor) {
        rope = std::make_shared<DynamicNTKScalingRoPE>(rotaryEmbDim, c.maxPositionEmbeddings, c.rotaryEmbInterleaved,
                                                       c.rotaryEmbBase, *c.rotaryScalingFactor);
    } else {
        rope = std::make_shared<nn::RoPE>(rotaryEmbDim, c.rotaryEmbInterleaved, c.rotaryEmbBase, 1.0f);
    }
    registerModule("Wqkv", wqkv);
    registerModule("out_proj", wo);
}

Array Attention::operator()(const Array& x, const std::optional<Array>& mask) const {
    const int batch = x.shape(0), length = x.shape(1);
    const int width = numHeads * headDim;
    // One projection yields query, key and value side by side. With width 768, the cuts at 768 and
    // 1536 divide the 2304 outputs into three equal parts.
    const auto parts = t::split((*wqkv)(x), t::Shape{width, 2 * width}, -1);
    const auto heads = [&](const Array& a) {
        // The result is [batch, heads, length, headDim]; the rope reads the length from the
        // second-to-last axis, so this order matters to it.
        return t::transpose(t::reshape(a, {batch, length, numHeads, headDim}), {0, 2, 1, 3});
    };
    Array q = heads(parts[0]), k = heads(parts[1]);
    const Array v = heads(parts[2]);
    // Only queries and keys are rotated, so the rotation affects the attention scores but not the
    // values being mixed. Offset 0 starts each row at position 0, whatever position ids the model
    // was given.
    if (rotaryEmbDim > 0) {
        q = (*rope)(q, 0);
        k = (*rope)(k, 0);
    }
    const t::fast::MaskMode mode = mask ? t::fast::MaskMode::array(*mask) : t::fast::MaskMode::none();
    const Array o = t::fast::scaledDotProductAttention(q, k, v, 1.0f / normFactor, mode);
    // The head and length axes are swapped back before the reshape; without that, values of
    // different positions would be joined into one row.
    return (*wo)(t::reshape(t::transpose(o, {0, 2, 1, 3}), {batch, length, width}));
}

MLP::MLP(const NomicBertConfiguration& c)
    : up(std::make_shared<nn::Linear>(c.embedDim, c.feedForwardDim(), c.mlpFc1Bias)),
      gate(std::make_shared<nn::Linear>(c.embedDim, c.feedForwardDim(), c.mlpFc1Bias)),
      down(std::make_shared<nn::Linear>(c.feedForwardDim(), c.embedDim, c.mlpFc2Bias)) {
    registerModule("fc11", up);
    registerModule("fc12", gate);
    registerModule("fc2", down);
}

// The silu branch scales the other elementwise, which is why fc11 and fc12 share one output width.
Array MLP::operator()(const Array& x) const { return (*down)((*up)(x)*t::silu((*gate)(x))); }

TransformerBlock::TransformerBlock(const NomicBertConfiguration& c)
    : attention(std::make_shared<Attention>(c)),
      postAttentionLayerNorm(std::make_shared<nn::LayerNorm>(c.embedDim, c.layerNormEps)),
      outputLayerNorm(std::make_shared<nn::LayerNorm>(c.embedDim, c.layerNormEps)),
      mlp(std::make_shared<MLP>(c)) {
    registerModule("attn", attention);
    registerModule("norm1", postAttentionLayerNorm);
    registerModule("norm2", outputLayerNorm);
    registerModule("mlp", mlp);
}

Array TransformerBlock::operator()(const Array& x, const std::optional<Array>& mask) const {
    // The normalized sum feeds both the MLP and the second residual, so the raw attention sum is
    // not carried further.
    const Array h = (*postAttentionLayerNorm)((*attention)(x, mask) + x);
    return (*outputLayerNorm)(h + (*mlp)(h));
}

Encoder::Encoder(const NomicBertConfiguration& c) {
    layers.reserve(static_cast<size_t>(c.numLayers));
    for (int i = 0; i < c.numLayers; ++i) layers.push_back(std::make_shared<TransformerBlock>(c));
    registerModules("layers", layers);
}

NomicEmbedding::NomicEmbedding(const NomicBertConfiguration& c)
    : typeVocabularySize(c.typeVocabularySize),
      wordEmbeddings(std::make_shared<nn::Embedding>(c.vocabularySize, c.embedDim)),
      norm(std::make_shared<nn::LayerNorm>(c.embedDim, c.layerNormEps)) {
    // A size of 0 leaves the table null, and the call operator then skips that term.
    if (c.typeVocabularySize > 0) {
        tokenTypeEmbeddings = std::make_shared<nn::Embedding>(c.typeVocabularySize, c.embedDim);
    }
    if (c.maxPositionEmbeddings > 0) {
        positionEmbeddings = std::make_shared<nn::Embedding>(c.maxPositionEmbeddings, c.embedDim);
    }
    registerModule("word_embeddings", wordEmbeddings);
    registerModule("norm", norm);
    registerModule("token_type_embeddings", tokenTypeEmbeddings);
    registerModule("position_embeddings", positionEmbeddings);
}

Array NomicEmbedding::operator()(const Array& inputIds, const std::optional<Array>& positionIds,
                                 const std::optional<Array>& tokenTypeIds) const {
    Array h = (*wordEmbeddings)(inputIds);
    // When either the ids or the table are absent, nothing is added, which is not the same as
    // adding the row of type 0.
    if (tokenTypeIds && tokenTypeEmbeddings) h = h + (*tokenTypeEmbeddings)(*tokenTypeIds);
    if (positionEmbeddings) {
        const Array positions =
            positionIds ? *positionIds : t::broadcastTo(t::arange(inputIds.shape(1)), inputIds.shape());
        h = h + (*positionEmbeddings)(positions);
    }
    return (*norm)(h);
}

LMHead::LMHead(const NomicBertConfiguration& c)
    : dense(std::make_shared<nn::Linear>(c.embedDim, c.embedDim, c.mlpFc1Bias)),
      layerNorm(std::make_shared<nn::LayerNorm>(c.embedDim, c.layerNormEps)),
      decoder(std::make_shared<nn::Linear>(c.embedDim, c.vocabularySize, c.mlpFc1Bias)) {
    registerModule("dense", dense);
    registerModule("ln", layerNorm);
    registerModule("decoder", decoder);
}

Array LMHead::operator()(const Array& x) const { return (*decoder)((*layerNorm)(t::silu((*dense)(x)))); }

}  // namespace nomic

// ---- Model ----

NomicBertModel::NomicBertModel(const NomicBertConfiguration& c, bool withPooler, bool withLMHead)
    : embedder(std::make_shared<nomic::NomicEmbedding>(c)),
      encoder(std::make_shared<nomic::Encoder>(c)),
      vocabularySize_(c.vocabularySize) {
    if (withLMHead) lmHead = std::make_shared<nomic::LMHead>(c);
    if (withPooler) pooler = std::make_shared<nn::Linear>(c.embedDim, c.embedDim, false);
    registerModule("lm_head", lmHead);
    registerModule("embeddings", embedder);
    registerModule("pooler", pooler);
    registerModule("encoder", encoder);
}

EmbeddingModelOutput NomicBertModel::forward(const Array& inputIdsIn, const std::optional<Array>& positionIds,
                                             const std::optional<Array>& tokenTypeIds,
                                             const std::optional<Array>& attentionMask) const {
    const Array inputIds = inputIdsIn.ndim() == 1 ? t::reshape(inputIdsIn, {1, -1}) : inputIdsIn;
    Array h = (*embedder)(inputIds, positionIds, tokenTypeIds);
    std::optional<Array> mask;
    // log turns 1 into 0 and 0 into minus infinity, so when added to the attention scores, real
    // tokens are unchanged and padding gets no weight. The cast comes first so that log works in
    // the hidden states' type, and [B, L] becomes [B, 1, 1, L] to broadcast over heads and query
    // positions.
    if (attentionMask) mask = t::log(t::expandDims(t::astype(*attentionMask, h.dtype()), {1, 2}));
    for (const auto& block : encoder->layers) h = (*block)(h, mask);

    // The head takes precedence: if both parts were built, the pooler is not run, and the first
    // result holds vocabulary scores in place of hidden states.
    if (lmHead) return {(*lmHead)(h), std::nullopt};
    if (pooler) return {h, t::tanh((*pooler)(t::index(h, {t::Slice{}, 0, t::Slice{}})))};
    return {h, std::nullopt};
}

WeightMap NomicBertModel::sanitize(WeightMap weights) {
    // The pairs are applied in this order to each key: "bert.emb_ln.weight" becomes
    // "bert.embeddings.norm.weight", then "embeddings.norm.weight". Nothing is dropped, so under
    // the strict weight check a checkpoint with pooler or head weights needs a model built with
    // that part.
    static const std::vector<std::pair<std::string, std::string>> kReplacements = {
        {"emb_ln", "embeddings.norm"},
        {"bert.", ""},
        {"cls.predictions.transform.dense.", "lm_head.dense."},
        {"cls.predictions.transform.LayerNorm.", "lm_head.ln."},
        {"cls.predictions.decoder", "lm_head.decoder"},
        {"pooler.dense.", "pooler."},
    };
    return renameKeys(std::move(weights), kReplacements);
}

}  // namespace brevon::embedders
