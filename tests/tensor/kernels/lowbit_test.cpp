#include "tensor/kernels/internal/lowbit.h"

#include "tensor/kernels/qmm_int.h"
#include "tensor/thread_pool.h"
#include "tests/tensor/kernels/rounding_oracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tensor::kernels {
namespace {

std::vector<float> randomFloats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

struct Weights {
    std::vector<uint32_t> packed;
    std::vector<uint8_t> scales, biases;
    QMatrix m;
};

Weights quantized(int64_t rows, int64_t cols, int bits, int gs, Elem scaleType, uint32_t seed) {
    Weights w;
    const std::vector<float> f = randomFloats(static_cast<size_t>(rows * cols), seed);
    w.packed.resize(static_cast<size_t>(rows * cols * bits / 32));
    w.scales.resize(static_cast<size_t>(rows * cols / gs) * elemSize(scaleType));
    w.biases.resize(w.scales.size());
    const QuantFormat format{QuantMode::affine, bits, gs};
    quantize(f.data(), rows, cols, format, scaleType, w.packed.data(), w.scales.data(), w.biases.data());
    w.m = QMatrix{w.packed.data(), w.scales.data(), w.biases.data(), scaleType, format, rows, cols};
    return w;
}

std::vector<float> groupSums(const std::vector<float>& x, int64_t M, int64_t K, int gs) {
    std::vector<float> s(static_cast<size_t>(M * K / gs), 0.0f);
    for (int64_t i = 0; i < M * K; ++i) s[static_cast<size_t>(i / gs)] += x[static_cast<size_t>(i)];
    return s;
}

// Activations with a group of zeros (step 0) and groups of very different magnitudes.
std::vector<float> activations(int64_t M, int64_t K, int gs, uint32_t seed) {
    std::vector<float> x = randomFloats(static_cast<size_t>(M * K), seed);
    for (int64_t k = 0; k < gs; ++k) x[static_cast<size_t>(k)] = 0.0f;
    for (int64_t i = 0; i < M * K; ++i)
        if ((i / gs) % 3 == 1) x[static_cast<size_t>(i)] *= 40.0f;
    return x;
}

std::vector<Isa> variants() {
    std::vector<Isa> out;
    for (Isa isa : {Isa::reference, Isa::avx2, Isa::avx512})
        if (isaSupported(isa)) out.push_back(isa);
    return out;
}

struct Shape {
    int64_t rows, cols;
};

// Column counts: one partial block (128), a whole block and a partial one (640 at 1 bit), 1,152, and 8,320
// (260 groups of 32: more than one pass of decoded scales); 96 and 160 end 4- and 8-bit rows inside a
// vector; 17 × 1,536 gives the 1-bit tables' scales and biases whole steps of 16 groups, then 8, over two
// halves of a block and a lone row. Row counts 1-9 cover every pass width; 53 rows (52 computed), the
// 1-bit tables' blocks of 16 rows (three and a partial one) and of 32 (a whole one, then 16 and 4).
TEST(LowBitProduct, EveryVariantComputesTheScalarIntegersAndStaysWithinTheRoundingBound) {
    for (int bits : {1, 2, 3, 4, 8})
        for (int gs : {32, 64, 128})
            for (const Shape shape : {Shape{7, 128}, Shape{9, 96}, Shape{4, 160}, Shape{5, 640}, Shape{6, 1152},
                                      Shape{3, 8320}, Shape{53, 512}, Shape{17, 1536}})
                for (Elem st : {Elem::bf16, Elem::f16, Elem::f32}) {
                    if (shape.cols % gs != 0) continue;
                    const int64_t N = shape.rows, K = shape.cols;
                    const Weights w = quantized(N, K, bits, gs, st, 3 + static_cast<uint32_t>(bits * gs));
                    for (int64_t M : {1, 2, 3, 4, 5, 6, 7, 8, 9}) {
                        const std::string what = std::to_string(bits) + "/" + std::to_string(gs) + " " +
                                                 std::to_string(N) + "x" + std::to_string(K) + " scales " +
                                                 std::to_string(static_cast<int>(st)) + " M=" + std::to_string(M);
                        const std::vector<float> x = activations(M, K, gs, 7 + static_cast<uint32_t>(M));
                        const std::vector<float> sums = groupSums(x, M, K, gs);
                        internal::LowBitBuffers buffers;
                        const internal::LowBitInput in =
                            internal::prepareLowBit(x.data(), M, K, K, bits, gs, sums.data(), buffers, Isa::reference);
                        ASSERT_EQ(in.M, M) << what;
                        // Every variant's rounding lays out the same integers and steps (in its own layout where
                        // the variant has one: checked below through its product).
                        for (Isa isa : variants()) {
                            internal::LowBitBuffers other;
                            const internal::LowBitInput own =
                                internal::prepareLowBit(x.data(), M, K, K, bits, gs, sums.data(), other, isa);
                            ASSERT_EQ(own.M, M);
                            if (own.byteActivations) continue;
                            ASSERT_EQ(other.x8, buffers.x8) << what << " " << isaName(isa);
                            ASSERT_EQ(other.x8lo, buffers.x8lo) << what << " " << isaName(isa);
                            ASSERT_EQ(other.x16, buffers.x16) << what << " " << isaName(isa);
                            ASSERT_EQ(own.lut != nullptr, in.lut != nullptr) << what << " " << isaName(isa);
                            if (in.lut) {
                                // The same entries, in the variant's layout; zero past K.
                                ASSERT_EQ(own.lutStride, in.lutStride) << what;
                                ASSERT_EQ(own.lutWords, isa == Isa::avx512) << what;
                                for (int64_t m = 0; m < M; ++m)
                                    for (int64_t e = 0; e < in.lutStride / 8; e += 4)
                                        for (unsigned i = 0; i < 16; ++i)
                                            ASSERT_EQ(internal::lutTableEntry(own, m, e, i),
                                                      internal::lutTableEntry(in, m, e, i))
                                                << what << " " << isaName(isa) << " row " << m << " at " << e;
                            }
                            ASSERT_EQ(other.steps, buffers.steps) << what << " " << isaName(isa);
                            ASSERT_EQ(other.errs.size(), buffers.errs.size()) << what;
                            // Each term x − step·q cancels to within an ulp of max|x| (32767 steps · 2^-23).
                            for (size_t i = 0; i < other.errs.size(); ++i)
                                ASSERT_NEAR(other.errs[i], buffers.errs[i], 4e-3f * gs * buffers.steps[i])
                                    << what << " " << isaName(isa);
                        }
                        std::vector<float> want(static_cast<size_t>(M * N));
                        internal::lowBitRowsReference(in, w.m, 0, N, want.data(), N);
                        const LowBitOracle o = lowBitOracle(x, M, w.m, Isa::reference);
                        for (size_t i = 0; i < want.size(); ++i)
                            ASSERT_LE(std::fabs(want[i] - o.y[i]), o.bound[i]) << what << " output " << i;
                        for (Isa isa : variants()) {
                            // Rows [1, N) only: row 0 must stay as it was. Each variant takes the reference's
                            // input and its own.
                            internal::LowBitBuffers ownBuffers;
                            const internal::LowBitInput own =
                                internal::prepareLowBit(x.data(), M, K, K, bits, gs, sums.data(), ownBuffers, isa);
                            // Byte activations round to their own levels: the scalar rows on the same input
                            // are the oracle, within the bound of those levels.
                            std::vector<float> wantOwn;
                            if (own.byteActivations) {
                                wantOwn.resize(want.size());
                                internal::lowBitRowsReference(own, w.m, 0, N, wantOwn.data(), N);
                                const LowBitOracle coarse = lowBitOracle(x, M, w.m, isa);
                                for (size_t i = 0; i < wantOwn.size(); ++i)
                                    ASSERT_LE(std::fabs(wantOwn[i] - coarse.y[i]), coarse.bound[i])
                                        << what << " byte activations, output " << i;
                            }
                            for (const internal::LowBitInput* input : {&in, &own}) {
                                const std::vector<float>& expected = input->byteActivations ? wantOwn : want;
                                std::vector<float> y(want.size(), -7.0f);
                                internal::lowBitRowsFor(isa)(*input, w.m, 1, N, y.data(), N);
                                for (int64_t m = 0; m < M; ++m)
                                    for (int64_t n = 0; n < N; ++n) {
                                        const float got = y[static_cast<size_t>(m * N + n)];
                                        const float ref = expected[static_cast<size_t>(m * N + n)];
                                        if (n == 0)
                                            ASSERT_EQ(got, -7.0f) << what << " " << isaName(isa);
                                        else
                                            // Same integers; only the order of float additions differs.
                                            ASSERT_NEAR(
                                                got, ref,
                                                1e-5f * std::max(1.0f, o.magnitude[static_cast<size_t>(m * N + n)]))
                                                << what << " " << isaName(isa) << (input == &own ? " own" : "")
                                                << " m=" << m << " n=" << n;
                                    }
                            }
                        }
                    }
                }
}

// Byte activations: the vector layout writes the scalar one's bytes (whole blocks, then a partial one from
// the middle of a row), and each element lands where the even and odd codes of its weight byte read it.
TEST(LowBitProduct, VectorByteActivationLayoutMatchesTheScalarOne) {
    if (!isaSupported(Isa::avx2)) GTEST_SKIP() << "no AVX2";
    for (int64_t K : {64, 512, 416}) {
        std::vector<int32_t> q(static_cast<size_t>(K));
        for (int64_t k = 0; k < K; ++k) q[static_cast<size_t>(k)] = static_cast<int32_t>((k * 37) % 255) - 127;
        const size_t n = static_cast<size_t>((K + 63) / 64 * 64);
        std::vector<int8_t> scalar(n, 0), vec(n, 0);
        internal::storeByteActs(q.data(), 0, K, scalar.data(), Isa::reference);
        internal::storeByteActs(q.data(), 0, 64, vec.data(), Isa::avx2);
        internal::storeByteActs(q.data(), 64, K, vec.data(), Isa::avx2);
        EXPECT_EQ(vec, scalar) << K;
        // Element 2i at byte i of its block, element 2i + 1 at byte 32 + i.
        for (int64_t k = 0; k < K; ++k)
            ASSERT_EQ(scalar[static_cast<size_t>(k / 64 * 64 + (k % 2) * 32 + (k % 64) / 2)], q[static_cast<size_t>(k)])
                << K << " element " << k;
    }
}

// An infinite or NaN activation has no integer form: the product takes the float path and the row's
// outputs are not finite, as the float product's are; the other rows are unaffected.
// (K = 4096: the 1-bit rows are prepared in chunks spread over the pool.)
TEST(LowBitProduct, NonFiniteActivationsTakeTheFloatPath) {
    const int64_t N = 12, M = 3;
    for (int64_t K : {256, 4096})
        for (int bits : {1, 2, 3, 4, 8})
            for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
                const Weights w = quantized(N, K, bits, 64, Elem::bf16, 5);
                std::vector<float> x = randomFloats(static_cast<size_t>(M * K), 2);
                x[static_cast<size_t>(K + 70)] = bad;
                const std::vector<float> sums = groupSums(x, M, K, 64);
                for (Isa isa : variants()) {
                    internal::LowBitBuffers buffers;
                    EXPECT_EQ(internal::prepareLowBit(x.data(), M, K, K, bits, 64, sums.data(), buffers, isa).M, 0)
                        << bits << " " << bad << " " << isaName(isa);
                }
                for (Isa isa : variants()) {
                    std::vector<float> y(static_cast<size_t>(M * N));
                    QmmTask task{x.data(), M, K, w.m, y.data(), N};
                    quantizedMatmul({&task, 1}, true, isa);
                    for (int64_t n = 0; n < N; ++n) {
                        EXPECT_FALSE(std::isfinite(y[static_cast<size_t>(N + n)])) << bits << " " << isaName(isa);
                        EXPECT_TRUE(std::isfinite(y[static_cast<size_t>(n)])) << bits << " " << isaName(isa);
                    }
                }
            }
}

