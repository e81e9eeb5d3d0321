/*
 * Builds small checkpoints in memory for the architecture tests and holds two checks that run
 * models on them. Each writer reads its dimensions from a JSON configuration, adds entries under
 * checkpoint names with shapes that follow from those dimensions, and moves the configuration into
 * the fixture as the last step, since the reads before it still need it. Ternary projections go in
 * as raw bytes, and a separate reader turns raw entries back into arrays so that the quantized
 * check can complete the weights of its float reference. The other check drives two generations on
 * one model, a failing one first.
 */
#pragma once

// Fixture writers of the Gemma family and BitNet, from each architecture's list of checkpoint names.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model-runtime/generation/generate.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"
#include "tests/model-runtime/generation/library_tokenizer.h"

namespace brevon::architectures::testing {

// Gemma 3 ("qk" norms, four norms per block, an "lm_head" when asked), Gemma 2 (four norms, no q/k norms)
// and Gemma (two norms) share the projection names.
enum class GemmaKind { gemma, gemma2, gemma3 };

inline ModelFixture gemmaFixture(Json config, GemmaKind kind, bool head = false) {
    // `c` is a reference into `config`, not a copy: a multimodal configuration nests the text
    // settings under "text_config", a plain one holds them at the top level. It stays usable only
    // until `config` is moved from.
    const Json& c = config.contains("text_config") ? config["text_config"] : config;
    const int h = c["hidden_size"], n = c["num_attention_heads"], k = c["num_key_value_heads"];
    // The head width is read on its own and need not be h / n. With hidden size 64, 4 heads and a
    // head width of 32, the query projection is 128 by 64, while 2 key/value heads give 64 by 64.
    const int d = c["head_dim"], inter = c["intermediate_size"], v = c["vocab_size"];
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < static_cast<int>(c["num_hidden_layers"]); ++i) {
        const std::string p = layerPrefix(i);
        // `linear` takes the output width first and the input width second, so "o_proj" and
        // "down_proj" have the two swapped against their counterparts.
        f.weights.linear(p + "self_attn.q_proj", n * d, h)
            .linear(p + "self_attn.k_proj", k * d, h)
            .linear(p + "self_attn.v_proj", k * d, h)
            .linear(p + "self_attn.o_proj", h, n * d)
            .linear(p + "mlp.gate_proj", inter, h)
            .linear(p + "mlp.down_proj", h, inter)
            .linear(p + "mlp.up_proj", inter, h)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h);
        if (kind != GemmaKind::gemma) {
            f.weights.norm(p + "pre_feedforward_layernorm", h).norm(p + "post_feedforward_layernorm", h);
        }
        // These norms are as wide as a single head (d), not as the whole projection (n * d),
        // because they apply to queries and keys after the split into heads.
        if (kind == GemmaKind::gemma3) f.weights.norm(p + "self_attn.q_norm", d).norm(p + "self_attn.k_norm", d);
    }
    f.weights.norm("model.norm", h);
    if (head) f.weights.linear("lm_head", v, h);
    // This has to follow the last read through `c`, which may point inside `config`; an earlier
    // move would leave the sizes above reading from an emptied document.
    f.config = std::move(config);
    return f;
}

