#pragma once

// The configuration keys that the grouped-router decoders (DeepSeek-V3, GLM-4-MoE-Lite, GLM-4-MoE,
// MiMo-V2-Flash) read and write alike: the routed-expert keys and, for the two latent-attention decoders,
// the latent widths. Each configuration keeps its own fields under the same names; a field may be optional
// in one and required in another (an optional one is read only when present and written only when set).
// These helpers decode and encode the keys, make the router settings and build a layer's feed-forward, so
// the families stay in step.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "architectures/configuration_checks.h"
#include "architectures/deepseek_v3.h"
#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-runtime/rope.h"

namespace brevon::architectures {

namespace fields {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A required field is decoded (a missing key fails), an optional one only when present.
template <typename T>
void decodeField(const loading::Decoder& d, std::string_view key, T& field) {
    if constexpr (IsOptional<T>::value) {
        field = d.decodeIfPresent<typename T::value_type>(key);
    } else {
        field = d.decode<T>(key);
    }
}

template <typename T>
void encodeField(loading::Json& j, std::string_view key, const T& field) {
    if constexpr (IsOptional<T>::value) {
        if (field) j[std::string(key)] = *field;
    } else {
        j[std::string(key)] = field;
    }
}

template <typename T>
auto valueOr(const T& field, auto fallback) {
    if constexpr (IsOptional<T>::value) {
        return field.value_or(fallback);
    } else {
        return field;
    }
}

}  // namespace fields

// "moe_intermediate_size", "n_shared_experts", "n_routed_experts", "routed_scaling_factor",
// "norm_topk_prob", "n_group", "topk_group", "num_experts_per_tok". Checks are the caller's.
template <typename Configuration>
void decodeGroupedExpertFields(const loading::Decoder& d, Configuration& c) {
    fields::decodeField(d, "moe_intermediate_size", c.moeIntermediateSize);
    fields::decodeField(d, "n_shared_experts", c.nSharedExperts);
    fields::decodeField(d, "n_routed_experts", c.nRoutedExperts);
    fields::decodeField(d, "routed_scaling_factor", c.routedScalingFactor);
    fields::decodeField(d, "norm_topk_prob", c.normTopkProb);
    fields::decodeField(d, "n_group", c.nGroup);
    fields::decodeField(d, "topk_group", c.topkGroup);
    fields::decodeField(d, "num_experts_per_tok", c.numExpertsPerTok);
}

template <typename Configuration>
void encodeGroupedExpertFields(const Configuration& c, loading::Json& j) {
    fields::encodeField(j, "moe_intermediate_size", c.moeIntermediateSize);
    fields::encodeField(j, "n_shared_experts", c.nSharedExperts);
    fields::encodeField(j, "n_routed_experts", c.nRoutedExperts);
    fields::encodeField(j, "routed_scaling_factor", c.routedScalingFactor);
    fields::encodeField(j, "norm_topk_prob", c.normTopkProb);
    fields::encodeField(j, "n_group", c.nGroup);
    fields::encodeField(j, "topk_group", c.topkGroup);
    fields::encodeField(j, "num_experts_per_tok", c.numExpertsPerTok);
}

// The keys of the latent-attention decoders besides the expert keys and "moe_layer_freq" (whose default
// differs): the model sizes, "first_k_dense_replace", the rotary keys, "attention_bias" and the latent widths
// "kv_lora_rank", "q_lora_rank", "qk_rope_head_dim", "qk_nope_head_dim", "v_head_dim".
template <typename Configuration>
void decodeLatentDecoderFields(const loading::Decoder& d, Configuration& c) {
    fields::decodeField(d, "vocab_size", c.vocabularySize);
    fields::decodeField(d, "hidden_size", c.hiddenSize);
    fields::decodeField(d, "intermediate_size", c.intermediateSize);
    fields::decodeField(d, "num_hidden_layers", c.hiddenLayers);
    fields::decodeField(d, "num_attention_heads", c.attentionHeads);
    fields::decodeField(d, "num_key_value_heads", c.kvHeads);
    fields::decodeField(d, "first_k_dense_replace", c.firstKDenseReplace);
    fields::decodeField(d, "max_position_embeddings", c.maxPositionEmbeddings);
    fields::decodeField(d, "rms_norm_eps", c.rmsNormEps);
    fields::decodeField(d, "rope_theta", c.ropeTheta);
    fields::decodeField(d, "rope_scaling", c.ropeScaling);
    fields::decodeField(d, "attention_bias", c.attentionBias);
    fields::decodeField(d, "kv_lora_rank", c.kvLoraRank);
    fields::decodeField(d, "q_lora_rank", c.qLoraRank);
    fields::decodeField(d, "qk_rope_head_dim", c.qkRopeHeadDim);
    fields::decodeField(d, "qk_nope_head_dim", c.qkNopeHeadDim);
    fields::decodeField(d, "v_head_dim", c.vHeadDim);
}

template <typename Configuration>
void encodeLatentDecoderFields(const Configuration& c, loading::Json& j) {
    fields::encodeField(j, "vocab_size", c.vocabularySize);
    fields::encodeField(j, "hidden_size", c.hiddenSize);
    fields::encodeField(j, "intermediate_size", c.intermediateSize);
    fields::encodeField(j, "num_hidden_layers", c.hiddenLayers);
    fields::encodeField(j, "num_attention_heads", c.attentionHeads);
    fields::encodeField(j, "num_key_value_heads", c.kvHeads);
    fields::encodeField(j, "first_k_dense_replace", c.firstKDenseReplace);
    fields::encodeField(j, "max_position_embeddings", c.maxPositionEmbeddings);
    fields::encodeField(j, "rms_norm_eps", c.rmsNormEps);
    fields::encodeField(j, "rope_theta", c.ropeTheta);
    if (c.ropeScaling) j["rope_scaling"] = flexibleMapJson(*c.ropeScaling);
    fields::encodeField(j, "attention_bias", c.attentionBias);
    fields::encodeField(j, "kv_lora_rank", c.kvLoraRank);
    fields::encodeField(j, "q_lora_rank", c.qLoraRank);
    fields::encodeField(j, "qk_rope_head_dim", c.qkRopeHeadDim);
    fields::encodeField(j, "qk_nope_head_dim", c.qkNopeHeadDim);
    fields::encodeField(j, "v_head_dim", c.vHeadDim);
}

// Refuses the latent decoder sizes that cannot be built ("qk_nope_head_dim" is the caller's: its lower
// bound differs), and a "moe_layer_freq" below 1 when a layer reaches "first_k_dense_replace" with experts.
template <typename Configuration>
void requireLatentDecoderSizes(const loading::Decoder& d, const Configuration& c) {
    requirePositive(d, "vocab_size", c.vocabularySize);
    requireNonNegative(d, "num_hidden_layers", c.hiddenLayers);
    requirePositive(d, "hidden_size", c.hiddenSize);
    requirePositive(d, "intermediate_size", c.intermediateSize);
    requirePositive(d, "num_attention_heads", c.attentionHeads);
    requirePositive(d, "kv_lora_rank", c.kvLoraRank);
    if constexpr (fields::IsOptional<decltype(c.qLoraRank)>::value) {
        if (c.qLoraRank) requirePositive(d, "q_lora_rank", *c.qLoraRank);
    } else {
        requirePositive(d, "q_lora_rank", c.qLoraRank);
    }
    requirePositive(d, "qk_rope_head_dim", c.qkRopeHeadDim);
    if (c.qkRopeHeadDim % 2 != 0) d.member("qk_rope_head_dim").dataCorrupted("qk_rope_head_dim must be even");
    requirePositive(d, "v_head_dim", c.vHeadDim);
    if (c.nRoutedExperts && c.hiddenLayers > c.firstKDenseReplace && c.moeLayerFreq < 1) {
        d.member("moe_layer_freq")
            .dataCorrupted("moe_layer_freq must be at least 1, got " + std::to_string(c.moeLayerFreq));
    }
}

// Refuses the expert settings of a configuration with expert layers that the router cannot run: a
// "moe_intermediate_size" below 1, a "topk_method" other than "noaux_tc", and the router's own limits.
template <typename Configuration>
void requireNoAuxExpertSettings(const loading::Decoder& d, const Configuration& c) {
    requirePositive(d, "moe_intermediate_size", c.moeIntermediateSize);
    if (c.topkMethod != "noaux_tc") {
        d.member("topk_method")
            .dataCorrupted("topk_method \"" + c.topkMethod + "\" is not supported; only noaux_tc is");
    }
    requireGroupedRouterLimits(d, c.routerOptions());
}

// Whether any layer of the configuration is an expert layer.
template <typename Configuration>
bool anyMoELayer(const Configuration& c) {
    for (int i = 0; i < c.hiddenLayers; ++i) {
        if (c.isMoELayer(i)) return true;
    }
    return false;
}

// The router values of the configuration (no routed experts count as one; an absent routed scaling as 1).
template <typename Configuration>
GroupedRouterSettings groupedRouterSettings(const Configuration& c,
                                            std::optional<std::string_view> scoreFunction = std::nullopt) {
    return {.experts = c.nRoutedExperts.value_or(1),
            .topK = c.numExpertsPerTok,
            .groups = c.nGroup,
            .keptGroups = c.topkGroup,
            .normTopkProb = c.normTopkProb,
            .routedScaling = fields::valueOr(c.routedScalingFactor, 1.0f),
            .scoreFunction = scoreFunction};
}

// The feed-forward of `layer`: the routed block (with its shared experts by the router's rule, width
// "moe_intermediate_size" × "n_shared_experts") on an expert layer, the dense gated MLP otherwise.
template <typename Configuration>
std::shared_ptr<tensor::nn::UnaryLayer> groupedMoEFeedForward(const Configuration& c, int layer,
                                                              const GroupedRouterOptions& router) {
    if (!c.isMoELayer(layer)) return std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize);
    std::shared_ptr<tensor::nn::UnaryLayer> shared;
    if (hasSharedExperts(c.nSharedExperts, router)) {
        shared = std::make_shared<GatedMLP>(c.hiddenSize, c.moeIntermediateSize * *c.nSharedExperts);
    }
    return std::make_shared<GroupedMoE>(c.hiddenSize, c.moeIntermediateSize, router, std::move(shared));
}

