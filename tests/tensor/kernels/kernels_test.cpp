/*
 * Checks the numeric kernels: conversion, arithmetic, quantization, matrix products, norms,
 * softmax, rotary embedding, attention, convolution and the gated delta recurrence. The usual path
 * draws seeded random inputs, gets the expected result from a plain loop or from Isa::reference,
 * then runs the supported instruction-set variants and compares within a tolerance or bit for bit.
 * Product tests quantize weights with quantizeMatrix and pass the resulting QMatrix in a QmmTask,
 * so their expectations start from dequantized weights, not from the original floats. Many output
 * buffers are pre-filled with a marker or NaN, which exposes positions that a kernel leaves
 * unwritten. The thread count is shared state that one test changes and puts back.
 */
#include "tensor/kernels/kernels.h"
#include "tensor/kernels/internal/lowbit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "tensor/thread_pool.h"
#include "tests/tensor/kernels/rounding_oracle.h"
#include "tests/tensor/kernels/variants.h"

namespace tensor::kernels {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

using testing::Quantized;
using testing::quantizeMatrix;

// Variants that are not supported here are dropped without a message, so a passing run on a
// machine without AVX-512 says nothing about that code path.
std::vector<Isa> variants() {
    std::vector<Isa> out;
    for (Isa isa : {Isa::reference, Isa::avx2, Isa::avx512})
        if (isaSupported(isa)) out.push_back(isa);
    return out;
}

// A fixed seed makes a failure repeatable. The standard fixes the output of std::mt19937 but not
// that of the distribution, so numbers may differ between standard libraries and expected values
// have to be computed, not written down. Equal seeds with equal ranges give vectors that share a
// prefix.
std::vector<float> randomFloats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        const float bound = tol * std::max(1.0f, std::fabs(want[i]));
        // Written as a negated <= so that NaN on either side counts as a failure; the plain form
        // with > would be false for NaN and let it pass. Two equal infinities also differ by NaN
        // and are reported.
        if (!(std::fabs(got[i] - want[i]) <= bound)) {
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", expected " << want[i];
            return;
        }
    }
}

// Converts with Isa::reference whatever variant is under test, so an expected value never depends
// on the code it judges. The type has to be one of the 16-bit ones, because the result holds one
// uint16_t per element.
std::vector<uint16_t> toHalf(const std::vector<float>& v, Elem t) {
    std::vector<uint16_t> out(v.size());
    convert(v.data(), Elem::f32, out.data(), t, static_cast<int64_t>(v.size()), Isa::reference);
    return out;
}

std::vector<float> fromHalf(const std::vector<uint16_t>& v, Elem t) {
    std::vector<float> out(v.size());
    convert(v.data(), t, out.data(), Elem::f32, static_cast<int64_t>(v.size()), Isa::reference);
    return out;
}

// Writes the rows without gaps (the stride is m.cols). The default variant is the reference, for
// building expectations; passing another isa makes the decoder itself the thing under test.
std::vector<float> dequantized(const QMatrix& m, Isa isa = Isa::reference) {
    std::vector<float> out(static_cast<size_t>(m.rows * m.cols));
    dequantize(m, 0, m.rows, out.data(), Elem::f32, m.cols, isa);
    return out;
}

// Gives 24 formats: seven affine widths times three group sizes, plus three fixed ones. Seven bits
// is left out because checkFormat refuses it. The largest group is 128, so a test that uses the
// whole list needs a column count that 128 divides.
std::vector<QuantFormat> allFormats() {
    std::vector<QuantFormat> out;
    for (int bits : {1, 2, 3, 4, 5, 6, 8})
        for (int g : {32, 64, 128}) out.push_back({QuantMode::affine, bits, g});
    out.push_back({QuantMode::mxfp4, 4, 32});
    out.push_back({QuantMode::mxfp8, 8, 32});
    out.push_back({QuantMode::nvfp4, 4, 16});
    return out;
}

std::string formatName(const QuantFormat& f) {
    return std::string(quantModeName(f.mode)) + "/" + std::to_string(f.bits) + "/" + std::to_string(f.groupSize);
}

// ---- conversion -------------------------------------------------------------------------------------

TEST(KernelConvert, RoundsToNearestEvenInEveryVariant) {
    // bf16(√1152) = 34.0 and bf16(√2560) = 50.5; f16 overflows to inf; NaN stays NaN.
    std::vector<float> in = {std::sqrt(1152.0f),
                             std::sqrt(2560.0f),
                             70000.0f,
                             -1e-8f,
                             1.0f + 1.0f / 1024.0f,
                             std::numeric_limits<float>::quiet_NaN(),
                             -3.5f,
                             65504.0f,
                             0.1f};
    // Brings the input to 9 + 23 = 32 elements, whole vectors at eight or sixteen floats each, so
    // that the special values in front go through vector code and not only through a scalar tail.
    for (int i = 0; i < 23; ++i) in.push_back(static_cast<float>(i) * 0.37f - 3.0f);
    for (Isa isa : variants()) {
        std::vector<uint16_t> bf(in.size()), hf(in.size());
        convert(in.data(), Elem::f32, bf.data(), Elem::bf16, static_cast<int64_t>(in.size()), isa);
        convert(in.data(), Elem::f32, hf.data(), Elem::f16, static_cast<int64_t>(in.size()), isa);
        std::vector<float> bback(in.size()), hback(in.size());
        convert(bf.data(), Elem::bf16, bback.data(), Elem::f32, static_cast<int64_t>(in.size()), isa);
        convert(hf.data(), Elem::f16, hback.data(), Elem::f32, static_cast<int64_t>(in.size()), isa);
        // The two roots round in opposite directions. From 32 to 64 bf16 values are 0.25 apart:
        // 33.941 goes up to 34.0, where truncation would give 33.75, and 50.596 goes down to 50.5.
        EXPECT_EQ(bback[0], 34.0f) << isaName(isa);
        EXPECT_EQ(bback[1], 50.5f) << isaName(isa);
        // 65504 is the largest finite f16 and has to survive, while 70000 lies beyond the rounding
        // limit of 65520 and has to become infinity.
        EXPECT_EQ(hback[2], kInf) << isaName(isa);
        EXPECT_EQ(hback[7], 65504.0f) << isaName(isa);
        EXPECT_TRUE(std::isnan(bback[5]) && std::isnan(hback[5])) << isaName(isa);
        // Comparing the 16-bit patterns also sees the sign of zero: -1e-8 is below half the
        // smallest f16 subnormal (about 3e-8), so it rounds to -0, which a comparison of floats
        // would not tell from +0.
        std::vector<uint16_t> bref = toHalf(in, Elem::bf16), href = toHalf(in, Elem::f16);
        for (size_t i = 0; i < in.size(); ++i) {
            // Element 5 is the NaN. Its bit pattern may differ between variants, and the check
            // above asks only that it stays NaN.
            if (i == 5) continue;
            EXPECT_EQ(bf[i], bref[i]) << isaName(isa) << " bf16 of " << in[i];
            EXPECT_EQ(hf[i], href[i]) << isaName(isa) << " f16 of " << in[i];
        }
    }
}

TEST(KernelArithmetic, EveryVariantRoundsLikeTheReferenceOverTailsAndChunks) {
    // Lengths around the vector widths and past one chunk of the split (65536), so the tail, the vector
    // loop and the per-chunk offsets are all crossed; half results must match bit for bit.
    for (int64_t n : {1, 7, 8, 17, 33, 2048, 65536 + 13}) {
        const std::vector<float> a = randomFloats(static_cast<size_t>(n), 5, -300.0f, 300.0f),
                                 b = randomFloats(static_cast<size_t>(n), 6, -2.0f, 2.0f);
        for (Elem t : {Elem::f32, Elem::f16, Elem::bf16}) {
            // Byte buffers let one body serve the 4-byte and the 2-byte types, and let results be
            // compared as bits.
            const size_t bytes = static_cast<size_t>(n) * elemSize(t);
            std::vector<uint8_t> ab(bytes), bb(bytes);
            convert(a.data(), Elem::f32, ab.data(), t, n, Isa::reference);
            convert(b.data(), Elem::f32, bb.data(), t, n, Isa::reference);
            for (Arith op : {Arith::add, Arith::subtract, Arith::multiply}) {
                std::vector<uint8_t> want(bytes);
                arithmetic(op, ab.data(), bb.data(), t, want.data(), n, Isa::reference);
                // The reference itself: element 0 is the float result rounded once.
                std::vector<float> a0(1), b0(1), w0(1);
                convert(ab.data(), t, a0.data(), Elem::f32, 1, Isa::reference);
                convert(bb.data(), t, b0.data(), Elem::f32, 1, Isa::reference);
                convert(want.data(), t, w0.data(), Elem::f32, 1, Isa::reference);
                // The product of two 16-bit floats is exact in float, since 11 + 11 significand
                // bits fit into 24, so for multiply the conversion below is the only rounding.
                const float exact = op == Arith::add        ? a0[0] + b0[0]
                                    : op == Arith::subtract ? a0[0] - b0[0]
                                                            : a0[0] * b0[0];
                std::vector<uint8_t> rounded(elemSize(t));
                convert(&exact, Elem::f32, rounded.data(), t, 1, Isa::reference);
                EXPECT_EQ(0, std::memcmp(rounded.data(), want.data(), elemSize(t)));
                for (Isa isa : variants()) {
                    // The filler makes bytes that the kernel leaves alone differ from the
                    // reference result, unless that happens to hold the same byte.
                    std::vector<uint8_t> got(bytes, 0xA5);
                    arithmetic(op, ab.data(), bb.data(), t, got.data(), n, isa);
                    EXPECT_EQ(got, want) << isaName(isa) << " op " << static_cast<int>(op) << " n=" << n << " type "
                                         << static_cast<int>(t);
                }
            }
        }
    }
}

// ---- quantization -----------------------------------------------------------------------------------

