#pragma once

// Fixture writers of the mixture-of-experts architectures, from each architecture's checkpoint names:
// the routed experts either per expert ("<block>.experts.<e>.<proj>", the raw checkpoint form) or
// already stacked ("<block>.switch_mlp.<proj>", [E, out, in]).

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "model-runtime/language_model.h"
#include "model-runtime/switch_layers.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures::testing {

struct ExpertWeights {
    std::string name;  // checkpoint name of the projection ("gate_proj", "w1")
    int out;
    int in;
};

// gate/up [inter, hidden] and down [hidden, inter] under the given names.
inline std::vector<ExpertWeights> gluExperts(int hidden, int inter, const std::string& gate = "gate_proj",
                                             const std::string& down = "down_proj", const std::string& up = "up_proj") {
    return {{gate, inter, hidden}, {down, hidden, inter}, {up, inter, hidden}};
}

// The experts of one block: per expert under "<block>.experts.<e>.<name>", or stacked under
// "<block>.switch_mlp.<stackedName>" where stackedNames gives the loaded name of each projection.
inline void addExperts(brevon::testing::WeightList& w, const std::string& block, int experts,
                       const std::vector<ExpertWeights>& projections, bool stacked,
                       const std::vector<std::string>& stackedNames = {}, bool bias = false) {
    for (size_t p = 0; p < projections.size(); ++p) {
        const ExpertWeights& e = projections[p];
        if (stacked) {
            const std::string stem = block + ".switch_mlp." + (stackedNames.empty() ? e.name : stackedNames[p]);
            w.entries.push_back(
                {stem + ".weight", {experts, e.out, e.in}, brevon::testing::FixtureEntry::Init::linear, true, {}, {}});
            if (bias) w.tensor(stem + ".bias", {experts, e.out});
        } else {
            for (int x = 0; x < experts; ++x) {
                w.linear(block + ".experts." + std::to_string(x) + "." + e.name, e.out, e.in, bias);
            }
        }
    }
}

// The same float32 weights as `f`, passed through `rewrite` (a model's sanitize, say) and stored as raw
// F32 entries: a checkpoint already in the loaded layout with the values of the raw one.
inline ModelFixture rewrittenFixture(const ModelFixture& f,
                                     const std::function<runtime::WeightMap(runtime::WeightMap)>& rewrite) {
    runtime::WeightMap weights;
    for (auto& [key, value] : brevon::testing::fixtureWeights(f)) weights.emplace(key, value);
    ModelFixture out;
    out.config = f.config;
    for (const auto& [key, value] : rewrite(std::move(weights))) {
        const auto values = value.astype(tensor::float32).toVector<float>();
        std::string bytes(values.size() * sizeof(float), '\0');
        std::memcpy(bytes.data(), values.data(), bytes.size());
        out.weights.raw(key, "F32", value.shape(), std::move(bytes));
    }
    return out;
}

// The fixture loaded in float32 and in 4-bit storage: the quantized model holds quantized expert layers,
// its logits stay within 15% of the float model's spread, and it passes the consistency harness.
template <class C, class M>
void expectFourBitCloseToFloat(ModelFixture f, const ConsistencyOptions& options = {}) {
    auto plain = fixtureModel<C, M>(f);
    f.storage = brevon::testing::FixtureStorage::affine4;
    auto quantized = fixtureModel<C, M>(f);
    bool quantizedExperts = false;
    for (const auto& [path, module] : quantized->leafModules()) {
        quantizedExperts = quantizedExperts || dynamic_cast<runtime::QuantizedSwitchLinear*>(module) != nullptr;
    }
    EXPECT_TRUE(quantizedExperts);
    const tensor::Array ids = tokenRow({5, 9, 100, 3, 42, 7});
    const tensor::Array reference = (*plain)(ids, {});
    EXPECT_LT(maxDifference((*quantized)(ids, {}), reference), 0.15f * spreadOf(reference));
    ConsistencyOptions fourBit = options;
    fourBit.floatTolerance = fourBitShare(options.floatTolerance);
    expectConsistent(*quantized, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127}, fourBit);
}

