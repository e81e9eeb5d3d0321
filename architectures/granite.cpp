/*
 * Builds the Granite decoder out of the shared dense-decoder parts. A decoded configuration goes
 * to the model constructor, where graniteInner copies it into a PreNormShape and assembles
 * embedding, blocks and final norm. The residual and attention multipliers travel inside that
 * shape, the embedding multiplier goes to DecoderInner, and the logits scaling is applied last, in
 * head. The sizes have to pass the checks in decode first, because graniteInner divides by the
 * head count.
 */
#include "architectures/granite.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

GraniteConfiguration GraniteConfiguration::decode(const Decoder& d) {
    GraniteConfiguration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.logitsScaling = d.decode<float>("logits_scaling");
    c.attentionMultiplier = d.decode<float>("attention_multiplier");
    c.embeddingMultiplier = d.decode<float>("embedding_multiplier");
    c.residualMultiplier = d.decode<float>("residual_multiplier");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.attentionBias = d.decode<bool>("attention_bias");
    c.mlpBias = d.decode<bool>("mlp_bias");
    // Only the rope keys may be absent: the base then falls back to 10000000 and the scaling stays
    // empty. The struct's other defaults do not make their keys optional, tie_word_embeddings
    // included.
    c.ropeTheta = d.decode<float>("rope_theta", 10000000.0f);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings");
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize);
    return c;
}

Json GraniteConfiguration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["logits_scaling"] = logitsScaling;
    j["attention_multiplier"] = attentionMultiplier;
    j["embedding_multiplier"] = embeddingMultiplier;
    j["residual_multiplier"] = residualMultiplier;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["num_key_value_heads"] = kvHeads;
    j["attention_bias"] = attentionBias;
    j["mlp_bias"] = mlpBias;
    j["rope_theta"] = ropeTheta;
    // Left out when unset, so that decode reads the result back as no scaling.
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["tie_word_embeddings"] = tieWordEmbeddings;
    return j;
}

namespace {

std::shared_ptr<DecoderInner> graniteInner(const GraniteConfiguration& c) {
    PreNormShape s;
    s.hiddenSize = c.hiddenSize;
    s.layers = c.hiddenLayers;
    s.intermediateSize = c.intermediateSize;
    s.normEps = c.rmsNormEps;
    s.mlpBias = c.mlpBias;
    s.residualMultiplier = c.residualMultiplier;
    s.attention.hiddenSize = c.hiddenSize;
    s.attention.heads = c.attentionHeads;
    s.attention.kvHeads = c.kvHeads;
    // Integer division: hidden size 4096 with 32 heads gives 128 per head.
    s.attention.headDim = c.hiddenSize / c.attentionHeads;
    s.attention.queryBias = s.attention.keyBias = s.attention.valueBias = s.attention.outputBias = c.attentionBias;
    s.attention.scale = c.attentionMultiplier;  // in place of head size ^ -0.5
    const int dims = s.attention.headDim;
    // The int argument is ignored, so each call uses the same rope settings. `c` is captured by
    // reference, so the function must not be called after the constructor's parameter is gone.
    s.rope = [&c, dims](int) {
        return runtime::initializeRope(dims, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
    };
    return std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                          makePreNormBlocks(s), makeRMSNorm(c.hiddenSize, c.rmsNormEps), InnerKeys{},
                                          c.embeddingMultiplier);
}

}  // namespace

// The base class is initialised before configuration_, so its arguments read `c` before the move
// empties it. The head-count list repeats kvHeads once per layer.
GraniteModel::GraniteModel(GraniteConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   graniteInner(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

Array GraniteModel::head(const Array& h) const {
    const Array logits = DecoderModel::head(h);
    // The divisor is made in the logits' own dtype so that both operands match. With a scaling of
    // 8, a logit of 16 becomes 2.
    return logits / Array(configuration_.logitsScaling, logits.dtype());
}

}  // namespace brevon::architectures
