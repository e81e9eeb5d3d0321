/*
 * Sets up a 1-D convolution layer with deferred initial parameters and applies it by passing the
 * weight and the stored stride, padding, dilation and groups to conv1d, then adding the bias if
 * there is one.
 */
#include "tensor/nn/convolution.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "support/error.h"
#include "tensor/conv.h"
#include "tensor/nn/internal/init.h"
#include "tensor/ops.h"

namespace tensor::nn {

Conv1d::Conv1d(int inChannels, int outChannels, int kernelSize, int s, int p, int d, int g, bool withBias)
    : stride(s), padding(p), dilation(d), groups(g) {
    // The test of g <= 0 comes before the two remainders, so they never divide by zero.
    if (inChannels <= 0 || outChannels <= 0 || kernelSize <= 0 || g <= 0 || inChannels % g != 0 ||
        outChannels % g != 0 || s <= 0 || d <= 0 || p < 0) {
        throw brevon::Error(brevon::ErrorKind::internal, "conv1d layer with " + std::to_string(inChannels) + " -> " +
                                                             std::to_string(outChannels) + " channels, kernel " +
                                                             std::to_string(kernelSize) + ", " + std::to_string(g) +
                                                             " groups, stride " + std::to_string(s) + ", padding " +
                                                             std::to_string(p) + ", dilation " + std::to_string(d));
    }
    const int perGroup = inChannels / g;
    // The range narrows as more inputs feed one output: kernel 3 with 8 input channels in 2 groups
    // gives perGroup 4, hence sqrt(1/12), about 0.289.
    const float bound = std::sqrt(1.0f / static_cast<float>(kernelSize * perGroup));
    weight = detail::uniformPlaceholder({outChannels, kernelSize, perGroup}, -bound, bound);
    if (withBias) {
        bias = detail::constantPlaceholder({outChannels}, 0.0f);
    }
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

Array Conv1d::operator()(const Array& x) const {
    Array y = conv1d(x, weight, stride, padding, dilation, groups);
    // The bias [Cout] broadcasts along the last axis, which holds the channels.
    return bias ? y + *bias : y;
}

}  // namespace tensor::nn
