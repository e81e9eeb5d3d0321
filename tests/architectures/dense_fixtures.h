/*
 * Builds small in-memory checkpoints for the architecture tests. A builder reads the dimensions
 * from the JSON, adds the token embedding, then the entries of each block, then the closing
 * entries such as a final norm or output head, and stores the config in the fixture last. Linear
 * shapes are given as output rows, then input columns, so a projection back to the hidden size has
 * the hidden size first. Whether a head is written follows the tie flag in some builders and is
 * fixed in others, and the default for a missing flag differs between architectures. The builders
 * share no state, and nothing is written to disk here.
 */
#pragma once

// Fixture writers of the dense decoder architectures: each turns a config.json object into a model
// fixture whose entries are the architecture's checkpoint weight names, written from the architecture's
// own list (never read back from the model's parameter tree, so a wrong module key fails the load).

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/json/json.h"
#include "tests/testing/model_fixture.h"

namespace brevon::architectures::testing {

using brevon::testing::ModelFixture;
using json::Json;

// The trailing dot is part of the result, so names are appended directly: layer 1 gives
// "model.layers.1." and then "model.layers.1.mlp.up_proj". Architectures with another root build
// their prefix themselves.
inline std::string layerPrefix(int i) { return "model.layers." + std::to_string(i) + "."; }

// Llama/Mistral; also Qwen2 and MiMo (q/k/v biases) and Mistral3 (no biases) with the flags below.
inline ModelFixture llamaFixture(Json config, bool qkvBias = false) {
    // The dimensions are copied into ints up front, which is what allows the config to be moved
    // away at the end.
    const int h = config["hidden_size"], n = config["num_attention_heads"], layers = config["num_hidden_layers"];
    // Without a key/value head count there is no grouping, and k equals n.
    const int k = config.value("num_key_value_heads", n);
    // An explicit head_dim wins over h / n, so n * d need not equal h. That is why the attention
    // shapes below use n * d on one side and h on the other.
    const int d = config.value("head_dim", h / n), inter = config["intermediate_size"], v = config["vocab_size"];
    const bool attentionBias = config.value("attention_bias", false), mlpBias = config.value("mlp_bias", false);
    // When layer_types is present its length sets the block count and num_hidden_layers is not
    // used for it, so a two-entry list gives two blocks.
    const int blocks = config.contains("layer_types") ? static_cast<int>(config["layer_types"].size()) : layers;
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < blocks; ++i) {
        const std::string p = layerPrefix(i);
        // With h = 64, n = 2, k = 1 and d = 32, q_proj is 64 x 64 while k_proj and v_proj are 32 x
        // 64. The qkvBias flag reaches these three alone; o_proj follows attention_bias from the
        // config.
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
    // No output head is added here, whatever the tie flag says. A caller that needs one uses
    // withHead.
    f.weights.norm("model.norm", h);
    f.config = std::move(config);
    return f;
}

// Adds "lm_head.weight" [V, H] (with a bias when asked).
inline ModelFixture withHead(ModelFixture f, bool bias = false) {
    // Takes both sizes from the fixture's stored config, so it has to be called after a builder
    // has filled that in, and the config must have vocab_size and hidden_size at its top level.
    f.weights.linear("lm_head", f.config["vocab_size"], f.config["hidden_size"], bias);
    return f;
}

// Phi3: fused "qkv_proj" and "gate_up_proj", no biases; "lm_head" when untied.
inline ModelFixture phi3Fixture(Json config) {
    const int h = config["hidden_size"], n = config["num_attention_heads"], k = config["num_key_value_heads"];
    // The head width is always h / n here; a head_dim key would have no effect.
    const int d = h / n, inter = config["intermediate_size"], v = config["vocab_size"];
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < static_cast<int>(config["num_hidden_layers"]); ++i) {
        const std::string p = layerPrefix(i);
        // One matrix holds the queries of n heads and the keys and values of k heads each: (2 + 2
        // * 1) * 32 = 128 rows for 64 columns. The fused gate_up_proj likewise has twice the
        // feed-forward width.
        f.weights.linear(p + "self_attn.qkv_proj", (n + 2 * k) * d, h)
            .linear(p + "self_attn.o_proj", h, n * d)
            .linear(p + "mlp.gate_up_proj", 2 * inter, h)
            .linear(p + "mlp.down_proj", h, inter)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h);
    }
    f.weights.norm("model.norm", h);
    // A missing flag counts as untied and gives a head. The phi3 row of the tests sets it to true,
    // so none is written there.
    if (!config.value("tie_word_embeddings", false)) f.weights.linear("lm_head", v, h);
    f.config = std::move(config);
    return f;
}