// The threads of a product prepare its inputs in pieces: a row of one that cannot be rounded (a group too
// small for a step, in the first piece or a later one) takes the float path in every task that reads it, the
// input's other rows keep the integer results they get alone, and a task with another input keeps the
// integer path (its result equals the same product alone).
TEST(LowBitProduct, AnUnroundableRowOfASharedInputSendsOnlyItselfToTheFloatPath) {
    const int64_t N = 40, K = 2048, M = 2;
    for (int bits : {1, 4}) {
        const Weights a = quantized(N, K, bits, 64, Elem::bf16, 21), b = quantized(N, K, bits, 64, Elem::bf16, 22);
        const std::vector<float> good = randomFloats(static_cast<size_t>(M * K), 23);
        for (int64_t group : {int64_t{0}, (K + 1900) / 64}) {
            std::vector<float> bad = randomFloats(static_cast<size_t>(M * K), 24);
            for (int64_t k = group * 64; k < (group + 1) * 64; ++k) bad[static_cast<size_t>(k)] *= 1e-38f;
            auto product = [&](const std::vector<float>& x, const Weights& w, Isa isa) {
                std::vector<float> y(static_cast<size_t>(M * N));
                QmmTask task{x.data(), M, K, w.m, y.data(), N};
                quantizedMatmul({&task, 1}, true, isa);
                return y;
            };
            const std::vector<float> floatA = product(bad, a, Isa::reference), floatB = product(bad, b, Isa::reference);
            const int64_t badRow = group * 64 / K;
            auto rowAlone = [&](const Weights& w, int64_t m, Isa isa) {
                std::vector<float> y(static_cast<size_t>(N));
                QmmTask task{bad.data() + m * K, 1, K, w.m, y.data(), N};
                quantizedMatmul({&task, 1}, true, isa);
                return y;
            };
            for (Isa isa : variants()) {
                if (isa == Isa::reference) continue;
                const std::vector<float> alone = product(good, b, isa);
                std::vector<float> ya(M * N), yb(M * N), yc(M * N);
                const QmmTask tasks[] = {{bad.data(), M, K, a.m, ya.data(), N},
                                         {good.data(), M, K, b.m, yc.data(), N},
                                         {bad.data(), M, K, b.m, yb.data(), N}};
                quantizedMatmul(tasks, true, isa);
                const std::string what =
                    std::to_string(bits) + " bits, tiny group " + std::to_string(group) + " " + isaName(isa);
                for (int64_t m = 0; m < M; ++m) {
                    const std::vector<float> rowA = rowAlone(a, m, isa), rowB = rowAlone(b, m, isa);
                    for (int64_t n = 0; n < N; ++n) {
                        const auto i = static_cast<size_t>(m * N + n);
                        if (m == badRow) {
                            EXPECT_NEAR(ya[i], floatA[i], 1e-4f * std::max(1.0f, std::fabs(floatA[i])))
                                << what << " " << i;
                            EXPECT_NEAR(yb[i], floatB[i], 1e-4f * std::max(1.0f, std::fabs(floatB[i])))
                                << what << " " << i;
                        }
                        EXPECT_EQ(ya[i], rowA[static_cast<size_t>(n)]) << what << " " << i << ", its row alone";
                        EXPECT_EQ(yb[i], rowB[static_cast<size_t>(n)]) << what << " " << i << ", its row alone";
                    }
                }
                for (size_t i = 0; i < yc.size(); ++i) EXPECT_EQ(yc[i], alone[i]) << what << " " << i;
            }
        }
    }
}