// Qwen3-MoE: Qwen3 attention (per-head q/k norms), sparse layers by the step rule, "lm_head" when untied.
template <class Configuration>
ModelFixture qwen3MoEFixture(Json config, const Configuration& c, bool stacked) {
    const int h = c.hiddenSize, n = c.attentionHeads, k = c.kvHeads, d = c.headDim;
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", c.vocabularySize, h);
    for (int i = 0; i < c.hiddenLayers; ++i) {
        const std::string p = layerPrefix(i);
        f.weights.linear(p + "self_attn.q_proj", n * d, h)
            .linear(p + "self_attn.k_proj", k * d, h)
            .linear(p + "self_attn.v_proj", k * d, h)
            .linear(p + "self_attn.o_proj", h, n * d)
            .norm(p + "self_attn.q_norm", d)
            .norm(p + "self_attn.k_norm", d)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h);
        if (c.isSparseLayer(i)) {
            f.weights.linear(p + "mlp.gate", c.numExperts, h);
            addExperts(f.weights, p + "mlp", c.numExperts, gluExperts(h, c.moeIntermediateSize), stacked);
        } else {
            f.weights.linear(p + "mlp.gate_proj", c.intermediateSize, h)
                .linear(p + "mlp.down_proj", h, c.intermediateSize)
                .linear(p + "mlp.up_proj", c.intermediateSize, h);
        }
    }
    f.weights.norm("model.norm", h);
    if (!c.tieWordEmbeddings) f.weights.linear("lm_head", c.vocabularySize, h);
    f.config = std::move(config);
    return f;
}

// OLMoE: q/k norms over the projection widths, optional biases, every layer sparse, "lm_head" when untied.
template <class Configuration>
ModelFixture olmoeFixture(Json config, const Configuration& c, bool stacked) {
    const int h = c.hiddenSize, n = c.attentionHeads, k = c.kvHeads, d = c.resolvedHeadDim();
    const bool bias = c.attentionBias;
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", c.vocabularySize, h);
    for (int i = 0; i < c.hiddenLayers; ++i) {
        const std::string p = layerPrefix(i);
        f.weights.linear(p + "self_attn.q_proj", n * d, h, bias)
            .linear(p + "self_attn.k_proj", k * d, h, bias)
            .linear(p + "self_attn.v_proj", k * d, h, bias)
            .linear(p + "self_attn.o_proj", h, n * d, bias)
            .norm(p + "self_attn.q_norm", n * d)
            .norm(p + "self_attn.k_norm", k * d)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h)
            .linear(p + "mlp.gate", c.numExperts, h);
        addExperts(f.weights, p + "mlp", c.numExperts, gluExperts(h, c.intermediateSize), stacked, {}, c.mlpBias);
    }
    f.weights.norm("model.norm", h);
    if (!c.tieWordEmbeddings) f.weights.linear("lm_head", c.vocabularySize, h);
    f.config = std::move(config);
    return f;
}

// PhiMoE: layer norms with bias, biased projections and head, experts "w1"/"w2"/"w3" under "block_sparse_moe".
template <class Configuration>
ModelFixture phimoeFixture(Json config, const Configuration& c, bool stacked) {
    const int h = c.hiddenSize, n = c.attentionHeads, k = c.kvHeads, d = c.headDim();
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", c.vocabularySize, h);
    for (int i = 0; i < c.hiddenLayers; ++i) {
        const std::string p = layerPrefix(i);
        f.weights.linear(p + "self_attn.q_proj", n * d, h, true)
            .linear(p + "self_attn.k_proj", k * d, h, true)
            .linear(p + "self_attn.v_proj", k * d, h, true)
            .linear(p + "self_attn.o_proj", h, n * d, true)
            .norm(p + "input_layernorm", h, true)
            .norm(p + "post_attention_layernorm", h, true)
            .linear(p + "block_sparse_moe.gate", c.numLocalExperts, h);
        addExperts(f.weights, p + "block_sparse_moe", c.numLocalExperts,
                   gluExperts(h, c.intermediateSize, "w1", "w2", "w3"), stacked, {"gate_proj", "down_proj", "up_proj"});
    }
    f.weights.norm("model.norm", h, true).linear("lm_head", c.vocabularySize, h, true);
    f.config = std::move(config);
    return f;
}