// Starcoder2: layer norms with bias, biased projections, "c_fc"/"c_proj"; "lm_head" when untied.
inline ModelFixture starcoder2Fixture(Json config) {
    const int h = config["hidden_size"], n = config["num_attention_heads"], k = config["num_key_value_heads"];
    // The vocabulary size is optional for this architecture, and the fallback applies only if the
    // key is absent.
    const int d = h / n, inter = config["intermediate_size"], v = config.value("vocab_size", 49152);
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < static_cast<int>(config["num_hidden_layers"]); ++i) {
        const std::string p = layerPrefix(i);
        // Here the biases are fixed, not read from the config: the projections and norms of a
        // block all carry one.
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
    // The default is the opposite of Phi3's: a missing flag means tied and no head. When a head is
    // written it has no bias, unlike the block's projections.
    if (!config.value("tie_word_embeddings", true)) f.weights.linear("lm_head", v, h);
    f.config = std::move(config);
    return f;
}

// Phi: every linear layer and layer norm with a bias, "dense", "fc1"/"fc2", "final_layernorm", "lm_head".
inline ModelFixture phiFixture(Json config) {
    // A missing key/value head count falls back to n, as in llamaFixture.
    const int h = config["hidden_size"], n = config["num_attention_heads"], k = config.value("num_key_value_heads", n);
    const int d = h / n, inter = config["intermediate_size"], v = config["vocab_size"];
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < static_cast<int>(config["num_hidden_layers"]); ++i) {
        const std::string p = layerPrefix(i);
        // The query projection is written as h x h, which equals n * d rows when n divides h, as
        // with 64 = 2 * 32. A block has a single norm, since there is no post-attention one.
        f.weights.linear(p + "self_attn.q_proj", h, h, true)
            .linear(p + "self_attn.k_proj", k * d, h, true)
            .linear(p + "self_attn.v_proj", k * d, h, true)
            .linear(p + "self_attn.dense", h, n * d, true)
            .norm(p + "input_layernorm", h, true)
            .linear(p + "mlp.fc1", inter, h, true)
            .linear(p + "mlp.fc2", h, inter, true);
    }
    // The head is written without looking at the tie flag, and it has a bias like the rest.
    f.weights.norm("model.final_layernorm", h, true).linear("lm_head", v, h, true);
    f.config = std::move(config);
    return f;
}

// Cohere: no biases on projections, layer norms with bias, no "lm_head".
inline ModelFixture cohereFixture(Json config) {
    const int h = config["hidden_size"], n = config["num_attention_heads"], k = config["num_key_value_heads"];
    const int d = h / n, inter = config["intermediate_size"], v = config["vocab_size"];
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < static_cast<int>(config["num_hidden_layers"]); ++i) {
        const std::string p = layerPrefix(i);
        // A block has one norm, input_layernorm, and the bias flag on it is the only bias in the
        // block.
        f.weights.linear(p + "self_attn.q_proj", n * d, h)
            .linear(p + "self_attn.k_proj", k * d, h)
            .linear(p + "self_attn.v_proj", k * d, h)
            .linear(p + "self_attn.o_proj", h, n * d)
            .linear(p + "mlp.gate_proj", inter, h)
            .linear(p + "mlp.up_proj", inter, h)
            .linear(p + "mlp.down_proj", h, inter)
            .norm(p + "input_layernorm", h, true);
    }
    // The final norm has a bias as well, so its entry comes with two tensors to load. The model
    // reuses the embedding for its output, so the builder ends here.
    f.weights.norm("model.norm", h, true);
    f.config = std::move(config);
    return f;
}