// A group whose largest value is too small for a step with a finite inverse (here 1e-38, for every level count) takes
// the float path: rounded against an infinite inverse, every nonzero value became ±32767, its sign alone.
TEST(LowBitProduct, ActivationsTooSmallForAStepTakeTheFloatPath) {
    const int64_t N = 12, K = 256, M = 2;
    for (int bits : {1, 2, 3, 4, 8}) {
        const Weights w = quantized(N, K, bits, 64, Elem::bf16, 5);
        std::vector<float> x = randomFloats(static_cast<size_t>(M * K), 3);
        std::vector<float> tiny = x;
        for (int64_t k = K; k < 2 * K; ++k) tiny[static_cast<size_t>(k)] *= 1e-38f;
        internal::LowBitBuffers buffers;
        const std::vector<float> sums = groupSums(tiny, M, K, 64);
        for (Isa isa : variants())
            EXPECT_EQ(internal::prepareLowBit(tiny.data(), M, K, K, bits, 64, sums.data(), buffers, isa).M, 0) << bits;
        for (Isa isa : variants()) {
            const LowBitOracle o = lowBitOracle(x, M, w.m, isa);
            std::vector<float> y(static_cast<size_t>(M * N)), yTiny(static_cast<size_t>(M * N));
            QmmTask task{x.data(), M, K, w.m, y.data(), N};
            QmmTask tinyTask{tiny.data(), M, K, w.m, yTiny.data(), N};
            quantizedMatmul({&task, 1}, true, isa);
            quantizedMatmul({&tinyTask, 1}, true, isa);
            for (int64_t n = 0; n < N; ++n) {
                const float want = 1e-38f * y[static_cast<size_t>(N + n)];
                EXPECT_NEAR(yTiny[static_cast<size_t>(N + n)], want, 1e-2f * std::fabs(want) + 1e-39f)
                    << bits << " " << isaName(isa) << " n=" << n;
                // The other row goes through the float path with it (y within its rounding bound).
                EXPECT_NEAR(yTiny[static_cast<size_t>(n)], y[static_cast<size_t>(n)],
                            o.bound[static_cast<size_t>(n)] + 1e-2f * std::fabs(y[static_cast<size_t>(n)]) + 1e-3f)
                    << bits << " " << isaName(isa);
            }
        }
    }
}

