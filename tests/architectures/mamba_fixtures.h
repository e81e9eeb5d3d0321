#pragma once

// Fixture writers of the state-space hybrids (Nemotron-H, Falcon-H1, Granite-MoE-hybrid, Jamba), from
// their checkpoint names, in the converted layout (convolution kernels [C, K, 1], experts stacked).

#include <string>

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

}  // namespace brevon::architectures::testing
