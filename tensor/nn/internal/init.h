#pragma once

// Unmaterialised float32 initial values for fresh parameters: a shape, a dtype and a producer that runs
// on first read. A model built from these costs bookkeeping only; the loader replaces them unread.

#include "tensor/array.h"

namespace tensor::nn::detail {

Array uniformPlaceholder(const Shape& shape, float low, float high);  // drawn from the global generator
Array normalPlaceholder(const Shape& shape, float stddev);            // mean 0
Array constantPlaceholder(const Shape& shape, float value);

}  // namespace tensor::nn::detail
