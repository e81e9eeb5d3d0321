/*
 * Makes deferred float32 arrays whose contents are produced by a stored lambda.
 */
#include "tensor/nn/internal/init.h"

#include "tensor/ops.h"
#include "tensor/random.h"

namespace tensor::nn::detail {

Array uniformPlaceholder(const Shape& shape, float low, float high) {
    // The lambda captures the shape and bounds by value because it can run long after this call,
    // when the caller's arguments no longer exist.
    return Array::deferred(shape, Dtype::float32,
                           [shape, low, high] { return random::uniform(low, high, shape, Dtype::float32); });
}

Array normalPlaceholder(const Shape& shape, float stddev) {
    return Array::deferred(shape, Dtype::float32,
                           [shape, stddev] { return random::normal(shape, Dtype::float32, 0.0f, stddev); });
}

Array constantPlaceholder(const Shape& shape, float value) {
    return Array::deferred(shape, Dtype::float32, [shape, value] { return full(shape, Array(value), Dtype::float32); });
}

}  // namespace tensor::nn::detail
