#pragma once

// Fixture writers of the dense decoder architectures: each turns a config.json object into a model
// fixture whose entries are the architecture's checkpoint weight names, written from the architecture's
// own list (never read back from the model's parameter tree, so a wrong module key fails the load).

#include <string>

#include "support/json/json.h"
#include "tests/testing/model_fixture.h"

namespace brevon::architectures::testing {

using brevon::testing::ModelFixture;
using json::Json;

inline std::string layerPrefix(int i) { return "model.layers." + std::to_string(i) + "."; }

// Llama/Mistral; also Qwen2 and MiMo (q/k/v biases) and Mistral3 (no biases) with the flags below.
inline ModelFixture llamaFixture(Json config, bool qkvBias = false) {
    const int h = config["hidden_size"], n = config["num_attention_heads"], layers = config["num_hidden_layers"];
    const int k = config.value("num_key_value_heads", n);
    const int d = config.value("head_dim", h / n), inter = config["intermediate_size"], v = config["vocab_size"];
    const bool attentionBias = config.value("attention_bias", false), mlpBias = config.value("mlp_bias", false);
    const int blocks = config.contains("layer_types") ? static_cast<int>(config["layer_types"].size()) : layers;
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < blocks; ++i) {
        const std::string p = layerPrefix(i);
        f.weights.linear(p + "self_attn.q_proj", n * d, h, attentionBias || qkvBias)
            .linear(p + "self_attn.k_proj", k * d, h, attentionBias || qkvBias)
            .linear(p + "self_attn.v_proj", k * d, h, attentionBias || qkvBias)
            .linear(p + "self_attn.o_proj", h, n * d, attentionBias)
            .linear(p + "mlp.gate_proj", inter, h, mlpBias)
            .linear(p + "mlp.down_proj", h, inter, mlpBias)
            .linear(p + "mlp.up_proj", inter, h, mlpBias)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h);
    }
    f.weights.norm("model.norm", h);
    f.config = std::move(config);
    return f;
}

// Adds "lm_head.weight" [V, H] (with a bias when asked).
inline ModelFixture withHead(ModelFixture f, bool bias = false) {
    f.weights.linear("lm_head", f.config["vocab_size"], f.config["hidden_size"], bias);
    return f;
}

// Phi3: fused "qkv_proj" and "gate_up_proj", no biases; "lm_head" when untied.
inline ModelFixture phi3Fixture(Json config) {
    const int h = config["hidden_size"], n = config["num_attention_heads"], k = config["num_key_value_heads"];
    const int d = h / n, inter = config["intermediate_size"], v = config["vocab_size"];
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < static_cast<int>(config["num_hidden_layers"]); ++i) {
        const std::string p = layerPrefix(i);
        f.weights.linear(p + "self_attn.qkv_proj", (n + 2 * k) * d, h)
            .linear(p + "self_attn.o_proj", h, n * d)
            .linear(p + "mlp.gate_up_proj", 2 * inter, h)
            .linear(p + "mlp.down_proj", h, inter)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h);
    }
    f.weights.norm("model.norm", h);
    if (!config.value("tie_word_embeddings", false)) f.weights.linear("lm_head", v, h);
    f.config = std::move(config);
    return f;
}

// Starcoder2: layer norms with bias, biased projections, "c_fc"/"c_proj"; "lm_head" when untied.
inline ModelFixture starcoder2Fixture(Json config) {
    const int h = config["hidden_size"], n = config["num_attention_heads"], k = config["num_key_value_heads"];
    const int d = h / n, inter = config["intermediate_size"], v = config.value("vocab_size", 49152);
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < static_cast<int>(config["num_hidden_layers"]); ++i) {
        const std::string p = layerPrefix(i);
        f.weights.linear(p + "self_attn.q_proj", n * d, h, true)
            .linear(p + "self_attn.k_proj", k * d, h, true)
            .linear(p + "self_attn.v_proj", k * d, h, true)
            .linear(p + "self_attn.o_proj", h, n * d, true)
            .linear(p + "mlp.c_fc", inter, h, true)
            .linear(p + "mlp.c_proj", h, inter, true)
            .norm(p + "input_layernorm", h, true)
            .norm(p + "post_attention_layernorm", h, true);
    }
    f.weights.norm("model.norm", h, true);
    if (!config.value("tie_word_embeddings", true)) f.weights.linear("lm_head", v, h);
    f.config = std::move(config);
    return f;
}

}  // namespace brevon::architectures::testing
