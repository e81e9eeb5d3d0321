/*
 * Resizes four-axis image arrays by bicubic or nearest-neighbour sampling. Both public paths first
 * call setUp to check the input and settle the output size, then hand run a function that fills
 * one output row. run converts the input to contiguous float32, spreads the rows of all planes
 * over the thread pool and casts the result back to the input's type. Rows are computed
 * independently, each call writing only its own part of the output.
 */
#include "model-runtime/interpolation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace brevon::runtime {

namespace {

struct Dims {
    int B, C, H, W, outH, outW;
};

// Checks the product before the cast, since converting NaN, infinity or a value too large for int
// is undefined. A factor of 0.5 on an extent of 5 gives 2.5, hence 2.
int outputExtent(double factor, int extent, const char* axis) {
    const double v = factor * extent;
    if (!std::isfinite(v) || v < 0 || v > 1 << 30) {
        throw Error(ErrorKind::internal, std::string("interpolation: scale factor gives an invalid output ") + axis);
    }
    return static_cast<int>(v);  // truncated toward zero
}

Dims setUp(const Array& x, std::optional<InterpolationSize> size, std::optional<InterpolationScale> scaleFactor) {
    if (x.ndim() != 4) {
        throw Error(ErrorKind::internal, "interpolation: expected [batch, channels, height, width], got " +
                                             tensor::shapeToString(x.shape()));
    }
    Dims d{x.shape(0), x.shape(1), x.shape(2), x.shape(3), 0, 0};
    // An explicit size wins; the scale factor is then ignored.
    if (size) {
        d.outH = size->first;
        d.outW = size->second;
        if (d.outH < 0 || d.outW < 0) {
            throw Error(ErrorKind::internal, "interpolation: negative output size");
        }
    } else if (scaleFactor) {
        d.outH = outputExtent(scaleFactor->first, d.H, "height");
        d.outW = outputExtent(scaleFactor->second, d.W, "width");
    } else {
        throw Error(ErrorKind::internal, "Either size or scaleFactor must be specified");
    }
    return d;
}

// Weight of a sample at distance d: 1 at 0, and 0 at 1 and from 2 on. Halfway between samples the
// four weights are -0.0625, 0.5625, 0.5625 and -0.0625, which add up to 1.
float cubicWeight(float d) {
    constexpr float a = -0.5f;
    d = std::fabs(d);
    if (d <= 1.0f) return ((a + 2.0f) * d - (a + 3.0f)) * d * d + 1.0f;
    if (d < 2.0f) return ((a * d - 5.0f * a) * d + 8.0f * a) * d - 4.0f * a;
    return 0.0f;
}

// Runs fn(plane, y) for every output row of every plane, in tiles of the threadgroup's height.
template <class F>
Array run(const Array& x, const Dims& d, F&& fn) {
    // The row functions index with plain pointer arithmetic, so the data must be contiguous.
    Array input = x.astype(tensor::float32).contiguous();
    Array out = Array::uninitialized({d.B, d.C, d.outH, d.outW}, tensor::float32);
    const float* in = input.data<float>();
    float* o = out.mutableData<float>();
    const int64_t planes = static_cast<int64_t>(d.B) * d.C;
    const int64_t rows = planes * d.outH;
    // An empty output skips the loop, which also keeps the divisions by outH from seeing zero.
    if (rows > 0 && d.outW > 0) {
        const int64_t grain = std::max<int64_t>(1, interpolationThreadgroup(d.outW, d.outH).second);
        tensor::parallelFor(0, rows, grain, [&](int64_t r0, int64_t r1) {
            for (int64_t r = r0; r < r1; ++r) {
                // Rows are numbered through all planes: with outH 4, row 9 is row 1 of plane 2.
                const int64_t plane = r / d.outH;
                const int y = static_cast<int>(r % d.outH);
                fn(in + plane * d.H * d.W, o + r * d.outW, y);
            }
        });
    }
    return x.dtype() == tensor::float32 ? out : out.astype(x.dtype());
}

}  // namespace

