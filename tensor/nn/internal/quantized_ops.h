#pragma once

// Quantization of layer weights that may still be unmaterialised placeholders.

#include <optional>

#include "tensor/array.h"
#include "tensor/nn/quantizable.h"

namespace tensor::nn::detail {

struct QuantizedArrays {
    Array weight;  // packed uint32 [..., cols·bits/32]
    Array scales;  // [..., cols/groupSize]
    std::optional<Array> biases;
};

// Throws brevon::Error naming the mode, bits and group size when the format is unsupported, or
// the shape when the last axis does not split into whole groups and words.
void checkQuantizable(const Shape& shape, int groupSize, int bits, QuantMode mode);

// Quantizes along the last axis. An unmaterialised w gives unmaterialised results of the packed shapes,
// computed together on the first read of any of them.
QuantizedArrays quantizeWeight(const Array& w, int groupSize, int bits, QuantMode mode);

}  // namespace tensor::nn::detail