// A product of 1-bit tables over one row or a few short ones has every thread prepare the whole input for
// itself; over more, the threads share the preparation in pieces. Both give the same bits: for float,
// bfloat16 and gated inputs, for three products of one input, and for an input that cannot be rounded (the
// float path), the row alone on one and on eight threads equals the same row among others (a batched decode
// step's of three or five rows, each thread preparing them all: a pass of three, or of four and one; and of
// thirteen, in pieces) on two and on eight; and a row that rounds keeps its bits in a batch with one that
// does not.
TEST(LowBitProduct, ARowPreparedByEveryThreadGivesTheBitsOfOnePreparedInPieces) {
    const int64_t N = 512, K = 2048;
    const int threads = tensor::numThreads();
    auto bf16 = [](const std::vector<float>& v) {
        std::vector<uint16_t> out(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            uint32_t u;
            std::memcpy(&u, &v[i], 4);
            out[i] = static_cast<uint16_t>(u >> 16);
        }
        return out;
    };
    for (const int64_t M : {3, 5, 13})
        for (int gs : {32, 64, 128}) {
            const Weights w[3] = {quantized(N, K, 1, gs, Elem::bf16, 61), quantized(N / 2, K, 1, gs, Elem::bf16, 62),
                                  quantized(N / 4, K, 1, gs, Elem::bf16, 63)};
            for (const char* input : {"float", "bfloat16", "gated", "unroundable"}) {
                const std::string kind = input;
                // Row 1 of the batch is the row given alone.
                std::vector<float> x = activations(M, K, gs, 64);
                if (kind == "unroundable")
                    for (int64_t k = K + 3 * gs; k < K + 4 * gs; ++k) x[static_cast<size_t>(k)] *= 1e-38f;
                const std::vector<uint16_t> half = bf16(x), gate = bf16(randomFloats(static_cast<size_t>(M * K), 65));
                for (Isa isa : variants()) {
                    if (isa == Isa::reference) continue;
                    // rows = 1: row `which` alone; M: the batch. Each product writes its own float rows.
                    auto product = [&](int nThreads, int64_t rows, int64_t which = 1) {
                        tensor::setNumThreads(nThreads);
                        const int64_t first = rows == 1 ? which : 0;
                        std::vector<float> xs(x.begin() + first * K, x.begin() + (first + rows) * K);
                        std::vector<std::vector<float>> ys;
                        std::vector<QmmTask> tasks;
                        for (const Weights& wi : w) {
                            ys.emplace_back(static_cast<size_t>(rows * wi.m.rows), std::nanf(""));
                            QmmTask task{xs.data(), rows, K, wi.m, ys.back().data(), wi.m.rows};
                            if (kind == "bfloat16" || kind == "gated") {
                                task.xHalf = half.data() + first * K;
                                task.xType = Elem::bf16;
                            }
                            if (kind == "gated") task.xGate = gate.data() + first * K;
                            tasks.push_back(task);
                        }
                        quantizedMatmul(tasks, true, isa);
                        // Row `which`'s outputs of every product.
                        std::vector<float> out;
                        for (size_t i = 0; i < ys.size(); ++i) {
                            const int64_t n = w[i].m.rows, at = rows == 1 ? 0 : which * n;
                            out.insert(out.end(), ys[i].begin() + at, ys[i].begin() + at + n);
                        }
                        return out;
                    };
                    const std::string what = kind + " input, groups of " + std::to_string(gs) + " " + isaName(isa) +
                                             ", " + std::to_string(M) + " rows";
                    const std::vector<float> shared = product(2, M);
                    for (float v : shared) ASSERT_TRUE(std::isfinite(v)) << what;
                    EXPECT_EQ(product(8, M), shared) << what << ": among others on eight threads";
                    EXPECT_EQ(product(8, 1), shared) << what << ": alone on eight threads";
                    EXPECT_EQ(product(1, 1), shared) << what << ": alone on one thread";
                    // A row that rounds keeps its bits beside one that does not.
                    if (kind == "unroundable") {
                        for (int nThreads : {2, 8}) {
                            EXPECT_EQ(product(nThreads, M, 0), product(8, 1, 0))
                                << what << ": the row before, among others on " << nThreads << " threads";
                        }
                    }
                }
            }
        }
    tensor::setNumThreads(threads);
}

