/*
 * Checks the multi-head attention layer in two ways: parameter names, shapes and refused sizes,
 * then its output against attention worked out one head at a time. The second test reuses the
 * layer's own projections, so it checks the head split, scaling, mask and joining rather than the
 * projections.
 */
#include "tensor/nn/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error.h"
#include "tensor/nn/linear.h"
#include "tensor/ops.h"
#include "tensor/random.h"

namespace tensor::nn {
namespace {

TEST(MultiHeadAttention, ParametersAndRefusals) {
    // Weights are {output, input} features: keys of 6 give {8, 6}, the query size left out falls
    // back to 8, and out_proj maps 4 joined value features to 10.
    MultiHeadAttention attention(8, 2, std::nullopt, 6, 4, 4, 10, true);
    std::vector<std::string> names;
    std::vector<Shape> shapes;
    for (const auto& [name, value] : attention.parameters()) {
        names.push_back(name);
        shapes.push_back(value.shape());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"query_proj.weight", "query_proj.bias", "key_proj.weight", "key_proj.bias",
                                        "value_proj.weight", "value_proj.bias", "out_proj.weight", "out_proj.bias"}));
    EXPECT_EQ(shapes, (std::vector<Shape>{{8, 8}, {8}, {8, 6}, {8}, {4, 4}, {4}, {10, 4}, {10}}));
    EXPECT_EQ(MultiHeadAttention(8, 2).parameters().size(), 4u);  // no biases by default
    // Feature counts must split evenly over the heads: 10 over 4 and 5 value features over 2 leave
    // a remainder.
    EXPECT_THROW(MultiHeadAttention(10, 4), brevon::Error);
    EXPECT_THROW(MultiHeadAttention(8, 0), brevon::Error);
    EXPECT_THROW(MultiHeadAttention(8, 2, std::nullopt, std::nullopt, std::nullopt, 5), brevon::Error);
}

// Per head h: softmax(q_h k_hᵀ / √d + mask) v_h, heads concatenated, then the output projection.
TEST(MultiHeadAttention, MatchesPerHeadAttention) {
    random::seed(7);
    MultiHeadAttention attention(8, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
    eval(attention);
    const Array x = random::normal({1, 3, 8});
    const Array y = random::normal({1, 4, 8});
    // Key 3 hidden by an additive −inf.
    const Array mask = reshape(Array(std::vector<float>{0, 0, 0, -INFINITY}, {4}), {1, 1, 1, 4});
    const Array out = attention(x, y, y, mask);
    ASSERT_EQ(out.shape(), (Shape{1, 3, 8}));

    const auto project = [](const UnaryLayer& layer, const Array& a) { return layer(a); };
    const Array q = project(*attention.queryProj, x), k = project(*attention.keyProj, y),
                v = project(*attention.valueProj, y);
    std::vector<Array> heads;
    for (int h = 0; h < 2; ++h) {
        // Head 0 takes projected features 0 to 3, head 1 takes 4 to 7.
        const auto part = [&](const Array& a) { return index(a, {0, Slice{}, Slice{4 * h, 4 * h + 4}}); };
        const Array scores = matmul(part(q), transpose(part(k))) / std::sqrt(4.0f);
        // Dropping key 3 before the softmax equals masking it, since exp(−inf) = 0.
        const Array visible = index(scores, {Slice{}, Slice{0, 3}});
        heads.push_back(matmul(softmax(visible, -1), index(part(v), {Slice{0, 3}})));
    }
    const Array expected = project(*attention.outProj, concatenate(heads, -1));
    EXPECT_LT(max(abs(index(out, {0}) - expected)).item<float>(), 1e-5f);
}

}  // namespace
}  // namespace tensor::nn
