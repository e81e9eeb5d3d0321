/*
 * Checks layers that hold one weight matrix for each expert and apply those picked by an index
 * array. SwitchGLU may sort its (token, expert) pairs by expert before the products and restore
 * their order afterwards, so both paths are compared with a plain loop over the pairs and with
 * each other. The remaining tests cover the parameters and quantized form of SwitchLinear, and the
 * sort and unsort steps on their own.
 */
#include "model-runtime/switch_layers.h"

#include <gtest/gtest.h>

#include "support/error.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tests/model-runtime/cache/cache_test_util.h"

namespace brevon::runtime {
namespace {

using testing::maxAbsDiff;
using testing::randomNormal;

// Takes the generator's raw output modulo the expert count, which makes the indices the same with
// any standard library; the distributions would not guarantee that. A token may draw the same
// expert twice.
Array randomIndices(const tensor::Shape& shape, int experts, uint32_t seed) {
    std::mt19937 gen(seed);
    size_t n = 1;
    for (int d : shape) n *= static_cast<size_t>(d);
    std::vector<int32_t> v(n);
    for (auto& i : v) i = static_cast<int32_t>(gen() % static_cast<uint32_t>(experts));
    return Array(v, shape);
}

// The expert MLP written per (token, expert) pair.
Array referenceGLU(const SwitchGLU& glu, const Array& x, const Array& indices) {
    const int T = x.shape(0), k = indices.shape(1);
    std::vector<Array> rows;
    for (int t = 0; t < T; ++t) {
        Array xt = tensor::slice(x, {t, 0}, {t + 1, x.shape(1)});
        std::vector<Array> perExpert;
        for (int j = 0; j < k; ++j) {
            const int e = tensor::index(indices, {t, j}).item<int>();
            // Weights are stored as [experts, output, input]. Taking one expert and transposing
            // gives [input, output], the form needed to multiply a row vector from the left.
            auto w = [&](const SwitchLinear& l) { return tensor::transpose(tensor::take(l.weight, e, 0)); };
            Array g = tensor::matmul(xt, w(*glu.gateProj));
            Array u = tensor::matmul(xt, w(*glu.upProj));
            perExpert.push_back(tensor::matmul(tensor::silu(g) * u, w(*glu.downProj)));
        }
        // One token's results form [k, D], and stacking the tokens gives [T, k, D], the layout the
        // layer returns.
        rows.push_back(tensor::concatenate(perExpert, 0));
    }
    return tensor::stack(rows, 0);
}

TEST(SwitchGLU, SortedAndUnsortedPathsAgreeWithThePerPairProduct) {
    SwitchGLU glu(16, 32, 8, [](const Array& a) { return tensor::silu(a); });
    for (int tokens : {8, 7, 1}) {  // 64 pairs sort, 56 and 8 do not
        SCOPED_TRACE(tokens);
        const Array x = randomNormal({tokens, 16}, 10 + tokens);
        const Array idx = randomIndices({tokens, 8}, 8, 20 + tokens);
        Array y = glu(x, idx);
        EXPECT_EQ(y.shape(), (tensor::Shape{tokens, 8, 16}));
        EXPECT_LT(maxAbsDiff(y, referenceGLU(glu, x, idx)), 1e-4f);
    }
    // The same inputs through both paths: 64 pairs sort, the first 63 of them do not.
    const Array x = randomNormal({64, 16}, 1);
    const Array idx = randomIndices({64, 1}, 8, 2);
    Array sorted = glu(x, idx);
    Array unsorted = glu(tensor::slice(x, {0, 0}, {63, 16}), tensor::slice(idx, {0, 0}, {63, 1}));
    // Leaving out the last token changes only the path taken, so the remaining 63 results must
    // agree closely.
    EXPECT_LT(maxAbsDiff(tensor::slice(sorted, {0, 0, 0}, {63, 1, 16}), unsorted), 1e-5f);

    // One decode token with k = 8: no sort, [1, 1, 8, D].
    Array one = glu(randomNormal({1, 1, 16}, 3), randomIndices({1, 1, 8}, 8, 4));
    EXPECT_EQ(one.shape(), (tensor::Shape{1, 1, 8, 16}));
}

TEST(SwitchLinear, ParametersBiasAndQuantizedForm) {
    SwitchLinear noBias(16, 8, 4, false);
    auto names = [](const tensor::nn::Module& m) {
        std::vector<std::string> out;
        for (const auto& [n, a] : m.parameters()) out.push_back(n);
        return out;
    };
    EXPECT_EQ(names(noBias), std::vector<std::string>{"weight"});
    SwitchLinear withBias(16, 8, 4, true);
    EXPECT_EQ(names(withBias), (std::vector<std::string>{"weight", "bias"}));
    EXPECT_EQ(withBias.bias->shape(), (tensor::Shape{4, 8}));
    EXPECT_EQ(tensor::max(tensor::abs(*withBias.bias)).item<float>(), 0.0f);
    EXPECT_EQ(withBias.weight.shape(), (tensor::Shape{4, 8, 16}));
    // The initial weights are bounded by sqrt(1 / 16) = 0.25 for 16 inputs.
    EXPECT_LE(tensor::max(tensor::abs(withBias.weight)).item<float>(), 0.25f);

    // Rows of 64 inputs hold exactly one quantization group of 64.
    SwitchLinear layer(64, 8, 4, randomNormal({4, 8, 64}, 1), randomNormal({4, 8}, 2));
    auto q = std::dynamic_pointer_cast<QuantizedSwitchLinear>(layer.toQuantized(64, 8, tensor::QuantMode::affine));
    ASSERT_TRUE(q);
    EXPECT_EQ(names(*q), (std::vector<std::string>{"weight", "bias", "scales", "biases"}));
    // Quantized weights are frozen, so training must find nothing to update.
    EXPECT_TRUE(q->trainableParameters().empty());
    // The bias is carried over unquantized, hence the exact comparison.
    EXPECT_EQ(maxAbsDiff(*q->bias, *layer.bias), 0.0f);
    EXPECT_EQ(q->bits(), 8);

    // The extra axis of 1 broadcasts against the 2 experts of each token, giving [5, 2, 1, 8].
    const Array x = randomNormal({5, 1, 1, 64}, 3);
    const Array idx = randomIndices({5, 2}, 4, 4);
    Array dense = layer(x, idx);
    EXPECT_EQ(dense.shape(), (tensor::Shape{5, 2, 1, 8}));
    EXPECT_LT(maxAbsDiff((*q)(x, idx), dense), 0.1f);
    EXPECT_THROW(q->toQuantized(64, 4, tensor::QuantMode::affine), brevon::Error);
}

TEST(SwitchLayers, GatherSortAndScatterUnsort) {
    Array x = tensor::expandDims(Array({0.f, 1.f, 2.f}, {3, 1}), -2);  // [3, 1, 1]
    Array idx = Array({2, 0, 1, 0, 2, 1}, {3, 2}, tensor::int32);
    // The flat indices 2 0 1 0 2 1 are taken in the order of positions 1 3 2 5 0 4. Halving a
    // position gives its token, so the rows become 0 1 1 2 0 2. Pairs with the same expert keep
    // their original order, and the expected rows rely on it.
    auto [rows, sortedIdx, inverse] = gatherSort(x, idx);
    EXPECT_EQ(sortedIdx.toVector<int>(), (std::vector<int>{0, 0, 1, 1, 2, 2}));
    // Each pair keeps its token's row.
    EXPECT_EQ(tensor::flatten(rows).toVector<float>(), (std::vector<float>{0, 1, 1, 2, 0, 2}));
    Array back = scatterUnsort(rows, inverse);
    EXPECT_EQ(tensor::flatten(back).toVector<float>(), (std::vector<float>{0, 0, 1, 1, 2, 2}));
    // Given a shape, the flat list of 6 pairs is also split back into 3 tokens with 2 experts
    // each.
    EXPECT_EQ(scatterUnsort(rows, inverse, tensor::Shape{3, 2}).shape(), (tensor::Shape{3, 2, 1, 1}));
}

}  // namespace
}  // namespace brevon::runtime