// Short prompts: up to the tile switch the rows go through the integer kernels, from it through tiles and
// the float GEMM; both sides of the switch agree with the float product.
TEST(LowBitProduct, RowCountsAroundTheTileSwitchAgreeWithTheFloatProduct) {
    const int64_t N = 40, K = 384;
    for (int bits : {1, 2, 3, 4, 8}) {
        const Weights w = quantized(N, K, bits, 64, Elem::bf16, 9);
        for (Isa isa : variants()) {
            const int64_t cut = internal::gemmRowsFor(bits, isa);
            for (int64_t M : {cut - 1, cut, cut + 3}) {
                const std::vector<float> x = randomFloats(static_cast<size_t>(M * K), 4);
                const LowBitOracle o = lowBitOracle(x, M, w.m, isa);
                std::vector<float> y(static_cast<size_t>(M * N), -1.0f);
                QmmTask task{x.data(), M, K, w.m, y.data(), N};
                quantizedMatmul({&task, 1}, true, isa);
                for (size_t i = 0; i < y.size(); ++i)
                    ASSERT_LE(std::fabs(y[i] - o.y[i]), o.bound[i] + 1e-4f * std::max(1.0f, std::fabs(o.y[i])))
                        << bits << " M=" << M << " " << isaName(isa) << " output " << i;
            }
        }
    }
}

