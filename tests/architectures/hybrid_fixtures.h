#pragma once

// Fixture writers of the hybrid architectures, from their checkpoint names, and the raw form of a
// fixture: every entry rewritten (renamed, reshaped, shifted) the way an unconverted checkpoint stores it,
// written as plain float32 bytes so that a model loaded from either form must hold the same values.

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "architectures/lfm2.h"
#include "architectures/lfm2_moe.h"
#include "architectures/qwen3_5.h"
#include "architectures/qwen3_next.h"
#include "tests/architectures/dense_fixtures.h"
#include "tests/architectures/moe_fixtures.h"

namespace brevon::architectures::testing {

using brevon::testing::WeightList;
using NamedArrays = std::vector<std::pair<std::string, tensor::Array>>;

// The raw form of a float32 fixture: `toRaw` maps each (key, value) to the entries stored in its place
// (none to drop it); `extra` entries are added (multi-token-prediction weights, say).
inline ModelFixture rawFixture(const ModelFixture& converted,
                               const std::function<NamedArrays(const std::string&, const tensor::Array&)>& toRaw,
                               const NamedArrays& extra = {}) {
    ModelFixture raw = converted;
    raw.weights.entries.clear();
    raw.storage = brevon::testing::FixtureStorage::float32;
    const auto add = [&](const std::string& key, const tensor::Array& value) {
        const auto floats = value.astype(tensor::float32).toVector<float>();
        std::string bytes(floats.size() * sizeof(float), '\0');
        std::memcpy(bytes.data(), floats.data(), bytes.size());
        raw.weights.raw(key, "F32", value.shape(), std::move(bytes));
    };
    const auto values = brevon::testing::fixtureWeights(converted);
    for (const auto& e : converted.weights.entries)
        for (const auto& [key, value] : toRaw(e.key, values.at(e.key))) add(key, value);
    for (const auto& [key, value] : extra) add(key, value);
    return raw;
}

// LFM2: attention layers "self_attn" (q/k/v/out_proj, q_layernorm, k_layernorm), convolution layers
// "conv" (conv [D, K, 1], in_proj, out_proj, with biases when "conv_bias"), "feed_forward" w1/w2/w3,
// "operator_norm", "ffn_norm", "model.embedding_norm"; no head.
inline ModelFixture lfm2Fixture(Json config) {
    const auto c = loading::decodeDocument<LFM2Configuration>(config);
    const int h = c.hiddenSize, d = c.attentionHeads > 0 ? h / c.attentionHeads : 0, f = c.feedForwardWidth();
    ModelFixture fx;
    fx.weights.embedding("model.embed_tokens", c.vocabularySize, h);
    for (int i = 0; i < c.hiddenLayers; ++i) {
        const std::string p = layerPrefix(i);
        if (c.isAttentionLayer(i)) {
            fx.weights.linear(p + "self_attn.q_proj", c.attentionHeads * d, h)
                .linear(p + "self_attn.k_proj", c.kvHeads * d, h)
                .linear(p + "self_attn.v_proj", c.kvHeads * d, h)
                .linear(p + "self_attn.out_proj", h, c.attentionHeads * d)
                .norm(p + "self_attn.q_layernorm", d)
                .norm(p + "self_attn.k_layernorm", d);
        } else {
            fx.weights.tensor(p + "conv.conv.weight", {h, c.convLCache, 1});
            if (c.convBias) fx.weights.tensor(p + "conv.conv.bias", {h});
            fx.weights.linear(p + "conv.in_proj", 3 * h, h, c.convBias).linear(p + "conv.out_proj", h, h, c.convBias);
        }
        fx.weights.linear(p + "feed_forward.w1", f, c.blockDim())
            .linear(p + "feed_forward.w2", c.blockDim(), f)
            .linear(p + "feed_forward.w3", f, c.blockDim())
            .norm(p + "operator_norm", h)
            .norm(p + "ffn_norm", h);
    }
    fx.weights.norm("model.embedding_norm", h);
    fx.config = std::move(config);
    return fx;
}

// A depthwise kernel [C, K, 1] as raw checkpoints store it, [C, 1, K].
inline tensor::Array rawConvKernel(const tensor::Array& kernel) { return tensor::transpose(kernel, {0, 2, 1}); }

struct QwenHybridShape {
    int hidden, layers, intermediate, heads, kvHeads, headDim, vocabulary, interval;
    int keyHeads, valueHeads, keyDim, valueDim, kernel;
    bool attentionBias, tied;
};

// The experts of one Qwen sparse block under `mlp` ("...mlp."): "gate", the routed experts (per expert, or
// stacked), "shared_expert" and "shared_expert_gate".
inline void qwenSparseBlock(WeightList& w, const std::string& mlp, int hidden, int experts, int expertHidden,
                            int sharedHidden, bool stacked) {
    w.linear(mlp + "gate", experts, hidden);
    addExperts(w, mlp.substr(0, mlp.size() - 1), experts, gluExperts(hidden, expertHidden), stacked);
    w.linear(mlp + "shared_expert.gate_proj", sharedHidden, hidden)
        .linear(mlp + "shared_expert.down_proj", hidden, sharedHidden)
        .linear(mlp + "shared_expert.up_proj", sharedHidden, hidden)
        .linear(mlp + "shared_expert_gate", 1, hidden);
}

// Writes the feed-forward block of layer i under its "mlp." prefix.
using FeedForwardWriter = std::function<void(WeightList&, const std::string& mlp, int layer)>;

// The attention, delta-net and norm entries shared by Qwen3-Next and Qwen3.5 under `prefix` ("model."),
// the delta-net projections written by `projections`; dense feed-forward blocks unless `feedForward` is given.
inline void qwenHybridLayers(ModelFixture& fx, const QwenHybridShape& s, const std::string& prefix,
                             const std::function<void(WeightList&, const std::string&)>& projections,
                             const FeedForwardWriter& feedForward = {}) {
    const int keyWidth = s.keyHeads * s.keyDim, valueWidth = s.valueHeads * s.valueDim;
    fx.weights.embedding(prefix + "embed_tokens", s.vocabulary, s.hidden);
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = prefix + "layers." + std::to_string(i) + ".";
        if ((i + 1) % s.interval != 0) {
            projections(fx.weights, p + "linear_attn.");
            fx.weights.tensor(p + "linear_attn.conv1d.weight", {2 * keyWidth + valueWidth, s.kernel, 1})
                .tensor(p + "linear_attn.dt_bias", {s.valueHeads})
                .tensor(p + "linear_attn.A_log", {s.valueHeads})
                .norm(p + "linear_attn.norm", s.valueDim)
                .linear(p + "linear_attn.out_proj", s.hidden, valueWidth);
        } else {
            fx.weights.linear(p + "self_attn.q_proj", 2 * s.heads * s.headDim, s.hidden, s.attentionBias)
                .linear(p + "self_attn.k_proj", s.kvHeads * s.headDim, s.hidden, s.attentionBias)
                .linear(p + "self_attn.v_proj", s.kvHeads * s.headDim, s.hidden, s.attentionBias)
                .linear(p + "self_attn.o_proj", s.hidden, s.heads * s.headDim, s.attentionBias)
                .norm(p + "self_attn.q_norm", s.headDim)
                .norm(p + "self_attn.k_norm", s.headDim);
        }
        if (feedForward) {
            feedForward(fx.weights, p + "mlp.", i);
        } else {
            fx.weights.linear(p + "mlp.gate_proj", s.intermediate, s.hidden)
                .linear(p + "mlp.down_proj", s.hidden, s.intermediate)
                .linear(p + "mlp.up_proj", s.intermediate, s.hidden);
        }
        fx.weights.norm(p + "input_layernorm", s.hidden).norm(p + "post_attention_layernorm", s.hidden);
    }
    fx.weights.norm(prefix + "norm", s.hidden);
}

