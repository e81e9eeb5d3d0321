#include "tensor/quantized.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/error.h"
#include "tensor/eval.h"
#include "tensor/fast.h"
#include "tensor/io/safetensors.h"
#include "tensor/kernels/internal/lowbit.h"
#include "tensor/kernels/kernels.h"
#include "tensor/memory.h"
#include "tensor/ops.h"
#include "tests/testing/test_support.h"

namespace tensor {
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
    for (size_t i = 0; i < g.size(); ++i)
        ASSERT_NEAR(g[i], w[i], tol * std::max(1.0f, std::fabs(w[i]))) << what << " element " << i;
}

// 4-bit products on AVX2 round the activations to bytes (127 levels a group, elsewhere 32767): their outputs
// here move by up to about 5e-2.
bool coarseFourBit() { return kernels::internal::lowBitByteActivations(kernels::activeIsa(), 4); }

struct Format {
    int groupSize, bits;
    QuantMode mode;
};

std::vector<Format> formats() {
    std::vector<Format> out;
    for (int bits : {1, 2, 3, 4, 5, 6, 8})
        for (int g : {32, 64, 128}) out.push_back({g, bits, QuantMode::affine});
    out.push_back({32, 4, QuantMode::mxfp4});
    out.push_back({32, 8, QuantMode::mxfp8});
    out.push_back({16, 4, QuantMode::nvfp4});
    return out;
}

std::string name(const Format& f) {
    return std::string(quantModeName(f.mode)) + " bits " + std::to_string(f.bits) + " group " +
           std::to_string(f.groupSize);
}

TEST(QuantizeTest, ShapesDtypesAndRoundTripForEveryFormat) {
    const Array w = randomArray({2, 3, 256}, 1, Dtype::bfloat16);
    for (const Format& f : formats()) {
        auto [wq, scales, biases] = quantize(w, f.groupSize, f.bits, f.mode);
        EXPECT_EQ(wq.dtype(), Dtype::uint32) << name(f);
        EXPECT_EQ(wq.shape(), (Shape{2, 3, 256 * f.bits / 32})) << name(f);
        EXPECT_EQ(scales.shape(), (Shape{2, 3, 256 / f.groupSize})) << name(f);
        EXPECT_EQ(biases.has_value(), f.mode == QuantMode::affine) << name(f);
        EXPECT_EQ(scales.dtype(), f.mode == QuantMode::affine ? Dtype::bfloat16 : Dtype::uint8) << name(f);
        const Array back = dequantize(wq, scales, biases, f.groupSize, f.bits, f.mode);
        EXPECT_EQ(back.dtype(), Dtype::bfloat16) << name(f);
        // Error bound: half an affine step of the [-1, 1] range (plus bf16 rounding), or the fp grids' spacing.
        const float bound = f.mode == QuantMode::affine ? 1.0f / static_cast<float>((1 << f.bits) - 1) + 0.02f : 0.26f;
        expectClose(back, w, bound, name(f));
    }
}

TEST(QuantizeTest, KeyCacheShapesAndZeroGroups) {
    // Keys [B, H, S, 128] at group 64, 4 bits → packed [.., 16], scales [.., 2]; zeros stay exactly zero.
    const Array keys = zeros({1, 2, 5, 128}, Dtype::float16);
    auto [wq, scales, biases] = quantize(keys, 64, 4);
    EXPECT_EQ(wq.shape(), (Shape{1, 2, 5, 16}));
    EXPECT_EQ(scales.shape(), (Shape{1, 2, 5, 2}));
    for (float s : scales.toVector<float>()) EXPECT_TRUE(std::isfinite(s));
    for (float v : dequantize(wq, scales, biases, 64, 4).toVector<float>()) EXPECT_EQ(v, 0.0f);
    // 512 packed columns at 4 bits hold 4096 inputs.
    auto packed = quantize(zeros({2, 4096}), 64, 4);
    EXPECT_EQ(std::get<0>(packed).shape(), (Shape{2, 512}));
}

