/*
 * Turns a JSON configuration into a mixture-of-experts decoder and reshapes checkpoint weights to
 * fit it. decode reads every field before checking them together, the model constructor builds one
 * block per layer from the result, and sanitize later works from the same stored configuration.
 * Head width, rotary width and the choice between dense and expert layers are computed by small
 * methods instead of being stored, so the checks in decode and the layer builder rest on the same
 * numbers.
 */
#include "architectures/glm4_moe.h"

#include <utility>
#include <vector>

#include "architectures/configuration_checks.h"
#include "architectures/grouped_moe_fields.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;

GLM4MoEConfiguration GLM4MoEConfiguration::decode(const Decoder& d) {
    GLM4MoEConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    decodeGroupedExpertFields(d, c);
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.headDim = d.decode<int>("head_dim");
    c.firstKDenseReplace = d.decode<int>("first_k_dense_replace");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.ropeTheta = d.decode<float>("rope_theta");
    c.ropeScaling = d.decodeIfPresent<RopeScalingMap>("rope_scaling");
    c.useQkNorm = d.decode<bool>("use_qk_norm");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings");
    c.attentionBias = d.decode<bool>("attention_bias");
    c.partialRotaryFactor = d.decode<float>("partial_rotary_factor");
    c.scoringFunc = d.decode<std::string>("scoring_func", "sigmoid");
    c.topkMethod = d.decode<std::string>("topk_method", "noaux_tc");

    // The last argument is true when head_dim itself sets the head width; otherwise
    // resolvedHeadDim divides hidden_size by the head count.
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, c.headDim > 0);
    // Follows the size check because the head width may be a quotient of two sizes tested there.
    requireRotaryDims(d, "partial_rotary_factor", c.partialRotaryFactor, c.resolvedHeadDim());
    // With 4 layers and first_k_dense_replace 4 every layer is dense, so router settings that
    // would otherwise be refused are let through.
    if (c.hasMoELayers()) {
        requireNoAuxExpertSettings(d, c);
    }
    return c;
}

Json GLM4MoEConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["vocab_size"] = vocabularySize;
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    encodeGroupedExpertFields(*this, j);
    j["num_attention_heads"] = attentionHeads;
    j["head_dim"] = headDim;
    j["first_k_dense_replace"] = firstKDenseReplace;
    j["num_hidden_layers"] = hiddenLayers;
    j["num_key_value_heads"] = kvHeads;
    j["rms_norm_eps"] = rmsNormEps;
    j["rope_theta"] = ropeTheta;
    // Left out when absent, so that decodeIfPresent reads it back as absent.
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["use_qk_norm"] = useQkNorm;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["attention_bias"] = attentionBias;
    j["partial_rotary_factor"] = partialRotaryFactor;
    j["scoring_func"] = scoringFunc;
    j["topk_method"] = topkMethod;
    return j;
}

// A positive head_dim wins even where it differs from the quotient: hidden size 4096 with 96 heads
// and head_dim 128 gives 128, not 42. Zero heads gives 0 instead of a division by zero.
int GLM4MoEConfiguration::resolvedHeadDim() const {
    if (headDim > 0) return headDim;
    return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

// A factor of 0.5 on a head of 128 rotates 64 channels and leaves the other 64 without position.
int GLM4MoEConfiguration::rotaryDims() const {
    return static_cast<int>(partialRotaryFactor * static_cast<float>(resolvedHeadDim()));
}

// With first_k_dense_replace 3, layers 0 to 2 are dense and layer 3 is the first with experts. The
// optional is tested for presence, not for its value.
bool GLM4MoEConfiguration::isMoELayer(int layer) const { return nRoutedExperts && layer >= firstKDenseReplace; }

bool GLM4MoEConfiguration::hasMoELayers() const { return nRoutedExperts && hiddenLayers > firstKDenseReplace; }

GroupedRouterOptions GLM4MoEConfiguration::routerOptions() const {
    return glm4MoERouterOptions(groupedRouterSettings(*this, scoringFunc));
}

namespace {

// One attention shape and one set of router options serve every layer, while each layer gets its
// own rotary embedding and norms. The index passed to groupedMoEFeedForward is what lets the
// feed-forward part differ between layers.
std::vector<std::shared_ptr<DecoderLayer>> glm4MoELayers(const GLM4MoEConfiguration& c) {
    const int d = c.resolvedHeadDim();
    AttentionShape a;
    a.hiddenSize = c.hiddenSize;
    a.heads = c.attentionHeads;
    a.kvHeads = c.kvHeads;
    a.headDim = d;
    a.queryBias = a.keyBias = a.valueBias = c.attentionBias;
    a.qkNorm = c.useQkNorm ? AttentionShape::QKNorm::perHead : AttentionShape::QKNorm::none;
    a.qkNormEps = c.rmsNormEps;
    a.scale = inverseSqrtScale(d);
    const GroupedRouterOptions router = c.routerOptions();
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        auto rope = runtime::initializeRope(c.rotaryDims(), c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
        layers.push_back(std::make_shared<DecoderBlock>(
            std::make_shared<DenseAttention>(a, std::move(rope)), groupedMoEFeedForward(c, i, router),
            makeRMSNorm(c.hiddenSize, c.rmsNormEps), makeRMSNorm(c.hiddenSize, c.rmsNormEps)));
    }
    return layers;
}

}  // namespace

// The base class is initialized before configuration_, so c can be read for all the base arguments
// and moved from only at the end.
GLM4MoEModel::GLM4MoEModel(GLM4MoEConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<DecoderInner>(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                                  glm4MoELayers(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
                   HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

runtime::WeightMap GLM4MoEModel::sanitize(runtime::WeightMap weights) const {
    const GLM4MoEConfiguration& c = configuration_;
    weights = dropTiedHead(std::move(weights), c.tieWordEmbeddings);
    if (c.nRoutedExperts) {
        for (int l = 0; l < c.hiddenLayers; ++l) {
            weights = stackExperts(std::move(weights), "model.layers." + std::to_string(l) + ".mlp", *c.nRoutedExperts,
                                   {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
        }
    }
    // Layers count from 0, so with 46 of them "model.layers.46" has no module here. The plain
    // prefix cannot hit a built layer: a number whose digits begin with those of the layer count
    // is never smaller than it.
    return dropKeysWithPrefix(std::move(weights), "model.layers." + std::to_string(c.hiddenLayers));
}

}  // namespace brevon::architectures
