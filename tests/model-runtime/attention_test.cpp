#include "model-runtime/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "model-runtime/cache/chunked_kv_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/internal/attention_ops.h"
#include "tensor/nn/rope.h"
#include "tests/model-runtime/cache/cache_test_util.h"

namespace brevon::runtime {
namespace {

using testing::maxAbsDiff;
using testing::randomNormal;

constexpr int kB = 1, kHq = 4, kHkv = 2, kT = 12, kD = 64;
const float kScale = 1.0f / std::sqrt(static_cast<float>(kD));

// Plain attention written out: softmax(q kᵀ · scale + mask) v, with GQA by repeating heads.
Array referenceAttention(const Array& q, const Array& k, const Array& v, const Array& allowed) {
    const int repeats = q.shape(1) / k.shape(1);
    Array kk = tensor::repeat(k, repeats, 1);
    Array vv = tensor::repeat(v, repeats, 1);
    Array scores = tensor::matmul(q, tensor::swapaxes(kk, -1, -2)) * Array(kScale);
    scores = tensor::where(allowed, scores, Array(-INFINITY));
    return tensor::matmul(tensor::softmax(scores, -1), vv);
}

// Positions [from, to) of a [B, H, S, D] array.
Array positions(const Array& a, int from, int to) {
    return tensor::slice(a, {0, 0, from, 0}, {a.shape(0), a.shape(1), to, a.shape(3)});
}

std::vector<float> floats(const Array& a) { return a.astype(tensor::float32).toVector<float>(); }

struct Prompt {
    Array q = randomNormal({kB, kHq, kT, kD}, 1);
    Array k = randomNormal({kB, kHkv, kT, kD}, 2);
    Array v = randomNormal({kB, kHkv, kT, kD}, 3);
    Array rows(const Array& a, int from, int to) const { return positions(a, from, to); }
};

// Runs the prompt through the cache in the given chunk sizes, each chunk with the mask the cache gives
// for it, and concatenates the outputs.
Array runChunked(const Prompt& p, const std::shared_ptr<KVCache>& cache, const std::vector<int>& chunks) {
    std::vector<Array> outs;
    int at = 0;
    for (int n : chunks) {
        AttentionMaskMode mask = cache->makeMask(n, std::nullopt, false);
        outs.push_back(attentionWithCacheUpdate(p.rows(p.q, at, at + n), p.rows(p.k, at, at + n),
                                                p.rows(p.v, at, at + n), cache, kScale, mask));
        at += n;
    }
    return tensor::concatenate(outs, 2);
}

TEST(AttentionWithCacheUpdate, OneCallEqualsChunksThroughEveryCacheKind) {
    const Prompt p;
    const Array causal = createCausalMask(kT, 0);
    const Array expected = referenceAttention(p.q, p.k, p.v, causal);
    // Without a cache: exactly the fused attention of the given arrays.
    Array direct = attentionWithCacheUpdate(p.q, p.k, p.v, nullptr, kScale, AttentionMaskMode::causal());
    EXPECT_LT(maxAbsDiff(direct, expected), 1e-4f);
    EXPECT_LT(maxAbsDiff(attentionWithCacheUpdate(p.q, p.k, p.v, nullptr, kScale, AttentionMaskMode::array(causal)),
                         expected),
              1e-4f);

    struct Kind {
        const char* name;
        std::function<std::shared_ptr<KVCache>()> make;
        float tolerance;
    };
    const Kind kinds[] = {
        {"simple", [] { return std::make_shared<KVCacheSimple>(); }, 1e-4f},
        {"chunked", [] { return std::make_shared<ChunkedKVCache>(); }, 1e-4f},
        {"rotating, room for all", [] { return std::make_shared<RotatingKVCache>(64, 4, 4); }, 1e-4f},
        {"quantized 8-bit", [] { return std::make_shared<QuantizedKVCache>(64, 8); }, 0.05f},
    };
    const std::vector<std::vector<int>> chunkings = {{12}, {5, 1, 1, 5}, std::vector<int>(12, 1), {3, 4, 5}, {1, 11}};
    for (const Kind& kind : kinds) {
        for (const auto& chunks : chunkings) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(chunks.size()) + " chunks");
            auto cache = kind.make();
            Array out = runChunked(p, cache, chunks);
            EXPECT_EQ(out.shape(), (tensor::Shape{kB, kHq, kT, kD}));
            EXPECT_LT(maxAbsDiff(out, expected), kind.tolerance);
            EXPECT_EQ(cache->offset(), kT);
        }
    }
}

