/*
 * Builds a GLM4 text decoder from its JSON configuration. The decoded configuration passes its
 * checks first, then sizes the attention, MLP and norms of every layer, and the model hands the
 * stacked layers, an embedding table and a final norm to the shared decoder base. A layer
 * normalises both the input and the output of attention and of the MLP, and adds only the
 * normalised outputs to the residual stream. The tied-embedding flag reaches both the output head
 * and the weight clean-up, so the two have to agree.
 */
#include "architectures/glm4.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

// Keys read without a second argument have no fallback here; the last four take the default given.
// The checks come after all reads because they relate several fields to each other, and before any
// layer is built from them.
GLM4Configuration GLM4Configuration::decode(const Decoder& d) {
    GLM4Configuration c;
    c.modelType = d.decode<std::string>("model_type");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.attentionBias = d.decode<bool>("attention_bias");
    c.headDim = d.decode<int>("head_dim");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.partialRotaryFactor = d.decode<float>("partial_rotary_factor");
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.ropeTraditional = d.decode<bool>("rope_traditional", true);
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings", 32768);
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, c.headDim >= 1);
    requireRotaryDims(d, "partial_rotary_factor", c.partialRotaryFactor, c.headSize());
    return c;
}

// Uses the same keys as decode, so a key renamed in one must be renamed in the other. Defaults
// filled in by decode are written out as explicit values.
Json GLM4Configuration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["attention_bias"] = attentionBias;
    j["head_dim"] = headDim;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["num_key_value_heads"] = kvHeads;
    j["partial_rotary_factor"] = partialRotaryFactor;
    j["rope_theta"] = ropeTheta;
    j["rope_traditional"] = ropeTraditional;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["model_type"] = modelType;
    return j;
}

namespace {

AttentionShape glm4AttentionShape(const GLM4Configuration& c) {
    AttentionShape s;
    s.hiddenSize = c.hiddenSize;
    s.heads = c.attentionHeads;
    s.kvHeads = c.kvHeads;
    s.headDim = c.headSize();
    s.queryBias = s.keyBias = s.valueBias = c.attentionBias;  // never on the output projection
    // Reads s.headDim, so it must stay below that assignment.
    s.scale = inverseSqrtScale(s.headDim);
    return s;
}

std::vector<std::shared_ptr<DecoderLayer>> glm4Layers(const GLM4Configuration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    // Each pass constructs a separate layer, so no weights are shared between layers.
    for (int i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<GLM4DecoderLayer>(c));
    return layers;
}

}  // namespace

GLM4DecoderLayer::GLM4DecoderLayer(const GLM4Configuration& c)
    : attention(std::make_shared<DenseAttention>(
          glm4AttentionShape(c),
          runtime::initializeRope(c.ropeDims(), c.ropeTheta, c.ropeTraditional,
                                  std::optional<runtime::RopeScalingConfig>(), c.maxPositionEmbeddings))),
      mlp(std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize, false, true)),
      inputLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      postSelfAttnLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      postMlpLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    // These strings name the submodules in the weight map; changing one breaks the match with
    // checkpoint keys.
    registerModule("self_attn", attention);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
    registerModule("post_self_attn_layernorm", postSelfAttnLayerNorm);
    registerModule("post_mlp_layernorm", postMlpLayerNorm);
}

Array GLM4DecoderLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                   const std::shared_ptr<KVCache>& cache) const {
    const Array a = (*attention)((*inputLayerNorm)(x), mask, cache);
    const Array h = x + (*postSelfAttnLayerNorm)(a);
    // Despite its name, postAttentionLayerNorm is the norm in front of the MLP and sees the
    // residual sum h; the attention output itself went through postSelfAttnLayerNorm. Swapping
    // them would still fit the shapes but give wrong results.
    const Array m = (*mlp)((*postAttentionLayerNorm)(h));
    return (*postMlpLayerNorm)(m) + h;
}

// The base takes one key/value head count per layer: 40 layers with 2 heads give 40 entries of 2.
// The base is initialised before configuration_, so c is still intact while its fields are read
// and is moved from only afterwards.
GLM4Model::GLM4Model(GLM4Configuration c)
    : DecoderModel(
          c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
          std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                         glm4Layers(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
          HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

runtime::WeightMap GLM4Model::sanitize(runtime::WeightMap weights) const {
    return dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace brevon::architectures