TEST(KernelQuantize, RoundTripsWithinHalfAStepForEveryFormat) {
    // 256 columns divide evenly into every group size in use (16, 32, 64, 128), so the loop over
    // cols / groupSize reaches all the elements.
    const int64_t rows = 3, cols = 256;
    const std::vector<float> w = randomFloats(static_cast<size_t>(rows * cols), 7, -2.0f, 3.0f);
    for (const QuantFormat& f : allFormats()) {
        Quantized q = quantizeMatrix(w, rows, cols, f, Elem::f32);
        const std::vector<float> back = dequantized(q.m);
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t g = 0; g < cols / f.groupSize; ++g) {
                // Range and largest magnitude are taken per group from the original weights,
                // because scale and bias belong to a group and the permitted error follows from
                // them.
                float lo = kInf, hi = -kInf, amax = 0.0f;
                for (int i = 0; i < f.groupSize; ++i) {
                    const float v = w[static_cast<size_t>(r * cols + g * f.groupSize + i)];
                    lo = std::min(lo, v), hi = std::max(hi, v), amax = std::max(amax, std::fabs(v));
                }
                // Affine: half a step. mx/nv: the element grid's coarsest spacing relative to the scale.
                float bound = 0.0f;
                // For 4-bit affine and a group that spans -2 to 3, the step is 5 / 15 and the
                // bound about 0.167; the factor 1.0001 leaves room for float rounding. With a
                // largest magnitude of 3 the bound is about 0.19 for mxfp8 and 0.75 for the 4-bit
                // float formats.
                if (f.mode == QuantMode::affine)
                    bound = (hi - lo) / static_cast<float>((1 << f.bits) - 1) * 0.5f * 1.0001f;
                else if (f.mode == QuantMode::mxfp8)
                    bound = amax * 0.0625f + 1e-6f;
                else
                    bound = amax * 0.25f + 1e-6f;
                for (int i = 0; i < f.groupSize; ++i) {
                    const size_t k = static_cast<size_t>(r * cols + g * f.groupSize + i);
                    ASSERT_LE(std::fabs(back[k] - w[k]), bound) << formatName(f) << " element " << k;
                }
            }
    }
}

TEST(KernelQuantize, HalfScalesAndZeroGroupsStayFinite) {
    const int64_t rows = 2, cols = 128;
    std::vector<float> w = randomFloats(static_cast<size_t>(rows * cols), 3);
    for (int i = 0; i < 64; ++i) w[static_cast<size_t>(cols + i)] = 0.0f;  // an all-zero group in row 1
    for (const QuantFormat& f : allFormats()) {
        // A group of 128 would cover the whole of row 1, zeros and random values together, and the
        // zeros would then not have to come back as exact zeros.
        if (f.groupSize > 64) continue;
        for (Elem st : {Elem::f32, Elem::bf16, Elem::f16}) {
            Quantized q = quantizeMatrix(w, rows, cols, f, st);
            const std::vector<float> back = dequantized(q.m);
            // An all-zero group has a range of zero. Dividing by a scale derived from it would
            // give NaN or infinity, so the decoded zeros must be exact and every other value
            // finite.
            for (int i = 0; i < 64; ++i) ASSERT_EQ(back[static_cast<size_t>(cols + i)], 0.0f) << formatName(f);
            for (float v : back) ASSERT_TRUE(std::isfinite(v)) << formatName(f);
            if (f.mode == QuantMode::affine) {
                // The weights lie in [-1, 1), so a true step is at most 2 / (2^bits - 1). The 5
                // allows two and a half such steps, because a scale kept as a half is itself
                // rounded: at 4 bits 0.333 against a step of 0.133.
                const float step = 5.0f / static_cast<float>((1 << f.bits) - 1);
                for (int i = 0; i < cols; ++i)
                    ASSERT_NEAR(back[static_cast<size_t>(i)], w[static_cast<size_t>(i)], step) << formatName(f);
            }
        }
    }
}

TEST(KernelQuantize, PacksLeastSignificantBitFirstAcrossWords) {
    // Values 0..7 repeating quantize to themselves (scale 1, bias 0); 3-bit codes straddle words.
    for (int bits : {1, 2, 3, 4, 5, 6, 8}) {
        const int levels = 1 << bits;
        std::vector<float> w(64);
        // Five is odd and levels is a power of two, so the sequence visits every level before it
        // repeats. With 3 bits it runs 1, 6, 3, 0, 5, 2, 7, 4.
        for (int i = 0; i < 64; ++i) w[static_cast<size_t>(i)] = static_cast<float>((i * 5 + 1) % levels);
        // Elements 0 and 1 pin the smallest and the largest value of the group, which is what
        // makes each weight equal to its own code.
        w[0] = 0.0f;
        w[1] = static_cast<float>(levels - 1);
        Quantized q = quantizeMatrix(w, 1, 64, {QuantMode::affine, bits, 64}, Elem::f32);
        // 64 codes of the given width fill 64 * bits / 32 = 2 * bits words.
        std::vector<uint32_t> expect(static_cast<size_t>(2 * bits), 0u);
        for (int i = 0; i < 64; ++i) {
            const uint64_t code = static_cast<uint64_t>(w[static_cast<size_t>(i)]);
            const int bit = i * bits;
            expect[static_cast<size_t>(bit / 32)] |= static_cast<uint32_t>(code << (bit % 32));
            // A code that crosses a word boundary leaves its high bits for the next word. With 3
            // bits, code 10 starts at bit 30: two bits go to the top of word 0, and since 30 + 3
            // exceeds 32, code >> 2 puts the third into bit 0 of word 1.
            if (bit % 32 + bits > 32)
                expect[static_cast<size_t>(bit / 32 + 1)] |= static_cast<uint32_t>(code >> (32 - bit % 32));
        }
        EXPECT_EQ(q.packed, expect) << bits << " bits";
        for (Isa isa : variants())
            expectNear(dequantized(q.m, isa), w, 0.0f, std::to_string(bits) + " bits " + isaName(isa));
    }
}

TEST(KernelQuantize, Mxfp4BytesDecodeToTheirTableValues) {
    // Element pairs: 0x21 at scale 127 → [0.5, 1.0]; at 128 → [1, 2]; 0xF8 → [−0, −6].
    std::vector<uint32_t> packed = {0x000000F8u | 0x21002100u, 0, 0, 0, 0x21u, 0, 0, 0};
    // A row is one group of 32 four-bit elements: four words and one scale byte, so row 1 starts
    // at packed[4]. Elements are read from the low nibble up. The first word is 0x210021F8, which
    // makes the first four elements 8, F, 1 and 2.
    std::vector<uint8_t> scales = {127, 128};
    QMatrix m{packed.data(), scales.data(), nullptr, Elem::u8, {QuantMode::mxfp4, 4, 32}, 2, 32};
    for (Isa isa : variants()) {
        const std::vector<float> v = dequantized(m, isa);
        EXPECT_EQ(v[0], -0.0f);
        // The equality above also holds for +0, so the sign needs a check of its own.
        EXPECT_TRUE(std::signbit(v[0])) << isaName(isa);
        EXPECT_EQ(v[1], -6.0f) << isaName(isa);
        EXPECT_EQ(v[2], 0.5f) << isaName(isa);
        EXPECT_EQ(v[3], 1.0f) << isaName(isa);
        EXPECT_EQ(v[32], 1.0f) << isaName(isa);
        EXPECT_EQ(v[33], 2.0f) << isaName(isa);
    }
}

