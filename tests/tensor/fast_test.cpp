#include "tensor/fast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/error.h"
#include "tensor/ops.h"

namespace tensor::fast {
namespace {

Array randomArray(const Shape& shape, uint32_t seed, Dtype dtype = Dtype::float32) {
    size_t n = 1;
    for (int32_t d : shape) n *= static_cast<size_t>(d);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return Array(v, shape).astype(dtype);
}

void expectClose(const Array& got, const Array& want, float tol, const std::string& what) {
    ASSERT_EQ(got.shape(), want.shape()) << what;
    const auto g = got.toVector<float>(), w = want.toVector<float>();
    for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], w[i], tol) << what << " element " << i;
}

TEST(FastNormTest, RmsAndLayerNormMatchComposedOpsAndPromote) {
    const Array x = randomArray({2, 3, 40}, 1);
    const Array w = randomArray({40}, 2);
    const Array b = randomArray({40}, 3);
    const Array rms = x * rsqrt(mean(square(x), -1, true) + 1e-5f);
    expectClose(rmsNorm(x, w, 1e-5f), rms * w, 1e-5f, "rmsNorm");
    expectClose(rmsNorm(x, std::nullopt, 1e-5f), rms, 1e-5f, "rmsNorm without weight");
    const Array centred = x - mean(x, -1, true);
    const Array ln = centred * rsqrt(mean(square(centred), -1, true) + 1e-5f) * w + b;
    expectClose(layerNorm(x, w, b, 1e-5f), ln, 1e-5f, "layerNorm");
    // A strided view, bf16 input with f32 weight (→ f32), bf16 with bf16 (→ bf16).
    expectClose(rmsNorm(swapaxes(x, 0, 1), w, 1e-5f), swapaxes(rms * w, 0, 1), 1e-5f, "strided rmsNorm");
    EXPECT_EQ(rmsNorm(x.astype(Dtype::bfloat16), w, 1e-5f).dtype(), Dtype::float32);
    EXPECT_EQ(rmsNorm(x.astype(Dtype::bfloat16), w.astype(Dtype::bfloat16), 1e-5f).dtype(), Dtype::bfloat16);
    EXPECT_THROW(rmsNorm(x, randomArray({39}, 4), 1e-5f), brevon::Error);
}

// The fused gate rounds where the two ops round, so it equals them bit for bit: every float dtype, lengths
// with a partial vector and across the kernel's blocks, values far into both tails of the silu, a strided
// operand, and broadcast or mixed-dtype operands (which take the two ops).
TEST(FastSiluMultiplyTest, EqualsTheSiluThenTheProductExactly) {
    for (Dtype dtype : {Dtype::float32, Dtype::bfloat16, Dtype::float16})
        for (int32_t n : {1, 7, 8, 133, 4099, 8200}) {
            const std::string what = std::string(dtypeName(dtype)) + " n=" + std::to_string(n);
            const Array g = randomArray({1, n}, 11, Dtype::float32) * 12.0f, u = randomArray({1, n}, 12);
            const Array gd = g.astype(dtype), ud = u.astype(dtype);
            const Array got = siluMultiply(gd, ud), want = silu(gd) * ud;
            ASSERT_EQ(got.dtype(), dtype) << what;
            ASSERT_EQ(got.shape(), want.shape()) << what;
            const auto a = got.astype(Dtype::float32).toVector<float>(),
                       b = want.astype(Dtype::float32).toVector<float>();
            for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << what << " element " << i;
        }
    const Array g = randomArray({3, 8}, 13), u = randomArray({8, 3}, 14);
    expectClose(siluMultiply(g, swapaxes(u, 0, 1)), silu(g) * swapaxes(u, 0, 1), 0.0f, "strided");
    expectClose(siluMultiply(g, randomArray({8}, 15)), silu(g) * randomArray({8}, 15), 0.0f, "broadcast");
    expectClose(siluMultiply(g.astype(Dtype::bfloat16), reshape(u, {3, 8})),
                silu(g.astype(Dtype::bfloat16)) * reshape(u, {3, 8}), 0.0f, "mixed dtypes");
}

