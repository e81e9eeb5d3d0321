#pragma once

// Reference forward passes of the two decoder-stack embedders (EmbeddingGemma and the Qwen3 embedding
// model) for one sequence, from the checkpoint's own weights.

#include <string>
#include <vector>

#include "tests/embedders/reference.h"

namespace brevon::embedders::reference {

struct DecoderShape {
    int hidden, layers, heads, kvHeads, headDim;
    double eps;
};

// Grouped-query causal attention of one layer; window 0 means none.
inline Matrix causalAttention(const Matrix& x, const testing::WeightTable& w, const std::string& p,
                              const DecoderShape& s, double base, double scale, int window, bool gemmaNorms) {
    const int length = x.rows, d = s.headDim;
    const Matrix q = linear(x, w, p + "q_proj", false), k = linear(x, w, p + "k_proj", false),
                 v = linear(x, w, p + "v_proj", false);
    auto normScale = [&](const std::string& key) {
        auto weight = vec(w, key);
        if (gemmaNorms) {
            for (auto& value : weight) value += 1.0;
        }
        return weight;
    };
    const auto qScale = normScale(p + "q_norm.weight"), kScale = normScale(p + "k_norm.weight");
    Matrix heads(length, s.heads * d);
    for (int h = 0; h < s.heads; ++h) {
        const int kv = h / (s.heads / s.kvHeads);
        const Matrix qh = rope(rmsNorm(columns(q, h * d, d), qScale, s.eps), d, base);
        const Matrix kh = rope(rmsNorm(columns(k, kv * d, d), kScale, s.eps), d, base);
        const Matrix out = attend(qh, kh, columns(v, kv * d, d), scale,
                                  [&](int i, int j) { return j <= i && (window == 0 || i - j < window); });
        setColumns(heads, out, h * d);
    }
    return linear(heads, w, p + "o_proj", false);
}

}  // namespace brevon::embedders::reference