// GLM4: q/k/v biases when "attention_bias", fused "gate_up_proj", four norms; "lm_head" when untied.
inline ModelFixture glm4Fixture(Json config) {
    const int h = config["hidden_size"], n = config["num_attention_heads"], k = config["num_key_value_heads"];
    // Read without a default, so the config has to contain the key even when the fallback on the
    // next line is wanted.
    const int headDim = config["head_dim"];
    // Zero or a negative head_dim means "not set" and gives h / n. With h = 64 and n = 2, a
    // head_dim of 0 ends up as 32.
    const int d = headDim >= 1 ? headDim : h / n, inter = config["intermediate_size"], v = config["vocab_size"];
    const bool bias = config["attention_bias"];
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < static_cast<int>(config["num_hidden_layers"]); ++i) {
        const std::string p = layerPrefix(i);
        // The attention_bias flag covers q, k and v; o_proj stays without a bias even when it is
        // true. The fused gate_up_proj has 2 * inter rows because both halves share one matrix.
        f.weights.linear(p + "self_attn.q_proj", n * d, h, bias)
            .linear(p + "self_attn.k_proj", k * d, h, bias)
            .linear(p + "self_attn.v_proj", k * d, h, bias)
            .linear(p + "self_attn.o_proj", h, n * d)
            .linear(p + "mlp.gate_up_proj", 2 * inter, h)
            .linear(p + "mlp.down_proj", h, inter)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h)
            .norm(p + "post_self_attn_layernorm", h)
            .norm(p + "post_mlp_layernorm", h);
    }
    f.weights.norm("model.norm", h);
    // Untied is the default when the flag is missing.
    if (!config.value("tie_word_embeddings", false)) f.weights.linear("lm_head", v, h);
    f.config = std::move(config);
    return f;
}

// InternLM2: "tok_embeddings", grouped "wqkv"/"wo" (biased unless "bias" is false), "feed_forward.w1/w2/w3",
// "attention_norm"/"ffn_norm", "output" when untied.
inline ModelFixture internLM2Fixture(Json config) {
    const int h = config["hidden_size"], n = config["num_attention_heads"], k = config.value("num_key_value_heads", n);
    const int d = h / n, inter = config["intermediate_size"], v = config["vocab_size"];
    // Biases are on unless the config turns them off, so leaving out the key yields biased
    // attention weights.
    const bool bias = config.value("bias", true);
    ModelFixture f;
    f.weights.embedding("model.tok_embeddings", v, h);
    for (int i = 0; i < static_cast<int>(config["num_hidden_layers"]); ++i) {
        const std::string p = layerPrefix(i);
        // The combined matrix has (n + 2 * k) * d rows, 128 for the test config. In the
        // feed-forward part w2 is the one that maps back to the hidden size, so its shape is the
        // reverse of w1 and w3.
        f.weights.linear(p + "attention.wqkv", (n + 2 * k) * d, h, bias)
            .linear(p + "attention.wo", h, n * d, bias)
            .linear(p + "feed_forward.w1", inter, h)
            .linear(p + "feed_forward.w2", h, inter)
            .linear(p + "feed_forward.w3", inter, h)
            .norm(p + "attention_norm", h)
            .norm(p + "ffn_norm", h);
    }
    f.weights.norm("model.norm", h);
    // The untied head is called "output" here, so withHead, which writes "lm_head", would not fit.
    if (!config.value("tie_word_embeddings", false)) f.weights.linear("output", v, h);
    f.config = std::move(config);
    return f;
}

// OpenELM, from the per-layer head counts and feed-forward widths of its configuration.
template <class OpenElmConfiguration>
ModelFixture openELMFixture(Json config, const OpenElmConfiguration& c) {
    // The configuration type is a template parameter, so this header needs no include for it. Any
    // type with the members used below will do.
    const int dim = c.modelDim, d = c.headDimensions;
    ModelFixture f;
    f.weights.embedding("transformer.token_embeddings", c.vocabularySize, dim);
    // The count comes from the configuration, and the per-layer head lists are indexed with i, so
    // they must have at least that many elements.
    for (size_t i = 0; i < static_cast<size_t>(c.numTransformerLayers); ++i) {
        const std::string p = "transformer.layers." + std::to_string(i) + ".";
        // Heads and width are looked up again for each layer because they may differ between
        // layers, while d is the same for all of them.
        const int heads = c.numQueryHeads[i], kv = c.kvHeads[i], inter = c.ffnWidth(i);
        // The fused matrix has (heads + 2 * kv) * d rows, and the output projection takes the
        // heads * d query part back to the model width.
        f.weights.linear(p + "attn.qkv_proj", (heads + 2 * kv) * d, dim).linear(p + "attn.out_proj", dim, heads * d);
        // These entries exist only when the configuration normalizes queries and keys, and they
        // cover one head's width d.
        if (c.normalizeQkProjections) f.weights.norm(p + "attn.q_norm", d).norm(p + "attn.k_norm", d);
        // Doubled because proj_1 produces two parts of the feed-forward width, while proj_2 takes
        // a single one back.
        f.weights.linear(p + "ffn.proj_1", 2 * inter, dim)
            .linear(p + "ffn.proj_2", dim, inter)
            .norm(p + "attn_norm", dim)
            .norm(p + "ffn_norm", dim);
    }
    f.weights.norm("transformer.norm", dim);
    // With shared input and output layers the embedding serves as the head, so no separate entry
    // is written.
    if (!c.shareInputOutputLayers) f.weights.linear("lm_head", c.vocabularySize, dim);
    f.config = std::move(config);
    return f;
}