BicubicParameters bicubicParameters(int H, int W, int outH, int outW, bool sizeGiven,
                                    std::optional<InterpolationScale> scaleFactor, bool alignCorners, bool antialias) {
    BicubicParameters p;
    if (sizeGiven || !scaleFactor) {
        p.scaleH = static_cast<float>(outH) / static_cast<float>(H);
        p.scaleW = static_cast<float>(outW) / static_cast<float>(W);
    } else {
        // The factor is kept as given and can differ from the real ratio: 0.5 on height 5 yields 2
        // rows, a ratio of 0.4, yet scaleH stays 0.5.
        p.scaleH = scaleFactor->first;
        p.scaleW = scaleFactor->second;
    }
    p.alignCorners = alignCorners;
    p.useAntialias = antialias && std::min(p.scaleH, p.scaleW) < 1.0f;
    // Set per axis: a scale of 0.5 widens the filter by 2, while an axis that does not shrink
    // keeps 1.
    p.filterScaleH = antialias && p.scaleH < 1.0f ? 1.0f / p.scaleH : 1.0f;
    p.filterScaleW = antialias && p.scaleW < 1.0f ? 1.0f / p.scaleW : 1.0f;
    p.support = 2.0f;
    return p;
}

std::pair<int, int> interpolationThreadgroup(int outW, int outH) {
    int w = std::min(outW, 1024);
    int h = std::min(outH, 1024);
    if (w <= 0 || h <= 0) return {32, 32};
    auto floorPow2 = [](int v) {
        int p = 1;
        while (p * 2 <= v) p *= 2;
        return p;
    };
    int tx = floorPow2(w), ty = floorPow2(h);
    // Halving the larger side keeps both powers of two: 1920 × 1080 is capped to 1024 × 1024 and
    // ends at 32 × 32.
    while (tx * ty > 1024) {
        if (tx >= ty) {
            tx /= 2;
        } else {
            ty /= 2;
        }
    }
    // For an output 1000 wide and 1 high, the tile 512 × 1 is raised to 512 × 8 and then cut to
    // 128 × 8.
    tx = std::max(tx, 8);
    ty = std::max(ty, 8);
    // Raising a thin side to 8 can pass the 1024 limit again: take it back from the other side.
    while (tx * ty > 1024) {
        if (tx > ty) {
            tx /= 2;
        } else {
            ty /= 2;
        }
    }
    return {tx, ty};
}

