#pragma once

// Fixture writers of the architectures with the grouped expert router (DeepSeek-V3 and its relatives),
// from each architecture's checkpoint names. The router's "weight" and correction bias are raw arrays in
// every storage (never quantized); the experts come per expert or already stacked.

#include <optional>
#include <string>

#include "tests/architectures/moe_fixtures.h"

namespace brevon::architectures::testing {

// "<block>.gate.weight" [E, H] (linear-scaled values, never quantized) and the correction bias [E].
inline void addGroupedRouter(brevon::testing::WeightList& w, const std::string& block, int experts, int hidden,
                             const std::string& biasKey = "gate.e_score_correction_bias") {
    w.entries.push_back(
        {block + ".gate.weight", {experts, hidden}, brevon::testing::FixtureEntry::Init::linear, false, {}, {}});
    w.tensor(block + "." + biasKey, {experts});
}

struct LatentSizes {
    int hidden = 0;
    int heads = 0;
    std::optional<int> qRank;
    int kvRank = 0;
    int rope = 0;
    int nope = 0;
    int value = 0;
    bool bias = false;
};

// The checkpoint form of a latent attention: the query bottleneck (or a full-rank "q_proj"), the
// compressed key/value projection with its norm, and the unsplit per-head "kv_b_proj".
inline void addLatentAttention(brevon::testing::WeightList& w, const std::string& p, const LatentSizes& s) {
    const int d = s.nope + s.rope;
    if (s.qRank) {
        w.linear(p + "self_attn.q_a_proj", *s.qRank, s.hidden, s.bias)
            .norm(p + "self_attn.q_a_layernorm", *s.qRank)
            .linear(p + "self_attn.q_b_proj", s.heads * d, *s.qRank);
    } else {
        w.linear(p + "self_attn.q_proj", s.heads * d, s.hidden);
    }
    w.linear(p + "self_attn.kv_a_proj_with_mqa", s.kvRank + s.rope, s.hidden, s.bias)
        .norm(p + "self_attn.kv_a_layernorm", s.kvRank)
        .linear(p + "self_attn.kv_b_proj", s.heads * (s.nope + s.value), s.kvRank)
        .linear(p + "self_attn.o_proj", s.hidden, s.heads * s.value, s.bias);
}

inline void addGatedMLP(brevon::testing::WeightList& w, const std::string& stem, int hidden, int inter) {
    w.linear(stem + ".gate_proj", inter, hidden)
        .linear(stem + ".down_proj", hidden, inter)
        .linear(stem + ".up_proj", inter, hidden);
}

// DeepSeek-V3 and GLM-4-MoE-Lite: latent attention, dense or routed "mlp" by the configuration's layer
// rule, shared experts of width F · n_shared when the configuration has them, separate "lm_head".
template <class Configuration>
ModelFixture latentMoEFixture(Json config, const Configuration& c, const LatentSizes& sizes, bool stacked) {
    const int h = c.hiddenSize;
    const int experts = c.nRoutedExperts.value_or(1);
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", static_cast<int>(config["vocab_size"]), h);
    for (int i = 0; i < static_cast<int>(config["num_hidden_layers"]); ++i) {
        const std::string p = layerPrefix(i);
        addLatentAttention(f.weights, p, sizes);
        f.weights.norm(p + "input_layernorm", h).norm(p + "post_attention_layernorm", h);
        if (c.isMoELayer(i)) {
            addGroupedRouter(f.weights, p + "mlp", experts, h);
            addExperts(f.weights, p + "mlp", experts, gluExperts(h, c.moeIntermediateSize), stacked);
            if (c.nSharedExperts && *c.nSharedExperts >= 1) {
                addGatedMLP(f.weights, p + "mlp.shared_experts", h, c.moeIntermediateSize * *c.nSharedExperts);
            }
        } else {
            addGatedMLP(f.weights, p + "mlp", h, c.intermediateSize);
        }
    }
    f.weights.norm("model.norm", h).linear("lm_head", static_cast<int>(config["vocab_size"]), h);
    f.config = std::move(config);
    return f;
}

// GLM-4-MoE: grouped-query attention (biased q/k/v when "attention_bias", per-head q/k norms when
// "use_qk_norm"), dense "mlp" below "first_k_dense_replace", routed experts with an optional shared expert
// above, "lm_head" when untied.
template <class Configuration>
ModelFixture glm4MoEFixture(Json config, const Configuration& c, bool stacked) {
    const int h = c.hiddenSize, n = c.attentionHeads, k = c.kvHeads, d = c.resolvedHeadDim();
    const bool bias = c.attentionBias;
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", c.vocabularySize, h);
    for (int i = 0; i < c.hiddenLayers; ++i) {
        const std::string p = layerPrefix(i);
        f.weights.linear(p + "self_attn.q_proj", n * d, h, bias)
            .linear(p + "self_attn.k_proj", k * d, h, bias)
            .linear(p + "self_attn.v_proj", k * d, h, bias)
            .linear(p + "self_attn.o_proj", h, n * d)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h);
        if (c.useQkNorm) f.weights.norm(p + "self_attn.q_norm", d).norm(p + "self_attn.k_norm", d);
        if (c.isMoELayer(i)) {
            addGroupedRouter(f.weights, p + "mlp", *c.nRoutedExperts, h);
            addExperts(f.weights, p + "mlp", *c.nRoutedExperts, gluExperts(h, c.moeIntermediateSize), stacked);
            if (c.nSharedExperts && *c.nSharedExperts >= 1) {
                addGatedMLP(f.weights, p + "mlp.shared_experts", h, c.moeIntermediateSize * *c.nSharedExperts);
            }
        } else {
            addGatedMLP(f.weights, p + "mlp", h, c.intermediateSize);
        }
    }
    f.weights.norm("model.norm", h);
    if (!c.tieWordEmbeddings) f.weights.linear("lm_head", c.vocabularySize, h);
    f.config = std::move(config);
    return f;
}

