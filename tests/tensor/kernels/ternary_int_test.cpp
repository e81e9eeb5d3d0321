#include "tensor/kernels/ternary_int.h"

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

using testing::randomFloats;
using testing::variants;

std::vector<uint8_t> randomCodes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> w(n);
    for (auto& b : w) b = static_cast<uint8_t>(rng());  // code 3 (+2) included
    return w;
}

int weightAt(const std::vector<uint8_t>& packed, int64_t in, int64_t Q, int64_t o, int64_t c) {
    return ((packed[static_cast<size_t>((o % Q) * in + c)] >> (2 * (o / Q))) & 3) - 1;
}

std::vector<float> run(const std::vector<float>& x, int64_t M, const std::vector<uint8_t>& w, int64_t in, int64_t out,
                       float scale, Isa isa) {
    std::vector<float> y(static_cast<size_t>(M * out), std::numeric_limits<float>::quiet_NaN());
    ternaryMatmulInt8(x.data(), M, in, w.data(), in, out, scale, y.data(), out, isa);
    return y;
}

// Bit-identical float vectors (NaNs equal to NaNs).
void expectSame(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i;
        } else {
            ASSERT_EQ(got[i], want[i]) << what << " at " << i;
        }
    }
}

// Every variant gives the reference's numbers exactly: widths with and without a vector tail, one more
// than a 32-step int16 run (2080 = 65 · 32, 4160 = 65 · 64), row counts around every row block.
TEST(KernelTernaryInt8, EveryVariantEqualsTheIntegerReferenceExactly) {
    for (int64_t in : {4, 28, 132, 256, 260, 2080, 4160}) {
        for (int64_t out : {4, 8, 24}) {
            const auto w = randomCodes(static_cast<size_t>(out / 4 * in), static_cast<uint32_t>(in + out));
            for (int64_t M : {1, 2, 3, 4, 5, 7, 9, 17}) {
                auto x = randomFloats(static_cast<size_t>(M * in), static_cast<uint32_t>(M * 7 + in), -3.0f, 3.0f);
                const auto want = run(x, M, w, in, out, 0.75f, Isa::reference);
                for (Isa isa : variants())
                    expectSame(run(x, M, w, in, out, 0.75f, isa), want,
                               std::string(isaName(isa)) + " in=" + std::to_string(in) + " out=" + std::to_string(out) +
                                   " M=" + std::to_string(M));
            }
        }
    }
}

// The largest sums: every activation at ±127 against code 3 over 6912 columns (n = ±2 · 127 · 6912) in
// every int16 lane, with no overflow.
TEST(KernelTernaryInt8, LargestSumsDoNotOverflow) {
    const int64_t in = 6912, out = 8;
    const std::vector<uint8_t> w(static_cast<size_t>(out / 4 * in), 0xFF);
    std::vector<float> x(static_cast<size_t>(2 * in), 1.0f);
    for (int64_t c = 0; c < in; ++c) x[static_cast<size_t>(in + c)] = -2.0f;
    for (Isa isa : variants()) {
        const auto y = run(x, 2, w, in, out, 1.0f, isa);
        for (int64_t o = 0; o < out; ++o) {
            EXPECT_EQ(y[static_cast<size_t>(o)], 2.0f * in) << isaName(isa);
            EXPECT_EQ(y[static_cast<size_t>(out + o)], -4.0f * in) << isaName(isa);
        }
    }
}

// Against the float formula Σ x · w · scale: within |scale| · (a / 254) · Σ |w| (half a rounding step per
// column) plus float rounding (1e-6 of Σ |x · w| and of the result), and exact when the row lies on its own grid
// (integers with a = 127).
TEST(KernelTernaryInt8, CloseToTheFloatFormulaAndExactOnTheGrid) {
    const int64_t in = 260, out = 16, Q = out / 4, M = 5;
    const auto w = randomCodes(static_cast<size_t>(Q * in), 11);
    for (const float range : {1.0f, 1e-3f, 400.0f}) {
        const auto x = randomFloats(static_cast<size_t>(M * in), 12, -range, range);
        const auto y = run(x, M, w, in, out, -0.5f, Isa::reference);
        for (int64_t m = 0; m < M; ++m) {
            double a = 0;
            for (int64_t c = 0; c < in; ++c) a = std::max(a, std::fabs(double(x[static_cast<size_t>(m * in + c)])));
            for (int64_t o = 0; o < out; ++o) {
                double exact = 0, weights = 0, magnitude = 0;
                for (int64_t c = 0; c < in; ++c) {
                    const int wt = weightAt(w, in, Q, o, c);
                    exact += double(x[static_cast<size_t>(m * in + c)]) * wt;
                    weights += std::abs(wt);
                    magnitude += std::fabs(double(x[static_cast<size_t>(m * in + c)]) * wt);
                }
                // 1.0001: the product x · s is itself rounded (a relative 2^-24 moves the rounding point).
                const double bound =
                    0.5 * (a / 254.0 * weights * 1.0001 + 1e-6 * magnitude) + 1e-6 * std::fabs(0.5 * exact);
                EXPECT_NEAR(y[static_cast<size_t>(m * out + o)], -0.5 * exact, bound)
                    << "range " << range << " row " << m << " output " << o;
            }
        }
    }

    std::vector<float> grid(static_cast<size_t>(2 * in));
    std::mt19937 rng(13);
    for (auto& v : grid) v = static_cast<float>(static_cast<int>(rng() % 255) - 127);
    grid[3] = 127.0f, grid[static_cast<size_t>(in + 7)] = -127.0f;
    for (Isa isa : variants()) {
        const auto y = run(grid, 2, w, in, out, 0.25f, isa);
        for (int64_t m = 0; m < 2; ++m)
            for (int64_t o = 0; o < out; ++o) {
                int64_t n = 0;
                for (int64_t c = 0; c < in; ++c)
                    n += static_cast<int64_t>(grid[static_cast<size_t>(m * in + c)]) * weightAt(w, in, Q, o, c);
                EXPECT_EQ(y[static_cast<size_t>(m * out + o)], 0.25f * static_cast<float>(n)) << isaName(isa);
            }
    }
}