Array bicubicInterpolate(const Array& x, std::optional<InterpolationSize> size,
                         std::optional<InterpolationScale> scaleFactor, bool alignCorners, bool antialias) {
    const Dims d = setUp(x, size, scaleFactor);
    const BicubicParameters p =
        bicubicParameters(d.H, d.W, d.outH, d.outW, size.has_value(), scaleFactor, alignCorners, antialias);
    const float supportH = p.useAntialias ? p.support * p.filterScaleH : p.support;
    const float supportW = p.useAntialias ? p.support * p.filterScaleW : p.support;
    // Alignment divides by the output side minus one, so a single output row or column turns it
    // off for both axes.
    const bool aligned = p.alignCorners && d.outW > 1 && d.outH > 1;
    return run(x, d, [&](const float* in, float* outRow, int yOut) {
        const float yIn =
            aligned ? static_cast<float>(yOut) * static_cast<float>(d.H - 1) / static_cast<float>(d.outH - 1)
                    : ((static_cast<float>(yOut) + 0.5f) / static_cast<float>(d.outH)) * static_cast<float>(d.H) - 0.5f;
        // Half-open range of input rows under the kernel, cut to the image. With H 4, outH 2 and
        // no antialiasing, output row 0 maps to 0.5 and reads rows 0 to 2; row -1 is dropped.
        const int y0 = std::clamp(static_cast<int>(std::floor(yIn - supportH)) + 1, 0, d.H);
        const int y1 = std::clamp(static_cast<int>(std::floor(yIn + supportH)) + 1, 0, d.H);
        // The vertical weights are the same for the whole output row, so they are computed once
        // and reused for each column.
        std::vector<float> wy(static_cast<size_t>(std::max(0, y1 - y0)));
        for (int yy = y0; yy < y1; ++yy) {
            const float dist = yIn - static_cast<float>(yy);
            wy[static_cast<size_t>(yy - y0)] = cubicWeight(p.useAntialias ? dist / p.filterScaleH : dist);
        }
        for (int xOut = 0; xOut < d.outW; ++xOut) {
            const float xIn =
                aligned
                    ? static_cast<float>(xOut) * static_cast<float>(d.W - 1) / static_cast<float>(d.outW - 1)
                    : ((static_cast<float>(xOut) + 0.5f) / static_cast<float>(d.outW)) * static_cast<float>(d.W) - 0.5f;
            const int x0 = std::clamp(static_cast<int>(std::floor(xIn - supportW)) + 1, 0, d.W);
            const int x1 = std::clamp(static_cast<int>(std::floor(xIn + supportW)) + 1, 0, d.W);
            float sum = 0.0f, weightSum = 0.0f;
            for (int xx = x0; xx < x1; ++xx) {
                const float dist = xIn - static_cast<float>(xx);
                const float wx = cubicWeight(p.useAntialias ? dist / p.filterScaleW : dist);
                for (int yy = y0; yy < y1; ++yy) {
                    const float w = wy[static_cast<size_t>(yy - y0)] * wx;
                    sum += w * in[static_cast<int64_t>(yy) * d.W + xx];
                    weightSum += w;
                }
            }
            // Dividing by the weights actually used makes up for samples cut off at the border; a
            // sum near zero is left undivided.
            outRow[xOut] = weightSum > 1e-8f ? sum / weightSum : sum;
        }
    });
}

Array bicubicInterpolate(const Array& x, float scaleFactor, bool alignCorners, bool antialias) {
    return bicubicInterpolate(x, std::nullopt, InterpolationScale{scaleFactor, scaleFactor}, alignCorners, antialias);
}

Array nearestInterpolate(const Array& x, std::optional<InterpolationSize> size,
                         std::optional<InterpolationScale> scaleFactor) {
    const Dims d = setUp(x, size, scaleFactor);
    // With no input pixel to read, the clamps below would have an upper bound of -1.
    if ((d.H == 0 || d.W == 0) && d.outH > 0 && d.outW > 0 && d.B * d.C > 0) {
        throw Error(ErrorKind::internal, "nearestInterpolate: empty input " + tensor::shapeToString(x.shape()));
    }
    // Uses the real size ratio, not the requested factor: height 5 reduced to 2 gives 2.5, so rows
    // 0 and 2 are read.
    const float scaleH = static_cast<float>(d.H) / static_cast<float>(d.outH);
    const float scaleW = static_cast<float>(d.W) / static_cast<float>(d.outW);
    return run(x, d, [&](const float* in, float* outRow, int yOut) {
        // The clamp keeps a product rounded up in float from passing the last row.
        const int yIn = std::clamp(static_cast<int>(std::floor(static_cast<float>(yOut) * scaleH)), 0, d.H - 1);
        for (int xOut = 0; xOut < d.outW; ++xOut) {
            const int xIn = std::clamp(static_cast<int>(std::floor(static_cast<float>(xOut) * scaleW)), 0, d.W - 1);
            outRow[xOut] = in[static_cast<int64_t>(yIn) * d.W + xIn];
        }
    });
}

Array nearestInterpolate(const Array& x, float scaleFactor) {
    return nearestInterpolate(x, std::nullopt, InterpolationScale{scaleFactor, scaleFactor});
}

}  // namespace brevon::runtime
