#pragma once

// Image resizing for vision inputs: x [batch, channels, height, width] of any float type to
// [batch, channels, outH, outW] in x's type, computed in float32.

#include <optional>
#include <utility>

#include "tensor/array.h"

namespace brevon::runtime {

using tensor::Array;

// (height, width) of the output, or the factors that multiply the input's.
using InterpolationSize = std::pair<int, int>;
using InterpolationScale = std::pair<float, float>;

// Bicubic (cubic convolution, a = -0.5) with optional corner alignment and, when downscaling, an
// antialiasing filter widened by the inverse scale. Throws brevon::Error for an input without four
// axes, a missing size and factor ("Either size or scaleFactor must be specified") or an output size that is
// not finite and positive-or-zero.
Array bicubicInterpolate(const Array& x, std::optional<InterpolationSize> size,
                         std::optional<InterpolationScale> scaleFactor, bool alignCorners = false,
                         bool antialias = false);
Array bicubicInterpolate(const Array& x, float scaleFactor, bool alignCorners = false, bool antialias = false);

// Nearest neighbour: output (y, x) reads input (floor(y · H / outH), floor(x · W / outW)).
Array nearestInterpolate(const Array& x, std::optional<InterpolationSize> size,
                         std::optional<InterpolationScale> scaleFactor);
Array nearestInterpolate(const Array& x, float scaleFactor);

// The seven bicubic parameters [scaleH, scaleW, alignCorners, useAntialias, filterScaleH, filterScaleW, support].
struct BicubicParameters {
    float scaleH = 1, scaleW = 1;
    bool alignCorners = false;
    bool useAntialias = false;
    float filterScaleH = 1, filterScaleW = 1;
    float support = 2;
};
BicubicParameters bicubicParameters(int H, int W, int outH, int outW, bool sizeGiven,
                                    std::optional<InterpolationScale> scaleFactor, bool alignCorners, bool antialias);

// The work tile (tx, ty) over an output of outW × outH: powers of two of at most 1024 elements together,
// each side at least 8 where that fits; used to split the output into blocks.
std::pair<int, int> interpolationThreadgroup(int outW, int outH);

}  // namespace brevon::runtime