// In three of the four rows each number is valid elsewhere: 4 bits exist under affine and groups
// of 16 under nvfp4, but affine with 4 bits and groups of 16 does not. A check of each field by
// itself would let these through. The message must spell out mode, bits and group size together.
TEST(KernelQuantize, RejectsUnsupportedFormatsByName) {
    struct Case {
        QuantFormat f;
        const char* text;
    } cases[] = {{{QuantMode::affine, 7, 64}, "mode affine, bits 7, group size 64"},
                 {{QuantMode::affine, 4, 16}, "mode affine, bits 4, group size 16"},
                 {{QuantMode::mxfp4, 4, 64}, "mode mxfp4, bits 4, group size 64"},
                 {{QuantMode::nvfp4, 8, 16}, "mode nvfp4, bits 8, group size 16"}};
    for (const Case& c : cases) {
        try {
            checkFormat(c.f);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const brevon::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

// ---- quantized products -----------------------------------------------------------------------------

std::vector<float> naiveProduct(const std::vector<float>& x, int64_t M, const std::vector<float>& w, int64_t rows,
                                int64_t cols, bool transpose) {
    // With transpose set, output n is the product of x with row n of w, so K is w's column count.
    // Otherwise it is the product with column n, and K is w's row count. For a 40 x 256 weight the
    // inputs are 256 and 40 wide respectively.
    const int64_t K = transpose ? cols : rows, N = transpose ? rows : cols;
    std::vector<float> y(static_cast<size_t>(M * N));
    for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < N; ++n) {
            // Summing in double keeps the rounding of this loop far below the tolerances it is
            // used with.
            double acc = 0.0;
            for (int64_t k = 0; k < K; ++k)
                acc += static_cast<double>(x[static_cast<size_t>(m * K + k)]) *
                       w[static_cast<size_t>(transpose ? n * cols + k : k * cols + n)];
            y[static_cast<size_t>(m * N + n)] = static_cast<float>(acc);
        }
    return y;
}

TEST(KernelQuantizedMatmul, EveryVariantEqualsTheDequantizedProduct) {
    // 40 rows run in whole blocks of the four-row decode pass; 37 leave a tail. 1,152 columns give rows of
    // more groups than a vector holds scales, with a tail.
    for (const auto& [rows, cols] : {std::pair<int64_t, int64_t>{40, 256}, {37, 256}, {12, 1152}}) {
        const std::vector<float> w = randomFloats(static_cast<size_t>(rows * cols), 11);
        for (const QuantFormat& f : allFormats()) {
            for (Elem st : {Elem::f32, Elem::bf16}) {
                if (f.mode != QuantMode::affine && st != Elem::f32) continue;
                Quantized q = quantizeMatrix(w, rows, cols, f, st);
                // The expectation is built on what the codes decode to, which leaves the error of
                // quantizing the weights out of the comparison and only the arithmetic of the
                // product in it.
                const std::vector<float> deq = dequantized(q.m);
                for (bool transpose : {true, false}) {
                    for (int64_t M : {1, 3, 6, 20}) {
                        const int64_t K = transpose ? cols : rows, N = transpose ? rows : cols;
                        const std::vector<float> x =
                            randomFloats(static_cast<size_t>(M * K), 5 + static_cast<uint32_t>(M));
                        const std::vector<float> want = naiveProduct(x, M, deq, rows, cols, transpose);
                        // 1- to 4- and 8-bit affine SIMD products round the activations per group (to the
                        // levels of the variant): their outputs may move by the rounding bound of the oracle.
                        const bool lowBit = transpose && internal::lowBitFormat(f);
                        for (Isa isa : variants()) {
                            // The bound is computed per output from the same x, weights and isa,
                            // since each output may be off by a different amount.
                            const LowBitOracle rounding = lowBit ? lowBitOracle(x, M, q.m, isa) : LowBitOracle{};
                            std::vector<float> y(static_cast<size_t>(M * N), -1.0f);
                            QmmTask task{x.data(), M, K, q.m, y.data(), N};
                            quantizedMatmul({&task, 1}, transpose, isa);
                            const std::string what = formatName(f) + (transpose ? " T" : " N") +
                                                     " M=" + std::to_string(M) + " rows=" + std::to_string(rows) + " " +
                                                     isaName(isa);
                            // The reference variant is held to the plain tolerance even for
                            // low-bit formats; only the SIMD variants get the extra allowance.
                            if (lowBit && isa != Isa::reference) {
                                for (size_t i = 0; i < y.size(); ++i)
                                    ASSERT_LE(std::fabs(y[i] - want[i]),
                                              rounding.bound[i] + 2e-3f * std::max(1.0f, std::fabs(want[i])))
                                        << what << " output " << i;
                                continue;
                            }
                            expectNear(y, want, 2e-3f, what);
                        }
                    }
                }
            }
        }
    }
}

// Long prompts split the product into blocks of weight rows and of x rows over the pool; every output
// must be written exactly once, odd edges included.
// A product asked for a half result too writes y converted, every part of it: decode rows (several work
// items), a few rows, the tile path of a prompt, and the plain (untransposed) product; out has a row stride
// of its own, and what lies between its rows stays untouched.
TEST(KernelQuantizedMatmul, HalfResultsAreTheFloatResultsConverted) {
    // The stride of 603 leaves three untouched values after each transposed row, and 347 after
    // each row of the plain product, which has only 256 outputs.
    const int64_t N = 600, K = 256, ldo = N + 3;
    const std::vector<float> w = randomFloats(static_cast<size_t>(N * K), 14);
    for (int bits : {1, 4, 8}) {
        const Quantized q = quantizeMatrix(w, N, K, QuantFormat{QuantMode::affine, bits, 64}, Elem::bf16);
        for (bool transpose : {true, false})
            for (int64_t M : {1, 3, 40}) {
                const int64_t in = transpose ? K : N, outs = transpose ? N : K;
                const std::vector<float> x = randomFloats(static_cast<size_t>(M * in), 15 + static_cast<uint32_t>(M));
                for (Elem t : {Elem::bf16, Elem::f16}) {
                    std::vector<float> y(static_cast<size_t>(M * outs));
                    // 0xABCD marks the gaps between rows. The check runs over the full stride and
                    // expects this value from column outs onwards, so a vector store that runs
                    // past the end of a row is caught.
                    std::vector<uint16_t> out(static_cast<size_t>(M * ldo), 0xABCD);
                    QmmTask task{x.data(), M, in, q.m, y.data(), outs, out.data(), t, ldo};
                    quantizedMatmul({&task, 1}, transpose);
                    // One call writes both y and out, so y rounded by the reference conversion has
                    // to match out exactly, without the tolerance that comparing two separate
                    // products would need.
                    const std::vector<uint16_t> want = toHalf(y, t);
                    const std::string what = std::to_string(bits) + " bits" + (transpose ? " T" : " N") +
                                             " M=" + std::to_string(M) + (t == Elem::bf16 ? " bf16" : " f16");
                    for (int64_t m = 0; m < M; ++m)
                        for (int64_t c = 0; c < ldo; ++c)
                            ASSERT_EQ(out[static_cast<size_t>(m * ldo + c)],
                                      c < outs ? want[static_cast<size_t>(m * outs + c)] : 0xABCD)
                                << what << " row " << m << " column " << c;
                }
            }
    }
}

// A product given its input in a half dtype converts it into the caller's float rows and gives what the
// converted input gives: converted by the pieces that prepare it (one task, or several sharing it), or up
// front (tasks with other inputs or formats, the plain product, the tile path of a prompt), rows with a gap.
TEST(KernelQuantizedMatmul, HalfInputsGiveTheProductOfTheirFloatValues) {
    const int64_t N = 80, K = 1280, ldx = K + 5;
    const Quantized q1 =
        quantizeMatrix(randomFloats(N * K, 31), N, K, QuantFormat{QuantMode::affine, 1, 64}, Elem::bf16);
    const Quantized q4 =
        quantizeMatrix(randomFloats(N * K, 32), N, K, QuantFormat{QuantMode::affine, 4, 64}, Elem::bf16);
    // The cases vary what tasks have in common: an input, a weight format, both or neither. Where
    // ownInputs is false, all tasks of a case point at the same rows, both for the half source and
    // for the float destination.
    struct Case {
        const char* what;
        std::vector<const Quantized*> weights;
        bool transpose;
        int64_t M;
        bool ownInputs;  // each task its own x
    };
    const Case cases[] = {{"one task", {&q1}, true, 1, false},
                          {"shared", {&q4, &q4, &q4}, true, 2, false},
                          {"two formats", {&q1, &q4}, true, 3, false},
                          {"own inputs", {&q1, &q1}, true, 1, true},
                          {"plain", {&q4}, false, 2, false},
                          {"tiles", {&q4}, true, 60, false},
                          {"1-bit rows in blocks", {&q1, &q1}, true, 150, false}};
    for (Elem t : {Elem::bf16, Elem::f16})
        for (const Case& c : cases)
            for (Isa isa : variants()) {
                const int64_t in = c.transpose ? K : N, outs = c.transpose ? N : K, T = std::ssize(c.weights);
                // One block of M rows when the tasks share their input, otherwise one block per
                // task. The blocks lie one behind the other, each c.M * ldx elements long.
                const int64_t inputs = c.ownInputs ? T : 1;
                const std::vector<uint16_t> half =
                    toHalf(randomFloats(static_cast<size_t>(inputs * c.M * ldx), 33 + static_cast<uint32_t>(c.M)), t);
                std::vector<float> exact(half.size());
                convert(half.data(), t, exact.data(), Elem::f32, std::ssize(half), Isa::reference);
                // The float rows start as NaN. If a product read a row before it was converted,
                // NaN would reach the outputs, and since NaN equals nothing the comparison below
                // would fail.
                std::vector<float> rows(half.size(), std::nanf("")), y(static_cast<size_t>(T * c.M * outs)),
                    want(y.size());
                std::vector<QmmTask> tasks, plain;
                for (int64_t i = 0; i < T; ++i) {
                    const int64_t at = c.ownInputs ? i * c.M * ldx : 0;
                    QmmTask task{rows.data() + at,          c.M, ldx, c.weights[static_cast<size_t>(i)]->m,
                                 y.data() + i * c.M * outs, outs};
                    // With xHalf and xType set, the x pointer of the task is no longer the input
                    // but the place that receives the converted floats.
                    task.xHalf = half.data() + at;
                    task.xType = t;
                    tasks.push_back(task);
                    plain.push_back({exact.data() + at, c.M, ldx, task.w, want.data() + i * c.M * outs, outs});
                }
                // The expected product reads floats that were converted beforehand and runs on the
                // same variant, so any difference comes from how the input was supplied; hence the
                // exact comparison.
                quantizedMatmul(plain, c.transpose, isa);
                quantizedMatmul(tasks, c.transpose, isa);
                const std::string what = std::string(c.what) + (t == Elem::bf16 ? " bf16 " : " f16 ") + isaName(isa);
                ASSERT_EQ(y, want) << what;
                // The converted rows belong to the caller and have to be complete after the call.
                // Only the first in columns are compared; nothing is asked of the gap behind them,
                // which still started as NaN.
                for (int64_t r = 0; r < inputs * c.M; ++r)
                    for (int64_t k = 0; k < in; ++k)
                        ASSERT_EQ(rows[static_cast<size_t>(r * ldx + k)], exact[static_cast<size_t>(r * ldx + k)])
                            << what << " row " << r << " column " << k;
            }
}

// 1-bit products of many rows (a prompt) run their rows in blocks, and of a few rows (batched decode) in pairs:
// every row of every task, across the blocks' edges, in a last partial block and in a pair's odd one out,
// comes out as that row gives it alone, also written as a half.
TEST(KernelQuantizedMatmul, OneBitRowsInBlocksEqualEachRowAlone) {
    // The two weights have the same shape but different group sizes, 64 and 32, so one call has to
    // prepare the shared input for two formats.
    const int64_t N = 48, K = 768;
    const Quantized a =
        quantizeMatrix(randomFloats(N * K, 61), N, K, QuantFormat{QuantMode::affine, 1, 64}, Elem::bf16);
    const Quantized b =
        quantizeMatrix(randomFloats(N * K, 62), N, K, QuantFormat{QuantMode::affine, 1, 32}, Elem::bf16);
    // Two rows make one pair and five make two pairs with one left over; 65, 128 and 200 are the
    // long-prompt sizes.
    for (int64_t M : {2, 5, 65, 128, 200})
        for (Isa isa : variants()) {
            const std::vector<float> x = randomFloats(static_cast<size_t>(M * K), 63 + static_cast<uint32_t>(M));
            std::vector<float> ya(static_cast<size_t>(M * N)), yb(ya.size());
            std::vector<uint16_t> hb(ya.size());
            QmmTask tasks[2] = {{x.data(), M, K, a.m, ya.data(), N},
                                {x.data(), M, K, b.m, yb.data(), N, hb.data(), Elem::bf16, N}};
            quantizedMatmul(tasks, true, isa);
            const std::vector<uint16_t> wantHalf = toHalf(yb, Elem::bf16);
            // For variants other than AVX2 this is the only check at 128 and 200 rows, because the
            // row-by-row comparison below is limited to smaller counts there.
            ASSERT_EQ(hb, wantHalf) << "M=" << M << " " << isaName(isa);
            for (int64_t m = 0; m < M; ++m) {
                std::vector<float> ra(static_cast<size_t>(N)), rb(ra.size());
                // Both tasks again, now with a single row: the input pointer moves to row m and
                // the outputs go to small buffers of their own.
                QmmTask alone[2] = {{x.data() + m * K, 1, K, a.m, ra.data(), N},
                                    {x.data() + m * K, 1, K, b.m, rb.data(), N}};
                quantizedMatmul(alone, true, isa);
                // The tables (AVX2 at every row count) give each row what it gets alone, bit for bit; the int16
                // tiles that other variants take from 128 rows round the activations more finely.
                if (isa == Isa::avx2 || M < 128) {
                    // std::equal without a tolerance: row m of the full product begins at m * N
                    // and must match the single-row run in every element.
                    ASSERT_TRUE(std::equal(ra.begin(), ra.end(), ya.begin() + m * N))
                        << "M=" << M << " row " << m << " " << isaName(isa);
                    ASSERT_TRUE(std::equal(rb.begin(), rb.end(), yb.begin() + m * N))
                        << "M=" << M << " row " << m << " " << isaName(isa);
                }
            }
        }
}

// The rows of a product are cut into units that the threads run from their own runs and take from each
// other's: every row of every task (tasks of different sizes and widths, one sharing another's input) comes
// out as the same product on one thread gives it, at every thread count.
TEST(KernelQuantizedMatmul, RowsSpreadOverTheThreadsEqualTheOneThreadProduct) {
    struct Part {
        int64_t N, K;
        int bits;
    };
    // The sizes are uneven on purpose of the split: 3000 rows beside 9 means that an even share of
    // the rows per thread cuts through tasks. The first two parts read x256, the last two x512.
    const Part parts[] = {{3000, 256, 1}, {700, 256, 1}, {1100, 512, 4}, {9, 512, 4}};
    std::vector<Quantized> ws;
    for (const Part& p : parts)
        ws.push_back(quantizeMatrix(randomFloats(static_cast<size_t>(p.N * p.K), 50 + static_cast<uint32_t>(p.N)), p.N,
                                    p.K, QuantFormat{QuantMode::affine, p.bits, 64}, Elem::bf16));
    const std::vector<float> x256 = randomFloats(2 * 256, 51), x512 = randomFloats(2 * 512, 52);
    // Builds new outputs on each call, so no result of an earlier thread count can stand in for a
    // missing one. It leaves the thread count changed; the test restores it at the end.
    auto run = [&](int threads) {
        tensor::setNumThreads(threads);
        std::vector<std::vector<float>> ys;
        std::vector<QmmTask> tasks;
        for (size_t i = 0; i < std::size(parts); ++i) {
            // A row that no thread takes stays NaN, and NaN compares unequal even to itself, so
            // the gap shows even if the one-thread run had the same one.
            ys.emplace_back(static_cast<size_t>(2 * parts[i].N), std::nanf(""));
            // Taking the data pointer here is sound although ys keeps growing: when the outer
            // vector reallocates, the inner vectors are moved and keep their heap buffers.
            tasks.push_back(
                {parts[i].K == 256 ? x256.data() : x512.data(), 2, parts[i].K, ws[i].m, ys.back().data(), parts[i].N});
        }
        quantizedMatmul(tasks, true);
        return ys;
    };
    const int threads = tensor::numThreads();
    const auto want = run(1);
    // Exact equality, since moving a row to another thread must not change its arithmetic. EXPECT
    // rather than ASSERT lets the test go on to the line that restores the thread count.
    for (int n : {2, 3, 8}) EXPECT_EQ(run(n), want) << n << " threads";
    tensor::setNumThreads(threads);
}

TEST(KernelQuantizedMatmul, LongPromptBlocksCoverEveryOutput) {
    // 203 and 299 are both odd and no multiple of 3, so blocks of 2, 3, 4 or 8 rows leave a
    // partial block on each side of the product.
    const int64_t M = 203, N = 299, K = 128;
    const std::vector<float> w = randomFloats(static_cast<size_t>(N * K), 12);
    const std::vector<float> x = randomFloats(static_cast<size_t>(M * K), 13);
    const Quantized q = quantizeMatrix(w, N, K, QuantFormat{QuantMode::affine, 4, 64}, Elem::bf16);
    const std::vector<float> want = naiveProduct(x, M, dequantized(q.m), N, K, true);
    const std::vector<uint16_t> half = toHalf(w, Elem::bf16);
    std::vector<float> wantDense(static_cast<size_t>(M * N));
    denseMatmulT(x.data(), M, K, half.data(), Elem::bf16, N, K, wantDense.data(), N, Isa::reference);
    for (Isa isa : variants()) {
        std::vector<float> y(static_cast<size_t>(M * N), -1.0f);
        QmmTask task{x.data(), M, K, q.m, y.data(), N};
        quantizedMatmul({&task, 1}, true, isa);
        expectNear(y, want, 2e-3f, std::string("quantized ") + isaName(isa));
        // Puts the marker back, so an output that the dense product skips shows as -1 and not as a
        // leftover of the quantized product.
        std::fill(y.begin(), y.end(), -1.0f);
        denseMatmulT(x.data(), M, K, half.data(), Elem::bf16, N, K, y.data(), N, isa);
        expectNear(y, wantDense, 1e-4f, std::string("dense ") + isaName(isa));
    }
}

// Tasks of one input share its quantized form only where their weights' format is the same: 4 and 8 bits,
// groups of 32 and 64, and a repeat of the first format.
TEST(KernelQuantizedMatmul, BatchedTasksWriteOnlyTheirOwnOutputs) {
    const int64_t rows = 64, cols = 128;
    const QuantFormat formats[] = {
        {QuantMode::affine, 4, 32}, {QuantMode::affine, 8, 32}, {QuantMode::affine, 4, 64}, {QuantMode::affine, 4, 32}};
    constexpr int T = 4;
    std::vector<Quantized> ws;
    for (uint32_t s = 0; s < T; ++s)
        ws.push_back(quantizeMatrix(randomFloats(rows * cols, 20 + s), rows, cols, formats[s], Elem::f32));
    const std::vector<float> x = randomFloats(2 * cols, 9);
    for (Isa isa : variants()) {
        // The tasks write one after another into a single buffer, 2 * 64 = 128 floats each. A task
        // that overran its part would damage its neighbour's results, which are compared as well.
        std::vector<float> y(T * 2 * rows, 0.0f);
        std::vector<QmmTask> tasks;
        for (int i = 0; i < T; ++i)
            tasks.push_back({x.data(), 2, cols, ws[static_cast<size_t>(i)].m, y.data() + i * 2 * rows, rows});
        quantizedMatmul(tasks, true, isa);
        // Each task is judged by the oracle for its own weights, so using the input prepared for
        // another format, such as 8 bits for a 4-bit task, would show as an error beyond the
        // bound.
        for (int i = 0; i < T; ++i) {
            // Within the rounding bound of the variant's activations.
            const LowBitOracle want = lowBitOracle(x, 2, ws[static_cast<size_t>(i)].m, isa);
            for (int64_t j = 0; j < 2 * rows; ++j) {
                const float got = y[static_cast<size_t>(i * 2 * rows + j)], ref = want.y[static_cast<size_t>(j)];
                ASSERT_LE(std::fabs(got - ref),
                          want.bound[static_cast<size_t>(j)] + 2e-3f * std::max(1.0f, std::fabs(ref)))
                    << "task " << i << " " << isaName(isa) << " output " << j;
            }
        }
    }
}

TEST(KernelDenseMatmul, HalfWeightsMatchTheReference) {
    // Neither 37 rows nor 203 columns is a multiple of a vector width or of a small block size, so
    // the tails in both directions run.
    const int64_t N = 37, K = 203;
    const std::vector<float> w = randomFloats(static_cast<size_t>(N * K), 2);
    for (Elem t : {Elem::f32, Elem::bf16, Elem::f16}) {
        std::vector<uint16_t> half = t == Elem::f32 ? std::vector<uint16_t>() : toHalf(w, t);
        // The kernel takes untyped weights and relies on the type passed beside them. The half
        // vector stays empty for f32 and otherwise has to outlive the calls that use this pointer.
        const void* wp = t == Elem::f32 ? static_cast<const void*>(w.data()) : half.data();
        for (int64_t M : {1, 5, 17}) {
            const std::vector<float> x = randomFloats(static_cast<size_t>(M * K), 4);
            std::vector<float> want(static_cast<size_t>(M * N));
            denseMatmulT(x.data(), M, K, wp, t, N, K, want.data(), N, Isa::reference);
            for (Isa isa : variants()) {
                std::vector<float> y(static_cast<size_t>(M * N));
                denseMatmulT(x.data(), M, K, wp, t, N, K, y.data(), N, isa);
                expectNear(y, want, 1e-4f, std::string("dense M=") + std::to_string(M) + " " + isaName(isa));
            }
        }
    }
}

// ---- ternary product --------------------------------------------------------------------------------

// The product written from the byte layout alone: weight [o][c] = code at bit pair o / Q of byte [o mod Q, c],
// minus 1.
std::vector<float> ternaryByLayout(const std::vector<float>& x, int64_t M, const std::vector<uint8_t>& packed,
                                   int64_t in, int64_t out, float scale) {
    // Each byte holds the weights of four outputs that lie Q apart, so the packed matrix has out /
    // 4 rows.
    const int64_t Q = out / 4;
    std::vector<float> y(static_cast<size_t>(M * out));
    for (int64_t m = 0; m < M; ++m)
        for (int64_t o = 0; o < out; ++o) {
            double s = 0;
            for (int64_t c = 0; c < in; ++c) {
                // With out = 8, Q is 2: output 5 reads packed row 5 % 2 = 1 at pair 5 / 2 = 2, a
                // shift of 4 bits. Code 3 is not refused; it counts as weight +2.
                const int code = (packed[static_cast<size_t>((o % Q) * in + c)] >> (2 * (o / Q))) & 3;
                s += static_cast<double>(x[static_cast<size_t>(m * in + c)]) * (code - 1);
            }
            y[static_cast<size_t>(m * out + o)] = static_cast<float>(s) * scale;
        }
    return y;
}

TEST(KernelTernaryMatmul, EveryVariantFollowsTheByteLayout) {
    // Byte 198 = codes 2, 1, 0, 3 from the least significant pair: +1, 0, −1, +2 for r, r + Q, r + 2Q, r + 3Q.
    // With out = 8 (Q = 2) packed row 0 feeds outputs 0, 2, 4, 6 and row 1 outputs 1, 3, 5, 7.
    const std::vector<float> x = {1.0f, 0.0f, 0.0f, 0.0f};
    // 0x55 is code 1 in all four pairs, which is weight 0, so only the byte set below contributes.
    // As x is 1 in column 0 and 0 elsewhere, the outputs show the weights of that column directly.
    std::vector<uint8_t> packed(2 * 4, 0x55);
    packed[0] = 198;
    for (Isa isa : variants()) {
        std::vector<float> y(8, -7.0f);
        ternaryMatmul(x.data(), 1, 4, packed.data(), 4, 8, 1.0f, y.data(), 8, isa);
        EXPECT_EQ(y, (std::vector<float>{1, 0, 0, 0, -1, 0, 2, 0})) << isaName(isa);
        std::vector<uint8_t> row1(2 * 4, 0x55);
        // Index 4 is column 0 of the second packed row, because a row holds four bytes, one per
        // input column. The same four weights must now land on the odd outputs.
        row1[4] = 198;
        ternaryMatmul(x.data(), 1, 4, row1.data(), 4, 8, 1.0f, y.data(), 8, isa);
        EXPECT_EQ(y, (std::vector<float>{0, 1, 0, 0, 0, -1, 0, 2})) << isaName(isa);
    }

    // Random codes (3 included) at widths with and without a SIMD tail, several rows, every output written.
    std::mt19937 rng(5);
    for (int64_t in : {4, 132, 256, 260}) {
        for (int64_t out : {4, 8, 512}) {
            // One byte for each packed row and input column: 512 outputs and 260 inputs take 128 *
            // 260 bytes.
            std::vector<uint8_t> w(static_cast<size_t>(out / 4 * in));
            for (auto& b : w) b = static_cast<uint8_t>(rng());
            for (int64_t M : {1, 3, 6}) {
                const std::vector<float> xs = randomFloats(static_cast<size_t>(M * in), 9);
                const auto want = ternaryByLayout(xs, M, w, in, out, 0.5f);
                for (Isa isa : variants()) {
                    // An output that is not written stays NaN, which expectNear reports.
                    std::vector<float> y(static_cast<size_t>(M * out), std::numeric_limits<float>::quiet_NaN());
                    ternaryMatmul(xs.data(), M, in, w.data(), in, out, 0.5f, y.data(), out, isa);
                    expectNear(y, want, 1e-4f,
                               "ternary in=" + std::to_string(in) + " out=" + std::to_string(out) +
                                   " M=" + std::to_string(M) + " " + isaName(isa));
                }
            }
        }
    }

    // All 0x55 (every code 1) gives zeros.
    const std::vector<float> xs = randomFloats(2 * 256, 3);
    const std::vector<uint8_t> zeros(128 * 256, 0x55);
    for (Isa isa : variants()) {
        // The outputs start at 1, so the zeros have to be written; and they are exact, because a
        // weight of 0 adds no rounding.
        std::vector<float> y(2 * 512, 1.0f);
        ternaryMatmul(xs.data(), 2, 256, zeros.data(), 256, 512, 1.0f, y.data(), 512, isa);
        EXPECT_EQ(y, std::vector<float>(2 * 512, 0.0f)) << isaName(isa);
    }
}

TEST(KernelTernaryMatmul, WidthsThatAreNotMultiplesOfFourAreRefused) {
    const std::vector<float> x(8, 1.0f);
    const std::vector<uint8_t> w(16, 0x55);
    std::vector<float> y(16);
    // Zero is divisible by four but is refused as well, for inputs and for outputs.
    for (auto [in, out] : {std::pair<int64_t, int64_t>{6, 8}, {8, 6}, {0, 8}, {8, 0}}) {
        EXPECT_THROW(ternaryMatmul(x.data(), 1, in, w.data(), in, out, 1.0f, y.data(), out), brevon::Error)
            << in << " " << out;
    }
}

// ---- norms, softmax ---------------------------------------------------------------------------------

TEST(KernelRowOps, NormsAndSoftmaxMatchTheReference) {
    for (int64_t n : {1, 7, 64, 133}) {
        const int64_t rows = 5;
        const std::vector<float> x =
            randomFloats(static_cast<size_t>(rows * n), 1 + static_cast<uint32_t>(n), -3.0f, 3.0f);
        const std::vector<float> w = randomFloats(static_cast<size_t>(n), 2),
                                 b = randomFloats(static_cast<size_t>(n), 3);
        for (Isa isa : variants()) {
            for (Elem t : {Elem::f32, Elem::bf16}) {
                std::vector<uint16_t> xh, wh, bh;
                // The half copies are declared outside the branch because the untyped pointers
                // below keep referring to them through all the calls.
                if (t != Elem::f32) xh = toHalf(x, t), wh = toHalf(w, t), bh = toHalf(b, t);
                const void* xp = t == Elem::f32 ? static_cast<const void*>(x.data()) : xh.data();
                const void* wp = t == Elem::f32 ? static_cast<const void*>(w.data()) : wh.data();
                const void* bp = t == Elem::f32 ? static_cast<const void*>(b.data()) : bh.data();
                const std::string what = std::string(isaName(isa)) + " n=" + std::to_string(n);
                std::vector<float> want(x.size()), got(x.size());
                // The norms, softmax and silu write float32 even when they read bf16, which allows
                // tolerances far tighter than a bf16 step.
                rmsNorm(xp, t, wp, t, 1e-5f, want.data(), Elem::f32, rows, n, Isa::reference);
                rmsNorm(xp, t, wp, t, 1e-5f, got.data(), Elem::f32, rows, n, isa);
                expectNear(got, want, 1e-5f, "rmsNorm " + what);
                layerNorm(xp, t, wp, t, bp, t, 1e-5f, want.data(), Elem::f32, rows, n, Isa::reference);
                layerNorm(xp, t, wp, t, bp, t, 1e-5f, got.data(), Elem::f32, rows, n, isa);
                expectNear(got, want, 1e-4f, "layerNorm " + what);
                softmax(xp, t, want.data(), Elem::f32, rows, n, Isa::reference);
                softmax(xp, t, got.data(), Elem::f32, rows, n, isa);
                expectNear(got, want, 1e-5f, "softmax " + what);
                silu(xp, t, want.data(), Elem::f32, rows * n, Isa::reference);
                silu(xp, t, got.data(), Elem::f32, rows * n, isa);
                expectNear(got, want, 1e-5f, "silu " + what);
                // The gate times x itself, in the arrays' own type: one bf16 step (2^-5 at |value| < 9) apart.
                std::vector<uint16_t> wantH(x.size()), gotH(x.size());
                void* wantP = t == Elem::f32 ? static_cast<void*>(want.data()) : wantH.data();
                void* gotP = t == Elem::f32 ? static_cast<void*>(got.data()) : gotH.data();
                siluMultiply(xp, xp, t, wantP, rows * n, Isa::reference);
                siluMultiply(xp, xp, t, gotP, rows * n, isa);
                // Half results are widened before the comparison. The tolerance for them is wide
                // because two floats that differ in the last bit can round to neighbouring bf16
                // values.
                if (t != Elem::f32) want = fromHalf(wantH, t), got = fromHalf(gotH, t);
                expectNear(got, want, t == Elem::f32 ? 1e-5f : 0.0625f, "siluMultiply " + what);
            }
        }
    }
    // rms norm by hand: [3, 4] → rms √12.5.
    const float x2[2] = {3.0f, 4.0f};
    float y2[2];
    // A null weight means no scaling. The mean of the squares is (9 + 16) / 2 = 12.5, so the first
    // output is 3 / 3.5355, about 0.8485; epsilon is 0 here and leaves that unchanged.
    rmsNorm(x2, Elem::f32, nullptr, Elem::f32, 0.0f, y2, Elem::f32, 1, 2);
    EXPECT_NEAR(y2[0], 3.0f / std::sqrt(12.5f), 1e-6f);
}

// A row, weight and result of one type are normed without widened copies; the bits are those of the widened
// path (a float32 weight holding the same values), for odd widths, one row and several, with and without a
// weight.
TEST(KernelRowOps, RmsNormInItsOwnTypeGivesTheBitsOfTheWidenedPath) {
    for (int64_t n : {1, 7, 8, 17, 133, 2053}) {
        for (int64_t rows : {1, 3}) {
            const std::vector<float> x =
                randomFloats(static_cast<size_t>(rows * n), 7 + static_cast<uint32_t>(n), -3.0f, 3.0f);
            const std::vector<float> w = randomFloats(static_cast<size_t>(n), 8);
            for (Isa isa : variants()) {
                for (Elem t : {Elem::bf16, Elem::f16}) {
                    const std::vector<uint16_t> xh = toHalf(x, t), wh = toHalf(w, t);
                    // Widening a half to float is exact, so this float32 weight has the same
                    // values as wh and any difference in the results comes from the path taken.
                    const std::vector<float> wWide = fromHalf(wh, t);
                    for (bool weighted : {true, false}) {
                        std::vector<uint16_t> want(x.size()), got(x.size());
                        // The float32 weight type differs from t, which is what sends this call
                        // down the widened path. The result is already of type t and is compared
                        // as it is.
                        rmsNorm(xh.data(), t, weighted ? wWide.data() : nullptr, Elem::f32, 1e-5f, want.data(), t, rows,
                                n, isa);
                        // Unweighted, the widened path is taken through a float32 result instead.
                        if (!weighted) {
                            std::vector<float> wide(x.size());
                            rmsNorm(xh.data(), t, nullptr, Elem::f32, 1e-5f, wide.data(), Elem::f32, rows, n, isa);
                            // The float32 result is rounded here once, as the kernel has to round
                            // its own result when it writes type t directly.
                            want = toHalf(wide, t);
                        }
                        rmsNorm(xh.data(), t, weighted ? wh.data() : nullptr, t, 1e-5f, got.data(), t, rows, n, isa);
                        // A comparison of bit patterns without a tolerance; a second rounding on
                        // the way, or another order of the sum of squares, could show up as a
                        // last-bit difference.
                        EXPECT_EQ(got, want)
                            << isaName(isa) << " n=" << n << " rows=" << rows << (weighted ? "" : " without weight");
                    }
                }
            }
        }
    }
}

TEST(KernelRowOps, SoftmaxGivesZerosForFullyMaskedRowsAndZeroWeightForMaskedEntries) {
    std::vector<float> x = {-kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf,
                            1.0f,  -kInf, 1.0f,  0,     0,     0,     0,     0,     0};
    for (Isa isa : variants()) {
        std::vector<float> y(x.size(), 7.0f);
        softmax(x.data(), Elem::f32, y.data(), Elem::f32, 2, 9, isa);
        // A row of nothing but -inf has a sum of exponentials of zero, and dividing by it would
        // give NaN. The kernel has to return zeros.
        for (int i = 0; i < 9; ++i) EXPECT_EQ(y[static_cast<size_t>(i)], 0.0f) << isaName(isa);
        // Row 1 holds two ones, one masked entry and six zeros, so a one gets e / (2e + 6), about
        // 0.238. The masked entry must be exactly 0 and the rest must still sum to 1.
        EXPECT_NEAR(y[9], std::exp(1.0f) / (2.0f * std::exp(1.0f) + 6.0f), 1e-6f) << isaName(isa);
        EXPECT_EQ(y[10], 0.0f) << isaName(isa);
        float sum = 0.0f;
        for (int i = 9; i < 18; ++i) sum += y[static_cast<size_t>(i)];
        EXPECT_NEAR(sum, 1.0f, 1e-6f) << isaName(isa);
    }
}

// ---- rotary embeddings ------------------------------------------------------------------------------

std::vector<float> naiveRope(const std::vector<float>& x, int64_t A, int64_t H, int64_t T, int64_t D, int dims,
                             bool trad, float base, float scale, const std::vector<float>& freqs,
                             const std::vector<int64_t>& offsets) {
    // Starts as a copy, so that features from dims up to D pass through unrotated, as the kernel
    // is expected to leave them.
    std::vector<float> out = x;
    const int half = dims / 2;
    for (int64_t a = 0; a < A; ++a)
        for (int64_t h = 0; h < H; ++h)
            for (int64_t t = 0; t < T; ++t) {
                // A single offset serves the whole batch; otherwise there is one for each index a.
                // The position within the sequence is added to it.
                const double p = static_cast<double>(offsets[offsets.size() == 1 ? 0 : static_cast<size_t>(a)] + t);
                const float* xr = x.data() + ((a * H + h) * T + t) * D;
                float* o = out.data() + ((a * H + h) * T + t) * D;
                for (int i = 0; i < half; ++i) {
                    // Without freqs, pair i turns by base^(-2i / dims) per position: with dims 4
                    // and base 10000, pair 1 turns by 0.01. With freqs, the entries are periods
                    // that the position is divided by, so a larger entry turns more slowly.
                    const double theta = freqs.empty() ? scale * p * std::pow(base, -2.0 * i / dims)
                                                       : scale * p / freqs[static_cast<size_t>(i)];
                    // The traditional layout pairs neighbours, the other pairs the two halves of
                    // dims. With dims 8, pair 1 is (2, 3) or (1, 5).
                    const int i1 = trad ? 2 * i : i, i2 = trad ? 2 * i + 1 : i + half;
                    // Both lines read the input and not the output; otherwise the second would use
                    // the value that the first has just replaced.
                    o[i1] = static_cast<float>(xr[i1] * std::cos(theta) - xr[i2] * std::sin(theta));
                    o[i2] = static_cast<float>(xr[i1] * std::sin(theta) + xr[i2] * std::cos(theta));
                }
            }
    return out;
}

TEST(KernelRope, PairingsPartialDimsPeriodsAndOffsets) {
    const int64_t A = 2, H = 3, T = 5, D = 16;
    const std::vector<float> x = randomFloats(static_cast<size_t>(A * H * T * D), 8);
    const std::vector<float> periods = {1.0f, 3.0f, 10.0f, 31.0f, 100.0f, 310.0f, 1000.0f, 3100.0f};
    for (bool trad : {false, true})
        for (int dims : {16, 8})
            for (bool useFreqs : {false, true})
                for (std::vector<int64_t> offsets : {std::vector<int64_t>{0}, {37}, {4, 61}}) {
                    std::vector<float> freqs;
                    // The kernel reads one period per pair, hence dims / 2 of them: eight for dims
                    // 16 and four for dims 8.
                    if (useFreqs) freqs.assign(periods.begin(), periods.begin() + dims / 2);
                    // A scale other than 1 is tried only together with base; at 0.5 a kernel that
                    // ignored it would turn by twice the angle.
                    const float scale = useFreqs ? 1.0f : 0.5f;
                    const auto want = naiveRope(x, A, H, T, D, dims, trad, 10000.0f, scale, freqs, offsets);
                    for (Isa isa : variants()) {
                        std::vector<float> out(x.size());
                        RopeArgs r;
                        r.x = x.data();
                        r.A = A, r.H = H, r.T = T, r.D = D;
                        // Strides count elements, not bytes, and describe densely packed data. The
                        // offsets {4, 61} supply one start position for each of the two batch
                        // entries.
                        r.strideA = H * T * D, r.strideH = T * D, r.strideT = D;
                        r.dims = dims, r.traditional = trad, r.scale = scale;
                        r.freqs = useFreqs ? freqs.data() : nullptr;
                        r.offsets = offsets.data(), r.offsetCount = static_cast<int64_t>(offsets.size());
                        r.out = out.data();
                        rope(r, isa);
                        expectNear(out, want, 2e-5f,
                                   std::string(isaName(isa)) + (trad ? " traditional" : " halves") +
                                       " dims=" + std::to_string(dims) + (useFreqs ? " freqs" : " base") +
                                       " offset=" + std::to_string(offsets.back()));
                    }
                }
}

// A thread keeps the cos/sin table of its last call: each call must still follow its own positions, base
// and frequencies, including frequencies changed in place behind the same pointer.
TEST(KernelRope, RepeatedCallsFollowTheirOwnPositionsAndFrequencies) {
    const int64_t H = 2, D = 8;
    const std::vector<float> x = randomFloats(static_cast<size_t>(H * 3 * D), 9);
    std::vector<float> freqs = {2.0f, 20.0f, 200.0f, 2000.0f};
    // Successive steps change one thing at a time: nothing, the offset, the base, the length, the
    // switch to custom periods, and finally a period. A table kept from the step before is
    // therefore right for the second step and wrong for the later ones.
    struct Step {
        int64_t T, offset;
        float base;
        bool custom;
        float firstPeriod;  // written into freqs[0] before the call
    } steps[] = {{1, 5, 10000.0f, false, 2.0f}, {1, 5, 10000.0f, false, 2.0f}, {1, 6, 10000.0f, false, 2.0f},
                 {1, 6, 500.0f, false, 2.0f},   {3, 6, 500.0f, false, 2.0f},   {3, 6, 500.0f, true, 2.0f},
                 {3, 6, 500.0f, true, 7.0f}};
    for (const Step& st : steps) {
        // The last two steps pass the same pointer with 2 and then 7 behind it. A cache that
        // compared only the pointer would return the table for 2.
        freqs[0] = st.firstPeriod;
        // Takes a prefix of x so that the head stride st.T * D fits the data when T is 1 as well
        // as when it is 3.
        const std::vector<float> xs(x.begin(), x.begin() + H * st.T * D);
        const auto want = naiveRope(xs, 1, H, st.T, D, static_cast<int>(D), false, st.base, 1.0f,
                                    st.custom ? freqs : std::vector<float>{}, {st.offset});
        std::vector<float> out(xs.size());
        RopeArgs r;
        r.x = xs.data(), r.H = H, r.T = st.T, r.D = D, r.strideH = st.T * D, r.strideT = D;
        r.dims = static_cast<int>(D), r.base = st.base, r.freqs = st.custom ? freqs.data() : nullptr;
        r.offsets = &st.offset, r.out = out.data();
        rope(r);
        expectNear(out, want, 2e-5f,
                   "T=" + std::to_string(st.T) + " offset=" + std::to_string(st.offset) + " base=" +
                       std::to_string(st.base) + (st.custom ? " period " + std::to_string(st.firstPeriod) : ""));
    }
}

TEST(KernelRope, NegativePeriodsTurnTheOtherWay) {
    // d = 4, periods [−1, −100], p = 1: angles −1 and −0.01 rad on pairs (0, 2) and (1, 3).
    const float x[8] = {0, 0, 0, 0, 1, 1, 0, 0};
    const float freqs[2] = {-1.0f, -100.0f};
    // The offset is 0 and T is 2, so the second row sits at position 1; the first row is all zeros
    // and is not checked.
    const int64_t offset = 0;
    float out[8];
    RopeArgs r;
    r.x = x, r.T = 2, r.D = 4, r.strideT = 4, r.dims = 4, r.freqs = freqs, r.offsets = &offset, r.out = out;
    rope(r);
    // Each pair holds (1, 0), which rotation turns into (cos, sin) of its angle. The cosines
    // hardly show the direction; the sines do: about -0.841 for out[6], where a lost sign would
    // give +0.841.
    EXPECT_NEAR(out[4], std::cos(-1.0f), 1e-6f);
    EXPECT_NEAR(out[6], std::sin(-1.0f), 1e-6f);
    EXPECT_NEAR(out[5], std::cos(-0.01f), 1e-6f);
    EXPECT_NEAR(out[7], std::sin(-0.01f), 1e-6f);
}

// ---- attention --------------------------------------------------------------------------------------

struct AttentionCase {
    // As naiveAttention indexes them, queries are [B, Hq, L, D], keys [B, Hkv, S, D] and values
    // [B, Hkv, S, Dv]. Hq has to be a multiple of Hkv, and with the causal mask S has to be at
    // least L for every query row to see a key.
    int64_t B, Hq, Hkv, L, S, D, Dv;
    MaskKind mask;
    bool sinks;
};

std::vector<float> naiveAttention(const AttentionCase& c, const std::vector<float>& q, const std::vector<float>& k,
                                  const std::vector<float>& v, const std::vector<uint8_t>& bmask,
                                  const std::vector<float>& amask, const std::vector<float>& sinks, float scale) {
    std::vector<float> out(static_cast<size_t>(c.B * c.Hq * c.L * c.Dv));
    // Consecutive query heads share a key head: with 8 query and 2 key heads, query heads 0 to 3
    // read key head 0 and 4 to 7 read key head 1.
    const int64_t rep = c.Hq / c.Hkv;
    for (int64_t b = 0; b < c.B; ++b)
        for (int64_t h = 0; h < c.Hq; ++h)
            for (int64_t i = 0; i < c.L; ++i) {
                std::vector<double> s(static_cast<size_t>(c.S));
                // The causal rule aligns the last L keys with the L query rows. With L = 2 and S =
                // 133, row 0 sees keys 0 to 131 and row 1 sees key 132 too; the earlier keys are
                // the cache.
                std::vector<bool> on(static_cast<size_t>(c.S), true);
                for (int64_t j = 0; j < c.S; ++j) {
                    double d = 0;
                    for (int64_t e = 0; e < c.D; ++e)
                        d += q[static_cast<size_t>(((b * c.Hq + h) * c.L + i) * c.D + e)] *
                             k[static_cast<size_t>(((b * c.Hkv + h / rep) * c.S + j) * c.D + e)];
                    s[static_cast<size_t>(j)] = d * scale;
                    // Masks are [B, 1, L, S] for boolean and [L, S] for additive.
                    if (c.mask == MaskKind::causal) on[static_cast<size_t>(j)] = j <= i + c.S - c.L;
                    if (c.mask == MaskKind::boolean)
                        on[static_cast<size_t>(j)] = bmask[static_cast<size_t>((b * c.L + i) * c.S + j)] != 0;
                    if (c.mask == MaskKind::additive)
                        s[static_cast<size_t>(j)] += amask[static_cast<size_t>(i * c.S + j)];
                }
                // Exponentials are taken without first subtracting the maximum. That is fine in
                // double here: with entries within 1 and D = 128, a scaled score stays below about
                // 11.4.
                std::vector<double> p(static_cast<size_t>(c.S), 0.0);
                // A sink adds to the denominator but has no value of its own, so the weights of
                // the keys sum to less than 1.
                double denom = c.sinks ? std::exp(static_cast<double>(sinks[static_cast<size_t>(h)])) : 0.0;
                for (int64_t j = 0; j < c.S; ++j)
                    if (on[static_cast<size_t>(j)])
                        denom += p[static_cast<size_t>(j)] = std::exp(s[static_cast<size_t>(j)]);
                for (int64_t e = 0; e < c.Dv; ++e) {
                    double acc = 0;
                    for (int64_t j = 0; j < c.S; ++j)
                        acc += p[static_cast<size_t>(j)] *
                               v[static_cast<size_t>(((b * c.Hkv + h / rep) * c.S + j) * c.Dv + e)];
                    // With every key hidden and no sink the denominator is 0, and the expected
                    // output is zeros instead of NaN. With a sink the sum itself is already 0.
                    out[static_cast<size_t>(((b * c.Hq + h) * c.L + i) * c.Dv + e)] =
                        denom > 0 ? static_cast<float>(acc / denom) : 0.0f;
                }
            }
    return out;
}

TEST(KernelAttention, MaskModesGroupedHeadsValueWidthsAndSinks) {
    // The nested loops give 32 small cases (L = 3, S = 5), the full cross of mask kind, head
    // grouping, value width and sinks. The cases added after them aim at particular sizes and code
    // paths.
    std::vector<AttentionCase> cases;
    for (MaskKind mask : {MaskKind::none, MaskKind::causal, MaskKind::boolean, MaskKind::additive})
        for (int64_t rep : {1, 4})
            for (int64_t dv : {16, 24})
                for (bool sinks : {false, true}) cases.push_back({2, 2 * rep, 2, 3, 5, 16, dv, mask, sinks});
    cases.push_back({1, 8, 2, 1, 300, 64, 64, MaskKind::none, false});  // decode over a long cache (blocks)
    // Decode and short windows (keys read in their own type, row by row): an odd number of rows per key
    // head, key and value widths with tails, key counts off the vector width, and two rows that see
    // different numbers of keys under the causal mask.
    cases.push_back({1, 6, 2, 1, 131, 20, 72, MaskKind::none, false});
    cases.push_back({2, 4, 2, 1, 257, 128, 128, MaskKind::causal, true});
    cases.push_back({1, 4, 4, 2, 133, 24, 100, MaskKind::causal, false});
    cases.push_back({1, 2, 1, 1, 70, 16, 16, MaskKind::boolean, false});
    // Decode of one, two and four rows per key head through the widened half-precision path: key counts
    // that leave a partial pass, a boolean mask, a value width of several passes.
    cases.push_back({1, 2, 2, 1, 150, 64, 64, MaskKind::none, false});
    cases.push_back({1, 4, 2, 1, 71, 32, 96, MaskKind::boolean, false});
    cases.push_back({1, 8, 2, 1, 130, 128, 128, MaskKind::causal, true});
    cases.push_back({1, 4, 1, 150, 150, 32, 48, MaskKind::causal, true});  // prefill, several row chunks
    // Prefill through the register tiles: a cache offset (S > L) with lengths that are not multiples of
    // the 128-key block, grouped and ungrouped heads, every mask kind, value widths with a tail.
    cases.push_back({1, 4, 2, 200, 333, 64, 64, MaskKind::causal, false});
    cases.push_back({2, 8, 8, 20, 20, 16, 16, MaskKind::causal, false});
    for (MaskKind mask : {MaskKind::none, MaskKind::boolean, MaskKind::additive})
        cases.push_back({1, 4, 2, 37, 170, 32, 40, mask, mask == MaskKind::none});
    // Decode over long caches, many key blocks: blocks that see no key (the boolean mask hides keys 128-639
    // below) between ones that do, sinks, a causal mask at 2600 positions.
    cases.push_back({2, 4, 2, 1, 700, 64, 64, MaskKind::boolean, true});
    cases.push_back({1, 8, 2, 1, 1000, 32, 24, MaskKind::additive, false});
    cases.push_back({1, 2, 1, 1, 2600, 128, 128, MaskKind::causal, true});
    // Decode whose first row sees no key in any of its key blocks (the second row sees some).
    cases.push_back({2, 4, 2, 1, 260, 32, 32, MaskKind::boolean, false});
    for (const AttentionCase& c : cases) {
        const auto q = randomFloats(static_cast<size_t>(c.B * c.Hq * c.L * c.D), 1);
        const auto k = randomFloats(static_cast<size_t>(c.B * c.Hkv * c.S * c.D), 2);
        const auto v = randomFloats(static_cast<size_t>(c.B * c.Hkv * c.S * c.Dv), 3);
        const auto sinks = randomFloats(static_cast<size_t>(c.Hq), 4);
        std::vector<uint8_t> bmask(static_cast<size_t>(c.B * c.L * c.S));
        std::vector<float> amask(static_cast<size_t>(c.L * c.S));
        std::mt19937 rng(5);
        for (auto& m : bmask) m = rng() % 3 != 0;
        // In the small cases S is 5, so this hides every key of the first query row. In the cases
        // with more keys it only hides the first five.
        bmask[0] = bmask[1] = bmask[2] = bmask[3] = bmask[4] = 0;  // a fully masked row
        // Only batch entry 0 loses these 512 keys; a second entry keeps its random mask. The range
        // spans four whole blocks of 128 keys.
        if (c.L == 1 && c.S >= 700) std::fill(bmask.begin() + 128, bmask.begin() + 640, uint8_t{0});
        if (c.L == 1 && c.S == 260) std::fill(bmask.begin(), bmask.begin() + c.S, uint8_t{0});
        // About a third of the entries become -inf, which removes the key. The 0.3 on the others
        // cancels out of a plain softmax but not against a sink, so the cases with sinks also
        // notice a mask that is not added.
        for (auto& m : amask) m = rng() % 3 == 0 ? -kInf : 0.3f;
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
        const auto want = naiveAttention(c, q, k, v, bmask, amask, sinks, scale);
        // Half keys and values against the same values rounded: only the order of float sums differs. Half keys
        // with float32 values are a cache whose value projection carries an adapter.
        const auto kRounded = fromHalf(toHalf(k, Elem::bf16), Elem::bf16);
        const auto wantHalf =
            naiveAttention(c, q, kRounded, fromHalf(toHalf(v, Elem::bf16), Elem::bf16), bmask, amask, sinks, scale);
        const auto wantMixed = naiveAttention(c, q, kRounded, v, bmask, amask, sinks, scale);
        // Float32 keys with half values: an adapted key projection beside a plain value projection.
        const auto wantHalfValues =
            naiveAttention(c, q, k, fromHalf(toHalf(v, Elem::bf16), Elem::bf16), bmask, amask, sinks, scale);
        for (Isa isa : variants()) {
            // All four pairings of key and value type run, each against an expectation whose keys
            // and values were rounded in the same way. Queries stay float32 throughout.
            for (auto [kType, vType] : {std::pair{Elem::f32, Elem::f32}, std::pair{Elem::bf16, Elem::bf16},
                                        std::pair{Elem::bf16, Elem::f32}, std::pair{Elem::f32, Elem::bf16}}) {
                std::vector<uint16_t> kh, vh;
                if (kType != Elem::f32) kh = toHalf(k, kType);
                if (vType != Elem::f32) vh = toHalf(v, vType);
                AttentionArgs a;
                a.q = q.data();
                a.k = kType == Elem::f32 ? static_cast<const void*>(k.data()) : kh.data();
                a.v = vType == Elem::f32 ? static_cast<const void*>(v.data()) : vh.data();
                a.kType = kType, a.vType = vType;
                a.B = c.B, a.Hq = c.Hq, a.Hkv = c.Hkv, a.L = c.L, a.S = c.S, a.D = c.D, a.Dv = c.Dv;
                a.qStride[0] = c.Hq * c.L * c.D, a.qStride[1] = c.L * c.D, a.qStride[2] = c.D;
                a.kStride[0] = c.Hkv * c.S * c.D, a.kStride[1] = c.S * c.D, a.kStride[2] = c.D;
                a.vStride[0] = c.Hkv * c.S * c.Dv, a.vStride[1] = c.S * c.Dv, a.vStride[2] = c.Dv;
                a.scale = scale;
                a.maskKind = c.mask;
                if (c.mask == MaskKind::boolean) {
                    a.mask = bmask.data();
                    // The zero stride for heads lets all heads of a batch entry read the same [L,
                    // S] block, so the mask needs no copy per head.
                    a.maskStride[0] = c.L * c.S, a.maskStride[1] = 0, a.maskStride[2] = c.S, a.maskStride[3] = 1;
                }
                if (c.mask == MaskKind::additive) {
                    // The additive mask is a single [L, S] block for all batch entries and heads;
                    // only its row and column strides are set.
                    a.mask = amask.data();
                    a.maskStride[2] = c.S, a.maskStride[3] = 1;
                }
                a.sinks = c.sinks ? sinks.data() : nullptr;
                // The 9 cannot pass for a result: outputs are weighted means of values between -1
                // and 1, so an output that was skipped stands out.
                std::vector<float> out(want.size(), 9.0f);
                a.out = out.data();
                attention(a, isa);
                const std::string what = std::string(isaName(isa)) + " mask " +
                                         std::to_string(static_cast<int>(c.mask)) + " Hq=" + std::to_string(c.Hq) +
                                         " Dv=" + std::to_string(c.Dv) + (c.sinks ? " sinks" : "") +
                                         (kType == Elem::bf16 ? " bf16 keys" : "") +
                                         (vType == Elem::bf16 ? " bf16 values" : "") + " L=" + std::to_string(c.L);
                const auto& expected = kType == Elem::f32   ? (vType == Elem::f32 ? want : wantHalfValues)
                                       : vType == Elem::f32 ? wantMixed
                                                            : wantHalf;
                expectNear(out, expected, 2e-5f, what);
            }
        }
    }
}

// ---- convolution ------------------------------------------------------------------------------------

TEST(KernelConv1d, GroupedAndDepthwiseMatchADirectLoop) {
    struct Case {
        int64_t N, L, Cin, Cout, K;
        int stride, padding, dilation, groups;
    } cases[] = {{2, 9, 4, 6, 3, 1, 0, 1, 1},
                 {1, 11, 6, 4, 3, 2, 1, 1, 2},
                 {2, 10, 37, 37, 4, 1, 0, 1, 37},
                 {1, 12, 16, 16, 3, 1, 2, 2, 16},
                 {1, 5, 8, 8, 1, 1, 0, 1, 8}};
    for (const Case& c : cases) {
        const auto x = randomFloats(static_cast<size_t>(c.N * c.L * c.Cin), 1);
        const auto w = randomFloats(static_cast<size_t>(c.Cout * c.K * (c.Cin / c.groups)), 2);
        Conv1dArgs a{x.data(), w.data(), nullptr,  c.N,       c.L,        c.Cin,
                     c.Cout,   c.K,      c.stride, c.padding, c.dilation, c.groups};
        // The output length comes from the kernel's own helper and sizes both buffers. With
        // groups, each output channel sees only cg input channels: 6 inputs and 4 outputs in 2
        // groups give cg = 3 and og = 2.
        const int64_t Lout = a.outLength(), cg = c.Cin / c.groups, og = c.Cout / c.groups;
        std::vector<float> want(static_cast<size_t>(c.N * Lout * c.Cout), 0.0f);
        for (int64_t n = 0; n < c.N; ++n)
            for (int64_t t = 0; t < Lout; ++t)
                for (int64_t o = 0; o < c.Cout; ++o)
                    for (int64_t j = 0; j < c.K; ++j)
                        for (int64_t ci = 0; ci < cg; ++ci) {
                            // Maps an output step and kernel tap to an input position. With
                            // padding 2 and dilation 2, step 0 reads positions -2, 0 and 2;
                            // positions outside the input count as zeros and are skipped.
                            const int64_t p = t * c.stride + j * c.dilation - c.padding;
                            if (p < 0 || p >= c.L) continue;
                            // o / og picks the group. With og = 2 and cg = 3, output 2 belongs to
                            // group 1 and reads input channels 3 to 5.
                            want[static_cast<size_t>((n * Lout + t) * c.Cout + o)] +=
                                w[static_cast<size_t>((o * c.K + j) * cg + ci)] *
                                x[static_cast<size_t>((n * c.L + p) * c.Cin + (o / og) * cg + ci)];
                        }
        for (Isa isa : variants()) {
            // Starts from 5 rather than 0, so a kernel that accumulates into the buffer without
            // clearing it first fails.
            std::vector<float> out(want.size(), 5.0f);
            a.out = out.data();
            conv1d(a, isa);
            expectNear(out, want, 1e-5f, std::string(isaName(isa)) + " groups=" + std::to_string(c.groups));
        }
    }
}

// ---- gated delta recurrence -------------------------------------------------------------------------

// The recurrence as a plain nested loop over t, h, r, d in double precision.
void gatedDeltaLoop(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                    const std::vector<float>& g, const std::vector<float>& beta, const std::vector<uint8_t>& mask,
                    int64_t B, int64_t T, int64_t Hk, int64_t Hv, int64_t Dk, int64_t Dv, std::vector<double>& state,
                    std::vector<double>& y) {
    // The outputs are cleared here, while state is read and updated in place: the caller must fill
    // it with the starting state and finds the final state in it afterwards.
    y.assign(static_cast<size_t>(B * T * Hv * Dv), 0.0);
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T; ++t) {
            // A masked step leaves the state as it was, without even applying the gate, and its
            // outputs keep the zeros from assign.
            if (!mask.empty() && mask[static_cast<size_t>(b * T + t)] == 0) continue;
            for (int64_t h = 0; h < Hv; ++h) {
                // Hv has to be a multiple of Hk. With Hk = 2 and Hv = 4, value heads 0 and 1 use
                // key head 0, and heads 2 and 3 use key head 1.
                const int64_t j = h / (Hv / Hk);
                const size_t gi = static_cast<size_t>((b * T + t) * Hv + h);
                const size_t ki = static_cast<size_t>(((b * T + t) * Hk + j) * Dk);
                for (int64_t r = 0; r < Dv; ++r) {
                    double* s = state.data() + ((b * Hv + h) * Dv + r) * Dk;
                    double kv = 0;
                    for (int64_t d = 0; d < Dk; ++d) {
                        // The state decays before it is read, so kv is the prediction of the
                        // decayed state. Reading first would give a different delta.
                        s[d] *= g[gi];
                        kv += s[d] * k[ki + d];
                    }
                    const double delta = (v[static_cast<size_t>(((b * T + t) * Hv + h) * Dv + r)] - kv) * beta[gi];
                    double o = 0;
                    for (int64_t d = 0; d < Dk; ++d) {
                        // The correction goes in before the output is taken, so y at step t
                        // already contains what step t has written.
                        s[d] += k[ki + d] * delta;
                        o += s[d] * q[ki + d];
                    }
                    y[static_cast<size_t>(((b * T + t) * Hv + h) * Dv + r)] = o;
                }
            }
        }
}

TEST(KernelGatedDelta, EveryVariantMatchesANestedLoopInBothHeadLayoutsWidthsAndDtypes) {
    struct Case {
        const char* name;
        int64_t B, T, Hk, Hv, Dk, Dv;
        bool masked;
        Elem type;
    } cases[] = {{"Hv = Hk, Dk 32", 2, 5, 2, 2, 32, 16, false, Elem::f32},
                 {"Hv = 2 Hk, Dk 128", 1, 4, 2, 4, 128, 24, false, Elem::f32},
                 {"masked, odd widths", 2, 6, 1, 3, 37, 9, true, Elem::f32},
                 {"bf16, Dk 128", 1, 3, 1, 2, 128, 32, true, Elem::bf16}};
    for (const Case& c : cases) {
        const size_t nq = static_cast<size_t>(c.B * c.T * c.Hk * c.Dk),
                     nv = static_cast<size_t>(c.B * c.T * c.Hv * c.Dv);
        const size_t ng = static_cast<size_t>(c.B * c.T * c.Hv), ns = static_cast<size_t>(c.B * c.Hv * c.Dv * c.Dk);
        // Unit-length keys keep the state bounded, as the callers' normalisation does.
        auto q = randomFloats(nq, 11, -0.2f, 0.2f), k = randomFloats(nq, 12), v = randomFloats(nv, 13);
        // A unit key makes the update pull the state's reading s·k from its old value towards v by
        // the fraction beta, which lies between 0 and 1; longer keys could overshoot and grow from
        // step to step.
        for (size_t i = 0; i < nq; i += static_cast<size_t>(c.Dk)) {
            double n = 0;
            for (int64_t d = 0; d < c.Dk; ++d) n += k[i + d] * k[i + d];
            for (int64_t d = 0; d < c.Dk; ++d) k[i + d] = static_cast<float>(k[i + d] / std::sqrt(n));
        }
        const auto g = randomFloats(ng, 14, 0.5f, 1.0f), beta = randomFloats(ng, 15, 0.0f, 1.0f);
        const auto state0 = randomFloats(ns, 16, -0.5f, 0.5f);
        // Stays empty for the unmasked cases, which the loop takes as no mask and the kernel gets
        // as a null pointer. Otherwise every third entry is 0, starting with entry 1: with B = 2
        // and T = 6 these are 1, 4, 7 and 10.
        std::vector<uint8_t> mask;
        if (c.masked)
            for (int64_t i = 0; i < c.B * c.T; ++i) mask.push_back(i % 3 != 1);
        // The loop reads what the kernel reads: half inputs rounded first.
        const auto rounded = [&](const std::vector<float>& x) {
            if (c.type == Elem::f32) return x;
            std::vector<float> back(x.size());
            convert(toHalf(x, c.type).data(), c.type, back.data(), Elem::f32, static_cast<int64_t>(x.size()),
                    Isa::reference);
            return back;
        };
        // Starts as a copy of state0 because the loop overwrites it. The kernel reads state0
        // through stateIn and writes elsewhere, so the same start serves all variants.
        std::vector<double> wantState(state0.begin(), state0.end()), wantY;
        const auto qr = rounded(q), kr = rounded(k), vr = rounded(v);
        gatedDeltaLoop(qr, kr, vr, g, beta, mask, c.B, c.T, c.Hk, c.Hv, c.Dk, c.Dv, wantState, wantY);

        const bool half = c.type != Elem::f32;
        const auto qh = half ? toHalf(q, c.type) : std::vector<uint16_t>();
        const auto kh = half ? toHalf(k, c.type) : std::vector<uint16_t>();
        const auto vh = half ? toHalf(v, c.type) : std::vector<uint16_t>();
        for (Isa isa : variants()) {
            SCOPED_TRACE(std::string(c.name) + " " + isaName(isa));
            GatedDeltaArgs a;
            a.q = half ? static_cast<const void*>(qh.data()) : q.data();
            a.k = half ? static_cast<const void*>(kh.data()) : k.data();
            a.v = half ? static_cast<const void*>(vh.data()) : v.data();
            a.qType = a.kType = a.vType = c.type;
            a.g = g.data(), a.beta = beta.data(), a.stateIn = state0.data();
            a.mask = mask.empty() ? nullptr : mask.data();
            a.B = c.B, a.T = c.T, a.Hk = c.Hk, a.Hv = c.Hv, a.Dk = c.Dk, a.Dv = c.Dv;
            std::vector<float> y(nv, 7.0f), state(ns, 7.0f);
            a.y = y.data(), a.stateOut = state.data();
            gatedDelta(a, isa);
            expectNear(y, std::vector<float>(wantY.begin(), wantY.end()), 1e-4f, "y");
            expectNear(state, std::vector<float>(wantState.begin(), wantState.end()), 1e-4f, "state");
            // Masked steps write zeros.
            for (size_t i = 0; i < mask.size(); ++i) {
                // Checked apart from the comparison above because these outputs must be exactly
                // zero, not just within its tolerance.
                if (mask[i] != 0) continue;
                for (size_t e = 0; e < static_cast<size_t>(c.Hv * c.Dv); ++e) {
                    ASSERT_EQ(y[i * static_cast<size_t>(c.Hv * c.Dv) + e], 0.0f);
                }
            }

            // Half outputs: the float32 result rounded once.
            if (half) {
                std::vector<uint16_t> yh(nv), sh(ns);
                // Reuses the arguments and changes only the output types. The expectation is this
                // variant's own float32 result, rounded by the reference conversion, so the bits
                // must match.
                a.y = yh.data(), a.yType = c.type, a.stateOut = sh.data(), a.stateOutType = c.type;
                gatedDelta(a, isa);
                EXPECT_EQ(yh, toHalf(y, c.type));
                EXPECT_EQ(sh, toHalf(state, c.type));
            }
        }
    }
}

TEST(KernelGatedDelta, NoStateStartsFromZerosAndRefusesUngroupedHeads) {
    // One step from zeros: S = β·v⊗k, y = β·(k·q)·v.
    const std::vector<float> q = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<float> k(32, 0.0f);
    k[0] = 0.5f, k[1] = 0.25f;
    const std::vector<float> v = {2, -4}, g = {0.3f}, beta = {0.5f};
    for (Isa isa : variants()) {
        GatedDeltaArgs a;
        a.q = q.data(), a.k = k.data(), a.v = v.data(), a.g = g.data(), a.beta = beta.data();
        // No stateIn is assigned, which is what makes the recurrence start from zeros. The gate of
        // 0.3 then has nothing to scale and does not appear in the expected values.
        a.T = 1, a.Dk = 32, a.Dv = 2;
        std::vector<float> y(2), state(64);
        a.y = y.data(), a.stateOut = state.data();
        gatedDelta(a, isa);
        // The product k·q is 0.5 + 0.5 = 1, so y is {1, -2}. The state is stored as Dv rows of Dk,
        // so row 1, column 1 is element 33 and holds 0.5 * -4 * 0.25 = -0.5.
        const float kq = 0.5f * 1 + 0.25f * 2;
        EXPECT_FLOAT_EQ(y[0], 0.5f * kq * 2) << isaName(isa);
        EXPECT_FLOAT_EQ(y[1], 0.5f * kq * -4) << isaName(isa);
        EXPECT_FLOAT_EQ(state[0], 0.5f * 2 * 0.5f);
        EXPECT_FLOAT_EQ(state[32 + 1], 0.5f * -4 * 0.25f);
        // Three value heads cannot be divided evenly among two key heads, so the call has to
        // throw.
        a.Hk = 2, a.Hv = 3;
        EXPECT_THROW(gatedDelta(a, isa), brevon::Error);
    }
}

}  // namespace
}  // namespace tensor::kernels
