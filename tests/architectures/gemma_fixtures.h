#pragma once

// Fixture writers of the Gemma family and BitNet, from each architecture's list of checkpoint names.

#include <string>

#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures::testing {

// Gemma 3 ("qk" norms, four norms per block, an "lm_head" when asked), Gemma 2 (four norms, no q/k norms)
// and Gemma (two norms) share the projection names.
enum class GemmaKind { gemma, gemma2, gemma3 };

inline ModelFixture gemmaFixture(Json config, GemmaKind kind, bool head = false) {
    const Json& c = config.contains("text_config") ? config["text_config"] : config;
    const int h = c["hidden_size"], n = c["num_attention_heads"], k = c["num_key_value_heads"];
    const int d = c["head_dim"], inter = c["intermediate_size"], v = c["vocab_size"];
    ModelFixture f;
    f.weights.embedding("model.embed_tokens", v, h);
    for (int i = 0; i < static_cast<int>(c["num_hidden_layers"]); ++i) {
        const std::string p = layerPrefix(i);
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
        if (kind == GemmaKind::gemma3) f.weights.norm(p + "self_attn.q_norm", d).norm(p + "self_attn.k_norm", d);
    }
    f.weights.norm("model.norm", h);
    if (head) f.weights.linear("lm_head", v, h);
    f.config = std::move(config);
    return f;
}

// The model loaded from the 4-bit form of `fixture` against the float model holding the same dequantized
// values (through its own sanitize): the logits agree to 1e-3 of their spread.
template <class C, class M>
void expectQuantizedMatchesDequantized(ModelFixture fixture, const std::vector<int32_t>& prompt) {
    fixture.storage = brevon::testing::FixtureStorage::affine4;
    auto quantized = fixtureModel<C, M>(fixture);
    M reference(loading::decodeDocument<C>(fixture.config));
    reference.update(reference.sanitize(brevon::testing::dequantizedFixtureWeights(fixture)),
                     tensor::nn::VerifyUpdate::all);
    const auto a = (*quantized)(tokenRow(prompt), {});
    const auto b = reference(tokenRow(prompt), {});
    EXPECT_LE(maxDifference(a, b), 1e-3f * spreadOf(b));
}

}  // namespace brevon::architectures::testing
