/*
 * Turns a JSON configuration into a decoder whose rotary positions can be switched off layer by
 * layer. decode settles one flag list, read or derived from the interval, and smolLM3Inner
 * consults it when rotary layers are requested. In the built model the choice shows as a null rope
 * pointer in the block, which is what isNoPELayer reads instead of the flags.
 */
#include "architectures/smollm3.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/llama_fields.h"
#include "architectures/weight_maps.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

std::vector<int> SmolLM3Configuration::derivedNoRopeLayers(int layers, int interval) {
    std::vector<int> flags;
    // Layers count from 1 here, so 8 layers at interval 4 give 1, 1, 1, 0, 1, 1, 1, 0. The
    // interval is the divisor and must not be 0.
    for (int l = 0; l < layers; ++l) flags.push_back((l + 1) % interval != 0 ? 1 : 0);
    return flags;
}

SmolLM3Configuration SmolLM3Configuration::decode(const Decoder& d) {
    SmolLM3Configuration c;
    c.modelType = d.decode<std::string>("model_type", "smollm3");
    decodeLlamaFields(d, c);
    c.noRopeLayerInterval = d.decode<int>("no_rope_layer_interval", 4);
    // An explicit list wins and is taken as it stands: its length is not compared with the layer
    // count here, and the interval goes unchecked because nothing is derived from it.
    if (auto list = d.decodeIfPresent<std::vector<int>>("no_rope_layers")) {
        c.noRopeLayers = std::move(*list);
    } else {
        requireNonNegative(d, "num_hidden_layers", c.hiddenLayers);
        if (c.noRopeLayerInterval <= 0) {
            const std::string message =
                "no_rope_layer_interval must be greater than 0, got " + std::to_string(c.noRopeLayerInterval);
            if (d.contains("no_rope_layer_interval")) d.member("no_rope_layer_interval").dataCorrupted(message);
            d.dataCorrupted(message);
        }
        c.noRopeLayers = derivedNoRopeLayers(c.hiddenLayers, c.noRopeLayerInterval);
    }
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, c.headDimensions.has_value());
    if (c.headDimensions) requirePositive(d, "head_dim", *c.headDimensions);
    return c;
}

Json SmolLM3Configuration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    encodeLlamaFields(*this, j);
    j["no_rope_layer_interval"] = noRopeLayerInterval;
    // Derived flags are written out too, so decoding this output takes the list and no longer
    // consults the interval.
    j["no_rope_layers"] = noRopeLayers;
    return j;
}

namespace {

std::shared_ptr<DecoderInner> smolLM3Inner(const SmolLM3Configuration& c) {
    PreNormShape s;
    s.hiddenSize = c.hiddenSize;
    s.layers = c.hiddenLayers;
    s.intermediateSize = c.intermediateSize;
    s.normEps = c.rmsNormEps;
    s.mlpBias = c.mlpBias;
    s.attention.hiddenSize = c.hiddenSize;
    s.attention.heads = c.attentionHeads;
    s.attention.kvHeads = c.kvHeads;
    s.attention.headDim = c.resolvedHeadDim();
    s.attention.queryBias = s.attention.keyBias = s.attention.valueBias = s.attention.outputBias = c.attentionBias;
    s.attention.scale = inverseSqrtScale(s.attention.headDim);
    const int dims = s.attention.headDim;
    // NoPE layers (flag 0) get no rotary layer; flags past the last layer are ignored.
    s.rope = [&c, dims](int i) -> std::shared_ptr<tensor::nn::OffsetLayer> {
        // With flags {1, 0} and three layers, layer 1 gets null while layers 0 and 2 get a rotary
        // layer. The lambda borrows c, so it may run only while c is alive and not yet moved from.
        if (static_cast<size_t>(i) < c.noRopeLayers.size() && c.noRopeLayers[static_cast<size_t>(i)] == 0)
            return nullptr;
        return std::make_shared<tensor::nn::RoPE>(dims, c.ropeTraditional, c.ropeTheta, 1.0f);
    };
    return std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                          makePreNormBlocks(s), makeRMSNorm(c.hiddenSize, c.rmsNormEps));
}

}  // namespace

// The base is initialised before configuration_, so smolLM3Inner and the head options read c
// before it is moved from.
SmolLM3Model::SmolLM3Model(SmolLM3Configuration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   smolLM3Inner(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

bool SmolLM3Model::isNoPELayer(size_t i) const {
    // The downcast is unchecked and relies on the layer being a DecoderBlock.
    const auto& block = static_cast<const DecoderBlock&>(*model()->layers.at(i));
    return block.attention->rope == nullptr;
}

runtime::WeightMap SmolLM3Model::sanitize(runtime::WeightMap weights) const {
    weights = dropKeysContaining(std::move(weights), "self_attn.rotary_emb.inv_freq");
    return dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace brevon::architectures