// Gemma 3n under the checkpoint's "model.language_model." names (sanitize renames them); the AltUp
// coefficient matrices and the output scale are plain (never quantized) entries.
inline ModelFixture gemma3nFixture(Json config) {
    const Json& c = config.contains("text_config") ? config["text_config"] : config;
    const int h = c["hidden_size"], layers = c["num_hidden_layers"], n = c["num_attention_heads"];
    const int k = c["num_key_value_heads"], d = c["head_dim"], v = c["vocab_size"];
    const int vp = c["vocab_size_per_layer_input"], p = c["hidden_size_per_layer_input"];
    const int s = c["altup_num_inputs"], rank = c["laurel_rank"];
    // The feed-forward width of layer i. A plain number or a one-element list serves all layers,
    // so [96] gives 96 for layer 5 too; a longer list is indexed by layer, so [96, 128] gives 128
    // for layer 1 and must have an entry for each layer.
    const auto width = [&](int i) {
        const Json& w = c["intermediate_size"];
        return w.is_array() ? (w.size() == 1 ? static_cast<int>(w[0]) : static_cast<int>(w[static_cast<size_t>(i)]))
                            : static_cast<int>(w);
    };
    const std::string root = "model.language_model.";
    ModelFixture f;
    // The per-layer embedding keeps the values of all layers side by side in one row: with 4
    // layers and p = 8 a row has 32 columns. Its projection from the hidden size has the same
    // output width, so the two can be combined before they are divided among the layers.
    f.weights.embedding(root + "embed_tokens", v, h)
        .embedding(root + "embed_tokens_per_layer", vp, layers * p)
        .linear(root + "per_layer_model_projection", layers * p, h)
        .norm(root + "per_layer_projection_norm", p)
        .norm(root + "norm", h);
    // There is one projection pair fewer than there are inputs: s = 4 writes the indices 0, 1 and
    // 2, and s = 1 writes none.
    for (int j = 0; j + 1 < s; ++j) {
        f.weights.linear(root + "altup_projections." + std::to_string(j), h, h)
            .linear(root + "altup_unembed_projections." + std::to_string(j), h, h);
    }
    for (int i = 0; i < layers; ++i) {
        const std::string l = root + "layers." + std::to_string(i) + ".";
        // The coefficient shapes depend only on s: with s = 4 the correction matrix is 4 by 4 and
        // the prediction matrix 16 by 4, one row for each input and output pair. The two "laurel"
        // projections form a bottleneck, from h down to `rank` and back to h.
        f.weights.linear(l + "self_attn.q_proj", n * d, h)
            .linear(l + "self_attn.k_proj", k * d, h)
            .linear(l + "self_attn.v_proj", k * d, h)
            .linear(l + "self_attn.o_proj", h, n * d)
            .norm(l + "self_attn.q_norm", d)
            .norm(l + "self_attn.k_norm", d)
            .linear(l + "mlp.gate_proj", width(i), h)
            .linear(l + "mlp.up_proj", width(i), h)
            .linear(l + "mlp.down_proj", h, width(i))
            .norm(l + "input_layernorm", h)
            .norm(l + "post_attention_layernorm", h)
            .norm(l + "pre_feedforward_layernorm", h)
            .norm(l + "post_feedforward_layernorm", h)
            .tensor(l + "altup.correct_output_scale", {h})
            .tensor(l + "altup.correction_coefs.weight", {s, s})
            .tensor(l + "altup.prediction_coefs.weight", {s * s, s})
            .linear(l + "altup.modality_router", s, h)
            .norm(l + "altup.router_norm", h)
            .linear(l + "laurel.linear_left", rank, h)
            .linear(l + "laurel.linear_right", h, rank)
            .norm(l + "laurel.post_laurel_norm", h)
            .linear(l + "per_layer_input_gate", p, h)
            .linear(l + "per_layer_projection", h, p)
            .norm(l + "post_per_layer_input_norm", h);
    }
    f.config = std::move(config);
    return f;
}

// A ternary projection's packed codes: random codes 0..2 (weights −1, 0, +1), "weight" U8 [out/4, in].
inline std::string ternaryBytes(int out, int in, uint32_t seed) {
    // One byte holds the codes of four output rows for one input column, so 128 outputs and 64
    // inputs take 32 * 64 = 2048 bytes. `out` has to be a multiple of 4, because the integer
    // division drops a remainder.
    std::string bytes(static_cast<size_t>(out / 4 * in), '\0');
    // The state is unsigned 32-bit arithmetic that wraps around, so a given seed yields the same
    // bytes on each run and platform.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        unsigned value = 0;
        for (int j = 0; j < 4; ++j) {
            // The code is taken from the top byte of the state, since the low bits of a generator
            // with a power-of-two modulus repeat after short periods.
            state = state * 1664525u + 1013904223u;
            // Each code fills two bits, the first row in the lowest pair: the codes 2, 0, 1, 1
            // give 2 + 0 + 16 + 64 = 82. The remainder by 3 keeps the unused bit pattern 3 out of
            // the data.
            value |= ((state >> 24) % 3u) << (2 * j);
        }
        b = static_cast<char>(value);
    }
    return bytes;
}