// 1-bit weights in the table products' block layouts (AVX2's bytes, AVX-512's words), and 4-bit weights in
// AVX-512's block layout (VNNI machines): where one applies, the row pieces read back from it are the rows'
// bytes, and every product that reads it (that variant's rows, the int16 tiles of every variant) gives the
// results of the row-major weights: the same bits, or for the 4-bit rows, whose sums are added in another
// order, the same integers within the float additions' rounding. Their row-major bytes are zeroed there, so a
// product that ignored the copy would fail; the other variants keep reading the row-major bytes. The rows and
// the int16 tiles also take the scales (and, for the words and the 4-bit blocks, the biases) from their
// copies in block order, with the scales and biases themselves zeroed.
TEST(LowBitProduct, WeightsInTheBlockLayoutGiveTheBitsOfTheRowMajorOnes) {
    for (int bits : {1, 4})
        for (const Shape shape : {Shape{16, 256}, Shape{48, 768}, Shape{32, 2048}, Shape{96, 512}, Shape{64, 96}}) {
            for (int gs : {32, 64, 128}) {
                const int64_t N = shape.rows, K = shape.cols;
                if (K % gs != 0 || (bits == 1 && K % 256 != 0)) continue;
                const Weights w = quantized(N, K, bits, gs, Elem::bf16, 11 + static_cast<uint32_t>(gs));
                ASSERT_EQ(lutLayoutBytes(w.m, Isa::reference), 0u);
                ASSERT_EQ(lutScalesBytes(w.m, Isa::reference), 0u);
                ASSERT_EQ(lutBiasesBytes(w.m, Isa::reference), 0u);
                ASSERT_EQ(lutBiasesBytes(w.m, Isa::avx2), 0u);
                ASSERT_EQ(lutLayoutBytes(w.m, Isa::avx2), bits == 1 ? static_cast<size_t>(N * K / 8) : 0u);
                for (Isa layout : {Isa::avx2, Isa::avx512}) {
                    const std::string what = std::to_string(bits) + " bits, " + std::to_string(gs) + " " +
                                             std::to_string(N) + "x" + std::to_string(K) + " " + isaName(layout);
                    const bool words = layout == Isa::avx512;
                    if (bits == 4 && !words) continue;
                    if (words && N % 32 != 0) {
                        ASSERT_EQ(lutLayoutBytes(w.m, layout), 0u) << what;
                        continue;
                    }
                    if (bits == 4 && !internal::lowBitByteActivations(Isa::avx512, 4)) {
                        // Without VNNI the 4-bit rows have no use for a copy.
                        ASSERT_EQ(lutLayoutBytes(w.m, layout), 0u) << what;
                        continue;
                    }
                    const int64_t rowBytes = K * bits / 8;
                    ASSERT_EQ(lutLayoutBytes(w.m, layout), static_cast<size_t>(N * rowBytes)) << what;
                    std::vector<uint8_t> laid(lutLayoutBytes(w.m, layout));
                    writeLutLayout(w.m, laid.data(), layout);
                    ASSERT_EQ(lutScalesBytes(w.m, layout), static_cast<size_t>(N * (K / gs) * 2)) << what;
                    std::vector<uint16_t> laidScales(lutScalesBytes(w.m, layout) / 2);
                    writeLutScales(w.m, laidScales.data(), layout);
                    std::vector<uint16_t> laidBiases(lutBiasesBytes(w.m, layout) / 2);
                    ASSERT_EQ(laidBiases.size(), words ? laidScales.size() : 0u) << what;
                    if (words) writeLutBiases(w.m, laidBiases.data(), layout);
                    QMatrix withCopy = w.m;
                    withCopy.lutPacked = laid.data();
                    withCopy.lutScales = laidScales.data();
                    withCopy.lutBiases = words ? laidBiases.data() : nullptr;
                    withCopy.lutWords = words;
                    const auto* rowMajor = reinterpret_cast<const uint8_t*>(w.packed.data());
                    for (int64_t r = 0; r < N; ++r) {
                        std::vector<uint8_t> back(static_cast<size_t>(rowBytes - 5));
                        internal::lutLayoutRow(withCopy, r, 5, rowBytes - 5, back.data());
                        ASSERT_TRUE(std::equal(back.begin(), back.end(), rowMajor + r * rowBytes + 5))
                            << what << " row " << r;
                    }
                    const std::vector<uint32_t> zeros(w.packed.size(), 0);
                    QMatrix onlyCopy = withCopy;
                    onlyCopy.packed = zeros.data();
                    const std::vector<uint16_t> zeroScales(laidScales.size(), 0);
                    QMatrix onlyCopies = onlyCopy;
                    onlyCopies.scales = zeroScales.data();
                    if (words) onlyCopies.biases = zeroScales.data();
                    for (Isa isa : variants()) {
                        for (int64_t M : {1, 2, 3, 5, 6, 64}) {
                            const std::vector<float> x = activations(M, K, gs, 5 + static_cast<uint32_t>(M));
                            std::vector<float> want(static_cast<size_t>(M * N)), got(want.size());
                            if (M < 64) {
                                const std::vector<float> sums = groupSums(x, M, K, gs);
                                internal::LowBitBuffers buffers;
                                const internal::LowBitInput in =
                                    internal::prepareLowBit(x.data(), M, K, K, bits, gs, sums.data(), buffers, isa);
                                const LowBitOracle o = lowBitOracle(x, M, w.m, isa);
                                // From a block boundary (16 for the byte layout's blocks, 32 for the words' and
                                // the 4-bit ones) and from inside a block (the row-major path for the rows before
                                // the next block, so its bytes are kept there); and, for 4 bits, up to inside one.
                                const int64_t block = words ? 32 : 16;
                                for (int64_t n0 : {int64_t{0}, block, block / 2 + 1})
                                    for (int64_t n1 : {N, N - block / 2 + 1}) {
                                        if (n0 >= n1 || (n1 != N && bits == 1)) continue;
                                        const bool whole = n0 % block == 0 && n1 % block == 0;
                                        const bool reads = isa == layout && (bits == 4 || n0 % block == 0);
                                        const QMatrix& given = reads && whole ? onlyCopies : withCopy;
                                        std::fill(want.begin(), want.end(), -7.0f);
                                        std::fill(got.begin(), got.end(), -7.0f);
                                        internal::lowBitRowsFor(isa)(in, w.m, n0, n1, want.data(), N);
                                        internal::lowBitRowsFor(isa)(in, given, n0, n1, got.data(), N);
                                        const std::string at = what + " " + isaName(isa) + " M=" + std::to_string(M) +
                                                               " rows " + std::to_string(n0) + "-" + std::to_string(n1);
                                        if (bits == 1 || !reads) {
                                            ASSERT_EQ(want, got) << at;
                                            continue;
                                        }
                                        for (size_t i = 0; i < want.size(); ++i)
                                            ASSERT_NEAR(got[i], want[i], 1e-5f * std::max(1.0f, o.magnitude[i]))
                                                << at << " output " << i;
                                        // Each input row alone gives its bits among the others (a batched
                                        // decode step's rows are those of the solo steps).
                                        for (int64_t m = 0; m < M && M > 1; ++m) {
                                            internal::LowBitBuffers alone;
                                            const internal::LowBitInput one =
                                                internal::prepareLowBit(x.data() + m * K, 1, K, K, bits, gs,
                                                                        sums.data() + m * (K / gs), alone, isa);
                                            std::vector<float> solo(static_cast<size_t>(N), -7.0f);
                                            internal::lowBitRowsFor(isa)(one, given, n0, n1, solo.data(), N);
                                            for (int64_t n = n0; n < n1; ++n)
                                                ASSERT_EQ(solo[static_cast<size_t>(n)],
                                                          got[static_cast<size_t>(m * N + n)])
                                                    << at << " row " << m << " alone, output " << n;
                                        }
                                    }
                            }
                            quantizedMatmulInt16({x.data(), M, K, w.m, want.data(), N}, isa);
                            quantizedMatmulInt16(
                                {x.data(), M, K, isa == Isa::reference ? withCopy : onlyCopies, got.data(), N}, isa);
                            ASSERT_EQ(want, got) << what << " int16 tiles " << isaName(isa) << " M=" << M;
                        }
                    }
                }
            }
        }
    // Shapes it does not serve: rows not a multiple of 16 (of 32 for the words), columns not of 256, and
    // wider weights.
    EXPECT_EQ(lutLayoutBytes(quantized(16, 256, 1, 64, Elem::bf16, 1).m, Isa::avx512), 0u);
    EXPECT_EQ(lutLayoutBytes(quantized(17, 256, 1, 64, Elem::bf16, 1).m, Isa::avx2), 0u);
    EXPECT_EQ(lutLayoutBytes(quantized(16, 320, 1, 64, Elem::bf16, 1).m, Isa::avx2), 0u);
    EXPECT_EQ(lutLayoutBytes(quantized(16, 256, 2, 64, Elem::bf16, 1).m, Isa::avx2), 0u);
    EXPECT_EQ(lutLayoutBytes(quantized(32, 256, 8, 64, Elem::bf16, 1).m, Isa::avx512), 0u);
    // 4-bit rows take scales only in block order: with scales of another type their weights stay as they are.
    EXPECT_EQ(lutLayoutBytes(quantized(32, 256, 4, 64, Elem::f16, 1).m, Isa::avx512), 0u);
    // Scales of another type keep being read as they are.
    EXPECT_EQ(lutScalesBytes(quantized(16, 256, 1, 64, Elem::f32, 1).m, Isa::avx2), 0u);
}

}  // namespace
}  // namespace tensor::kernels
