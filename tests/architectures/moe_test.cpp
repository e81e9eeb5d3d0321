/*
 * Checks the building blocks of the mixture-of-experts layers against values worked out
 * independently in plain C++. The routing tests send logits through a router, turn the returned
 * indices and weights into one map per token, and compare maps, so the order in which a router
 * lists its experts does not matter. The block test compares a layer with itself on batches of
 * different size. The last two tests work on weights before loading: stacking per-expert tensors
 * and applying block scales, including the errors that must name the offending tensor.
 */
#include "architectures/moe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <vector>

#include "architectures/weight_maps.h"
#include "support/error.h"
#include "tensor/ops.h"
#include "tensor/random.h"

namespace brevon::architectures {
namespace {

using tensor::Array;

// Two tokens over eight experts, no ties among logits, probabilities or sigmoids.
const std::vector<std::vector<float>> kLogits = {{0.5f, 2.0f, -1.0f, 1.5f, 0.0f, -0.5f, 3.0f, 0.25f},
                                                 {1.0f, -2.0f, 0.7f, 0.1f, 2.5f, -0.3f, 0.2f, 1.8f}};

// The shape is written out, so it has to follow kLogits if a token or an expert is added there.
Array logitTable() {
    std::vector<float> flat;
    for (const auto& row : kLogits) flat.insert(flat.end(), row.begin(), row.end());
    return Array(flat, {2, 8}, tensor::float32);
}

// Per token: chosen expert → weight.
std::vector<std::map<int, float>> chosen(const Routing& r) {
    // The last axis holds the experts chosen for a token, and the leading axes are flattened into
    // a plain list of tokens. With k = 2, flat position 3 belongs to token 3 / 2 = 1. An expert
    // listed twice for a token would collapse into one key, which the size check in expectRouting
    // then reveals.
    const int k = r.indices.shape(-1);
    const auto indices = r.indices.astype(tensor::int32).toVector<int32_t>();
    const auto weights = r.weights.astype(tensor::float32).toVector<float>();
    std::vector<std::map<int, float>> out(indices.size() / static_cast<size_t>(k));
    for (size_t i = 0; i < indices.size(); ++i) out[i / static_cast<size_t>(k)][indices[i]] = weights[i];
    return out;
}

// `over` sets the denominator: with all eight experts this is the full softmax, with only the
// chosen ones it is the renormalised weight. `e` should itself be in `over`, or the result is no
// share of the total.
float softmaxOf(const std::vector<float>& row, int e, const std::vector<int>& over) {
    float total = 0;
    for (int j : over) total += std::exp(row[static_cast<size_t>(j)]);
    return std::exp(row[static_cast<size_t>(e)]) / total;
}

std::vector<int> all8() { return {0, 1, 2, 3, 4, 5, 6, 7}; }
float sigmoidOf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Equal sizes together with the presence of every expected expert prove that the two sets are the
// same, without a search in the other direction. The fatal checks leave this helper only, so the
// calling test goes on to its next router.
void expectRouting(const Routing& r, const std::vector<std::map<int, float>>& expected) {
    const auto got = chosen(r);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t t = 0; t < got.size(); ++t) {
        ASSERT_EQ(got[t].size(), expected[t].size()) << "token " << t;
        for (const auto& [e, w] : expected[t]) {
            // Must come before the lookup below, since at() throws for a missing key and would end
            // the test without saying which token and expert were wrong.
            ASSERT_TRUE(got[t].contains(e)) << "token " << t << " expert " << e;
            EXPECT_NEAR(got[t].at(e), w, 1e-6f) << "token " << t << " expert " << e;
        }
    }
}

TEST(MoERouting, SoftmaxRoutersChooseByLogitOrProbabilityAndRenormaliseOnRequest) {
    const auto& a = kLogits[0];
    const auto& b = kLogits[1];
    // Top two logits: experts 6 and 1 for token 0, 4 and 7 for token 1.
    const std::vector<std::map<int, float>> plain = {{{6, softmaxOf(a, 6, all8())}, {1, softmaxOf(a, 1, all8())}},
                                                     {{4, softmaxOf(b, 4, all8())}, {7, softmaxOf(b, 7, all8())}}};
    // For token 0 the chosen logits are 3.0 and 2.0, giving about 0.731 and 0.269, against 0.545
    // and 0.200 in the full softmax. The two tables are far enough apart that a router ignoring
    // its flag fails.
    const std::vector<std::map<int, float>> renormalised = {
        {{6, softmaxOf(a, 6, {6, 1})}, {1, softmaxOf(a, 1, {6, 1})}},
        {{4, softmaxOf(b, 4, {4, 7})}, {7, softmaxOf(b, 7, {4, 7})}}};
    expectRouting(routeSoftmaxTopLogits(logitTable(), 2, false), plain);
    expectRouting(routeSoftmaxTopLogits(logitTable(), 2, true), renormalised);
    // Softmax keeps the order of the logits, so choosing by probability must give the same experts
    // and weights as choosing by logit.
    expectRouting(routeSoftmaxTopProbabilities(logitTable(), 2, false), plain);
    expectRouting(routeSoftmaxTopProbabilities(logitTable(), 2, true), renormalised);
    // PhiMoE and GPT-OSS: softmax over the chosen logits only, whatever the others are.
    expectRouting(routeTopLogitsSoftmax(logitTable(), 2), renormalised);

    // Every expert chosen without renormalisation: the full softmax, summing to 1.
    for (const auto& token : chosen(routeSoftmaxTopLogits(logitTable(), 8, false))) {
        EXPECT_EQ(token.size(), 8u);
        float total = 0;
        for (const auto& [e, w] : token) total += w;
        EXPECT_NEAR(total, 1.0f, 1e-6f);
    }
    // One expert: the weight is exactly 1.
    for (const auto& token : chosen(routeTopLogitsSoftmax(logitTable(), 1))) EXPECT_EQ(token.begin()->second, 1.0f);
}

TEST(MoERouting, GptOssFourOfThirtyTwoWeightsSumToOne) {
    const Array logits = tensor::random::normal({3, 32}, tensor::float32, 0.0, 2.0);
    // The draws are read back first, so that the expected choice is ranked from the same numbers
    // the router sees.
    const auto values = logits.toVector<float>();
    const auto picked = chosen(routeTopLogitsSoftmax(logits, 4));
    for (size_t t = 0; t < 3; ++t) {
        std::vector<float> row(values.begin() + static_cast<long>(t * 32),
                               values.begin() + static_cast<long>(t * 32 + 32));
        std::vector<int> order(32);
        std::iota(order.begin(), order.end(), 0);
        // Sorts expert numbers, not values, with the largest logit first; the first four entries
        // are then the experts that the router has to pick.
        std::sort(order.begin(), order.end(),
                  [&](int x, int y) { return row[static_cast<size_t>(x)] > row[static_cast<size_t>(y)]; });
        float total = 0;
        for (int j = 0; j < 4; ++j) {
            ASSERT_TRUE(picked[t].contains(order[static_cast<size_t>(j)]));
            total += picked[t].at(order[static_cast<size_t>(j)]);
        }
        EXPECT_NEAR(total, 1.0f, 1e-6f);
    }
}

TEST(MoERouting, SigmoidRouterBiasDecidesTheChoiceButNotTheWeights) {
    std::vector<float> bias(8, 0.0f);
    // A sigmoid lies between 0 and 1, so a bias of 10 puts expert 5 ahead of every other one. The
    // second place goes to the best plain score, expert 6 for token 0 and expert 4 for token 1.
    bias[5] = 10.0f;
    const Array biasArray(bias, {8}, tensor::float32);
    const auto& a = kLogits[0];
    const auto& b = kLogits[1];
    // Expected weight of `e` when it is chosen together with `other`. For token 0, expert 5 has
    // sigmoid(-0.5) = 0.378 against 0.953 for expert 6, so it gets about 0.284. Had the bias
    // leaked into the weights, it would get about 0.92.
    const auto weight = [](const std::vector<float>& row, int e, int other) {
        return sigmoidOf(row[static_cast<size_t>(e)]) /
               (sigmoidOf(row[static_cast<size_t>(e)]) + sigmoidOf(row[static_cast<size_t>(other)]));
    };
    const Routing r =
        routeSigmoidWithSelectionBias(logitTable().astype(tensor::bfloat16), biasArray, 2, tensor::float32);
    // Expert 5 always chosen, weighed by its plain sigmoid over the chosen plain scores.
    const auto bf = [](float x) { return Array(x).astype(tensor::bfloat16).astype(tensor::float32).item<float>(); };
    // The router is given bfloat16 logits, so the expected weights start from logits rounded in
    // the same way. A value such as -0.3 has no exact bfloat16 form, and the rounding error would
    // exceed the tolerance of 1e-6.
    std::vector<float> ra, rb;
    for (float x : a) ra.push_back(bf(x));
    for (float x : b) rb.push_back(bf(x));
    expectRouting(r, {{{5, weight(ra, 5, 6)}, {6, weight(ra, 6, 5)}}, {{5, weight(rb, 5, 4)}, {4, weight(rb, 4, 5)}}});
    // The weights come in the dtype asked for.
    EXPECT_EQ(routeSigmoidWithSelectionBias(logitTable(), biasArray, 2, tensor::bfloat16).weights.dtype(),
              tensor::bfloat16);
    // One expert: weight 1 whatever its score.
    for (const auto& token : chosen(routeSigmoidWithSelectionBias(logitTable(), biasArray, 1, tensor::float32))) {
        EXPECT_TRUE(token.contains(5));
        EXPECT_NEAR(token.at(5), 1.0f, 1e-6f);
    }
}

TEST(SparseMoeBlock, SortedAndUnsortedPairsGiveTheSameOutputs) {
    // The router passed in sees only the logits here and ignores the block and its input, so any
    // difference between the runs comes from how the experts are applied.
    SparseMoeBlock block({.hiddenSize = 32, .expertHiddenSize = 16, .numExperts = 8},
                         [](const SparseMoeBlock&, const Array& logits, const Array&) {
                             return routeSoftmaxTopLogits(logits, 2, true);
                         });
    // 32 tokens × 2 experts = 64 pairs, sorted by expert before the products; each token alone is unsorted.
    const Array x = tensor::random::normal({1, 32, 32});
    const Array whole = block(x);
    float worst = 0;
    for (int t = 0; t < 32; ++t) {
        // Keeps the token axis by slicing one position, so the block gets [1, 1, 32] and handles
        // just two pairs.
        const Array one = block(tensor::slice(x, {0, t, 0}, {1, t + 1, 32}));
        const Array row = tensor::slice(whole, {0, t, 0}, {1, t + 1, 32});
        worst = std::max(worst, tensor::max(tensor::abs(one - row)).item<float>());
    }
    // A small tolerance instead of equality, because products over differently grouped rows may
    // round differently.
    EXPECT_LT(worst, 1e-5f);
    // 21 tokens × 3 experts = 63 pairs go unsorted, 22 tokens (66 pairs) sorted; the shared rows agree.
    SparseMoeBlock three({.hiddenSize = 32, .expertHiddenSize = 16, .numExperts = 8},
                         [](const SparseMoeBlock&, const Array& logits, const Array&) {
                             return routeSoftmaxTopLogits(logits, 3, false);
                         });
    const Array y = tensor::random::normal({1, 22, 32});
    // Takes its rows from the same input as the full run and uses the same block, whose weights
    // are random; another block would give unrelated outputs.
    const Array first21 = three(tensor::slice(y, {0, 0, 0}, {1, 21, 32}));  // 63 pairs
    const Array all22 = three(y);                                           // 66 pairs, sorted
    EXPECT_LT(tensor::max(tensor::abs(first21 - tensor::slice(all22, {0, 0, 0}, {1, 21, 32}))).item<float>(), 1e-5f);
}

TEST(StackExperts, StacksPerExpertEntriesInExpertOrderAndNamesAMissingOne) {
    WeightMap w;
    for (int e = 0; e < 3; ++e) {
        const std::string stem = "model.layers.0.block_sparse_moe.experts." + std::to_string(e) + ".";
        // Every expert's tensor is filled with its own number, and scales and biases with 10 and
        // 20 added, so a slice of the stacked result tells which expert and which kind of tensor
        // it came from.
        w[stem + "w1.weight"] = tensor::full({4, 2}, Array(static_cast<float>(e)));
        w[stem + "w1.scales"] = tensor::full({4, 1}, Array(static_cast<float>(10 + e)));
        w[stem + "w1.biases"] = tensor::full({4, 1}, Array(static_cast<float>(20 + e)));
        w[stem + "w2.weight"] = tensor::full({2, 4}, Array(static_cast<float>(e)));
    }
    w["model.layers.0.block_sparse_moe.gate.weight"] = tensor::zeros({3, 2});
    const WeightMap out = stackExperts(w, "model.layers.0.block_sparse_moe", 3,
                                       {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}});
    // Thirteen entries go in: four for each of the three experts, and the gate. Out come three
    // stacked tensors for w1, one for w2 and the untouched gate. The mapping also lists w3, which
    // has no entries at all, and that is not an error.
    EXPECT_EQ(out.size(), 5u);
    const std::string s = "model.layers.0.block_sparse_moe.switch_mlp.";
    EXPECT_EQ(out.at(s + "gate_proj.weight").shape(), tensor::Shape({3, 4, 2}));
    EXPECT_EQ(out.at(s + "down_proj.weight").shape(), tensor::Shape({3, 2, 4}));
    EXPECT_EQ(out.at(s + "gate_proj.scales").shape(), tensor::Shape({3, 4, 1}));
    for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(tensor::take(out.at(s + "gate_proj.weight"), e, 0).toVector<float>()[0], static_cast<float>(e));
        EXPECT_EQ(tensor::take(out.at(s + "gate_proj.biases"), e, 0).toVector<float>()[0], 20.0f + e);
    }
    // Already stacked: nothing to do.
    EXPECT_EQ(stackExperts(out, "model.layers.0.block_sparse_moe", 3, {{"w1", "gate_proj"}}).size(), out.size());

    WeightMap missing = w;
    // Only expert 2 loses its w2 weight while experts 0 and 1 keep theirs. Such a gap must raise
    // an error, unlike w3 above, which is absent for every expert.
    missing.erase("model.layers.0.block_sparse_moe.experts.2.w2.weight");
    try {
        stackExperts(missing, "model.layers.0.block_sparse_moe", 3, {{"w1", "gate_proj"}, {"w2", "down_proj"}});
        ADD_FAILURE() << "stacked";
    } catch (const Error& e) {
        EXPECT_EQ(e.errorKind(), ErrorKind::corruptData);
        EXPECT_NE(std::string(e.what()).find("model.layers.0.block_sparse_moe.experts.2.w2.weight"), std::string::npos)
            << e.what();
    }
    WeightMap misshapen = w;
    // The other experts have [2, 4] here, so the three tensors cannot form one stack, and the
    // message has to point to expert 1.
    misshapen["model.layers.0.block_sparse_moe.experts.1.w2.weight"] = tensor::zeros({2, 5});
    try {
        stackExperts(misshapen, "model.layers.0.block_sparse_moe", 3, {{"w2", "down_proj"}});
        ADD_FAILURE() << "stacked";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("experts.1.w2.weight"), std::string::npos) << e.what();
    }
}