// The bytes of a one-element float32 scale.
inline std::string float32Bytes(float v) {
    // The bytes are in the host's order, which is also how `rawFixtureWeights` copies them back.
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &v, 4);
    return bytes;
}

// BitNet: seven ternary projections per layer ("weight" U8 and a float32 "weight_scale" of about 0.05),
// the two sub-norms, biases when the configuration asks; "lm_head" when untied.
inline ModelFixture bitnetFixture(Json config) {
    const int h = config["hidden_size"], n = config["num_attention_heads"], layers = config["num_hidden_layers"];
    // Without "num_key_value_heads" each query head has its own key/value head, and without
    // "head_dim" the hidden size is divided evenly among the heads.
    const int k = config.value("num_key_value_heads", n), d = config.value("head_dim", h / n);
    const int inter = config["intermediate_size"], v = config["vocab_size"];
    const bool attentionBias = config.value("attention_bias", false), mlpBias = config.value("mlp_bias", false);
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    uint32_t seed = 1;
    // Writes one projection. The shared `seed` advances on each call, so projections differ in
    // their codes, and the scale is computed after the increment: the first call draws its codes
    // from seed 1 but takes its scale from 2, giving 0.05 + 0.02 = 0.07. The scales cycle between
    // 0.05 and 0.09, which lets a mixed-up scale show in the logits.
    const auto ternary = [&](const std::string& stem, int out, int in, bool bias) {
        f.weights.raw(stem + ".weight", "U8", {out / 4, in}, ternaryBytes(out, in, seed++));
        f.weights.raw(stem + ".weight_scale", "F32", {1}, float32Bytes(0.05f + 0.01f * static_cast<float>(seed % 5)));
        if (bias) f.weights.tensor(stem + ".bias", {out});
    };
    for (int i = 0; i < layers; ++i) {
        const std::string p = layerPrefix(i);
        ternary(p + "self_attn.q_proj", n * d, h, attentionBias);
        ternary(p + "self_attn.k_proj", k * d, h, attentionBias);
        ternary(p + "self_attn.v_proj", k * d, h, attentionBias);
        ternary(p + "self_attn.o_proj", h, n * d, attentionBias);
        ternary(p + "mlp.gate_proj", inter, h, mlpBias);
        ternary(p + "mlp.up_proj", inter, h, mlpBias);
        ternary(p + "mlp.down_proj", h, inter, mlpBias);
        f.weights.norm(p + "self_attn.attn_sub_norm", h)
            .norm(p + "mlp.ffn_sub_norm", inter)
            .norm(p + "input_layernorm", h)
            .norm(p + "post_attention_layernorm", h);
    }
    f.weights.norm("model.norm", h);
    // A configuration without the key counts as tied, so no output head is written for it.
    if (!config.value("tie_word_embeddings", true)) f.weights.linear("lm_head", v, h);
    f.config = std::move(config);
    return f;
}