TEST(FastRopeTest, PairingsPartialDimsOffsetsAndChunks) {
    // D = 4, dims = 4, p = 1 with base 1 (every angle 1 rad): traditional rotates (0,1),(2,3), halves (0,2),(1,3).
    const Array x = reshape(Array(std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4}, {2, 4}), {1, 1, 2, 4});
    const float c = std::cos(1.0f), s = std::sin(1.0f);
    expectClose(take(rope(x, 4, true, 1.0f, 1.0f, 0), 1, 2),
                Array(std::vector<float>{c - 2 * s, s + 2 * c, 3 * c - 4 * s, 3 * s + 4 * c}, {1, 1, 4}), 1e-6f,
                "traditional");
    expectClose(take(rope(x, 4, false, 1.0f, 1.0f, 0), 1, 2),
                Array(std::vector<float>{c - 3 * s, 2 * c - 4 * s, s + 3 * c, 2 * s + 4 * c}, {1, 1, 4}), 1e-6f,
                "halves");
    // Partial rotation: D = 80, dims = 32 leaves features 32..79 unchanged.
    const Array big = randomArray({1, 2, 5, 80}, 5);
    const Array rotated = rope(big, 32, false, 10000.0f, 1.0f, 3);
    expectClose(slice(rotated, {0, 0, 0, 32}, {1, 2, 5, 80}), slice(big, {0, 0, 0, 32}, {1, 2, 5, 80}), 0.0f,
                "pass-through");
    // Feeding positions in chunks equals feeding them at once.
    const Array whole = rope(big, 32, false, 10000.0f, 1.0f, 37);
    const Array tail = rope(slice(big, {0, 0, 3, 0}, {1, 2, 5, 80}), 32, false, 10000.0f, 1.0f, 40);
    expectClose(tail, slice(whole, {0, 0, 3, 0}, {1, 2, 5, 80}), 1e-5f, "chunked");
    // An array offset equals the integer one; periods give θ = p / freqs[i].
    expectClose(rope(big, 32, false, 10000.0f, 1.0f, Array(37, Dtype::int32)), whole, 0.0f, "array offset");
    std::vector<float> periods(16);
    for (int i = 0; i < 16; ++i) periods[static_cast<size_t>(i)] = std::pow(10000.0f, 2.0f * i / 32.0f);
    expectClose(rope(big, 32, false, std::nullopt, 1.0f, 37, Array(periods, {16})), whole, 2e-4f, "freqs");
    // One offset per batch row.
    const Array two = randomArray({2, 3, 4, 8}, 6);
    const Array perRow = rope(two, 8, true, 100.0f, 1.0f, Array(std::vector<int32_t>{0, 9}, {2}));
    expectClose(take(perRow, 1, 0), take(rope(two, 8, true, 100.0f, 1.0f, 9), 1, 0), 0.0f, "per-batch offsets");
    expectClose(take(perRow, 0, 0), take(rope(two, 8, true, 100.0f, 1.0f, 0), 0, 0), 0.0f, "per-batch offsets");
    // Half input keeps its dtype; base and freqs are exclusive.
    EXPECT_EQ(rope(big.astype(Dtype::bfloat16), 32, false, 10000.0f, 1.0f, 0).dtype(), Dtype::bfloat16);
    EXPECT_THROW(rope(big, 32, false, 10000.0f, 1.0f, 0, Array(periods, {16})), brevon::Error);
    EXPECT_THROW(rope(big, 33, false, 10000.0f, 1.0f, 0), brevon::Error);
}

// softmax(scale·q·kᵀ + mask)·v with explicit key repetition for grouped heads.
Array composedAttention(const Array& q, const Array& k, const Array& v, float scale,
                        const std::optional<Array>& additive) {
    const int rep = q.shape(1) / k.shape(1);
    const Array kr = repeat(k, rep, 1), vr = repeat(v, rep, 1);
    Array scores = matmul(q, swapaxes(kr, -1, -2)) * scale;
    if (additive) scores = scores + *additive;
    return matmul(softmax(scores, -1), vr);
}

