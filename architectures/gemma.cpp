/*
 * Reads and writes a decoder's configuration and assembles the model from shared building blocks.
 * The constructor passes the decoded configuration through gemmaBlocks, wraps the resulting layers
 * with an embedding and a final norm in a DecoderInner, and gives that to DecoderModel. The
 * forward pass is inherited, so what is set here is the choice of parts and their sizes. Sizes are
 * checked during decoding, before a model is built from them.
 */
#include "architectures/gemma.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/gemma3_text.h"
#include "model-runtime/gemma.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;

GemmaConfiguration GemmaConfiguration::decode(const Decoder& d) {
    GemmaConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.headDimensions = d.decode<int>("head_dim");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    // The rotary keys stay optional instead of taking their defaults here, so toJson() can leave
    // out a key that was absent.
    c.ropeTheta = d.decodeIfPresent<float>("rope_theta");
    c.ropeTraditional = d.decodeIfPresent<bool>("rope_traditional");
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, true);
    // Checked apart from the other sizes because head_dim has its own key and is not derived from
    // hidden_size / heads. The attention scale is its inverse square root, which has no finite
    // value at 0.
    requirePositive(d, "head_dim", c.headDimensions);
    return c;
}

Json GemmaConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["head_dim"] = headDimensions;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["num_key_value_heads"] = kvHeads;
    if (ropeTheta) j["rope_theta"] = *ropeTheta;
    if (ropeTraditional) j["rope_traditional"] = *ropeTraditional;
    return j;
}

namespace {

std::vector<std::shared_ptr<DecoderLayer>> gemmaBlocks(const GemmaConfiguration& c) {
    AttentionShape s;
    s.hiddenSize = c.hiddenSize;
    s.heads = c.attentionHeads;
    s.kvHeads = c.kvHeads;
    s.headDim = c.headDimensions;
    // For example, head_dim 256 gives a scale of 1/16 = 0.0625.
    s.scale = inverseSqrtScale(c.headDimensions);
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        // Created inside the loop because the pointer is moved into this layer's attention. The
        // defaults for absent rotary keys are applied here, not in the configuration.
        auto rope = runtime::initializeRope(c.headDimensions, c.ropeTheta.value_or(10000.0f),
                                            c.ropeTraditional.value_or(false), std::nullopt, std::nullopt);
        // The two norms are separate objects, so each keeps its own weight; sharing one would tie
        // the attention and feed-forward norms together.
        blocks.push_back(
            std::make_shared<DecoderBlock>(std::make_shared<DenseAttention>(s, std::move(rope)),
                                           std::make_shared<GemmaMLP>(c.hiddenSize, c.intermediateSize, false),
                                           std::make_shared<runtime::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps),
                                           std::make_shared<runtime::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps)));
    }
    return blocks;
}

}  // namespace

// The base class is initialised before configuration_, so everything that reads `c` runs before it
// is moved from. The vector holds one key/value head count per layer: 3 layers with kvHeads = 1
// give {1, 1, 1}.
GemmaModel::GemmaModel(GemmaConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<DecoderInner>(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                                  gemmaBlocks(c),
                                                  std::make_shared<runtime::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps),
                                                  InnerKeys{}, gemmaEmbeddingScale(c.hiddenSize, false))),
      configuration_(std::move(c)) {}

// The tokenizer is ignored, so the same kind of generator is returned whichever one is passed.
std::shared_ptr<const generation::MessageGenerator> GemmaModel::messageGenerator(
    const std::shared_ptr<const generation::Tokenizer>&) const {
    return std::make_shared<generation::NoSystemMessageGenerator>();
}

}  // namespace brevon::architectures