// The raw entries of a fixture as arrays (U8 and F32 only).
inline runtime::WeightMap rawFixtureWeights(const ModelFixture& fixture) {
    runtime::WeightMap out;
    for (const auto& e : fixture.weights.entries) {
        // Other entries are skipped because their values are generated from the fixture's settings
        // and have no bytes stored here.
        if (e.init != brevon::testing::FixtureEntry::Init::raw) continue;
        if (e.rawDtype == "U8") {
            out.insert_or_assign(e.key, tensor::Array(std::vector<uint8_t>(e.rawBytes.begin(), e.rawBytes.end()),
                                                      e.shape, tensor::uint8));
        } else {
            // Whatever is not "U8" is read as float32, four bytes to a value, so a raw entry of
            // another type would be misread without an error.
            std::vector<float> values(e.rawBytes.size() / 4);
            std::memcpy(values.data(), e.rawBytes.data(), e.rawBytes.size());
            out.insert_or_assign(e.key, tensor::Array(values, e.shape));
        }
    }
    return out;
}

// The model loaded from the 4-bit form of `fixture` against the float model holding the same dequantized
// values (through its own sanitize): the logits agree to 1e-3 of their spread (fourBitShare).
template <class C, class M>
void expectQuantizedMatchesDequantized(ModelFixture fixture, const std::vector<int32_t>& prompt) {
    // `fixture` is a copy, so the caller's one keeps its storage. The switch comes before both
    // uses below, so that the quantized model and the dequantized values start from the same 4-bit
    // form.
    fixture.storage = brevon::testing::FixtureStorage::affine4;
    auto quantized = fixtureModel<C, M>(fixture);
    M reference(loading::decodeDocument<C>(fixture.config));
    auto values = brevon::testing::dequantizedFixtureWeights(fixture);
    // Raw entries replace values of the same key or are added, which gives the reference the
    // ternary codes and scales exactly as they were written.
    for (auto& [key, value] : rawFixtureWeights(fixture)) values.insert_or_assign(key, value);
    reference.update(reference.sanitize(std::move(values)), tensor::nn::VerifyUpdate::all);
    const auto a = (*quantized)(tokenRow(prompt), {});
    const auto b = reference(tokenRow(prompt), {});
    EXPECT_LE(maxDifference(a, b), fourBitShare() * spreadOf(b));
}

// A model whose attention updates its caches itself, asked for a quantized key/value cache: that
// generation ends with "<modelType> does not support a quantized key/value cache" once the caches are
// quantized, and a second generation on the same model, without quantization, still answers.
inline void expectQuantizedCacheEndsTheGeneration(std::shared_ptr<runtime::LanguageModel> model,
                                                  const std::string& modelType, const std::vector<int32_t>& prompt) {
    const generation::GenerationContext context{model, generation::testing::qwen3Tokenizer(), {}};
    const runtime::LMInput input(tensor::Array(prompt, {static_cast<int>(prompt.size())}, tensor::int32));
    runtime::GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = 4;
    parameters.kvBits = 8;
    parameters.kvGroupSize = 32;
    // With a start of 0 the caches qualify for quantization from the beginning, so a run of four
    // tokens is long enough to reach the refusal.
    parameters.quantizedKVStart = 0;
    // Both the creation of the stream and the reading of it are inside the block, since the error
    // may come from either. The loop discards its events and exists to drive the generation on.
    try {
        auto stream = generation::generateTokens(input, std::nullopt, parameters, context, false, std::nullopt);
        while (stream.next()) {
        }
        ADD_FAILURE() << "the quantized generation finished";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), modelType + " does not support a quantized key/value cache");
        EXPECT_EQ(e.errorKind(), ErrorKind::invalidInput);
    }
    // Only the bit count is cleared; temperature 0 and the limit of four tokens still apply. The
    // second stream makes its own run on the same model object, so state left behind by the failed
    // run would show here.
    parameters.kvBits = std::nullopt;
    auto stream = generation::generateTokens(input, std::nullopt, parameters, context, false, std::nullopt);
    int tokens = 0;
    while (auto event = stream.next()) tokens += event->token().has_value();
    // Events without a token add 0 to the count. The exact comparison also means that a stream
    // ending before its limit fails the check.
    EXPECT_EQ(tokens, 4);
}

}  // namespace brevon::architectures::testing