TEST(FastAttentionTest, MaskModesGroupedHeadsValueWidthsAndSinks) {
    const float ninf = -std::numeric_limits<float>::infinity();
    for (int rep : {1, 4})
        for (int dv : {16, 24}) {
            const int B = 2, Hkv = 2, L = 3, S = 5, D = 16;
            const Array q = randomArray({B, Hkv * rep, L, D}, 7), k = randomArray({B, Hkv, S, D}, 8),
                        v = randomArray({B, Hkv, S, dv}, 9);
            const float scale = 0.25f;
            const std::string what = "rep " + std::to_string(rep) + " dv " + std::to_string(dv);
            expectClose(scaledDotProductAttention(q, k, v, scale), composedAttention(q, k, v, scale, std::nullopt),
                        1e-5f, what);
            // Causal aligned to the end: query i sees keys j ≤ i + 2.
            std::vector<float> causal(L * S);
            for (int i = 0; i < L; ++i)
                for (int j = 0; j < S; ++j) causal[static_cast<size_t>(i * S + j)] = j <= i + S - L ? 0.0f : ninf;
            const Array additive(causal, {L, S});
            const Array want = composedAttention(q, k, v, scale, additive);
            expectClose(scaledDotProductAttention(q, k, v, scale, MaskMode::causal()), want, 1e-5f, what + " causal");
            expectClose(scaledDotProductAttention(q, k, v, scale, MaskMode::array(additive)), want, 1e-5f,
                        what + " additive");
            expectClose(scaledDotProductAttention(q, k, v, scale, MaskMode::array(equal(additive, Array(0.0f)))), want,
                        1e-5f, what + " boolean");
            // A [B, 1, L, S] boolean mask broadcast over heads.
            const Array perBatch = broadcastTo(reshape(equal(additive, Array(0.0f)), {1, 1, L, S}), {B, 1, L, S});
            expectClose(scaledDotProductAttention(q, k, v, scale, MaskMode::array(perBatch)), want, 1e-5f,
                        what + " [B,1,L,S]");
            // Sinks join the denominator only: zero sinks differ from none and shrink every weight.
            const Array sinks = zeros({Hkv * rep});
            const Array withSinks = scaledDotProductAttention(q, k, v, scale, MaskMode::none(), sinks);
            const Array ones = scaledDotProductAttention(q, k, onesLike(v), scale, MaskMode::none(), sinks);
            for (float w : ones.toVector<float>()) {
                EXPECT_LT(w, 1.0f) << what;
                EXPECT_GT(w, 0.0f) << what;
            }
            EXPECT_GT(max(abs(withSinks - composedAttention(q, k, v, scale, std::nullopt))).item<float>(), 1e-3f)
                << what;
            // A very negative sink is no sink.
            expectClose(scaledDotProductAttention(q, k, v, scale, MaskMode::none(), full({Hkv * rep}, Array(-1e9f))),
                        composedAttention(q, k, v, scale, std::nullopt), 1e-5f, what + " sink -1e9");
        }
}

TEST(FastAttentionTest, FullyMaskedRowsGiveZerosAndDtypesPromote) {
    const Array q = randomArray({1, 2, 2, 8}, 10), k = randomArray({1, 1, 3, 8}, 11), v = randomArray({1, 1, 3, 8}, 12);
    const Array mask(std::vector<bool>{false, false, false, true, false, true}, {2, 3});
    const Array out = scaledDotProductAttention(q, k, v, 1.0f, MaskMode::array(mask));
    for (float x : take(out, 0, 2).toVector<float>()) EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(scaledDotProductAttention(q, k.astype(Dtype::bfloat16), v.astype(Dtype::bfloat16), 1.0f).dtype(),
              Dtype::float32);
    EXPECT_EQ(
        scaledDotProductAttention(q.astype(Dtype::bfloat16), k.astype(Dtype::bfloat16), v.astype(Dtype::bfloat16), 1.0f)
            .dtype(),
        Dtype::bfloat16);
    EXPECT_THROW(scaledDotProductAttention(q, k, v, 1.0f, MaskMode::array(zeros({2, 4}))), brevon::Error);
    EXPECT_THROW(scaledDotProductAttention(randomArray({1, 3, 2, 8}, 13), randomArray({1, 2, 3, 8}, 14), v, 1.0f),
                 brevon::Error);
}