// The layers of a latent-attention decoder: `a` carries the family's own settings (latent norm epsilon,
// compressed form, model type), the rest comes from the configuration; one rotary embedding per layer.
template <typename Configuration>
std::vector<std::shared_ptr<DecoderLayer>> latentMoELayers(const Configuration& c, LatentAttentionShape a,
                                                           bool ropeTraditional) {
    a.hiddenSize = c.hiddenSize;
    a.heads = c.attentionHeads;
    a.qLoraRank = c.qLoraRank;
    a.kvLoraRank = c.kvLoraRank;
    a.ropeDim = c.qkRopeHeadDim;
    a.nopeDim = c.qkNopeHeadDim;
    a.valueDim = c.vHeadDim;
    a.bias = c.attentionBias;
    a.scale = latentAttentionScale(c.qkNopeHeadDim + c.qkRopeHeadDim, c.ropeScaling);
    const GroupedRouterOptions router = c.routerOptions();
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        auto rope = runtime::initializeRope(c.qkRopeHeadDim, c.ropeTheta, ropeTraditional, c.ropeScaling,
                                            c.maxPositionEmbeddings);
        layers.push_back(std::make_shared<LatentDecoderLayer>(std::make_shared<LatentAttention>(a, std::move(rope)),
                                                              groupedMoEFeedForward(c, i, router), c.hiddenSize,
                                                              c.rmsNormEps));
    }
    return layers;
}

}  // namespace brevon::architectures