// Qwen3-Next: "in_proj_qkvz" and "in_proj_ba"; sparse layers by the step rule (experts per expert unless
// `stackedExperts`); "lm_head" when untied.
inline ModelFixture qwen3NextFixture(Json config, bool stackedExperts = true) {
    const auto c = loading::decodeDocument<Qwen3NextConfiguration>(config);
    const QwenHybridShape s{
        c.hiddenSize,        c.hiddenLayers,       c.intermediateSize,      c.attentionHeads,    c.kvHeads,
        c.resolvedHeadDim(), c.vocabularySize,     c.fullAttentionInterval, c.linearNumKeyHeads, c.linearNumValueHeads,
        c.linearKeyHeadDim,  c.linearValueHeadDim, c.linearConvKernelDim,   c.attentionBias,     c.tieWordEmbeddings};
    ModelFixture fx;
    qwenHybridLayers(
        fx, s, "model.",
        [&](WeightList& w, const std::string& p) {
            w.linear(p + "in_proj_qkvz", 2 * s.keyHeads * s.keyDim + 2 * s.valueHeads * s.valueDim, s.hidden)
                .linear(p + "in_proj_ba", 2 * s.valueHeads, s.hidden);
        },
        [&](WeightList& w, const std::string& mlp, int i) {
            if (c.isSparseLayer(i)) {
                qwenSparseBlock(w, mlp, s.hidden, c.numExperts, c.moeIntermediateSize, c.sharedExpertIntermediateSize,
                                stackedExperts);
            } else {
                w.linear(mlp + "gate_proj", s.intermediate, s.hidden)
                    .linear(mlp + "down_proj", s.hidden, s.intermediate)
                    .linear(mlp + "up_proj", s.intermediate, s.hidden);
            }
        });
    if (!s.tied) fx.weights.linear("lm_head", s.vocabulary, s.hidden);
    fx.config = std::move(config);
    return fx;
}

