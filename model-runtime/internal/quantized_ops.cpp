/*
 * Wraps the tensor core's quantization calls so that packed values, scales and optional biases
 * travel as one value.
 */
#include "model-runtime/internal/quantized_ops.h"

#include "tensor/quantized.h"

namespace brevon::runtime::internal {

// The result does not record groupSize, bits or mode; the caller must keep them and pass the same
// ones to dequantize and quantizedMatmul.
QuantizedArray quantize(const tensor::Array& w, int groupSize, int bits, QuantizationMode mode) {
    auto [packed, scales, biases] = tensor::quantize(w, groupSize, bits, mode);
    return {packed, scales, biases};
}

tensor::Array dequantize(const QuantizedArray& q, int groupSize, int bits, QuantizationMode mode,
                         std::optional<tensor::Dtype> dtype) {
    return tensor::dequantize(q.packed, q.scales, q.biases, groupSize, bits, mode, dtype);
}

tensor::Array quantizedMatmul(const tensor::Array& x, const QuantizedArray& w, bool transpose, int groupSize, int bits,
                              QuantizationMode mode) {
    return tensor::quantizedMatmul(x, w.packed, w.scales, w.biases, transpose, groupSize, bits, mode);
}

}  // namespace brevon::runtime::internal
