/*
 * Decodes and checks the settings of a decoder whose layers are either dense or
 * mixture-of-experts, builds its blocks, and brings per-expert checkpoint weights into stacked
 * form. The per-layer choice lives in isSparseLayer, which both the block builder and the weight
 * pass consult, so the weights are stacked for exactly the layers that were built sparse. Decoding
 * must succeed first, because its checks rule out values the later steps divide by or size layers
 * with.
 */
#include "architectures/qwen3_moe.h"

#include <algorithm>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "tensor/nn/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

Qwen3MoEConfiguration Qwen3MoEConfiguration::decode(const Decoder& d) {
    // Keys read without a fallback value are required; the others take the default given beside
    // them.
    Qwen3MoEConfiguration c;
    c.modelType = d.decode<std::string>("model_type", "qwen3_moe");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.numExperts = d.decode<int>("num_experts");
    c.numExpertsPerToken = d.decode<int>("num_experts_per_tok");
    c.decoderSparseStep = d.decode<int>("decoder_sparse_step");
    c.mlpOnlyLayers = d.decode<std::vector<int>>("mlp_only_layers");
    c.moeIntermediateSize = d.decode<int>("moe_intermediate_size");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.headDim = d.decode<int>("head_dim");
    c.ropeTheta = d.decode<float>("rope_theta", 1000000.0f);
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings", 32768);
    c.normTopkProb = d.decode<bool>("norm_topk_prob", false);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");

    // A factor that cannot be read as a float is refused only when the type is "linear". With
    // another type, or none, the entry is let through here.
    if (c.ropeScaling && c.ropeScaling->contains("factor") && !flexibleFloat(c.ropeScaling, "factor")) {
        auto type = c.ropeScaling->find("type");
        if (type != c.ropeScaling->end() && type->second.asString() == std::optional<std::string>("linear")) {
            d.member("rope_scaling").dataCorrupted("ropeScaling.factor must be a float");
        }
    }
    // The final true marks the head size as explicitly given, since "head_dim" is a required key
    // here and is not derived from the hidden size.
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, true);
    requirePositive(d, "head_dim", c.headDim);
    requireNonNegative(d, "num_experts", c.numExperts);
    // With 0 experts all layers are dense, so the expert width, the per-token count and the sparse
    // step are not checked.
    if (c.numExperts >= 1) {
        requirePositive(d, "moe_intermediate_size", c.moeIntermediateSize);
        // A token cannot be routed to more experts than exist: with 4 experts, 1 to 4 are accepted
        // and 5 is refused.
        if (c.numExpertsPerToken < 1 || c.numExpertsPerToken > c.numExperts) {
            d.member("num_experts_per_tok")
                .dataCorrupted("num_experts_per_tok must lie between 1 and num_experts (" +
                               std::to_string(c.numExperts) + "), got " + std::to_string(c.numExpertsPerToken));
        }
        // The step is a divisor in isSparseLayer. A negative one is accepted, as the remainder is
        // zero for the same layers as with its absolute value.
        if (c.decoderSparseStep == 0) {
            d.member("decoder_sparse_step").dataCorrupted("decoder_sparse_step must not be 0 when there are experts");
        }
    }
    return c;
}

Json Qwen3MoEConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["num_experts"] = numExperts;
    j["num_experts_per_tok"] = numExpertsPerToken;
    j["decoder_sparse_step"] = decoderSparseStep;
    j["mlp_only_layers"] = mlpOnlyLayers;
    j["moe_intermediate_size"] = moeIntermediateSize;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["num_key_value_heads"] = kvHeads;
    j["head_dim"] = headDim;
    j["rope_theta"] = ropeTheta;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["norm_topk_prob"] = normTopkProb;
    // Written only when set, so an absent "rope_scaling" stays absent after a round trip.
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    return j;
}

// With a step of 2, layers 1, 3 and 5 are sparse; listing 3 in mlp_only_layers makes it dense.
bool Qwen3MoEConfiguration::isSparseLayer(int layer) const {
    if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end()) return false;
    // Must stay ahead of the remainder: decoding lets a step of 0 through when there are no
    // experts, and the next line would then divide by zero.
    if (numExperts < 1) return false;
    return (layer + 1) % decoderSparseStep == 0;
}

namespace {

std::vector<std::shared_ptr<DecoderLayer>> qwen3MoEBlocks(const Qwen3MoEConfiguration& c) {
    // One attention shape is filled in once and used for all layers, as nothing in it depends on
    // the layer index.
    AttentionShape a;
    a.hiddenSize = c.hiddenSize;
    a.heads = c.attentionHeads;
    a.kvHeads = c.kvHeads;
    a.headDim = c.headDim;
    a.qkNorm = AttentionShape::QKNorm::perHead;
    a.qkNormEps = c.rmsNormEps;
    a.scale = inverseSqrtScale(c.headDim);
    const float ropeScale = linearRopeScale(c.ropeScaling);
    // Copied into locals so the routing function below can capture them by value. It outlives this
    // call, while c is a reference to a configuration that the model constructor later moves from.
    const int k = c.numExpertsPerToken;
    const bool normalize = c.normTopkProb;
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        std::shared_ptr<tensor::nn::UnaryLayer> mlp;
        if (c.isSparseLayer(i)) {
            // Routing uses the logits alone; the block and the third argument passed to the
            // function are ignored.
            mlp = std::make_shared<SparseMoeBlock>(
                SparseMoeShape{
                    .hiddenSize = c.hiddenSize, .expertHiddenSize = c.moeIntermediateSize, .numExperts = c.numExperts},
                [k, normalize](const SparseMoeBlock&, const Array& logits, const Array&) {
                    return routeSoftmaxTopLogits(logits, k, normalize);
                });
        } else {
            mlp = std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize);
        }
        // Every block gets its own rotary object and two separate norms, so no weights are shared
        // between layers.
        blocks.push_back(std::make_shared<DecoderBlock>(
            std::make_shared<DenseAttention>(
                a, std::make_shared<tensor::nn::RoPE>(c.headDim, false, c.ropeTheta, ropeScale)),
            std::move(mlp), makeRMSNorm(c.hiddenSize, c.rmsNormEps), makeRMSNorm(c.hiddenSize, c.rmsNormEps)));
    }
    return blocks;
}

}  // namespace

// The base class is initialised before configuration_, so its arguments read c before the move
// empties it. The key-value head count is repeated once per layer.
Qwen3MoEModel::Qwen3MoEModel(Qwen3MoEConfiguration c)
    : DecoderModel(
          c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
          std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                         qwen3MoEBlocks(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
          HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

runtime::WeightMap Qwen3MoEModel::sanitize(runtime::WeightMap weights) const {
    weights = dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
    // Each sparse layer is stacked when its experts come one by one (layer 0 may be dense, so its keys
    // cannot tell the forms apart); a stacked checkpoint passes unchanged.
    for (int l = 0; l < configuration_.hiddenLayers; ++l) {
        // Dense layers have no experts to stack, so their feed-forward weights keep their names
        // and shapes.
        if (!configuration_.isSparseLayer(l)) continue;
        // The map is moved in and handed back on each pass, so the stacking of one layer builds on
        // the previous one. For layer 3 the prefix is "model.layers.3.mlp", and the three
        // projections keep their names.
        weights =
            stackExperts(std::move(weights), "model.layers." + std::to_string(l) + ".mlp", configuration_.numExperts,
                         {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}});
    }
    return weights;
}

}  // namespace brevon::architectures