// Qwen3.5's text model under `prefix` ("model." for "qwen3_5_text"): "in_proj_qkv", "in_proj_z",
// "in_proj_b", "in_proj_a"; sparse blocks on every layer with experts (stacked); `head` ("lm_head") when
// untied.
inline ModelFixture qwen35Fixture(Json config, const std::string& prefix = "model.",
                                  const std::string& head = "lm_head") {
    const Json& text = config.contains("text_config") ? config["text_config"] : config;
    const auto c = loading::decodeDocument<Qwen35TextConfiguration>(text);
    const QwenHybridShape s{
        c.hiddenSize,       c.hiddenLayers,       c.intermediateSize,      c.attentionHeads,    c.kvHeads,
        c.headDim,          c.vocabularySize,     c.fullAttentionInterval, c.linearNumKeyHeads, c.linearNumValueHeads,
        c.linearKeyHeadDim, c.linearValueHeadDim, c.linearConvKernelDim,   c.attentionBias,     c.tieWordEmbeddings};
    ModelFixture fx;
    qwenHybridLayers(
        fx, s, prefix,
        [&](WeightList& w, const std::string& p) {
            w.linear(p + "in_proj_qkv", 2 * s.keyHeads * s.keyDim + s.valueHeads * s.valueDim, s.hidden)
                .linear(p + "in_proj_z", s.valueHeads * s.valueDim, s.hidden)
                .linear(p + "in_proj_b", s.valueHeads, s.hidden)
                .linear(p + "in_proj_a", s.valueHeads, s.hidden);
        },
        [&](WeightList& w, const std::string& mlp, int) {
            if (c.numExperts >= 1) {
                qwenSparseBlock(w, mlp, s.hidden, c.numExperts, c.moeIntermediateSize, c.sharedExpertIntermediateSize,
                                true);
            } else {
                w.linear(mlp + "gate_proj", s.intermediate, s.hidden)
                    .linear(mlp + "down_proj", s.hidden, s.intermediate)
                    .linear(mlp + "up_proj", s.intermediate, s.hidden);
            }
        });
    if (!s.tied) fx.weights.linear(head, s.vocabulary, s.hidden);
    fx.config = std::move(config);
    return fx;
}