TEST(AttentionWithCacheUpdate, RotatingCacheIsASlidingWindow) {
    // With keep 0, a ring of M positions lets every query see itself and the M - 1 before it, whichever
    // way the prompt arrives.
    const Prompt p;
    for (int window : {4, 5}) {
        const Array expected = referenceAttention(p.q, p.k, p.v, createCausalMask(kT, 0, window));
        for (const std::vector<int>& chunks :
             {std::vector<int>(12, 1), std::vector<int>{6, 1, 1, 1, 3}, std::vector<int>{2, 2, 2, 1, 1, 4}}) {
            SCOPED_TRACE("window " + std::to_string(window) + ", " + std::to_string(chunks.size()) + " chunks");
            auto cache = std::make_shared<RotatingKVCache>(window, 0, 2);
            EXPECT_LT(maxAbsDiff(runChunked(p, cache, chunks), expected), 1e-4f);
        }
    }
}

TEST(AttentionWithCacheUpdate, SimpleCacheAtOffsetTenSeesElevenKeys) {
    const Prompt p;
    auto cache = std::make_shared<KVCacheSimple>();
    cache->update(p.rows(p.k, 0, 10), p.rows(p.v, 0, 10));
    Array out = attentionWithCacheUpdate(p.rows(p.q, 10, 11), p.rows(p.k, 10, 11), p.rows(p.v, 10, 11), cache, kScale,
                                         AttentionMaskMode::none());
    Array allowed = tensor::ones({1, 11}, tensor::bool_);
    Array expected = referenceAttention(p.rows(p.q, 10, 11), p.rows(p.k, 0, 11), p.rows(p.v, 0, 11), allowed);
    EXPECT_LT(maxAbsDiff(out, expected), 1e-4f);
    EXPECT_EQ(cache->offset(), 11);
}

// Decode steps on the plain cache (whose attention writes the new rows itself) give exactly update followed by
// attention over the cache's keys and values, across the buffers' growth and while another handle holds the
// cache's state (the step then writes into a copy and the held state keeps its rows).
TEST(AttentionWithCacheUpdate, SimpleCacheDecodeStepsEqualUpdateThenAttention) {
    const int steps = 40;
    const Array q = randomNormal({1, kHq, steps, kD}, 11), k = randomNormal({1, kHkv, steps, kD}, 12),
                v = randomNormal({1, kHkv, steps, kD}, 13);
    for (const tensor::Dtype dtype : {tensor::float32, tensor::bfloat16}) {
        auto cache = std::make_shared<KVCacheSimple>();
        cache->setStep(16);
        std::vector<Array> held;
        for (int i = 0; i < steps; ++i) {
            if (i == 20) held = cache->state();
            const Array qi = positions(q, i, i + 1).astype(dtype), ki = positions(k, i, i + 1).astype(dtype),
                        vi = positions(v, i, i + 1).astype(dtype);
            const Array out = attentionWithCacheUpdate(qi, ki, vi, cache, kScale, AttentionMaskMode::none());
            ASSERT_EQ(cache->offset(), i + 1);
            const std::vector<Array> kv = cache->state();
            EXPECT_EQ(floats(kv[0]), floats(positions(k, 0, i + 1).astype(dtype))) << i;
            EXPECT_EQ(floats(kv[1]), floats(positions(v, 0, i + 1).astype(dtype))) << i;
            const Array want = internal::scaledDotProductAttention(qi, kv[0], kv[1], kScale, AttentionMaskMode::none());
            EXPECT_EQ(floats(out), floats(want)) << i;
        }
        ASSERT_EQ(held.size(), 2u);
        EXPECT_EQ(held[0].shape(2), 20);
        EXPECT_EQ(floats(held[0]), floats(positions(k, 0, 20).astype(dtype)));
    }
}