TEST(BlockDequantization, ScalesEach128By128BlockAndCropsThePadding) {
    const Array weight = tensor::ones({300, 200}, tensor::bfloat16);
    // One scale per block, row by row: 300 rows need three blocks and 200 columns need two. The
    // last row of blocks covers only 300 - 256 = 44 rows, and the last column only 200 - 128 = 72
    // columns.
    const Array scale(std::vector<float>{1, 2, 3, 4, 5, 6}, {3, 2}, tensor::float32);
    const Array out = dequantizeBlockScaled(weight, scale, "w.weight", "w.weight_scale_inv");
    EXPECT_EQ(out.shape(), tensor::Shape({300, 200}));
    EXPECT_EQ(out.dtype(), tensor::bfloat16);
    const auto at = [&](int r, int c) {
        return tensor::slice(out, {r, c}, {r + 1, c + 1}).astype(tensor::float32).item<float>();
    };
    EXPECT_EQ(at(0, 0), 1.0f);
    // Row 127 is the last of block row 0 and column 128 the first of block column 1, so this entry
    // takes scale number 0 * 2 + 1, which is 2. Together with the next check it would catch a swap
    // of rows and columns.
    EXPECT_EQ(at(127, 128), 2.0f);
    EXPECT_EQ(at(128, 0), 3.0f);
    EXPECT_EQ(at(299, 199), 6.0f);  // the last rows and columns use the last block's scale
    EXPECT_EQ(at(299, 0), 5.0f);

    try {
        // A 2 by 2 grid covers at most 256 rows, too few for 300, so the call must throw.
        dequantizeBlockScaled(weight, tensor::ones({2, 2}), "w.weight", "w.weight_scale_inv");
        ADD_FAILURE() << "dequantized";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("w.weight_scale_inv"), std::string::npos) << e.what();
        // The quotes matter: the name of the scale tensor begins with the same letters, so an
        // unquoted search would succeed even if the weight were not named.
        EXPECT_NE(std::string(e.what()).find("\"w.weight\""), std::string::npos) << e.what();
    }

    // Whole maps: an empty one comes back empty, scales without weights come back unchanged.
    EXPECT_TRUE(dequantizeWeightScaleInvBlocks({}).empty());
    const WeightMap scalesOnly = {{"a.weight_scale_inv", tensor::ones({1, 1})}};
    EXPECT_TRUE(dequantizeWeightScaleInvBlocks(scalesOnly).contains("a.weight_scale_inv"));
    // The 130 rows of a.weight reach two rows into a second block, which is why it comes with two
    // scales. The b scale has no weight and the c weight has no scale.
    const WeightMap mixed = {{"a.weight", tensor::ones({130, 4})},
                             {"a.weight_scale_inv", Array(std::vector<float>{2, 3}, {2, 1}, tensor::float32)},
                             {"b.weight_scale_inv", tensor::ones({1, 1})},
                             {"c.weight", tensor::ones({2})}};
    const WeightMap folded = dequantizeWeightScaleInvBlocks(mixed);
    EXPECT_EQ(folded.size(), 2u);
    // Row 129 lies in the second block, so a weight of 1 becomes 3.
    EXPECT_EQ(tensor::slice(folded.at("a.weight"), {129, 0}, {130, 1}).item<float>(), 3.0f);
}

}  // namespace
}  // namespace brevon::architectures
