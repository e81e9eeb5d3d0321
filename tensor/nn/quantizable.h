#pragma once

// What the quantization pass needs to know about layers: which have a quantized form, and which are
// quantized already.

#include <memory>

#include "tensor/nn/module.h"
#include "tensor/quantized.h"

namespace tensor::nn {

// affine (w = scale·q + bias per group), mxfp4, mxfp8, nvfp4.
using QuantMode = tensor::QuantMode;

// A layer whose weights are quantized.
class Quantized {
public:
    virtual ~Quantized() = default;
    virtual int groupSize() const = 0;
    virtual int bits() const = 0;
    virtual QuantMode mode() const = 0;
};

// A layer that has a quantized form.
class Quantizable {
public:
    virtual ~Quantizable() = default;
    // A new module computing the same function with quantized weights. Unmaterialised weights stay
    // unmaterialised: the quantized arrays are placeholders of the packed shapes until first read.
    // Throws brevon::Error for an unsupported mode, bits and group size, or a weight whose last
    // axis the group size does not divide.
    virtual std::shared_ptr<Module> toQuantized(int groupSize, int bits, QuantMode mode) const = 0;
};

}  // namespace tensor::nn