// OLMo 2, OLMo 3 and EXAONE 4: post-norm blocks ("post_attention_layernorm", "post_feedforward_layernorm",
// no input norm), "q_norm"/"k_norm" of n·d and m·d weights, or of d with `perHeadNorms`; "lm_head" when
// "tie_word_embeddings" (defaulting to `tiedByDefault`) is false.
inline ModelFixture postNormFixture(Json config, bool perHeadNorms, bool tiedByDefault) {
    const int h = config["hidden_size"], n = config["num_attention_heads"], layers = config["num_hidden_layers"];
    const int k = config.value("num_key_value_heads", n);
    // An explicit head_dim takes priority over h / n, which matters for the norm widths below as
    // well as for the projections.
    const int d = config.value("head_dim", h / n), inter = config["intermediate_size"], v = config["vocab_size"];
    const bool attentionBias = config.value("attention_bias", false);
    // An mlp_bias key counts for olmo2 only. The other architectures that use this builder get no
    // feed-forward biases even if the key is true.
    const bool mlpBias = config.value("model_type", "") == "olmo2" && config.value("mlp_bias", false);
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < layers; ++i) {
        const std::string p = layerPrefix(i);
        // For n = 2, k = 1 and d = 32, q_norm is 64 wide and k_norm 32 without perHeadNorms, and
        // both are 32 with it. Only the norms depend on that flag; the projection shapes stay the
        // same.
        f.weights.linear(p + "self_attn.q_proj", n * d, h, attentionBias)
            .linear(p + "self_attn.k_proj", k * d, h, attentionBias)
            .linear(p + "self_attn.v_proj", k * d, h, attentionBias)
            .linear(p + "self_attn.o_proj", h, n * d, attentionBias)
            .norm(p + "self_attn.q_norm", perHeadNorms ? d : n * d)
            .norm(p + "self_attn.k_norm", perHeadNorms ? d : k * d)
            .linear(p + "mlp.gate_proj", inter, h, mlpBias)
            .linear(p + "mlp.down_proj", h, inter, mlpBias)
            .linear(p + "mlp.up_proj", inter, h, mlpBias)
            .norm(p + "post_attention_layernorm", h)
            .norm(p + "post_feedforward_layernorm", h);
    }
    f.weights.norm("model.norm", h);
    // An explicit flag in the config overrides the caller's default. With neither an explicit flag
    // nor a true default, the head is written.
    if (!config.value("tie_word_embeddings", tiedByDefault)) f.weights.linear("lm_head", v, h);
    f.config = std::move(config);
    return f;
}

// Ernie 4.5: the Llama names, "use_bias" on all seven projections, "lm_head" when untied.
inline ModelFixture ernie45Fixture(Json config) {
    // A working copy, so that the helper keys added next stay out of the config that is finally
    // stored.
    Json shape = config;
    // Translates the single use_bias switch into the two keys that llamaFixture reads.
    // Attention_bias covers q, k, v and o, and mlp_bias the three feed-forward projections.
    shape["attention_bias"] = shape["mlp_bias"] = config.value("use_bias", false);
    ModelFixture f = llamaFixture(shape);
    // Works before the original config is put back because the copy holds the same vocab_size and
    // hidden_size. The head has no bias even when use_bias is true.
    if (!config.value("tie_word_embeddings", false)) f = withHead(std::move(f));
    // Replaces the working copy stored by llamaFixture with the config as the caller gave it.
    f.config = std::move(config);
    return f;
}