// Bailing-MoE: fused "attention.query_key_value", "attention.dense", optional per-head query/key norms,
// biases by "use_bias"/"use_qkv_bias", the router as "mlp.gate.gate_proj" with "mlp.gate.expert_bias",
// experts always stacked, "model.word_embeddings", "lm_head" when untied.
template <class Configuration>
ModelFixture bailingMoEFixture(Json config, const Configuration& c) {
    const int h = c.hiddenSize, n = c.attentionHeads, k = c.kvHeads, d = c.headDim();
    const bool bias = c.useBias;
    ModelFixture f;
    f.weights.embedding("model.word_embeddings", c.vocabularySize, h);
    for (int i = 0; i < c.hiddenLayers; ++i) {
        const std::string p = layerPrefix(i);
        f.weights.linear(p + "attention.query_key_value", (n + 2 * k) * d, h, c.useQKVBias)
            .linear(p + "attention.dense", h, n * d, bias)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h);
        if (c.useQKNorm) f.weights.norm(p + "attention.query_layernorm", d).norm(p + "attention.key_layernorm", d);
        const auto mlp = [&](const std::string& stem, int inter) {
            f.weights.linear(stem + ".gate_proj", inter, h, bias)
                .linear(stem + ".down_proj", h, inter, bias)
                .linear(stem + ".up_proj", inter, h, bias);
        };
        if (c.isMoELayer(i)) {
            f.weights.entries.push_back({p + "mlp.gate.gate_proj.weight",
                                         {c.numExperts, h},
                                         brevon::testing::FixtureEntry::Init::linear,
                                         false,
                                         {},
                                         {}});
            f.weights.tensor(p + "mlp.gate.expert_bias", {c.numExperts});
            addExperts(f.weights, p + "mlp", c.numExperts, gluExperts(h, c.moeIntermediateSize), true, {}, bias);
            if (c.numSharedExperts >= 1) mlp(p + "mlp.shared_experts", c.sharedExpertWidth());
        } else {
            mlp(p + "mlp", c.intermediateSize);
        }
    }
    f.weights.norm("model.norm", h);
    if (!c.tieWordEmbeddings) f.weights.linear("lm_head", c.vocabularySize, h);
    f.config = std::move(config);
    return f;
}