// Decode steps whose norms and rotation join the attention's pass give the bits of norms, rope and then
// attentionWithCacheUpdate, and leave the same cache (rotation of the whole head or of part of it, either
// layout); another cache or another rotation is left to the caller.
TEST(AttentionWithCacheUpdate, NormedRotaryDecodeStepsEqualTheOpsOneAfterAnother) {
    const int steps = 20;
    const Array q = randomNormal({1, kHq, steps, kD}, 21), k = randomNormal({1, kHkv, steps, kD}, 22),
                v = randomNormal({1, kHkv, steps, kD}, 23);
    for (const tensor::Dtype dtype : {tensor::float32, tensor::bfloat16})
        for (const auto& [dims, traditional] : {std::pair{kD, false}, std::pair{kD / 2, true}}) {
            tensor::nn::RMSNorm qNorm(kD, 1e-6f), kNorm(kD, 1e-6f);
            qNorm.weight = randomNormal({kD}, 24).astype(dtype);
            kNorm.weight = randomNormal({kD}, 25).astype(dtype);
            const tensor::nn::RoPE rope(dims, traditional, 1e6f, 0.5f);
            auto fused = std::make_shared<KVCacheSimple>(), plain = std::make_shared<KVCacheSimple>();
            fused->setStep(8), plain->setStep(8);
            for (int i = 0; i < steps; ++i) {
                const Array qi = positions(q, i, i + 1).astype(dtype), ki = positions(k, i, i + 1).astype(dtype),
                            vi = positions(v, i, i + 1).astype(dtype);
                const std::optional<Array> got =
                    normedRotaryDecodeAttention(qi, ki, vi, fused, kScale, qNorm, kNorm, rope);
                ASSERT_TRUE(got) << i;
                const Array want = attentionWithCacheUpdate(rope(qNorm(qi), i), rope(kNorm(ki), i), vi, plain, kScale,
                                                            AttentionMaskMode::none());
                ASSERT_EQ(got->dtype(), want.dtype());
                ASSERT_EQ(floats(*got), floats(want)) << i << " dims " << dims;
                ASSERT_EQ(fused->offset(), plain->offset());
                ASSERT_EQ(floats(fused->state()[0]), floats(plain->state()[0])) << i;
                ASSERT_EQ(floats(fused->state()[1]), floats(plain->state()[1])) << i;
            }
        }
    tensor::nn::RMSNorm norm(kD);
    const Array qi = positions(q, 0, 1), ki = positions(k, 0, 1), vi = positions(v, 0, 1);
    auto rotating = std::make_shared<RotatingKVCache>(4, 0, 2);
    EXPECT_FALSE(normedRotaryDecodeAttention(qi, ki, vi, rotating, kScale, norm, norm, tensor::nn::RoPE(kD)));
    EXPECT_EQ(rotating->offset(), 0);
}

// A batch of decode steps, each on its own cache at its own length, gives every row exactly its solo step and
// leaves every cache as the solo step leaves it; a cache given twice or one that is not plain leaves the batch
// to the caller.
TEST(AttentionWithCacheUpdate, NormedRotaryDecodeRowsEqualEachRowAlone) {
    const int rowsCount = 3;
    tensor::nn::RMSNorm qNorm(kD, 1e-6f), kNorm(kD, 1e-6f);
    qNorm.weight = randomNormal({kD}, 31).astype(tensor::bfloat16);
    kNorm.weight = randomNormal({kD}, 32).astype(tensor::bfloat16);
    const tensor::nn::RoPE rope(kD, false, 1e6f);
    std::vector<std::shared_ptr<KVCache>> batched, solo;
    for (int b = 0; b < rowsCount; ++b) {
        // Lengths 0, 7 and 15, the last at the end of its buffers (steps of 16).
        const Array k = randomNormal({1, kHkv, 7 * b + (b == 2 ? 1 : 0), kD}, 33 + b).astype(tensor::bfloat16);
        const Array v = randomNormal({1, kHkv, k.shape(2), kD}, 36 + b).astype(tensor::bfloat16);
        for (auto* list : {&batched, &solo}) {
            auto cache = std::make_shared<KVCacheSimple>();
            cache->setStep(16);
            if (k.shape(2) > 0) cache->update(k, v);
            list->push_back(cache);
        }
    }
    for (int step = 0; step < 3; ++step) {
        const Array q = randomNormal({rowsCount, kHq, 1, kD}, 40 + step).astype(tensor::bfloat16);
        const Array k = randomNormal({rowsCount, kHkv, 1, kD}, 50 + step).astype(tensor::bfloat16);
        const Array v = randomNormal({rowsCount, kHkv, 1, kD}, 60 + step).astype(tensor::bfloat16);
        const std::optional<Array> rows = normedRotaryDecodeAttentionRows(q, k, v, batched, kScale, qNorm, kNorm, rope);
        ASSERT_TRUE(rows) << step;
        for (int b = 0; b < rowsCount; ++b) {
            auto row = [&](const Array& a) {
                return tensor::slice(a, {b, 0, 0, 0}, {b + 1, a.shape(1), 1, a.shape(3)});
            };
            const std::optional<Array> alone = normedRotaryDecodeAttention(
                row(q), row(k), row(v), solo[static_cast<size_t>(b)], kScale, qNorm, kNorm, rope);
            ASSERT_TRUE(alone);
            EXPECT_EQ(floats(row(*rows)), floats(*alone)) << step << " row " << b;
            const auto& mine = batched[static_cast<size_t>(b)];
            EXPECT_EQ(mine->offset(), solo[static_cast<size_t>(b)]->offset());
            EXPECT_EQ(floats(mine->state()[0]), floats(solo[static_cast<size_t>(b)]->state()[0])) << step << b;
            EXPECT_EQ(floats(mine->state()[1]), floats(solo[static_cast<size_t>(b)]->state()[1])) << step << b;
        }
    }
    const Array q = randomNormal({2, kHq, 1, kD}, 70).astype(tensor::bfloat16);
    const Array k = randomNormal({2, kHkv, 1, kD}, 71).astype(tensor::bfloat16);
    const int64_t before = batched[0]->offset();
    EXPECT_FALSE(normedRotaryDecodeAttentionRows(q, k, k, {batched[0], batched[0]}, kScale, qNorm, kNorm, rope));
    EXPECT_FALSE(normedRotaryDecodeAttentionRows(q, k, k, {batched[0], std::make_shared<RotatingKVCache>(4, 0, 2)},
                                                 kScale, qNorm, kNorm, rope));
    EXPECT_EQ(batched[0]->offset(), before);
}

