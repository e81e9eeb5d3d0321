/*
 * Turns a MiniMax model configuration into a decoder and reshapes checkpoint weights to fit it.
 * Settings are decoded and checked first, and the model constructor then passes them to a block
 * builder that pairs attention with a routed expert block in each layer. Weight loading depends on
 * that builder: sanitize has to produce tensor names under the same "block_sparse_moe" key that
 * the blocks register. The model keeps the configuration because sanitize needs its layer count,
 * expert count and tying flag.
 */
#include "architectures/minimax.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "tensor/nn/rope.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

// All values are read before the checks run, because the rotary limit depends on the head width,
// which may itself be derived from two other keys.
MiniMaxConfiguration MiniMaxConfiguration::decode(const Decoder& d) {
    MiniMaxConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.numExpertsPerTok = d.decode<int>("num_experts_per_tok");
    c.numLocalExperts = d.decode<int>("num_local_experts");
    c.sharedIntermediateSize = d.decode<int>("shared_intermediate_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.ropeTheta = d.decode<float>("rope_theta");
    c.rotaryDim = d.decode<int>("rotary_dim");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings");
    c.scoringFunc = d.decode<std::string>("scoring_func");
    c.headDim = d.decodeIfPresent<int>("head_dim");
    c.useQkNorm = d.decode<bool>("use_qk_norm");

    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, c.headDim.has_value());
    if (c.headDim) requirePositive(d, "head_dim", *c.headDim);
    // Zero is even, so the lower bound needs its own test. With hidden_size 3072, 48 heads and no
    // "head_dim" the head width is 64: a rotary_dim of 64 passes, 63 fails as odd and 66 fails as
    // too wide.
    if (c.rotaryDim < 1 || c.rotaryDim % 2 != 0 || c.rotaryDim > c.resolvedHeadDim()) {
        d.member("rotary_dim")
            .dataCorrupted("rotary_dim must be even and lie between 2 and the head width (" +
                           std::to_string(c.resolvedHeadDim()) + "), got " + std::to_string(c.rotaryDim));
    }
    requireExpertCounts(d, "num_local_experts", c.numLocalExperts, "num_experts_per_tok", c.numExpertsPerTok);
    return c;
}

Json MiniMaxConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["num_experts_per_tok"] = numExpertsPerTok;
    j["num_local_experts"] = numLocalExperts;
    j["shared_intermediate_size"] = sharedIntermediateSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["rms_norm_eps"] = rmsNormEps;
    j["rope_theta"] = ropeTheta;
    j["rotary_dim"] = rotaryDim;
    j["vocab_size"] = vocabularySize;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["scoring_func"] = scoringFunc;
    // Left out when unset, so a configuration read back from this JSON still derives its head
    // width.
    if (headDim) j["head_dim"] = *headDim;
    j["use_qk_norm"] = useQkNorm;
    return j;
}

namespace {

std::vector<std::shared_ptr<DecoderLayer>> minimaxBlocks(const MiniMaxConfiguration& c) {
    const int d = c.resolvedHeadDim();
    AttentionShape a;
    a.hiddenSize = c.hiddenSize;
    a.heads = c.attentionHeads;
    a.kvHeads = c.kvHeads;
    a.headDim = d;
    a.qkNorm = c.useQkNorm ? AttentionShape::QKNorm::perProjection : AttentionShape::QKNorm::none;
    a.qkNormEps = c.rmsNormEps;
    a.scale = inverseSqrtScale(d);
    // Copied to a local so the router lambda holds its own integer; the blocks keep that lambda
    // after the configuration reference has gone.
    const int k = c.numExpertsPerTok;
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        // The selectionBias flag makes the block create the bias tensor, and the lambda
        // dereferences it without a test, so the two must stay together.
        auto moe = std::make_shared<SparseMoeBlock>(
            SparseMoeShape{.hiddenSize = c.hiddenSize,
                           .expertHiddenSize = c.intermediateSize,
                           .numExperts = c.numLocalExperts,
                           .float32Router = true,
                           .selectionBias = true},
            [k](const SparseMoeBlock& block, const Array& logits, const Array& x) {
                // x still has the type it had before the router's float32 cast, so the weights
                // return to the precision of the layer's input.
                return routeSigmoidWithSelectionBias(logits, *block.selectionBias, k, x.dtype());
            });
        blocks.push_back(std::make_shared<DecoderBlock>(
            std::make_shared<DenseAttention>(a, std::make_shared<tensor::nn::RoPE>(c.rotaryDim, false, c.ropeTheta)),
            std::move(moe), makeRMSNorm(c.hiddenSize, c.rmsNormEps), makeRMSNorm(c.hiddenSize, c.rmsNormEps),
            BlockKeys{.mlp = "block_sparse_moe"}));
    }
    return blocks;
}

}  // namespace

// The base class is initialised before configuration_, so every read of c happens before it is
// moved from.
MiniMaxModel::MiniMaxModel(MiniMaxConfiguration c)
    : DecoderModel(
          c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
          std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                         minimaxBlocks(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
          HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

// Scale factors are folded in before stacking, while each expert still has a weight tensor of its
// own to pair them with.
runtime::WeightMap MiniMaxModel::sanitize(runtime::WeightMap weights) const {
    weights = dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
    weights = dequantizeWeightScaleInvBlocks(std::move(weights));
    // One tensor of layer 0 decides for the whole map: if it is absent, the experts count as
    // already stacked and the loop is skipped.
    if (!weights.contains("model.layers.0.block_sparse_moe.experts.0.w1.weight")) return weights;
    for (int l = 0; l < configuration_.hiddenLayers; ++l) {
        // w2 is the projection back to the hidden size, hence "down_proj" although it is second in
        // the list; swapping names here would load tensors into the wrong projection.
        weights =
            stackExperts(std::move(weights), "model.layers." + std::to_string(l) + ".block_sparse_moe",
                         configuration_.numLocalExperts, {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}});
    }
    return weights;
}

}  // namespace brevon::architectures
