#pragma once

// Fixture writers of the state-space hybrids (Nemotron-H, Falcon-H1, Granite-MoE-hybrid, Jamba), from
// their checkpoint names, in the converted layout (convolution kernels [C, K, 1], experts stacked).

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "architectures/falcon_h1.h"
#include "architectures/granite_moe_hybrid.h"
#include "architectures/jamba.h"
#include "architectures/nemotron_h.h"
#include "tests/architectures/hybrid_fixtures.h"

namespace brevon::architectures::testing {

// A Mamba-2 mixer under `p` ("...mixer."): in_proj, conv1d [Cw, K, 1] (+ bias), dt_bias, A_log, D, the
// norm weight (when `norm`), out_proj.
inline void mamba2Mixer(WeightList& w, const std::string& p, const Mamba2Shape& s, bool norm = true) {
    const int I = s.intermediate(), cw = s.convDim();
    w.linear(p + "in_proj", I + cw + s.heads, s.hiddenSize, s.inProjBias)
        .tensor(p + "conv1d.weight", {cw, s.convKernel, 1});
    if (s.convBias) w.tensor(p + "conv1d.bias", {cw});
    w.tensor(p + "dt_bias", {s.heads}).tensor(p + "A_log", {s.heads}).tensor(p + "D", {s.heads});
    if (norm) w.norm(p + "norm", I);
    w.linear(p + "out_proj", s.hiddenSize, I, s.outProjBias);
}

// Nemotron-H: "backbone.embeddings", one block per pattern character ("norm", "mixer"), "backbone.norm_f",
// "lm_head" when untied; expert blocks stacked ("switch_mlp.fc1/fc2") or per expert ("experts.<e>.up_proj/
// down_proj").
inline ModelFixture nemotronHFixture(Json config, bool stackedExperts = true) {
    const auto c = loading::decodeDocument<NemotronHConfiguration>(config);
    const int h = c.hiddenSize, d = c.attentionHeadDim();
    ModelFixture fx;
    fx.weights.embedding("backbone.embeddings", c.vocabSize, h);
    const auto types = c.blockTypes();
    for (size_t i = 0; i < types.size(); ++i) {
        const std::string p = "backbone.layers." + std::to_string(i) + ".";
        fx.weights.norm(p + "norm", h);
        const std::string m = p + "mixer.";
        switch (types[i]) {
            case NemotronHBlockType::mamba:
                mamba2Mixer(fx.weights, m, c.mamba2Shape());
                break;
            case NemotronHBlockType::attention:
                fx.weights.linear(m + "q_proj", c.numAttentionHeads * d, h, c.attentionBias)
                    .linear(m + "k_proj", c.numKeyValueHeads * d, h, c.attentionBias)
                    .linear(m + "v_proj", c.numKeyValueHeads * d, h, c.attentionBias)
                    .linear(m + "o_proj", h, c.numAttentionHeads * d, c.attentionBias);
                break;
            case NemotronHBlockType::mlp:
                fx.weights.linear(m + "up_proj", c.intermediateSize, h, c.mlpBias)
                    .linear(m + "down_proj", h, c.intermediateSize, c.mlpBias);
                break;
            case NemotronHBlockType::moe:
                fx.weights.tensor(m + "gate.weight", {c.nRoutedExperts, h})
                    .tensor(m + "gate.e_score_correction_bias", {c.nRoutedExperts});
                addExperts(fx.weights, p + "mixer", c.nRoutedExperts,
                           {{"up_proj", c.moeIntermediateSize, h}, {"down_proj", h, c.moeIntermediateSize}},
                           stackedExperts, {"fc1", "fc2"});
                if (c.nSharedExperts && *c.nSharedExperts > 0)
                    fx.weights.linear(m + "shared_experts.up_proj", c.moeSharedExpertIntermediateSize, h, c.mlpBias)
                        .linear(m + "shared_experts.down_proj", h, c.moeSharedExpertIntermediateSize, c.mlpBias);
                break;
        }
    }
    fx.weights.norm("backbone.norm_f", h);
    if (!c.tieWordEmbeddings) fx.weights.linear("lm_head", c.vocabSize, h);
    fx.config = std::move(config);
    return fx;
}

// Falcon-H1: "model.embed_tokens", per layer "feed_forward" gate/up/down, "mamba" (its "norm" only with
// "mamba_rms_norm"), "self_attn" q/k/v/o, "input_layernorm", "pre_ff_layernorm"; "model.final_layernorm",
// "lm_head".
inline ModelFixture falconH1Fixture(Json config) {
    const auto c = loading::decodeDocument<FalconH1Configuration>(config);
    const int h = c.hiddenSize, d = c.headDim, f = c.feedForwardWidth();
    ModelFixture fx;
    fx.weights.embedding("model.embed_tokens", c.vocabSize, h);
    for (int i = 0; i < c.numHiddenLayers; ++i) {
        const std::string p = layerPrefix(i);
        fx.weights.linear(p + "feed_forward.gate_proj", f, h, c.mlpBias)
            .linear(p + "feed_forward.up_proj", f, h, c.mlpBias)
            .linear(p + "feed_forward.down_proj", h, f, c.mlpBias);
        mamba2Mixer(fx.weights, p + "mamba.", c.mamba2Shape(), c.mambaRMSNorm);
        fx.weights.linear(p + "self_attn.q_proj", c.numAttentionHeads * d, h, c.attentionBias)
            .linear(p + "self_attn.k_proj", c.numKeyValueHeads * d, h, c.attentionBias)
            .linear(p + "self_attn.v_proj", c.numKeyValueHeads * d, h, c.attentionBias)
            .linear(p + "self_attn.o_proj", h, c.numAttentionHeads * d, c.attentionBias)
            .norm(p + "input_layernorm", h)
            .norm(p + "pre_ff_layernorm", h);
    }
    fx.weights.norm("model.final_layernorm", h).linear("lm_head", c.vocabSize, h);
    fx.config = std::move(config);
    return fx;
}

// Granite-MoE-hybrid: "model.embed_tokens", per layer "mamba" or "self_attn", the two norms, and
// "block_sparse_moe" (router.layer, stacked switch_mlp) with "shared_mlp" (input_linear, output_linear), or
// "mlp"; "model.norm"; "lm_head" when untied.
inline ModelFixture graniteMoeHybridFixture(Json config) {
    const auto c = loading::decodeDocument<GraniteMoeHybridConfiguration>(config);
    const int h = c.hiddenSize, d = h / std::max(c.attentionHeads, 1), f = c.intermediateSize;
    ModelFixture fx;
    fx.weights.embedding("model.embed_tokens", c.vocabularySize, h);
    for (size_t i = 0; i < c.layerTypes.size(); ++i) {
        const std::string p = layerPrefix(static_cast<int>(i));
        if (c.isMambaLayer(i)) {
            mamba2Mixer(fx.weights, p + "mamba.", c.mamba2Shape());
        } else {
            fx.weights.linear(p + "self_attn.q_proj", c.attentionHeads * d, h, c.attentionBias)
                .linear(p + "self_attn.k_proj", c.kvHeads * d, h, c.attentionBias)
                .linear(p + "self_attn.v_proj", c.kvHeads * d, h, c.attentionBias)
                .linear(p + "self_attn.o_proj", h, c.attentionHeads * d, c.attentionBias);
        }
        if (c.useMoE()) {
            const int e = *c.numLocalExperts, s = *c.sharedIntermediateSize;
            fx.weights.linear(p + "block_sparse_moe.router.layer", e, h);
            addExperts(fx.weights, p + "block_sparse_moe", e, gluExperts(h, f), true);
            fx.weights.linear(p + "shared_mlp.input_linear", 2 * s, h).linear(p + "shared_mlp.output_linear", h, s);
        } else {
            fx.weights.linear(p + "mlp.gate_proj", f, h, c.mlpBias)
                .linear(p + "mlp.up_proj", f, h, c.mlpBias)
                .linear(p + "mlp.down_proj", h, f, c.mlpBias);
        }
        fx.weights.norm(p + "input_layernorm", h).norm(p + "post_attention_layernorm", h);
    }
    fx.weights.norm("model.norm", h);
    if (!c.tieWordEmbeddings) fx.weights.linear("lm_head", c.vocabularySize, h);
    fx.config = std::move(config);
    return fx;
}

// Jamba: "model.embed_tokens", per layer "self_attn" q/k/v/o or the selective scan "mamba", "feed_forward"
// (router and stacked switch_mlp when sparse, else gate/up/down), the two norms; "model.final_layernorm";
// "lm_head" when untied.
inline ModelFixture jambaFixture(Json config) {
    const auto c = loading::decodeDocument<JambaConfiguration>(config);
    const int h = c.hiddenSize, di = c.innerSize(), n = c.mambaDState, r = c.mambaDtRank, f = c.intermediateSize;
    const int d = h / std::max(c.numAttentionHeads, 1);
    ModelFixture fx;
    fx.weights.embedding("model.embed_tokens", c.vocabSize, h);
    for (size_t i = 0; i < c.layersBlockType.size(); ++i) {
        const std::string p = layerPrefix(static_cast<int>(i));
        if (c.isAttentionLayer(i)) {
            fx.weights.linear(p + "self_attn.q_proj", c.numAttentionHeads * d, h)
                .linear(p + "self_attn.k_proj", c.numKeyValueHeads * d, h)
                .linear(p + "self_attn.v_proj", c.numKeyValueHeads * d, h)
                .linear(p + "self_attn.o_proj", h, c.numAttentionHeads * d);
        } else {
            const std::string m = p + "mamba.";
            fx.weights.linear(m + "in_proj", 2 * di, h, c.mambaProjBias)
                .tensor(m + "conv1d.weight", {di, c.mambaDConv, 1});
            if (c.mambaConvBias) fx.weights.tensor(m + "conv1d.bias", {di});
            fx.weights.linear(m + "x_proj", r + 2 * n, di)
                .linear(m + "dt_proj", di, r, true)
                .linear(m + "out_proj", h, di, c.mambaProjBias)
                .norm(m + "dt_layernorm", r)
                .norm(m + "b_layernorm", n)
                .norm(m + "c_layernorm", n)
                .tensor(m + "A_log", {di, n})
                .tensor(m + "D", {di});
        }
        if (c.isSparse()) {
            fx.weights.linear(p + "feed_forward.router", c.numExperts, h);
            addExperts(fx.weights, p + "feed_forward", c.numExperts, gluExperts(h, f), true);
        } else {
            fx.weights.linear(p + "feed_forward.gate_proj", f, h)
                .linear(p + "feed_forward.up_proj", f, h)
                .linear(p + "feed_forward.down_proj", h, f);
        }
        fx.weights.norm(p + "input_layernorm", h).norm(p + "pre_ff_layernorm", h);
    }
    fx.weights.norm("model.final_layernorm", h);
    if (!c.tieWordEmbeddings) fx.weights.linear("lm_head", c.vocabSize, h);
    fx.config = std::move(config);
    return fx;
}

// A checkpoint map with every 3-D convolution kernel in the raw [C, 1, K] layout.
inline runtime::WeightMap withRawConvKernels(runtime::WeightMap weights) {
    for (auto& [key, value] : weights)
        if (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3) value = rawConvKernel(value);
    return weights;
}

// The fixture's values as a raw checkpoint (kernels [C, 1, K], then `raw` applied) and as the model's
// sanitize() makes it from that; both written as F32 entries.
template <class M>
std::pair<ModelFixture, ModelFixture> rawAndConverted(
    const ModelFixture& f, const M& model,
    const std::function<runtime::WeightMap(runtime::WeightMap)>& raw = [](runtime::WeightMap w) { return w; }) {
    const auto toRaw = [&](runtime::WeightMap w) { return raw(withRawConvKernels(std::move(w))); };
    return {rewrittenFixture(f, toRaw),
            rewrittenFixture(f, [&](runtime::WeightMap w) { return model.sanitize(toRaw(std::move(w))); })};
}

// The fixture in float32 and in 4-bit storage (with the given layers kept in float): logits within 15% of
// the float model's spread, and the quantized model passes the consistency harness.
template <class C, class M>
void expectQuantizedCloseToFloat(ModelFixture f, const std::vector<std::string>& floatLayers) {
    auto plain = fixtureModel<C, M>(f);
    f.storage = brevon::testing::FixtureStorage::affine4;
    for (const auto& layer : floatLayers) f.quantizationOverrides[layer] = false;
    auto quantized = fixtureModel<C, M>(f);
    const tensor::Array ids = tokenRow({5, 9, 100, 3, 42, 7});
    const tensor::Array reference = (*plain)(ids, {});
    EXPECT_LT(maxDifference((*quantized)(ids, {}), reference), 0.15f * spreadOf(reference));
    expectConsistent(*quantized, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace brevon::architectures::testing