// NanoChat: "transformer.wte", blocks under "transformer.h", no norm weights, no biases, "lm_head" always.
inline ModelFixture nanoChatFixture(Json config) {
    const int h = config["hidden_size"], n = config["num_attention_heads"], layers = config["num_hidden_layers"];
    // The head width follows from h / n alone, and a missing key/value head count means one per
    // query head.
    const int k = config.value("num_key_value_heads", n), d = h / n, inter = config["intermediate_size"];
    const int v = config["vocab_size"];
    ModelFixture f;
    f.weights.embedding("transformer.wte", v, h);
    for (int i = 0; i < layers; ++i) {
        const std::string p = "transformer.h." + std::to_string(i) + ".";
        // The block has no norm entries at all, so the six projections are its complete list. Here
        // c_proj appears under both "attn" and "mlp", and the prefix keeps the two names apart.
        f.weights.linear(p + "attn.c_q", n * d, h)
            .linear(p + "attn.c_k", k * d, h)
            .linear(p + "attn.c_v", k * d, h)
            .linear(p + "attn.c_proj", h, n * d)
            .linear(p + "mlp.c_fc", inter, h)
            .linear(p + "mlp.c_proj", h, inter);
    }
    // Follows the blocks directly, as there is no final norm to write, and does not depend on a
    // tie flag.
    f.weights.linear("lm_head", v, h);
    f.config = std::move(config);
    return f;
}

// Lille-130m: "transformer.tok_embeddings", blocks with "attention" (norm, qkv_proj, out_proj) and
// "feed_forward" (norm, gate/up/down), no head; `feedForward` is the derived width.
inline ModelFixture lilleFixture(Json config, int feedForward) {
    // All four counts are read without a default, under this architecture's own key names.
    const int e = config["n_embd"], n = config["n_head"], k = config["n_kv_heads"], layers = config["n_layer"];
    // With n_embd = 64 and n_head = 2 this gives d = 32, so the fused projection below has (2 + 2
    // * 1) * 32 = 128 rows.
    const int d = e / n, v = config["vocab_size"];
    ModelFixture f;
    f.weights.embedding("transformer.tok_embeddings", v, e);
    for (int i = 0; i < layers; ++i) {
        const std::string p = "transformer.layers." + std::to_string(i) + ".";
        // Each norm belongs to the module it precedes, so its name lies under "attention" or
        // "feed_forward" instead of directly under the block.
        f.weights.norm(p + "attention.norm", e)
            .linear(p + "attention.qkv_proj", (n + 2 * k) * d, e)
            .linear(p + "attention.out_proj", e, n * d)
            .norm(p + "feed_forward.norm", e)
            .linear(p + "feed_forward.gate_proj", feedForward, e)
            .linear(p + "feed_forward.up_proj", feedForward, e)
            .linear(p + "feed_forward.down_proj", e, feedForward);
    }
    f.weights.norm("transformer.norm", e);
    f.config = std::move(config);
    return f;
}

// Little-endian float32 bytes of `values`, for raw entries.
inline std::string float32Bytes(const std::vector<float>& values) {
    // Sized before the copy, with sizeof(float) bytes per value. The number of values has to match
    // the shape given to raw(): shapes {1} and {} both stand for one float, so one value each.
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Apertus: the Llama attention names with per-head "q_norm"/"k_norm", "attention_layernorm" and
// "feedforward_layernorm", an ungated MLP whose "act_fn" holds alpha_p, alpha_n ([1]), beta and eps (0-d)
// near their usual values (different in every layer); "lm_head" when untied.
inline ModelFixture apertusFixture(Json config) {
    const int h = config["hidden_size"], n = config["num_attention_heads"], layers = config["num_hidden_layers"];
    // No head_dim key is considered; the per-head norms below are h / n wide.
    const int k = config.value("num_key_value_heads", n), d = h / n, inter = config["intermediate_size"];
    const int v = config["vocab_size"];
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < layers; ++i) {
        const std::string p = layerPrefix(i);
        // Makes the two alphas differ between layers: layer 0 gets 0.8 and 0.6, layer 1 gets 0.85
        // and 0.55. Loading one layer's values into the other would then change the result.
        const float shift = 0.05f * static_cast<float>(i);
        // The norms for queries and keys have width d, not n * d, since they act on one head at a
        // time. The activation parameters go through raw() because they are neither matrices nor
        // norms and need exact values and shapes.
        f.weights.linear(p + "self_attn.q_proj", n * d, h)
            .linear(p + "self_attn.k_proj", k * d, h)
            .linear(p + "self_attn.v_proj", k * d, h)
            .linear(p + "self_attn.o_proj", h, n * d)
            .norm(p + "self_attn.q_norm", d)
            .norm(p + "self_attn.k_norm", d)
            .linear(p + "mlp.up_proj", inter, h)
            .linear(p + "mlp.down_proj", h, inter)
            .raw(p + "mlp.act_fn.alpha_p", "F32", {1}, float32Bytes({0.8f + shift}))
            .raw(p + "mlp.act_fn.alpha_n", "F32", {1}, float32Bytes({0.6f - shift}))
            .raw(p + "mlp.act_fn.beta", "F32", {}, float32Bytes({0.5f}))
            .raw(p + "mlp.act_fn.eps", "F32", {}, float32Bytes({-1e-6f}))
            .norm(p + "attention_layernorm", h)
            .norm(p + "feedforward_layernorm", h);
    }
    f.weights.norm("model.norm", h);
    // A missing flag means tied, so the test config, which does not set it, gets no head.
    if (!config.value("tie_word_embeddings", true)) f.weights.linear("lm_head", v, h);
    f.config = std::move(config);
    return f;
}

