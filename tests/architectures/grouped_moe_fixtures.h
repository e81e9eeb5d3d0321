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

}  // namespace brevon::architectures::testing