// AfMoE: gated attention with per-head q/k norms, four norms per layer, dense "mlp" below
// "num_dense_layers", then "mlp.router.gate", "mlp.expert_bias", experts under "mlp.experts" (per expert or
// stacked) and optional shared experts; "lm_head" when untied.
template <class Configuration>
ModelFixture afmoeFixture(Json config, const Configuration& c, bool stacked) {
    const int h = c.hiddenSize, n = c.attentionHeads, k = c.kvHeads, d = c.headDim;
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", c.vocabularySize, h);
    for (int i = 0; i < c.layers(); ++i) {
        const std::string p = layerPrefix(i);
        f.weights.linear(p + "self_attn.q_proj", n * d, h)
            .linear(p + "self_attn.k_proj", k * d, h)
            .linear(p + "self_attn.v_proj", k * d, h)
            .linear(p + "self_attn.o_proj", h, n * d)
            .linear(p + "self_attn.gate_proj", n * d, h)
            .norm(p + "self_attn.q_norm", d)
            .norm(p + "self_attn.k_norm", d);
        for (const char* norm :
             {"input_layernorm", "post_attention_layernorm", "pre_mlp_layernorm", "post_mlp_layernorm"}) {
            f.weights.norm(p + norm, h);
        }
        if (c.isMoELayer(i)) {
            f.weights.entries.push_back({p + "mlp.router.gate.weight",
                                         {c.numExperts, h},
                                         brevon::testing::FixtureEntry::Init::linear,
                                         false,
                                         {},
                                         {}});
            f.weights.tensor(p + "mlp.expert_bias", {c.numExperts});
            const auto projections = gluExperts(h, c.moeIntermediateSize);
            if (stacked) {
                for (const auto& e : projections) {
                    f.weights.entries.push_back({p + "mlp.experts." + e.name + ".weight",
                                                 {c.numExperts, e.out, e.in},
                                                 brevon::testing::FixtureEntry::Init::linear,
                                                 true,
                                                 {},
                                                 {}});
                }
            } else {
                addExperts(f.weights, p + "mlp", c.numExperts, projections, false);
            }
            if (c.numSharedExperts >= 1) {
                addGatedMLP(f.weights, p + "mlp.shared_experts", h, c.moeIntermediateSize * c.numSharedExperts);
            }
        } else {
            addGatedMLP(f.weights, p + "mlp", h, c.intermediateSize);
        }
    }
    f.weights.norm("model.norm", h);
    if (!c.tieWordEmbeddings) f.weights.linear("lm_head", c.vocabularySize, h);
    f.config = std::move(config);
    return f;
}

// MiMo-V2-Flash: attention of each layer's kind (its own heads, widths and value width), the sink logits
// only on layers that use them, dense or routed "mlp" by "moe_layer_freq", shared experts when
// "n_shared_experts" is given, separate "lm_head".
template <class Configuration>
ModelFixture mimoV2FlashFixture(Json config, const Configuration& c, bool stacked) {
    const int h = c.hiddenSize;
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", c.vocabularySize, h);
    for (int i = 0; i < c.hiddenLayers; ++i) {
        const std::string p = layerPrefix(i);
        const bool sliding = c.isSliding(i);
        const int n = sliding ? c.swaAttentionHeads : c.attentionHeads;
        const int k = sliding ? c.swaKvHeads : c.kvHeads;
        const int d = sliding ? c.swaHeadDim : c.headDim;
        const int dv = sliding ? c.swaVHeadDim : c.vHeadDim;
        f.weights.linear(p + "self_attn.q_proj", n * d, h)
            .linear(p + "self_attn.k_proj", k * d, h)
            .linear(p + "self_attn.v_proj", k * dv, h)
            .linear(p + "self_attn.o_proj", h, n * dv)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h);
        if (c.hasSinks(i)) f.weights.tensor(p + "self_attn.attention_sink_bias", {n});
        if (c.isMoELayer(i)) {
            addGroupedRouter(f.weights, p + "mlp", *c.nRoutedExperts, h);
            addExperts(f.weights, p + "mlp", *c.nRoutedExperts, gluExperts(h, c.moeIntermediateSize), stacked);
            if (c.nSharedExperts) {
                addGatedMLP(f.weights, p + "mlp.shared_experts", h, c.moeIntermediateSize * *c.nSharedExperts);
            }
        } else {
            addGatedMLP(f.weights, p + "mlp", h, c.intermediateSize);
        }
    }
    f.weights.norm("model.norm", h).linear("lm_head", c.vocabularySize, h);
    f.config = std::move(config);
    return f;
}

}  // namespace brevon::architectures::testing