// Baichuan-M1: "W_pack" of hidden + 2·m·d rows and "conv_k"/"conv_v" [1, 1, m, 1, w] per layer with the
// layer's own head counts (taps of order 1, different per head, layer and projection; taps past the
// second are 5), the Llama MLP and norms, "lm_head" when untied.
inline ModelFixture baichuanM1Fixture(Json config) {
    // The convolution width w has no default and sets the last axis of both kernels.
    const int h = config["hidden_size"], layers = config["num_hidden_layers"], w = config["conv_window"];
    const int inter = config["intermediate_size"], v = config["vocab_size"];
    // Holds zero-based layer indices, compared directly with the loop counter below.
    const std::vector<int> sliding = config["sliding_window_layers"];
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < layers; ++i) {
        // Decides which pair of head counts this layer uses, so it has to be known before any
        // shape is worked out.
        const bool swa = std::find(sliding.begin(), sliding.end(), i) != sliding.end();
        // A sliding layer may have its own number of heads and falls back to the general count
        // when the key is absent.
        const int n = swa ? config.value("num_swa_attention_heads", int(config["num_attention_heads"]))
                          : int(config["num_attention_heads"]);
        const int m = swa ? config.value("num_swa_key_value_heads", int(config["num_key_value_heads"]))
                          : int(config["num_key_value_heads"]);
        // Computed per layer, since a different head count changes the head width too: 64 hidden
        // units give 32 with 2 heads, but would give 16 with 4.
        const int d = h / n;
        // Captures the layer's m and i by reference and is used up within the same pass of the
        // loop, so the references stay valid.
        const auto taps = [&](float sign) {
            std::vector<float> t;
            // Heads are the outer loop and taps the inner one, which is the row-major order of the
            // shape [1, 1, m, 1, w] used below.
            for (int g = 0; g < m; ++g) {
                for (int j = 0; j < w; ++j) {
                    const float s = 0.1f * static_cast<float>(g + i);
                    // For head 0 of layer 1, s is 0.1, so conv_k gets 0.5 and 0.9 while conv_v
                    // gets -0.5 and 0.9. The sign changes the first tap alone, which is enough to
                    // tell the key kernel from the value kernel.
                    t.push_back(j == 0 ? sign * (0.6f - s) : j == 1 ? 0.8f + s : 5.0f);
                }
            }
            return float32Bytes(t);
        };
        const std::string p = layerPrefix(i);
        // The query part takes h rows, and keys and values take m * d rows each: 64 + 2 * 1 * 32 =
        // 128. Both kernels have m * w values, matching what taps() returns.
        f.weights.linear(p + "self_attn.W_pack", h + 2 * m * d, h)
            .linear(p + "self_attn.o_proj", h, n * d)
            .raw(p + "self_attn.conv_k", "F32", {1, 1, m, 1, w}, taps(1.0f))
            .raw(p + "self_attn.conv_v", "F32", {1, 1, m, 1, w}, taps(-1.0f))
            .linear(p + "mlp.gate_proj", inter, h)
            .linear(p + "mlp.down_proj", h, inter)
            .linear(p + "mlp.up_proj", inter, h)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h);
    }
    f.weights.norm("model.norm", h);
    // The flag has no fallback here, so a config for this builder has to state it.
    if (!config["tie_word_embeddings"].get<bool>()) f.weights.linear("lm_head", v, h);
    f.config = std::move(config);
    return f;
}

}  // namespace brevon::architectures::testing
