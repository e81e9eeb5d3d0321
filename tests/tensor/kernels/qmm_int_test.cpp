#include "tensor/kernels/qmm_int.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/error.h"
#include "tests/tensor/kernels/variants.h"

namespace tensor::kernels {
namespace {

using testing::Quantized;
using testing::quantizeMatrix;
using testing::randomFloats;
using testing::variants;

std::vector<float> run(const std::vector<float>& x, int64_t M, const QMatrix& w, Isa isa) {
    std::vector<float> y(static_cast<size_t>(M * w.rows), -7.0f);
    QmmTask task{x.data(), M, w.cols, w, y.data(), w.rows};
    quantizedMatmulInt16(task, isa);
    return y;
}

std::string caseName(const QuantFormat& f, Elem st, int64_t M, int64_t N, int64_t K, Isa isa) {
    return std::to_string(f.bits) + "/" + std::to_string(f.groupSize) + " scales " +
           std::to_string(static_cast<int>(st)) + " M=" + std::to_string(M) + " N=" + std::to_string(N) +
           " K=" + std::to_string(K) + " " + isaName(isa);
}

struct Shape {
    int64_t M, N, K;
};

// Row counts around the panels (16 and 32 rows) and weight rows around the blocks (48) and passes (3, 4
// and 6 rows); 384 columns are three tiles of 128, 640 leave a shorter last tile for groups of 128... and
// of 64 and 32 alike.
const Shape kShapes[] = {{16, 48, 128}, {37, 53, 384}, {203, 101, 640}, {5, 7, 128}, {33, 96, 256}};

// Every variant gives the reference's numbers exactly, for every affine width, group size and scale type.
TEST(KernelQuantizedMatmulInt16, EveryVariantEqualsTheReferenceExactly) {
    for (const Shape& s : kShapes) {
        const std::vector<float> w = randomFloats(static_cast<size_t>(s.N * s.K), static_cast<uint32_t>(s.N + s.K));
        const std::vector<float> x =
            randomFloats(static_cast<size_t>(s.M * s.K), static_cast<uint32_t>(s.M), -3.0f, 3.0f);
        for (int bits : {1, 2, 3, 4, 5, 6, 8})
            for (int g : {32, 64, 128})
                for (Elem st : {Elem::f32, Elem::bf16, Elem::f16}) {
                    const QuantFormat f{QuantMode::affine, bits, g};
                    const Quantized q = quantizeMatrix(w, s.N, s.K, f, st);
                    const std::vector<float> want = run(x, s.M, q.m, Isa::reference);
                    for (Isa isa : variants()) {
                        const std::vector<float> got = run(x, s.M, q.m, isa);
                        for (size_t i = 0; i < got.size(); ++i)
                            ASSERT_EQ(got[i], want[i]) << caseName(f, st, s.M, s.N, s.K, isa) << " at " << i;
                    }
                }
    }
}

// The result is the product of the dequantized weights with x rounded per group to steps of
// max|x| / 32767: each output is within Σ_g (max_g |x| / 65534) · Σ_{k in g} |w| of the float product,
// plus float32 rounding (1e-5 of Σ |x · w|).
TEST(KernelQuantizedMatmulInt16, StaysWithinTheRoundingBoundOfTheFloatProduct) {
    const int64_t M = 37, N = 53, K = 384;
    const std::vector<float> w = randomFloats(static_cast<size_t>(N * K), 3);
    std::vector<float> x = randomFloats(static_cast<size_t>(M * K), 4, -2.0f, 2.0f);
    for (int64_t k = 0; k < K; ++k) x[static_cast<size_t>(5 * K + k)] *= 1e-6f;  // a row of small values
    for (int bits : {1, 4, 8})
        for (int g : {32, 128}) {
            const QuantFormat f{QuantMode::affine, bits, g};
            const Quantized q = quantizeMatrix(w, N, K, f, Elem::bf16);
            std::vector<float> deq(static_cast<size_t>(N * K));
            dequantize(q.m, 0, N, deq.data(), Elem::f32, K, Isa::reference);
            for (Isa isa : variants()) {
                const std::vector<float> y = run(x, M, q.m, isa);
                for (int64_t m = 0; m < M; ++m)
                    for (int64_t n = 0; n < N; ++n) {
                        double exact = 0, bound = 0, mag = 0;
                        for (int64_t g0 = 0; g0 < K; g0 += g) {
                            double a = 0, wsum = 0;
                            for (int64_t k = g0; k < g0 + g; ++k) {
                                const double xv = x[static_cast<size_t>(m * K + k)];
                                const double wv = deq[static_cast<size_t>(n * K + k)];
                                exact += xv * wv;
                                mag += std::fabs(xv * wv);
                                a = std::max(a, std::fabs(xv));
                                wsum += std::fabs(wv);
                            }
                            bound += a / 65534.0 * wsum;
                        }
                        const double got = y[static_cast<size_t>(m * N + n)];
                        ASSERT_LE(std::fabs(got - exact), bound * 1.001 + 1e-5 * mag + 1e-30)
                            << caseName(f, Elem::bf16, M, N, K, isa) << " m=" << m << " n=" << n;
                    }
            }
        }
}

// Rows are rounded on their own, so a row's result is the same whatever rows share the call; a row
// with a NaN or an infinity, or whose groups' steps underflow, takes the float formula (NaN and
// infinity propagate, tiny values are not flushed to zero) and leaves the other rows alone.
TEST(KernelQuantizedMatmulInt16, RowsAreIndependentAndUnroundableRowsTakeTheFloatPath) {
    const int64_t M = 40, N = 20, K = 128;
    const QuantFormat f{QuantMode::affine, 4, 64};
    const Quantized q = quantizeMatrix(randomFloats(static_cast<size_t>(N * K), 8), N, K, f, Elem::bf16);
    std::vector<float> x = randomFloats(static_cast<size_t>(M * K), 9);
    x[static_cast<size_t>(3 * K + 7)] = std::numeric_limits<float>::quiet_NaN();
    x[static_cast<size_t>(21 * K + 100)] = std::numeric_limits<float>::infinity();
    for (int64_t k = 0; k < K; ++k) x[static_cast<size_t>(30 * K + k)] = 1e-41f * static_cast<float>(k + 1);
    for (Isa isa : variants()) {
        const std::vector<float> all = run(x, M, q.m, isa);
        const std::vector<float> tail(x.begin() + 17 * K, x.end());
        const std::vector<float> part = run(tail, M - 17, q.m, isa);
        for (int64_t m = 17; m < M; ++m)
            for (int64_t n = 0; n < N; ++n) {
                const float a = all[static_cast<size_t>(m * N + n)], b = part[static_cast<size_t>((m - 17) * N + n)];
                if (std::isnan(a))
                    EXPECT_TRUE(std::isnan(b)) << isaName(isa) << " m=" << m;
                else
                    ASSERT_EQ(a, b) << isaName(isa) << " m=" << m << " n=" << n;
            }
        for (int64_t n = 0; n < N; ++n) {
            EXPECT_TRUE(std::isnan(all[static_cast<size_t>(3 * N + n)])) << isaName(isa);
            EXPECT_FALSE(std::isfinite(all[static_cast<size_t>(21 * N + n)])) << isaName(isa);
        }
        std::vector<float> tiny(static_cast<size_t>(N));
        QmmTask one{x.data() + 30 * K, 1, K, q.m, tiny.data(), N};
        quantizedMatmul({&one, 1}, true, Isa::reference);
        for (int64_t n = 0; n < N; ++n) {
            EXPECT_NE(all[static_cast<size_t>(30 * N + n)], 0.0f) << isaName(isa);
            EXPECT_NEAR(all[static_cast<size_t>(30 * N + n)], tiny[static_cast<size_t>(n)],
                        1e-3f * std::fabs(tiny[static_cast<size_t>(n)]))
                << isaName(isa);
        }
    }
}

TEST(KernelQuantizedMatmulInt16, RefusesFormatsWithoutBiases) {
    std::vector<uint32_t> packed(64);
    std::vector<uint8_t> scales(4);
    const QMatrix w{packed.data(), scales.data(), nullptr, Elem::u8, {QuantMode::mxfp4, 4, 32}, 4, 128};
    std::vector<float> x(16 * 128, 1.0f), y(16 * 4);
    QmmTask task{x.data(), 16, 128, w, y.data(), 4};
    EXPECT_THROW(quantizedMatmulInt16(task, Isa::reference), brevon::Error);
}

}  // namespace
}  // namespace tensor::kernels