TEST(FastBitLinearTest, ScaleRuleResultDtypeAndRefusals) {
    // Byte 198 in column 0 of the single packed row: outputs +1, 0, −1, +2 times x[0] = 3.
    std::vector<uint8_t> bytes(4, 0x55);
    bytes[0] = 198;
    const Array packed(bytes, {1, 4}, Dtype::uint8);
    const Array x = Array(std::vector<float>{3, 1, 1, 1}, {1, 4});
    const auto run = [&](const Array& scale, bool invert, const Array& input) {
        return bitLinearMatmul(input, packed, scale, invert, 4, 4);
    };
    EXPECT_EQ(run(Array(std::vector<float>{1}, {1}), false, x).toVector<float>(), (std::vector<float>{3, 0, -3, 6}));
    // Only element 0 of the scale counts; inverted, it divides.
    EXPECT_EQ(run(Array(std::vector<float>{2, 5}, {2}), false, x).toVector<float>(),
              (std::vector<float>{6, 0, -6, 12}));
    EXPECT_EQ(run(Array(std::vector<float>{2, 5}, {2}), true, x).toVector<float>(),
              (std::vector<float>{1.5f, 0, -1.5f, 3}));
    // The result takes the scale's dtype, whatever x's is (float64 for an unloaded placeholder).
    const Array bf = run(Array(std::vector<float>{1}, {1}).astype(Dtype::bfloat16), false, x);
    EXPECT_EQ(bf.dtype(), Dtype::bfloat16);
    EXPECT_EQ(run(Array(std::vector<float>{1}, {1}).astype(Dtype::float64), false, x.astype(Dtype::float16)).dtype(),
              Dtype::float64);
    EXPECT_EQ(run(Array(std::vector<float>{1}, {1}), false, x.astype(Dtype::bfloat16)).dtype(), Dtype::float32);

    const Array one = Array(std::vector<float>{1}, {1});
    EXPECT_THROW(bitLinearMatmul(x, packed, one, false, 4, 6), brevon::Error);  // out not a multiple of 4
    EXPECT_THROW(bitLinearMatmul(Array(std::vector<float>(6, 1.0f), {1, 6}),
                                 Array(std::vector<uint8_t>(6, 0x55), {1, 6}, Dtype::uint8), one, false, 6, 4),
                 brevon::Error);  // in not a multiple of 4
    EXPECT_THROW(bitLinearMatmul(x, packed.astype(Dtype::int32), one, false, 4, 4), brevon::Error);
    EXPECT_THROW(bitLinearMatmul(x, packed, Array(std::vector<float>{}, {0}), false, 4, 4), brevon::Error);
    EXPECT_THROW(bitLinearMatmul(Array(std::vector<float>(8, 1.0f), {1, 8}), packed, one, false, 4, 4), brevon::Error);
}

// Products of one x by several ternary matrices in one pass equal each product alone, bit for bit, each in
// its own scale's dtype; a matrix that does not fit x is refused.
TEST(FastBitLinearTest, SharedProductsEqualTheirSoloProducts) {
    std::mt19937 rng(4);
    const auto codes = [&](int out, int in) {
        std::vector<uint8_t> b(static_cast<size_t>(out / 4 * in));
        for (auto& v : b) v = static_cast<uint8_t>(rng());
        return Array(b, {out / 4, in}, Dtype::uint8);
    };
    const Array x = randomArray({5, 64}, 31);
    const std::vector<TernaryWeight> weights = {
        {codes(32, 64), Array(std::vector<float>{0.5f}, {1}), false, 32},
        {codes(8, 64), Array(std::vector<float>{2.0f}, {1}).astype(Dtype::bfloat16), true, 8},
        {codes(16, 64), Array(std::vector<float>{0.25f}, {1}), false, 16}};
    const std::vector<Array> shared = bitLinearMatmulShared(x, weights, 64);
    ASSERT_EQ(shared.size(), weights.size());
    for (size_t i = 0; i < weights.size(); ++i) {
        const TernaryWeight& w = weights[i];
        const Array solo = bitLinearMatmul(x, w.packed, w.weightScale, w.invertWeightScales, 64, w.outFeatures);
        EXPECT_EQ(shared[i].dtype(), w.weightScale.dtype()) << i;
        EXPECT_EQ(shared[i].shape(), solo.shape()) << i;
        EXPECT_EQ(shared[i].astype(Dtype::float32).toVector<float>(), solo.astype(Dtype::float32).toVector<float>())
            << i;
    }
    EXPECT_THROW(bitLinearMatmulShared(x, {weights[0], {codes(8, 32), weights[0].weightScale, false, 8}}, 64),
                 brevon::Error);
}

