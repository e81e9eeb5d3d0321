/*
 * Checks, on inputs small enough to work out by hand, a causal convolution that keeps its latest
 * inputs in a cache, the choice of cache and mask for each kind of layer, and a gated RMS norm.
 * The convolution tests pass one cache through successive calls, so an expected value often
 * depends on what the call before left in slot 0, and those calls can't be reordered. Exact
 * comparisons work there because the weights and inputs are integers or halves, which floats hold
 * exactly.
 */
#include "architectures/hybrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "model-runtime/cache/kv_cache_simple.h"
#include "tensor/ops.h"

namespace brevon::architectures {
namespace {

namespace t = tensor;

std::vector<float> values(const Array& a) { return a.astype(t::float32).toVector<float>(); }

// A depthwise convolution over 2 channels with kernel rows w[c] = {1, 10, 100}·(c + 1) and bias {0.5, −1}.
std::shared_ptr<t::nn::Conv1d> convolution(int K, bool bias = true) {
    // The convolution pads nothing itself (the 0 after the stride), so the K − 1 rows before the
    // first token must come from the function under test.
    auto conv = std::make_shared<t::nn::Conv1d>(2, 2, K, 1, 0, 1, 2, bias);
    std::vector<float> w;
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < K; ++j) w.push_back(static_cast<float>((c + 1) * std::pow(10, j)));
    // The channel is the outer loop, so the flat list is already in {channel, kernel row, 1}
    // order: 1, 10, 100, 2, 20, 200 for K = 3. The powers of ten show in the result which input
    // row met which weight.
    conv->weight = Array(w, {2, K, 1});
    if (bias) conv->bias = Array(std::vector<float>{0.5f, -1.0f}, {2});
    return conv;
}

TEST(CausalConv1dWithState, ShortPromptsStoreZerosFirstAndDecodingSeesKRows) {
    const auto conv = convolution(3);
    runtime::MambaCache cache;
    // One token on an empty cache (shorter than K − 1 = 2): one zero row, then the token.
    const Array x0 = Array(std::vector<float>{1, 2}, {1, 1, 2});
    EXPECT_EQ(values(causalConv1dWithState(x0, *conv, &cache)), (std::vector<float>{100 * 1 + 0.5f, 200 * 2 - 1.0f}));
    ASSERT_TRUE(cache[0]);
    EXPECT_EQ(cache[0]->shape(), (t::Shape{1, 2, 2}));
    EXPECT_EQ(values(*cache[0]), (std::vector<float>{0, 0, 1, 2}));

    // The next token sees exactly K rows (zero row, x0, x1) and yields one output.
    const Array x1 = Array(std::vector<float>{3, 4}, {1, 1, 2});
    const Array y1 = causalConv1dWithState(x1, *conv, &cache);
    EXPECT_EQ(y1.shape(), (t::Shape{1, 1, 2}));
    // x0 has moved to the middle kernel row and x1 takes the last: 10 + 300 + 0.5 = 310.5 and 2 ·
    // (20 + 400) − 1 = 839.
    EXPECT_EQ(values(y1), (std::vector<float>{10 * 1 + 100 * 3 + 0.5f, 2 * (10 * 2 + 100 * 4) - 1.0f}));
    EXPECT_EQ(values(*cache[0]), (std::vector<float>{1, 2, 3, 4}));

    // Whole = token by token, and without a cache nothing is stored.
    const Array x = t::concatenate({x0, x1, Array(std::vector<float>{-1, 5}, {1, 1, 2})}, 1);
    const Array whole = causalConv1dWithState(x, *conv, nullptr);
    runtime::MambaCache stepwise;
    std::vector<Array> steps;
    for (int i = 0; i < 3; ++i)
        steps.push_back(causalConv1dWithState(t::slice(x, {0, i, 0}, {1, i + 1, 2}), *conv, &stepwise));
    EXPECT_EQ(values(t::concatenate(steps, 1)), values(whole));
}

TEST(CausalConv1dWithState, KernelOfOneStoresNoRowsAndScalesEachChannel) {
    const auto conv = convolution(1);
    runtime::MambaCache cache;
    const Array x = Array(std::vector<float>{1, 2, 3, 4}, {1, 2, 2});
    EXPECT_EQ(values(causalConv1dWithState(x, *conv, &cache)), (std::vector<float>{1.5f, 3.0f, 3.5f, 7.0f}));
    ASSERT_TRUE(cache[0]);
    // With K − 1 = 0 the slot is still filled, by an array with no rows, and the second call below
    // must accept that as its earlier state.
    EXPECT_EQ(cache[0]->shape(), (t::Shape{1, 0, 2}));
    EXPECT_EQ(values(causalConv1dWithState(x, *conv, &cache)), (std::vector<float>{1.5f, 3.0f, 3.5f, 7.0f}));
}

TEST(CausalConv1dWithState, MaskedPositionsFeedZeros) {
    const auto conv = convolution(2, false);
    const Array x = Array(std::vector<float>{7, 7, 1, 2}, {1, 2, 2});
    const Array mask = Array(std::vector<uint8_t>{0, 1}, {1, 2}).astype(t::bool_);
    runtime::MambaCache cache;
    const Array y = causalConv1dWithState(zeroMasked(x, mask), *conv, &cache);
    // Without the mask the first position would give 70 and 140, and its sevens would also leak
    // into the second, making 17 and 54 instead of 10 and 40.
    EXPECT_EQ(values(y), (std::vector<float>{0, 0, 10 * 1, 2 * 10 * 2}));
    EXPECT_EQ(values(*cache[0]), (std::vector<float>{1, 2}));
    EXPECT_EQ(values(zeroMasked(x, std::nullopt)), values(x));
}

TEST(HybridCaches, OneCachePerLayerKindAndTheMaskPair) {
    const KVCacheList caches = hybridCacheList({true, true, false, true});
    ASSERT_EQ(caches.size(), 4u);
    EXPECT_NE(std::dynamic_pointer_cast<runtime::MambaCache>(caches[0]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<runtime::KVCacheSimple>(caches[2]), nullptr);
    // Looking up a state-space cache gives null both for a layer of the other kind and for an
    // index past the end.
    EXPECT_EQ(mambaCacheAt(caches, 2), nullptr);
    EXPECT_EQ(mambaCacheAt(caches, 9), nullptr);
    EXPECT_EQ(cacheAt(caches, std::nullopt), nullptr);

    const Array h = t::zeros({2, 3, 4});
    // The 2 picks the cache that decides the attention mask, the 0 the one that decides the mixer
    // mask.
    HybridMasks masks = hybridMasks(h, caches, 2, 0);
    EXPECT_EQ(masks.attention.kind, AttentionMaskMode::Kind::causal);
    EXPECT_FALSE(masks.mixer);  // no left padding

    // A left-padded first mixer cache gives the padding mask until its state is filled.
    KVCacheList padded = caches;
    padded[0] = std::make_shared<runtime::MambaCache>(std::vector<int>{2, 0});
    masks = hybridMasks(h, padded, 2, 0);
    ASSERT_TRUE(masks.mixer);
    // Row 0 has two padded positions out of three, giving 0, 0, 1; row 1 has none.
    EXPECT_EQ(masks.mixer->astype(t::int32).toVector<int32_t>(), (std::vector<int32_t>{0, 0, 1, 1, 1, 1}));
    // Without caches: causal for several tokens, none for one.
    EXPECT_EQ(hybridMasks(t::zeros({1, 1, 4}), {}, 2, 0).attention.kind, AttentionMaskMode::Kind::none);
}

TEST(Qwen3NextRMSNormGated, NormsThenGatesWithSilu) {
    Qwen3NextRMSNormGated norm(2, 0.0f);
    norm.weight = Array(std::vector<float>{1, 2}, {2});
    const Array x = Array(std::vector<float>{3, 4}, {1, 2});
    const Array z = Array(std::vector<float>{0, 1}, {1, 2});
    const auto y = values(norm(x, z));
    // The mean square of {3, 4} is 12.5, so r is about 0.2828. The second output is 4 · r · 2 ≈
    // 2.263 times silu(1) ≈ 0.731, about 1.654; the first is 0 because silu(0) is 0.
    const float r = 1.0f / std::sqrt(12.5f);
    EXPECT_FLOAT_EQ(y[0], 0.0f);
    EXPECT_NEAR(y[1], 4 * r * 2 * (1 / (1 + std::exp(-1.0f))), 1e-6f);
}

}  // namespace
}  // namespace brevon::architectures