// MiniMax: optional full-width q/k norms, experts "w1"/"w2"/"w3" and "e_score_correction_bias" under
// "block_sparse_moe", "lm_head" when untied.
template <class Configuration>
ModelFixture minimaxFixture(Json config, const Configuration& c, bool stacked) {
    const int h = c.hiddenSize, n = c.attentionHeads, k = c.kvHeads, d = c.resolvedHeadDim();
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", c.vocabularySize, h);
    for (int i = 0; i < c.hiddenLayers; ++i) {
        const std::string p = layerPrefix(i);
        f.weights.linear(p + "self_attn.q_proj", n * d, h)
            .linear(p + "self_attn.k_proj", k * d, h)
            .linear(p + "self_attn.v_proj", k * d, h)
            .linear(p + "self_attn.o_proj", h, n * d)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h)
            .linear(p + "block_sparse_moe.gate", c.numLocalExperts, h)
            .tensor(p + "block_sparse_moe.e_score_correction_bias", {c.numLocalExperts});
        if (c.useQkNorm) f.weights.norm(p + "self_attn.q_norm", n * d).norm(p + "self_attn.k_norm", k * d);
        addExperts(f.weights, p + "block_sparse_moe", c.numLocalExperts,
                   gluExperts(h, c.intermediateSize, "w1", "w2", "w3"), stacked, {"gate_proj", "down_proj", "up_proj"});
    }
    f.weights.norm("model.norm", h);
    if (!c.tieWordEmbeddings) f.weights.linear("lm_head", c.vocabularySize, h);
    f.config = std::move(config);
    return f;
}

// GPT-OSS: biased attention with "sinks" (zeros when `zeroSinks`, else small random values), "mlp.router"
// with bias, the experts fused as "mlp.experts.gate_up_proj" [E, 2I, H] with "gate_up_proj_bias" [E, 2I] and
// "down_proj" [E, H, I] with "down_proj_bias" — or, `stacked`, as "experts.gate_proj.weight" and the like.
template <class Configuration>
ModelFixture gptOssFixture(Json config, const Configuration& c, bool stacked, bool zeroSinks) {
    const int h = c.hiddenSize, n = c.attentionHeads, k = c.kvHeads, d = c.headDim;
    const int e = c.localExperts, inter = c.intermediateSize;
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", c.vocabularySize, h);
    for (int i = 0; i < c.hiddenLayers; ++i) {
        const std::string p = layerPrefix(i);
        f.weights.linear(p + "self_attn.q_proj", n * d, h, true)
            .linear(p + "self_attn.k_proj", k * d, h, true)
            .linear(p + "self_attn.v_proj", k * d, h, true)
            .linear(p + "self_attn.o_proj", h, n * d, true)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h)
            .linear(p + "mlp.router", e, h, true);
        if (zeroSinks) {
            f.weights.raw(p + "self_attn.sinks", "F32", {n}, std::string(static_cast<size_t>(n) * 4, '\0'));
        } else {
            f.weights.tensor(p + "self_attn.sinks", {n});
        }
        using Init = brevon::testing::FixtureEntry::Init;
        const std::string x = p + "mlp.experts.";
        if (stacked) {
            f.weights.entries.push_back({x + "gate_proj.weight", {e, inter, h}, Init::linear, true, {}, {}});
            f.weights.entries.push_back({x + "up_proj.weight", {e, inter, h}, Init::linear, true, {}, {}});
            f.weights.entries.push_back({x + "down_proj.weight", {e, h, inter}, Init::linear, true, {}, {}});
            f.weights.tensor(x + "gate_proj.bias", {e, inter})
                .tensor(x + "up_proj.bias", {e, inter})
                .tensor(x + "down_proj.bias", {e, h});
        } else {
            f.weights.entries.push_back({x + "gate_up_proj", {e, 2 * inter, h}, Init::linear, false, {}, {}});
            f.weights.entries.push_back({x + "down_proj", {e, h, inter}, Init::linear, false, {}, {}});
            f.weights.tensor(x + "gate_up_proj_bias", {e, 2 * inter}).tensor(x + "down_proj_bias", {e, h});
        }
    }
    f.weights.norm("model.norm", h).linear("lm_head", c.vocabularySize, h);
    f.config = std::move(config);
    return f;
}

}  // namespace brevon::architectures::testing