TEST(QuantizeTest, RejectsUnsupportedFormatsAndMismatchedParts) {
    const Array w = randomArray({4, 64}, 2);
    struct Case {
        Format f;
        const char* text;
    } cases[] = {{{64, 7, QuantMode::affine}, "mode affine, bits 7, group size 64"},
                 {{16, 4, QuantMode::affine}, "mode affine, bits 4, group size 16"},
                 {{64, 4, QuantMode::mxfp4}, "mode mxfp4, bits 4, group size 64"}};
    for (const Case& c : cases) {
        try {
            quantize(w, c.f.groupSize, c.f.bits, c.f.mode);
            ADD_FAILURE() << c.text;
        } catch (const brevon::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(quantize(randomArray({4, 48}, 3), 32, 4), brevon::Error);
    auto [wq, scales, biases] = quantize(w, 32, 4);
    EXPECT_THROW(dequantize(wq, scales, std::nullopt, 32, 4), brevon::Error);
    EXPECT_THROW(dequantize(wq, scales, biases, 64, 4), brevon::Error);
    EXPECT_THROW(quantizedMatmul(randomArray({1, 32}, 4), wq, scales, biases, true, 32, 4), brevon::Error);
}

TEST(QuantizedMatmulTest, EqualsMatmulOfTheDequantizedWeightsBothWays) {
    for (const Format& f :
         {Format{64, 4, QuantMode::affine}, Format{32, 1, QuantMode::affine}, Format{128, 3, QuantMode::affine},
          Format{32, 8, QuantMode::affine}, Format{32, 4, QuantMode::mxfp4}, Format{16, 4, QuantMode::nvfp4}}) {
        const Array w = randomArray({96, 128}, 5);
        auto [wq, scales, biases] = quantize(w, f.groupSize, f.bits, f.mode);
        const Array deq = dequantize(wq, scales, biases, f.groupSize, f.bits, f.mode, Dtype::float32);
        // transpose: x [..., 128] · Wᵀ; plain: x [..., 96] · W. M = 1, 5 and 80 (160 rows: the tiled path,
        // except 1-bit weights on AVX2). 1-bit products through the tables round the activations to 32767 / 32
        // levels per group (the tiles to 32767), and a 1-bit scale spans the whole range of its group: 128 of
        // them move an output by up to about 1e-2.
        for (int M : {1, 5, 80}) {
            const Array xt = randomArray({2, M, 128}, 6), xn = randomArray({2, M, 96}, 7);
            const bool coarse = f.bits == 4 && f.mode == QuantMode::affine && coarseFourBit();
            expectClose(quantizedMatmul(xt, wq, scales, biases, true, f.groupSize, f.bits, f.mode),
                        matmul(xt, transpose(deq)),
                        coarse        ? 8e-2f
                        : f.bits == 1 ? 2e-2f
                                      : 2e-3f,
                        name(f) + " transposed M=" + std::to_string(M));
            expectClose(quantizedMatmul(xn, wq, scales, biases, false, f.groupSize, f.bits, f.mode), matmul(xn, deq),
                        1e-4f, name(f) + " plain M=" + std::to_string(M));
        }
    }
}

// A product keeps its input's float rows and a half result's rows in a buffer of its thread while it runs.
// Each result still holds its values after the thread's later products (of other widths, shared and gated
// ones, and ones too large for the buffer), each equals the product of the dequantized weights (so no rows of
// one product overlap another's), and products running at once on two threads give each its own.
TEST(QuantizedMatmulTest, ResultsStayTheirOwnAfterTheThreadsLaterProducts) {
    for (int bits : {1, 4}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const auto weight = [&](int32_t n, int32_t k, uint32_t seed) {
            // bfloat16 scales: a bfloat16 x then wants a bfloat16 result, a float32 one a float32 result.
            auto [wq, scales, biases] = quantize(randomArray({n, k}, seed, Dtype::bfloat16), 64, bits);
            return QuantizedWeight{wq, scales, biases};
        };
        const QuantizedWeight a = weight(96, 128, 41), b = weight(64, 128, 42), down = weight(80, 192, 43);
        const auto deq = [&](const QuantizedWeight& w) {
            return dequantize(w.wq, w.scales, w.biases, 64, bits, QuantMode::affine, Dtype::float32);
        };
        const float tol = bits == 1 ? 4e-2f : coarseFourBit() ? 8e-2f : 1e-2f;
        struct Kept {
            Array got, want;
            std::vector<float> first;
            std::string what;
        };
        // The products of one x of `rows` rows in `dtype`, each beside its reference.
        const auto products = [&](int rows, Dtype dtype, uint32_t seed) {
            std::vector<Kept> out;
            const auto keep = [&](const Array& got, const Array& want, const std::string& what) {
                out.push_back({got, want, astype(got, Dtype::float32).toVector<float>(), what});
            };
            const std::string at = std::string(dtypeName(dtype)) + " x" + std::to_string(rows);
            const Array x = randomArray({1, rows, 128}, seed, dtype), xf = astype(x, Dtype::float32);
            keep(quantizedMatmul(x, a.wq, a.scales, a.biases, true, 64, bits), matmul(xf, transpose(deq(a))),
                 "a " + at);
            const auto shared = quantizedMatmulShared(x, {a, b}, 64, bits);
            keep(shared[0], matmul(xf, transpose(deq(a))), "shared a " + at);
            keep(shared[1], matmul(xf, transpose(deq(b))), "shared b " + at);
            const Array g = randomArray({1, rows, 192}, seed + 1, dtype),
                        u = randomArray({1, rows, 192}, seed + 2, dtype);
            keep(quantizedMatmulGated(g, u, down, 64, bits),
                 matmul(fast::siluMultiply(astype(g, Dtype::float32), astype(u, Dtype::float32)), transpose(deq(down))),
                 "gated " + at);
            return out;
        };
        std::vector<Kept> kept;
        // 1 and 3 rows fit the buffer; 1500 rows of 96 outputs and 128 inputs do not.
        for (int rows : {1, 3, 1500})
            for (Dtype dtype : {Dtype::bfloat16, Dtype::float32})
                for (Kept& k : products(rows, dtype, static_cast<uint32_t>(50 + rows))) kept.push_back(std::move(k));
        for (const Kept& k : kept) {
            EXPECT_EQ(astype(k.got, Dtype::float32).toVector<float>(), k.first) << k.what;
            // As in EqualsMatmulOfTheDequantizedWeightsBothWays, with a half result's own rounding (relative 2^-8).
            expectClose(astype(k.got, Dtype::float32), k.want, tol, k.what);
        }
        // Two threads at once, each against what its products give alone.
        const int threadRows[2] = {200, 150};
        std::vector<std::vector<float>> alone[2];
        for (int t = 0; t < 2; ++t)
            for (const Kept& k : products(threadRows[t], Dtype::bfloat16, 70u + t)) alone[t].push_back(k.first);
        int differing[2] = {0, 0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                for (int rep = 0; rep < 20; ++rep) {
                    const std::vector<Kept> got = products(threadRows[t], Dtype::bfloat16, 70u + t);
                    for (size_t i = 0; i < got.size(); ++i) differing[t] += got[i].first != alone[t][i];
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(differing[0], 0);
        EXPECT_EQ(differing[1], 0);
    }
}

// Weights mapped from a file: the first product copies what the kernels read into the process's memory once
// (counted as array memory) and gives the file's pages back. 1-bit weights are copied in the block layout of
// the active table product, with their scales in block order (and their biases, for the AVX-512 variant), and
// 4-bit ones in the AVX-512 variant's block layout where it has VNNI (scales and biases in block order), as
// they are otherwise; the biases as they are otherwise. Products equal those of the same weights in memory,
// bit for bit, in the decode and prefill row counts (4-bit rows read from the block layout add the same
// integers in another order: within the float additions' rounding), and the weights still read as the
// file's bytes afterwards.
TEST(QuantizedMatmulTest, WeightsMappedFromAFileGiveTheProductsAndBytesOfTheSameInMemory) {
    for (const int bits : {1, 4}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        brevon::testing::TempDir dir;
        const int64_t N = 256, K = 1024;
        auto [wq, scales, biases] = quantize(randomArray({N, K}, 3).astype(Dtype::bfloat16), 64, bits);
        const std::string path = (dir / "w.safetensors").string();
        io::saveSafetensors(path, {{"wq", wq}, {"scales", scales}, {"biases", *biases}});
        const io::Safetensors file = io::loadSafetensors(path);
        const Array& fwq = file.arrays.at("wq");
        const Array& fscales = file.arrays.at("scales");
        const Array& fbiases = file.arrays.at("biases");
        kernels::QMatrix shape;
        shape.format = {QuantMode::affine, bits, 64};
        shape.rows = N;
        shape.cols = K;
        shape.scaleType = kernels::Elem::bf16;
        const size_t layout = kernels::lutLayoutBytes(shape);
        const size_t copyBytes =
            (layout > 0 ? layout + kernels::lutScalesBytes(shape) : wq.nbytes() + scales.nbytes()) + biases->nbytes();
        for (int round = 0; round < 2; ++round)
            for (int M : {1, 5, 64}) {
                const Array x = randomArray({M, static_cast<int32_t>(K)}, 7 + static_cast<uint32_t>(M));
                const Array want = quantizedMatmul(x, wq, scales, biases, true, 64, bits);
                eval(want);
                const size_t before = activeMemory();
                const Array got = quantizedMatmul(x, fwq, fscales, fbiases, true, 64, bits);
                eval(got);
                if (round == 0 && M == 1) {
                    EXPECT_GE(activeMemory() - before, copyBytes);
                }
                if (round == 1 && M == 1) {
                    EXPECT_LT(activeMemory() - before, copyBytes);
                }
                if (bits == 4 && layout > 0 && M < 16) {
                    // Σ |x · w| of each output, the scale of its rounding.
                    const Array magnitude = matmul(abs(x), transpose(abs(dequantize(wq, scales, biases, 64, bits))));
                    const std::vector<float> g = got.toVector<float>(), w = want.toVector<float>();
                    const std::vector<float> mag = magnitude.toVector<float>();
                    for (size_t i = 0; i < g.size(); ++i)
                        ASSERT_NEAR(g[i], w[i], 1e-5f * std::max(1.0f, mag[i])) << "M=" << M << " round " << round;
                    continue;
                }
                ASSERT_EQ(got.toVector<float>(), want.toVector<float>()) << "M=" << M << " round " << round;
            }
        EXPECT_EQ(fwq.toVector<uint32_t>(), wq.toVector<uint32_t>());
        EXPECT_EQ(fbiases.toVector<float>(), biases->toVector<float>());
        // The same bytes viewed as another shape (half the rows, twice the columns) do not read the copy made
        // for the first.
        const auto half = [](const Array& a) { return reshape(a, {a.shape(0) / 2, a.shape(1) * 2}); };
        const Array x = randomArray({3, static_cast<int32_t>(2 * K)}, 9);
        EXPECT_EQ(quantizedMatmul(x, half(fwq), half(fscales), half(fbiases), true, 64, bits).toVector<float>(),
                  quantizedMatmul(x, half(wq), half(scales), half(*biases), true, 64, bits).toVector<float>());
    }
}

// A stack of matrices mapped from a file (a layer's experts) is read where it lies: only its first matrix
// would read a copy of the whole stack.
TEST(QuantizedMatmulTest, StackedWeightsMappedFromAFileAreNotCopied) {
    brevon::testing::TempDir dir;
    const int32_t E = 4, N = 128, K = 512;
    auto [wq, scales, biases] = quantize(randomArray({E, N, K}, 5).astype(Dtype::bfloat16), 64, 4);
    const std::string path = (dir / "experts.safetensors").string();
    io::saveSafetensors(path, {{"wq", wq}, {"scales", scales}, {"biases", *biases}});
    const io::Safetensors file = io::loadSafetensors(path);
    const Array x = randomArray({E, 1, K}, 6);
    const Array want = quantizedMatmul(x, wq, scales, biases, true, 64, 4);
    eval(want);
    const size_t before = activeMemory();
    const Array got =
        quantizedMatmul(x, file.arrays.at("wq"), file.arrays.at("scales"), file.arrays.at("biases"), true, 64, 4);
    eval(got);
    EXPECT_LT(activeMemory() - before, wq.nbytes() / 2);
    EXPECT_EQ(got.toVector<float>(), want.toVector<float>());
}

TEST(QuantizedMatmulTest, BatchedWeightsBroadcastAgainstX) {
    // Grouped-query attention over a quantized cache: q [B, Hkv, rep, L, D] against keys [B, Hkv, 1, S, D].
    const int B = 2, Hkv = 2, rep = 3, L = 4, S = 7, D = 64;
    const Array keys = randomArray({B, Hkv, 1, S, D}, 8, Dtype::bfloat16);
    auto [kq, ks, kb] = quantize(keys, 32, 8);
    const Array q = randomArray({B, Hkv, rep, L, D}, 9, Dtype::bfloat16);
    const Array scores = quantizedMatmul(q, kq, ks, kb, true, 32, 8);
    EXPECT_EQ(scores.shape(), (Shape{B, Hkv, rep, L, S}));
    EXPECT_EQ(scores.dtype(), Dtype::bfloat16);
    const Array kd = dequantize(kq, ks, kb, 32, 8, QuantMode::affine, Dtype::float32);
    expectClose(scores, matmul(q.astype(Dtype::float32), swapaxes(kd, -1, -2)), 2e-2f, "scores");
    // weights · values: [B, Hkv, rep, L, S] · [B, Hkv, 1, S, D].
    const Array values = randomArray({B, Hkv, 1, S, D}, 10);
    auto [vq, vs, vb] = quantize(values, 64, 4);
    const Array p = softmax(scores.astype(Dtype::float32), -1);
    expectClose(quantizedMatmul(p, vq, vs, vb, false, 64, 4), matmul(p, dequantize(vq, vs, vb, 64, 4)), 1e-4f,
                "values");
    // A 1-D x against 2-D weights gives a 1-D result.
    auto [wq, ws, wb] = quantize(randomArray({5, 64}, 11), 64, 2);
    EXPECT_EQ(quantizedMatmul(randomArray({64}, 12), wq, ws, wb, true, 64, 2).shape(), (Shape{5}));
}

TEST(GatherQMMTest, SortedAndUnsortedPathsAgreeWithPerPairProducts) {
    const int E = 6, D = 64, O = 40, T = 9, k = 3;
    const Array w = randomArray({E, O, D}, 13);
    auto [wq, ws, wb] = quantize(w, 32, 4);
    const Array x = randomArray({T, 1, 1, D}, 14);
    std::vector<int32_t> idx(T * k);
    std::mt19937 rng(15);
    for (auto& i : idx) i = static_cast<int32_t>(rng() % E);
    const Array inds(idx, {T, k});
    // Unsorted: x [T, 1, 1, D] with indices [T, k] → [T, k, 1, O].
    const Array unsorted = gatherQMM(x, wq, ws, wb, std::nullopt, inds, true, 32, 4);
    EXPECT_EQ(unsorted.shape(), (Shape{T, k, 1, O}));
    const Array deq = dequantize(wq, ws, wb, 32, 4);
    for (int t = 0; t < T; ++t)
        for (int j = 0; j < k; ++j) {
            const Array xr = reshape(take(x, t, 0), {1, D});
            const Array want = matmul(xr, transpose(take(deq, idx[static_cast<size_t>(t * k + j)], 0)));
            expectClose(reshape(take(take(unsorted, t, 0), j, 0), {1, O}), want, coarseFourBit() ? 8e-2f : 2e-3f,
                        "pair " + std::to_string(t * k + j));
        }
    // Sorted: rows x[order / k] [T·k, 1, D] with sorted indices [T·k] → [T·k, 1, O], then unsorted back.
    const Array flat = flatten(inds);
    const Array order = argsort(flat);
    const Array rows = take(reshape(x, {T, 1, D}), floorDivide(order, Array(k, Dtype::uint32)), 0);
    const Array sortedIdx = take(flat, order, 0);
    for (bool hint : {true, false}) {
        const Array sorted = gatherQMM(rows, wq, ws, wb, std::nullopt, sortedIdx, true, 32, 4, QuantMode::affine, hint);
        EXPECT_EQ(sorted.shape(), (Shape{T * k, 1, O}));
        const Array back = reshape(take(sorted, argsort(order), 0), {T, k, 1, O});
        expectClose(back, unsorted, 2e-3f, hint ? "sorted hint" : "sorted without hint");
    }
    // One decode token with k = 8: x [1, 1, 1, 1, D], indices [1, 1, 8] → [1, 1, 8, 1, O].
    const Array one = gatherQMM(randomArray({1, 1, 1, 1, D}, 16), wq, ws, wb, std::nullopt,
                                Array(std::vector<int32_t>{0, 1, 2, 3, 4, 5, 0, 1}, {1, 1, 8}), true, 32, 4);
    EXPECT_EQ(one.shape(), (Shape{1, 1, 8, 1, O}));
    EXPECT_THROW(gatherQMM(x, wq, ws, wb, std::nullopt, Array(std::vector<int32_t>{E}, {1}), true, 32, 4),
                 brevon::Error);
}

TEST(GatherQMMTest, SharedProductsEqualSeparateOnes) {
    // A bfloat16 x (converted once for both weights), a decode token and a prompt of 40 tokens with k = 8,
    // at 4 and 1 bits: the shared pass gives exactly the separate results.
    const int E = 8, D = 128, O = 48;
    for (int bits : {4, 1}) {
        auto [gq, gs, gb] = quantize(randomArray({E, O, D}, 20), 64, bits);
        auto [uq, us, ub] = quantize(randomArray({E, O, D}, 21), 64, bits);
        for (int tokens : {1, 40}) {
            const Array x = randomArray({tokens, 1, 1, D}, 22).astype(Dtype::bfloat16);
            std::vector<int32_t> idx(static_cast<size_t>(tokens) * 8);
            for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int32_t>((i * 5 + i / 8) % E);
            const Array inds(idx, {tokens, 8});
            const auto shared = gatherQMMShared(x, {{gq, gs, gb}, {uq, us, ub}}, std::nullopt, inds, 64, bits);
            ASSERT_EQ(shared.size(), 2u);
            const std::string name = std::to_string(bits) + " bits, " + std::to_string(tokens) + " tokens";
            const Array gate = gatherQMM(x, gq, gs, gb, std::nullopt, inds, true, 64, bits);
            const Array up = gatherQMM(x, uq, us, ub, std::nullopt, inds, true, 64, bits);
            EXPECT_EQ(shared[0].toVector<float>(), gate.toVector<float>()) << name;
            EXPECT_EQ(shared[1].toVector<float>(), up.toVector<float>()) << name;
            EXPECT_EQ(shared[0].dtype(), gate.dtype()) << name;
            EXPECT_EQ(shared[0].shape(), gate.shape()) << name;
        }
    }
}

}  // namespace
}  // namespace tensor