// Rows of a batch of decode steps, each on its own cache length, give exactly their solo attentions.
TEST(FastAttentionTest, RowsOnTheirOwnCachesEqualTheirSoloAttentions) {
    for (const Dtype dtype : {Dtype::float32, Dtype::bfloat16}) {
        const int Hq = 4, Hkv = 2, D = 16;
        const Array q = randomArray({3, Hq, 1, D}, 21, dtype);
        std::vector<Array> keys, values;
        for (int b = 0; b < 3; ++b) {
            const int S = b == 0 ? 1 : 137 * b;  // one key; two and three key blocks
            // Views cut from longer buffers, as a cache hands them out.
            keys.push_back(slice(randomArray({1, Hkv, S + 5, D}, 30 + b, dtype), {0, 0, 0, 0}, {1, Hkv, S, D}));
            values.push_back(slice(randomArray({1, Hkv, S + 5, 8}, 40 + b, dtype), {0, 0, 0, 0}, {1, Hkv, S, 8}));
        }
        const Array rows = scaledDotProductAttentionRows(q, keys, values, 0.25f);
        EXPECT_EQ(rows.dtype(), dtype);
        ASSERT_EQ(rows.shape(), (Shape{3, Hq, 1, 8}));
        for (int b = 0; b < 3; ++b) {
            const Array solo =
                scaledDotProductAttention(slice(q, {b, 0, 0, 0}, {b + 1, Hq, 1, D}), keys[static_cast<size_t>(b)],
                                          values[static_cast<size_t>(b)], 0.25f);
            const Array row = slice(rows, {b, 0, 0, 0}, {b + 1, Hq, 1, 8});
            EXPECT_EQ(row.astype(Dtype::float32).contiguous().toVector<float>(),
                      solo.astype(Dtype::float32).toVector<float>());
        }
    }
    EXPECT_THROW(scaledDotProductAttentionRows(randomArray({2, 4, 1, 16}, 1), {randomArray({1, 2, 3, 16}, 2)},
                                               {randomArray({1, 2, 3, 16}, 3)}, 1.0f),
                 brevon::Error);
    EXPECT_THROW(scaledDotProductAttentionRows(randomArray({1, 4, 1, 16}, 1), {randomArray({1, 3, 3, 16}, 2)},
                                               {randomArray({1, 3, 3, 16}, 3)}, 1.0f),
                 brevon::Error);
}