TEST(QuantizedScaledDotProductAttention, MasksAndHeadGrouping) {
    const Prompt p;
    auto qk = internal::quantize(p.k, 64, 8, QuantizationMode::affine);
    auto qv = internal::quantize(p.v, 64, 8, QuantizationMode::affine);
    const Array dk = internal::dequantize(qk, 64, 8, QuantizationMode::affine);
    const Array dv = internal::dequantize(qv, 64, 8, QuantizationMode::affine);
    const Array q3 = p.rows(p.q, 0, 3);

    // L = 3 queries over 12 keys, causal: aligned with the end of the keys.
    Array allowed = createCausalMask(3, kT - 3);
    Array expected = referenceAttention(q3, dk, dv, allowed);
    auto run = [&](const AttentionMaskMode& mask) {
        return quantizedScaledDotProductAttention(q3, qk, qv, kScale, mask, 64, 8, QuantizationMode::affine);
    };
    EXPECT_LT(maxAbsDiff(run(AttentionMaskMode::causal()), expected), 1e-3f);
    EXPECT_LT(maxAbsDiff(run(AttentionMaskMode::array(allowed)), expected), 1e-3f);
    Array additive = tensor::where(allowed, Array(0.0f), Array(-INFINITY));
    EXPECT_LT(maxAbsDiff(run(AttentionMaskMode::array(additive)), expected), 1e-3f);
    // A per-head mask [B, Hq, L, K] stays with its own query head.
    Array perHead = tensor::broadcastTo(allowed, {kB, kHq, 3, kT});
    EXPECT_LT(maxAbsDiff(run(AttentionMaskMode::array(perHead)), expected), 1e-3f);

    Array open = referenceAttention(q3, dk, dv, tensor::ones({3, kT}, tensor::bool_));
    EXPECT_LT(maxAbsDiff(run(AttentionMaskMode::none()), open), 1e-3f);
    EXPECT_LT(maxAbsDiff(run(AttentionMaskMode::arrays({})), open), 1e-3f);

    // Hq = Hkv: no grouping.
    auto qk4 = internal::quantize(tensor::repeat(p.k, 2, 1), 64, 8, QuantizationMode::affine);
    auto qv4 = internal::quantize(tensor::repeat(p.v, 2, 1), 64, 8, QuantizationMode::affine);
    Array same = quantizedScaledDotProductAttention(q3, qk4, qv4, kScale, AttentionMaskMode::causal(), 64, 8,
                                                    QuantizationMode::affine);
    EXPECT_EQ(same.shape(), (tensor::Shape{kB, kHq, 3, kD}));
    EXPECT_LT(maxAbsDiff(same, expected), 1e-3f);
}

}  // namespace
}  // namespace brevon::runtime
