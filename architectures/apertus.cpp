/*
 * Assembles the Apertus decoder mostly from the shared dense-decoder parts and adds its own
 * activation. The configuration is decoded and checked first; apertusBlocks then builds each block
 * from an attention, an MLP and two norms, and ApertusModel wraps them with embedding, final norm
 * and head. XIELU is the piece computed here in full, and it runs between the two projections of
 * every MLP.
 */
#include "architectures/apertus.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"
#include "tensor/ops.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;
namespace nn = tensor::nn;

// The keys read without a fallback have no usable default, as the struct holds zeros for them.
ApertusConfiguration ApertusConfiguration::decode(const Decoder& d) {
    ApertusConfiguration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.numHiddenLayers = d.decode<int>("num_hidden_layers");
    c.numAttentionHeads = d.decode<int>("num_attention_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabSize = d.decode<int>("vocab_size");
    // Falls back to the attention head count, so that key has to be read earlier. With 32 heads
    // and no such key, each query head has its own key/value head.
    c.numKeyValueHeads = d.decode<int>("num_key_value_heads", c.numAttentionHeads);
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", true);
    c.maxPositionEmbeddings = d.decodeIfPresent<int>("max_position_embeddings");
    c.ropeTheta = d.decode<float>("rope_theta", 1000000.0f);
    c.ropeTraditional = d.decode<bool>("rope_traditional", false);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");

    if (c.ropeScaling) validateLlamaRopeScaling(d, *c.ropeScaling);
    // Runs before anything is built, as headDim() divides by the head count and ApertusModel casts
    // the layer count to size_t as it stands.
    requireDecoderSizes(d, c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads, c.numKeyValueHeads,
                        c.vocabSize);
    return c;
}

// The key/value head count is written as resolved, even when the source configuration left it out.
Json ApertusConfiguration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    j["num_hidden_layers"] = numHiddenLayers;
    j["num_attention_heads"] = numAttentionHeads;
    j["num_key_value_heads"] = numKeyValueHeads;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabSize;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
    j["rope_theta"] = ropeTheta;
    j["rope_traditional"] = ropeTraditional;
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    return j;
}

// ---- XIELU ----

XIELU::XIELU()
    : alphaPParam(std::vector<float>{0.55f}, {1}),
      alphaNParam(std::vector<float>{0.55f}, {1}),
      betaParam(0.5, tensor::float64),
      epsParam(-1e-6, tensor::float64) {
    // The registered names are the keys under which loaded values replace these placeholders.
    registerParameter("alpha_p", alphaPParam);
    registerParameter("alpha_n", alphaNParam);
    registerParameter("beta", betaParam);
    registerParameter("eps", epsParam);
}

// With the placeholders, αp is about 1.0055 and αn about 1.5055, so x = 2 gives about 5.02 and x =
// −1 about 0.054. Zero takes the second branch and gives about −1.5e-6 instead of exactly 0,
// because of eps.
Array XIELU::operator()(const Array& x) const {
    // logaddexp(z, 0) is log(e^z + 1) without forming e^z itself, so a large z does not overflow.
    const auto softplus = [](const Array& z) { return tensor::logaddexp(z, tensor::zerosLike(z)); };
    // beta and eps start as float64; the casts keep the arithmetic below in float32.
    const Array beta = betaParam.astype(tensor::float32);
    const Array eps = epsParam.astype(tensor::float32);
    const Array alphaP = softplus(alphaPParam.astype(tensor::float32));
    const Array alphaN = beta + softplus(alphaNParam.astype(tensor::float32));
    const Array positive = alphaP * x * x + beta * x;
    // Both branches are computed for every element before the selection. Capping the exponent at
    // eps keeps exp from overflowing for large positive x, whose result here is discarded.
    const Array negative = alphaN * (tensor::exp(tensor::minimum(x, eps)) - Array(1.0f)) - alphaN * x + beta * x;
    Array out = tensor::where(tensor::greater(x, Array(0.0f, x.dtype())), positive, negative);
    // An integer input keeps the float32 result, since casting back would cut off the fractions.
    return tensor::isFloating(x.dtype()) ? out.astype(x.dtype()) : out;
}

ApertusMLP::ApertusMLP(int hiddenSize, int intermediateSize)
    : upProj(std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false)),
      downProj(std::make_shared<nn::Linear>(intermediateSize, hiddenSize, false)),
      act(std::make_shared<XIELU>()) {
    registerModule("up_proj", upProj);
    registerModule("down_proj", downProj);
    registerModule("act_fn", act);
}

Array ApertusMLP::operator()(const Array& x) const { return (*downProj)((*act)((*upProj)(x))); }

// ---- Attention and model ----

namespace {

// Describes the attention for the shared DenseAttention. The norms work per head, so their width
// is headDim, and they share their epsilon with the block norms.
AttentionShape apertusAttentionShape(const ApertusConfiguration& c) {
    AttentionShape s;
    s.hiddenSize = c.hiddenSize;
    s.heads = c.numAttentionHeads;
    s.kvHeads = c.numKeyValueHeads;
    s.headDim = c.headDim();
    s.qkNorm = AttentionShape::QKNorm::perHead;
    s.qkNormEps = c.rmsNormEps;
    s.scale = inverseSqrtScale(s.headDim);
    s.plainCacheUpdateModelType = "apertus";
    return s;
}

std::vector<std::shared_ptr<DecoderLayer>> apertusBlocks(const ApertusConfiguration& c) {
    // Replaces the block's norm names with those of this layout; despite the field name postNorm,
    // "feedforward_layernorm" is applied before the MLP.
    const BlockKeys keys{.inputNorm = "attention_layernorm", .postNorm = "feedforward_layernorm"};
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.numHiddenLayers; ++i) {
        // Each block gets its own MLP and thus its own XIELU, so the activation parameters are
        // learned per layer.
        blocks.push_back(std::make_shared<DecoderBlock>(
            std::make_shared<ApertusAttention>(c), std::make_shared<ApertusMLP>(c.hiddenSize, c.intermediateSize),
            makeRMSNorm(c.hiddenSize, c.rmsNormEps), makeRMSNorm(c.hiddenSize, c.rmsNormEps), keys));
    }
    return blocks;
}

}  // namespace

ApertusAttention::ApertusAttention(const ApertusConfiguration& c)
    : DenseAttention(apertusAttentionShape(c), runtime::initializeRope(c.headDim(), c.ropeTheta, c.ropeTraditional,
                                                                       c.ropeScaling, c.maxPositionEmbeddings)),
      args(c) {}

// The base class reads c before the last initialiser moves it into configuration_, so that order
// has to stay.
ApertusModel::ApertusModel(ApertusConfiguration c)
    : DecoderModel(c.vocabSize, std::vector<int>(static_cast<size_t>(c.numHiddenLayers), c.numKeyValueHeads),
                   c.hiddenSize,
                   std::make_shared<DecoderInner>(std::make_shared<nn::Embedding>(c.vocabSize, c.hiddenSize),
                                                  apertusBlocks(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
                   HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

// The rotary layer is set up from the configuration, so stored frequency tables are not needed.
runtime::WeightMap ApertusModel::sanitize(runtime::WeightMap weights) const {
    return dropKeysContaining(std::move(weights), "self_attn.rotary_emb.inv_freq");
}

std::shared_ptr<const generation::MessageGenerator> ApertusModel::messageGenerator(
    const std::shared_ptr<const generation::Tokenizer>& tokenizer) const {
    return probeSystemMessageSupport(tokenizer);
}

}  // namespace brevon::architectures
