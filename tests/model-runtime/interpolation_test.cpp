/*
 * Checks bicubic and nearest resizing of [1, 1, H, W] style arrays with inputs whose results can
 * be worked out by hand: corners, ramps, constants and numbered grids. The derived bicubic
 * parameters are tested on their own, apart from the pixels. The remaining tests cover the kept
 * element type, rejected arguments and the choice of threadgroup size.
 */
#include "model-runtime/interpolation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/error.h"
#include "tensor/ops.h"

namespace brevon::runtime {
namespace {

// Numbers the cells in row order, so the cell at row r and column c holds r * W + c.
Array grid(int H, int W) {
    std::vector<float> v;
    for (int i = 0; i < H * W; ++i) v.push_back(static_cast<float>(i));
    return Array(v, {1, 1, H, W});
}

TEST(Interpolation, BicubicAlignCornersKeepsCorners) {
    Array x(std::vector<float>{1, 2, 3, 4}, {1, 1, 2, 2});
    // With aligned corners the outermost samples coincide, so indices 0, 3, 12 and 15 of the 4x4
    // result must repeat the four inputs.
    Array y = bicubicInterpolate(x, InterpolationSize{4, 4}, std::nullopt, true, false);
    ASSERT_EQ(y.shape(), (tensor::Shape{1, 1, 4, 4}));
    std::vector<float> v = y.toVector<float>();
    EXPECT_NEAR(v[0], 1, 1e-5);
    EXPECT_NEAR(v[3], 2, 1e-5);
    EXPECT_NEAR(v[12], 3, 1e-5);
    EXPECT_NEAR(v[15], 4, 1e-5);
    // Half-pixel mapping: same size is the identity (taps at integer distances weigh 1 and 0).
    Array same = bicubicInterpolate(grid(3, 5), InterpolationSize{3, 5}, std::nullopt);
    EXPECT_EQ(same.toVector<float>(), grid(3, 5).toVector<float>());
    // A linear ramp stays a ramp away from the borders.
    Array up = bicubicInterpolate(grid(1, 8), InterpolationSize{1, 16}, std::nullopt);
    std::vector<float> u = up.toVector<float>();
    // Output i samples input (i + 0.5) / 2 - 0.5: position 7 reads 3.25 and position 8 reads 3.75,
    // half a step apart and far enough from both ends.
    EXPECT_NEAR(u[8] - u[7], 0.5f, 1e-4);
}

TEST(Interpolation, BicubicParameters) {
    // Halving with antialiasing stretches the filter by 1 / 0.5 = 2, and the support of 2 then
    // reaches 4 input pixels.
    BicubicParameters down = bicubicParameters(8, 8, 4, 4, false, InterpolationScale{0.5f, 0.5f}, false, true);
    EXPECT_TRUE(down.useAntialias);
    EXPECT_FLOAT_EQ(down.filterScaleH, 2.0f);
    EXPECT_FLOAT_EQ(down.support * down.filterScaleH, 4.0f);
    BicubicParameters plain = bicubicParameters(8, 8, 4, 4, false, InterpolationScale{0.5f, 0.5f}, false, false);
    EXPECT_FALSE(plain.useAntialias);
    EXPECT_FLOAT_EQ(plain.filterScaleW, 1.0f);
    // Without explicit scales they follow from the sizes: 4 / 8 = 0.5 and 8 / 4 = 2. The enlarged
    // axis keeps a filter scale of 1 although antialiasing is requested.
    BicubicParameters sized = bicubicParameters(8, 4, 4, 8, true, std::nullopt, false, true);
    EXPECT_FLOAT_EQ(sized.scaleH, 0.5f);
    EXPECT_FLOAT_EQ(sized.scaleW, 2.0f);
    EXPECT_FLOAT_EQ(sized.filterScaleW, 1.0f);

    // Antialiased downscaling of a constant image stays constant (weights are normalised).
    Array flat = tensor::full({1, 2, 8, 8}, Array(3.0f));
    Array d = bicubicInterpolate(flat, 0.5f, false, true);
    EXPECT_EQ(d.shape(), (tensor::Shape{1, 2, 4, 4}));
    for (float f : d.toVector<float>()) EXPECT_NEAR(f, 3.0f, 1e-5);
    // alignCorners with a one-wide output falls back to the half-pixel mapping.
    Array one = bicubicInterpolate(grid(1, 4), InterpolationSize{1, 1}, std::nullopt, true, false);
    Array half = bicubicInterpolate(grid(1, 4), InterpolationSize{1, 1}, std::nullopt, false, false);
    EXPECT_EQ(one.toVector<float>(), half.toVector<float>());
}

TEST(Interpolation, NearestByFactorTwo) {
    Array y = nearestInterpolate(grid(3, 3), 2.0f);
    ASSERT_EQ(y.shape(), (tensor::Shape{1, 1, 6, 6}));
    std::vector<float> v = y.toVector<float>();
    // Integer division maps two output cells to one input cell: row 3, column 5 reads 1 * 3 + 2 =
    // 5.
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) EXPECT_EQ(v[r * 6 + c], static_cast<float>((r / 2) * 3 + c / 2));
}

TEST(Interpolation, TypesAndErrors) {
    for (tensor::Dtype t : {tensor::float16, tensor::bfloat16}) {
        EXPECT_EQ(nearestInterpolate(grid(2, 2).astype(t), 2.0f).dtype(), t);
        EXPECT_EQ(bicubicInterpolate(grid(2, 2).astype(t), 2.0f).dtype(), t);
    }
    try {
        nearestInterpolate(grid(2, 2), std::nullopt, std::nullopt);
        FAIL();
    } catch (const brevon::Error& e) {
        EXPECT_STREQ(e.what(), "Either size or scaleFactor must be specified");
    }
    // Three separate rejections: an input without batch and channel axes, an infinite scale and a
    // negative scale.
    EXPECT_THROW(bicubicInterpolate(tensor::zeros({2, 2}), 2.0f), brevon::Error);
    EXPECT_THROW(bicubicInterpolate(grid(2, 2), INFINITY), brevon::Error);
    EXPECT_THROW(nearestInterpolate(grid(2, 2), -1.0f), brevon::Error);
}

TEST(Interpolation, Threadgroups) {
    struct Row {
        int w, h, tx, ty;
    };
    // A group may be larger than the grid, as for 4x4, and a zero width still yields a usable
    // 32x32 instead of an empty group.
    const Row rows[] = {{1024, 1024, 32, 32}, {100, 20, 64, 16}, {4, 4, 8, 8}, {0, 5, 32, 32}, {2000, 3, 128, 8}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        EXPECT_EQ(interpolationThreadgroup(r.w, r.h), std::make_pair(r.tx, r.ty));
    }
}

}  // namespace
}  // namespace brevon::runtime
