#pragma once

#include <optional>

#include "tensor/array.h"
#include "tensor/nn/layer.h"

namespace tensor::nn {

// 1-D cross-correlation (the kernel is not flipped) of x [N, L, Cin] with "weight" [Cout, K, Cin/groups]
// plus optional "bias" [Cout]: out [N, Lout, Cout] with Lout = (L + 2·padding − dilation·(K−1) − 1) /
// stride + 1. groups = Cin = Cout is the depthwise convolution.
class Conv1d : public UnaryLayer {
public:
    // Fresh unmaterialised float32 parameters: weight uniform in ±sqrt(1/(K·Cin/groups)), bias zeros.
    Conv1d(int inChannels, int outChannels, int kernelSize, int stride = 1, int padding = 0, int dilation = 1,
           int groups = 1, bool bias = true);
    Array operator()(const Array& x) const override;

    Array weight;
    std::optional<Array> bias;
    int stride;
    int padding;
    int dilation;
    int groups;
};

}  // namespace tensor::nn
