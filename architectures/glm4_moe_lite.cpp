#include "architectures/glm4_moe_lite.h"

#include <utility>
#include <vector>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"
#include "support/error.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;

GLM4MoELiteConfiguration GLM4MoELiteConfiguration::decode(const Decoder& d) {
    GLM4MoELiteConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.moeIntermediateSize = d.decode<int>("moe_intermediate_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.nSharedExperts = d.decodeIfPresent<int>("n_shared_experts");
    c.nRoutedExperts = d.decodeIfPresent<int>("n_routed_experts");
    c.routedScalingFactor = d.decode<float>("routed_scaling_factor");
    c.kvLoraRank = d.decode<int>("kv_lora_rank");
    c.qLoraRank = d.decodeIfPresent<int>("q_lora_rank");
    c.qkRopeHeadDim = d.decode<int>("qk_rope_head_dim");
    c.qkNopeHeadDim = d.decode<int>("qk_nope_head_dim");
    c.vHeadDim = d.decode<int>("v_head_dim");
    c.topkMethod = d.decode<std::string>("topk_method", "noaux_tc");
    c.scoringFunc = d.decode<std::string>("scoring_func", "sigmoid");
    c.normTopkProb = d.decode<bool>("norm_topk_prob");
    c.nGroup = d.decode<int>("n_group");
    c.topkGroup = d.decode<int>("topk_group");
    c.numExpertsPerTok = d.decode<int>("num_experts_per_tok");
    c.moeLayerFreq = d.decode<int>("moe_layer_freq", 1);
    c.firstKDenseReplace = d.decode<int>("first_k_dense_replace");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.ropeTheta = d.decode<float>("rope_theta");
    c.ropeScaling = d.decodeIfPresent<RopeScalingMap>("rope_scaling");
    c.ropeTraditional = d.decode<bool>("rope_traditional", true);
    c.attentionBias = d.decode<bool>("attention_bias");
    c.attentionDropout = d.decode<float>("attention_dropout", 0.0f);
    c.partialRotaryFactor = d.decode<float>("partial_rotary_factor");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    c.numNextnPredictLayers = d.decode<int>("num_nextn_predict_layers", 1);

    requirePositive(d, "vocab_size", c.vocabularySize);
    requireNonNegative(d, "num_hidden_layers", c.hiddenLayers);
    requirePositive(d, "hidden_size", c.hiddenSize);
    requirePositive(d, "intermediate_size", c.intermediateSize);
    requirePositive(d, "num_attention_heads", c.attentionHeads);
    requirePositive(d, "kv_lora_rank", c.kvLoraRank);
    if (c.qLoraRank) requirePositive(d, "q_lora_rank", *c.qLoraRank);
    requirePositive(d, "qk_rope_head_dim", c.qkRopeHeadDim);
    if (c.qkRopeHeadDim % 2 != 0) d.member("qk_rope_head_dim").dataCorrupted("qk_rope_head_dim must be even");
    requirePositive(d, "qk_nope_head_dim", c.qkNopeHeadDim);
    requirePositive(d, "v_head_dim", c.vHeadDim);
    requireNonNegative(d, "num_nextn_predict_layers", c.numNextnPredictLayers);
    if (c.nRoutedExperts && c.hiddenLayers > c.firstKDenseReplace && c.moeLayerFreq < 1) {
        d.member("moe_layer_freq")
            .dataCorrupted("moe_layer_freq must be at least 1, got " + std::to_string(c.moeLayerFreq));
    }
    if (c.hasMoELayers()) {
        requirePositive(d, "moe_intermediate_size", c.moeIntermediateSize);
        if (c.topkMethod != "noaux_tc") {
            d.member("topk_method")
                .dataCorrupted("topk_method \"" + c.topkMethod + "\" is not supported; only noaux_tc is");
        }
        requireGroupedRouterLimits(d, c.routerOptions());
    }
    return c;
}

bool GLM4MoELiteConfiguration::isMoELayer(int layer) const {
    return isLatentMoELayer(layer, nRoutedExperts.has_value(), firstKDenseReplace, moeLayerFreq);
}

bool GLM4MoELiteConfiguration::hasMoELayers() const {
    for (int i = 0; i < hiddenLayers; ++i) {
        if (isMoELayer(i)) return true;
    }
    return false;
}

GroupedRouterOptions GLM4MoELiteConfiguration::routerOptions() const {
    return glm4MoELiteRouterOptions({.experts = nRoutedExperts.value_or(1),
                                     .topK = numExpertsPerTok,
                                     .groups = nGroup,
                                     .keptGroups = topkGroup,
                                     .normTopkProb = normTopkProb,
                                     .routedScaling = routedScalingFactor,
                                     .scoreFunction = std::nullopt});
}

namespace {

std::vector<std::shared_ptr<DecoderLayer>> glm4MoELiteLayers(const GLM4MoELiteConfiguration& c) {
    LatentAttentionShape a;
    a.hiddenSize = c.hiddenSize;
    a.heads = c.attentionHeads;
    a.qLoraRank = c.qLoraRank;
    a.kvLoraRank = c.kvLoraRank;
    a.ropeDim = c.qkRopeHeadDim;
    a.nopeDim = c.qkNopeHeadDim;
    a.valueDim = c.vHeadDim;
    a.bias = c.attentionBias;
    a.latentNormEps = c.rmsNormEps;
    a.scale = latentAttentionScale(c.qkNopeHeadDim + c.qkRopeHeadDim, c.ropeScaling);
    a.compressed = true;
    a.modelType = "glm4_moe_lite";
    const GroupedRouterOptions router = c.routerOptions();
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        std::shared_ptr<nn::UnaryLayer> mlp;
        if (c.isMoELayer(i)) {
            std::shared_ptr<nn::UnaryLayer> shared;
            if (hasSharedExperts(c.nSharedExperts, router)) {
                shared = std::make_shared<GatedMLP>(c.hiddenSize, c.moeIntermediateSize * *c.nSharedExperts);
            }
            mlp = std::make_shared<GroupedMoE>(c.hiddenSize, c.moeIntermediateSize, router, std::move(shared));
        } else {
            mlp = std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize);
        }
        auto rope = runtime::initializeRope(c.qkRopeHeadDim, c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                                            c.maxPositionEmbeddings);
        layers.push_back(std::make_shared<LatentDecoderLayer>(std::make_shared<LatentAttention>(a, std::move(rope)),
                                                              std::move(mlp), c.hiddenSize, c.rmsNormEps));
    }
    return layers;
}