// The raw form of a Qwen hybrid entry: convolution kernels [C, 1, K], the one-dimensional input,
// post-attention, final and q/k norm weights stored minus 1 (the gated norm as it is).
inline NamedArrays qwenRawEntry(const std::string& key, const tensor::Array& v) {
    if (key.ends_with("conv1d.weight")) return {{key, rawConvKernel(v)}};
    for (std::string_view suffix : qwen3NextShiftedNorms())
        if (key.ends_with(suffix)) return {{key, v - tensor::Array(1.0f)}};
    return {{key, v}};
}

// LFM2-MoE: the LFM2 mixers, dense feed-forward blocks below "num_dense_layers", sparse layers
// "feed_forward.gate", the experts and "expert_bias" when used. Raw: kernels [D, 1, K], "w1"/"w2"/"w3" and
// experts one by one; `converted`: kernels [D, K, 1], "gate_proj"/"down_proj"/"up_proj", experts stacked.
inline ModelFixture lfm2MoEFixture(Json config, bool converted = false) {
    const auto c = loading::decodeDocument<LFM2MoEConfiguration>(config);
    const int h = c.hiddenSize, d = c.headDimensions();
    ModelFixture fx;
    fx.weights.embedding("model.embed_tokens", c.vocabularySize, h);
    for (int i = 0; i < c.hiddenLayers; ++i) {
        const std::string p = layerPrefix(i);
        if (c.isAttentionLayer(i)) {
            fx.weights.linear(p + "self_attn.q_proj", c.attentionHeads * d, h)
                .linear(p + "self_attn.k_proj", c.kvHeads * d, h)
                .linear(p + "self_attn.v_proj", c.kvHeads * d, h)
                .linear(p + "self_attn.out_proj", h, c.attentionHeads * d)
                .norm(p + "self_attn.q_layernorm", d)
                .norm(p + "self_attn.k_layernorm", d);
        } else {
            fx.weights.tensor(p + "conv.conv.weight",
                              converted ? tensor::Shape{h, c.convLCache, 1} : tensor::Shape{h, 1, c.convLCache});
            if (c.convBias) fx.weights.tensor(p + "conv.conv.bias", {h});
            fx.weights.linear(p + "conv.in_proj", 3 * h, h, c.convBias).linear(p + "conv.out_proj", h, h, c.convBias);
        }
        if (c.usesDenseFeedForward(i)) {
            fx.weights.linear(p + (converted ? "feed_forward.gate_proj" : "feed_forward.w1"), c.intermediateSize, h)
                .linear(p + (converted ? "feed_forward.down_proj" : "feed_forward.w2"), h, c.intermediateSize)
                .linear(p + (converted ? "feed_forward.up_proj" : "feed_forward.w3"), c.intermediateSize, h);
        } else {
            fx.weights.linear(p + "feed_forward.gate", c.numExperts, h);
            if (converted) {
                addExperts(fx.weights, p + "feed_forward", c.numExperts, gluExperts(h, c.moeIntermediateSize), true);
            } else {
                addExperts(fx.weights, p + "feed_forward", c.numExperts,
                           gluExperts(h, c.moeIntermediateSize, "w1", "w2", "w3"), false);
            }
            if (c.useExpertBias) fx.weights.tensor(p + "feed_forward.expert_bias", {c.numExperts});
        }
        fx.weights.norm(p + "operator_norm", h).norm(p + "ffn_norm", h);
    }
    fx.weights.norm("model.embedding_norm", h);
    fx.config = std::move(config);
    return fx;
}

// The weights a raw fixture stores (its raw entries as arrays).
inline runtime::WeightMap rawWeights(const ModelFixture& raw) {
    runtime::WeightMap out;
    for (const auto& e : raw.weights.entries) {
        std::vector<float> values(e.rawBytes.size() / sizeof(float));
        std::memcpy(values.data(), e.rawBytes.data(), e.rawBytes.size());
        out.emplace(e.key, tensor::Array(values, e.shape));
    }
    return out;
}

}  // namespace brevon::architectures::testing