// Each row is rounded on its own: a row gives the same bits alone and in any batch, a row of zeros gives
// 0 · scale as the float formula does, and rows that cannot be rounded (infinities, NaN, a maximum so
// small that 127 / a overflows) take the float formula without touching their neighbours.
TEST(KernelTernaryInt8, RowsDoNotDependOnTheirBatchAndUnroundableRowsTakeTheFloatFormula) {
    const int64_t in = 132, out = 8, M = 11;
    const auto w = randomCodes(static_cast<size_t>(out / 4 * in), 21);
    auto x = randomFloats(static_cast<size_t>(M * in), 22, -2.0f, 2.0f);
    const auto row = [&](int64_t m) { return x.begin() + m * in; };
    std::fill(row(2), row(3), 0.0f);
    x[static_cast<size_t>(4 * in + 5)] = std::numeric_limits<float>::infinity();
    x[static_cast<size_t>(6 * in + 9)] = std::numeric_limits<float>::quiet_NaN();
    std::fill(row(8), row(9), 0.0f);
    x[static_cast<size_t>(8 * in)] = 1e-38f;  // 127 / 1e-38 overflows float32
    for (Isa isa : variants()) {
        const auto all = run(x, M, w, in, out, 1.5f, isa);
        for (int64_t m = 0; m < M; ++m) {
            const std::vector<float> one(row(m), row(m + 1));
            expectSame(std::vector<float>(all.begin() + m * out, all.begin() + (m + 1) * out),
                       run(one, 1, w, in, out, 1.5f, isa), std::string(isaName(isa)) + " row " + std::to_string(m));
        }
        const auto pairs = run(std::vector<float>(row(3), row(5)), 2, w, in, out, 1.5f, isa);
        expectSame(pairs, std::vector<float>(all.begin() + 3 * out, all.begin() + 5 * out), "rows 3 and 4");

        for (int64_t m : {2, 4, 6, 8}) {
            std::vector<float> floatFormula(static_cast<size_t>(out));
            ternaryMatmul(&*row(m), 1, in, w.data(), in, out, 1.5f, floatFormula.data(), out, isa);
            expectSame(std::vector<float>(all.begin() + m * out, all.begin() + (m + 1) * out), floatFormula,
                       std::string(isaName(isa)) + " float row " + std::to_string(m));
        }
        for (int64_t o = 0; o < out; ++o) EXPECT_EQ(all[static_cast<size_t>(2 * out + o)], 0.0f);
        const auto negative = run(std::vector<float>(row(2), row(3)), 1, w, in, out, -1.0f, isa);
        for (float v : negative) EXPECT_TRUE(v == 0.0f && std::signbit(v)) << isaName(isa);  // 0 · −1 = −0
    }
}

TEST(KernelTernaryInt8, LayoutAndRefusedWidths) {
    // Byte 198 = codes 2, 1, 0, 3: +1, 0, −1, +2 for outputs r, r + Q, r + 2Q, r + 3Q; out = 8 puts
    // outputs 1, 3, 5, 7 in packed row 1.
    const std::vector<float> x = {1.0f, 0.25f, -0.5f, 0.0f};
    std::vector<uint8_t> packed(2 * 4, 0x55);
    packed[4] = 198;
    for (Isa isa : variants())
        EXPECT_EQ(run(x, 1, packed, 4, 8, 1.0f, isa), (std::vector<float>{0, 1, 0, 0, 0, -1, 0, 2})) << isaName(isa);

    std::vector<float> y(16);
    const std::vector<uint8_t> w(16, 0x55);
    for (auto [in, out] : {std::pair<int64_t, int64_t>{6, 8}, {8, 6}, {0, 8}, {8, 0}})
        EXPECT_THROW(ternaryMatmulInt8(x.data(), 1, in, w.data(), in, out, 1.0f, y.data(), out), brevon::Error)
            << in << " " << out;
}

}  // namespace
}  // namespace tensor::kernels