Array take(runtime::WeightMap& weights, const std::string& key) {
    auto node = weights.extract(key);
    return std::move(node.mapped());
}

std::string shapeText(const tensor::Shape& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

}  // namespace

GLM4MoELiteModel::GLM4MoELiteModel(GLM4MoELiteConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<DecoderInner>(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                                  glm4MoELiteLayers(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
                   HeadOptions{.tied = false}),
      configuration_(std::move(c)) {}

runtime::WeightMap GLM4MoELiteModel::sanitize(runtime::WeightMap weights) const {
    const GLM4MoELiteConfiguration& c = configuration_;
    const int n = c.attentionHeads;
    const int kv = c.kvLoraRank;
    const int p = c.qkNopeHeadDim;
    const int v = c.vHeadDim;
    for (int l = 0; l < c.hiddenLayers; ++l) {
        const std::string prefix = "model.layers." + std::to_string(l);
        if (c.nRoutedExperts) {
            weights = stackExperts(std::move(weights), prefix + ".mlp", *c.nRoutedExperts,
                                   {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
        }
        const std::string q = prefix + ".self_attn";
        const std::string weightKey = q + ".kv_b_proj.weight";
        if (!weights.contains(weightKey)) continue;
        const bool quantized = weights.contains(q + ".kv_b_proj.scales");
        Array w = take(weights, weightKey);
        if (w.ndim() != 2) {
            throw Error(ErrorKind::corruptData,
                        "\"" + weightKey + "\" has shape " + shapeText(w.shape()) + ", expected two axes");
        }
        int bits = 0;
        int groupSize = 0;
        if (quantized) {
            const std::string scalesKey = q + ".kv_b_proj.scales";
            const std::string biasesKey = q + ".kv_b_proj.biases";
            if (!weights.contains(biasesKey)) {
                throw Error(ErrorKind::corruptData,
                            "the checkpoint lacks \"" + biasesKey + "\" beside \"" + scalesKey + "\"");
            }
            const Array scales = take(weights, scalesKey);
            const Array biases = take(weights, biasesKey);
            const int packed = w.shape(-1);
            const int groups = scales.ndim() >= 1 ? scales.shape(-1) : 0;
            if (packed * 32 % kv != 0 || groups < 1 || kv % groups != 0) {
                throw Error(ErrorKind::corruptData, "\"" + weightKey + "\" (packed width " + std::to_string(packed) +
                                                        ", " + std::to_string(groups) +
                                                        " scale groups) gives no whole bit count or group size for "
                                                        "kv_lora_rank " +
                                                        std::to_string(kv));
            }
            bits = packed * 32 / kv;
            groupSize = kv / groups;
            try {
                w = tensor::dequantize(w, scales, biases, groupSize, bits, tensor::QuantMode::affine);
            } catch (const Error& e) {
                throw Error(ErrorKind::corruptData, "\"" + weightKey + "\" cannot be dequantized with " +
                                                        std::to_string(bits) + " bits and group size " +
                                                        std::to_string(groupSize) + ": " + e.what());
            }
        }
        if (w.shape(0) != n * (p + v) || w.shape(1) != kv) {
            throw Error(ErrorKind::corruptData, "\"" + weightKey + "\" has shape " + shapeText(w.shape()) +
                                                    ", expected [" + std::to_string(n * (p + v)) + ", " +
                                                    std::to_string(kv) + "]");
        }
        w = tensor::reshape(w, {n, p + v, kv});
        const Array wk = tensor::contiguous(tensor::swapaxes(tensor::slice(w, {0, 0, 0}, {n, p, kv}), -1, -2));
        const Array wv = tensor::contiguous(tensor::slice(w, {0, p, 0}, {n, p + v, kv}));
        const std::vector<std::pair<std::string, Array>> maps = {{q + ".embed_q", wk}, {q + ".unembed_out", wv}};
        for (const auto& [stem, value] : maps) {
            if (!quantized) {
                weights.insert_or_assign(stem + ".weight", value);
                continue;
            }
            auto [packedWeight, scales, biases] = tensor::quantize(value, groupSize, bits, tensor::QuantMode::affine);
            weights.insert_or_assign(stem + ".weight", packedWeight);
            weights.insert_or_assign(stem + ".scales", scales);
            if (biases) {
                weights.insert_or_assign(stem + ".biases", *biases);
            } else {
                weights.erase(stem + ".biases");
            }
        }
    }
    for (int j = 0; j < c.numNextnPredictLayers; ++j) {
        weights = dropKeysWithPrefix(std::move(weights), "model.layers." + std::to_string(c.hiddenLayers + j));
    }
    return weights;
}

}  // namespace brevon::architectures