// A decode position's attention that writes its new key and value rows into the buffers gives exactly the
// attention after writing them with sliceUpdate, and leaves the buffers as that write does (rows of a
// transposed view; the first position, one inside, the last one; a cache of many key blocks). Where it
// cannot write in place it writes nothing.
TEST(FastAttentionTest, AppendWritesTheNewRowsAndEqualsWritingThemFirst) {
    for (const Dtype dtype : {Dtype::float32, Dtype::bfloat16})
        for (const int length : {1, 7, 12, 600}) {
            const int B = 2, Hq = 4, Hkv = 2, cap = length > 12 ? length : 12, D = 16, Dv = 8;
            const Array q = randomArray({B, Hq, 1, D}, 51, dtype);
            Array kBuf = randomArray({B, Hkv, cap, D}, 52, dtype), vBuf = randomArray({B, Hkv, cap, Dv}, 53, dtype);
            const Array newK = transpose(randomArray({B, 1, Hkv, D}, 54, dtype), {0, 2, 1, 3});
            const Array newV = transpose(randomArray({B, 1, Hkv, Dv}, 55, dtype), {0, 2, 1, 3});
            const Array wantK = sliceUpdate(kBuf, newK, {0, 0, length - 1, 0}, {B, Hkv, length, D});
            const Array wantV = sliceUpdate(vBuf, newV, {0, 0, length - 1, 0}, {B, Hkv, length, Dv});
            const Array want = scaledDotProductAttention(q, slice(wantK, {0, 0, 0, 0}, {B, Hkv, length, D}),
                                                         slice(wantV, {0, 0, 0, 0}, {B, Hkv, length, Dv}), 0.3f);
            const std::optional<Array> got = scaledDotProductAttentionAppend(q, kBuf, vBuf, length, newK, newV, 0.3f);
            const std::string what = std::string(dtypeName(dtype)) + " length " + std::to_string(length);
            ASSERT_TRUE(got) << what;
            EXPECT_EQ(got->dtype(), want.dtype()) << what;
            EXPECT_EQ(got->astype(Dtype::float32).toVector<float>(), want.astype(Dtype::float32).toVector<float>())
                << what;
            EXPECT_EQ(kBuf.astype(Dtype::float32).toVector<float>(), wantK.astype(Dtype::float32).toVector<float>())
                << what;
            EXPECT_EQ(vBuf.astype(Dtype::float32).toVector<float>(), wantV.astype(Dtype::float32).toVector<float>())
                << what;
        }
    const Array q = randomArray({1, 4, 1, 16}, 61), newK = randomArray({1, 2, 1, 16}, 62),
                newV = randomArray({1, 2, 1, 16}, 63);
    Array kBuf = randomArray({1, 2, 6, 16}, 64), vBuf = randomArray({1, 2, 6, 16}, 65);
    const std::vector<float> k0 = kBuf.toVector<float>(), v0 = vBuf.toVector<float>();
    {
        const Array held = kBuf;  // another handle sees the keys
        EXPECT_FALSE(scaledDotProductAttentionAppend(q, kBuf, vBuf, 3, newK, newV, 1.0f));
    }
    EXPECT_FALSE(scaledDotProductAttentionAppend(q, kBuf, vBuf, 7, newK, newV, 1.0f));  // past the capacity
    EXPECT_FALSE(scaledDotProductAttentionAppend(q, kBuf, vBuf, 3, newK.astype(Dtype::bfloat16), newV, 1.0f));
    EXPECT_FALSE(scaledDotProductAttentionAppend(randomArray({1, 4, 2, 16}, 66), kBuf, vBuf, 3, newK, newV, 1.0f));
    EXPECT_EQ(kBuf.toVector<float>(), k0);
    EXPECT_EQ(vBuf.toVector<float>(), v0);
}

// With norms, the queries and the new keys are normed and rotated as rmsNorm and rope at the new position
// give them: the same bits as appending the rows those ops give, over short and long caches.
TEST(FastAttentionTest, AppendWithNormsEqualsNormingAndRotatingFirst) {
    for (const int length : {5, 300, 1500}) {
        const int B = 1, Hq = 4, Hkv = 2, D = 32, Dv = 16;
        const Dtype dtype = Dtype::bfloat16;
        const Array q = randomArray({B, Hq, 1, D}, 71, dtype);
        const Array newK = randomArray({B, Hkv, 1, D}, 72, dtype), newV = randomArray({B, Hkv, 1, Dv}, 73, dtype);
        const Array keys = randomArray({B, Hkv, length, D}, 74, dtype),
                    values = randomArray({B, Hkv, length, Dv}, 75, dtype);
        AppendNorms norms{randomArray({D}, 76, dtype), randomArray({D}, 77, dtype), 1e-6f, D, false, 10000.0f, 1.0f};
        const auto normed = [&](const Array& x, const Array& w) {
            return rope(rmsNorm(x, w, norms.eps), D, false, norms.ropeBase, norms.ropeScale, length - 1);
        };
        Array kWant = keys + zeros(keys.shape(), dtype), vWant = values + zeros(values.shape(), dtype);
        Array kGot = keys + zeros(keys.shape(), dtype), vGot = values + zeros(values.shape(), dtype);
        const auto want = scaledDotProductAttentionAppend(normed(q, norms.qWeight), kWant, vWant, length,
                                                          normed(newK, norms.kWeight), newV, 0.2f);
        const auto got = scaledDotProductAttentionAppend(q, kGot, vGot, length, newK, newV, 0.2f, &norms);
        const std::string what = "length " + std::to_string(length);
        ASSERT_TRUE(want && got) << what;
        EXPECT_EQ(got->astype(Dtype::float32).toVector<float>(), want->astype(Dtype::float32).toVector<float>())
            << what;
        EXPECT_EQ(kGot.astype(Dtype::float32).toVector<float>(), kWant.astype(Dtype::float32).toVector<float>())
            << what;
        EXPECT_EQ(vGot.astype(Dtype::float32).toVector<float>(), vWant.astype(Dtype::float32).toVector<float>())
            << what;
    }
}

// An adapter's low-rank updates of products of one input: what the ops give (within float32 rounding: the sums
// run in another order), float32; each row the bits it gets alone, each update the bits it gets alone, so a
// batch of decode steps gives each step its own result. Ranks off the vector width and beyond the widest
// accumulator, inputs and products in both dtypes, widths that are not whole pieces.
TEST(FastLowRankTest, UpdatesEqualTheOpsAndEachRowAndUpdateGetsItsOwnBits) {
    struct Case {
        int M, K, R, N;
        Dtype x, y;
    };
    for (const Case& c :
         {Case{1, 300, 8, 70, Dtype::bfloat16, Dtype::bfloat16},
          Case{3, 1000, 6, 1030, Dtype::float32, Dtype::bfloat16},
          Case{16, 512, 80, 40, Dtype::float32, Dtype::float32}, Case{2, 256, 4, 8, Dtype::bfloat16, Dtype::float32}}) {
        const std::string what = "M " + std::to_string(c.M) + " K " + std::to_string(c.K) + " R " +
                                 std::to_string(c.R) + " N " + std::to_string(c.N);
        const Array x = randomArray({1, c.M, c.K}, 81, c.x);
        std::vector<LowRankUpdate> updates;
        for (uint32_t u = 0; u < 2; ++u)
            updates.push_back({randomArray({1, c.M, c.N + static_cast<int>(u)}, 82 + u, c.y),
                               randomArray({c.K, c.R}, 84 + u), randomArray({c.R, c.N + static_cast<int>(u)}, 86 + u),
                               0.5f + static_cast<float>(u)});
        const auto got = lowRankAdd(x, updates);
        ASSERT_TRUE(got) << what;
        ASSERT_EQ(got->size(), 2u);
        for (size_t u = 0; u < 2; ++u) {
            const LowRankUpdate& up = updates[u];
            const Array& g = (*got)[u];
            EXPECT_EQ(g.dtype(), Dtype::float32) << what;
            expectClose(g, up.y + matmul(matmul(x, up.a), up.b) * up.scale, 2e-3f, what);
            EXPECT_EQ(lowRankAdd(x, {up})->front().toVector<float>(), g.toVector<float>()) << what << " alone";
            for (int m = 0; m < c.M; m += std::max(1, c.M - 1)) {
                const Array row = slice(x, {0, m, 0}, {1, m + 1, c.K});
                const LowRankUpdate one{slice(up.y, {0, m, 0}, {1, m + 1, up.y.shape(2)}), up.a, up.b, up.scale};
                EXPECT_EQ(lowRankAdd(row, {one})->front().toVector<float>(),
                          slice(g, {0, m, 0}, {1, m + 1, g.shape(2)}).toVector<float>())
                    << what << " row " << m;
            }
        }
    }
    // A prompt's rows, half adapter matrices and shapes that do not fit go to the ops.
    const Array a = randomArray({64, 4}, 91), b = randomArray({4, 32}, 92);
    EXPECT_FALSE(lowRankAdd(randomArray({1, 17, 64}, 93), {{randomArray({1, 17, 32}, 94), a, b, 1.0f}}));
    EXPECT_FALSE(
        lowRankAdd(randomArray({1, 2, 64}, 95), {{randomArray({1, 2, 32}, 96), a.astype(Dtype::bfloat16), b, 1.0f}}));
    EXPECT_FALSE(lowRankAdd(randomArray({1, 2, 64}, 97), {{randomArray({1, 2, 31}, 98), a, b, 1.0f}}));
    EXPECT_FALSE(lowRankAdd(randomArray({1, 2, 63}, 99), {{randomArray({1, 2, 32}, 100), a, b, 1.0f}}));
}

}  // namespace
}  // namespace tensor::fast
