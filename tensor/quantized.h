#pragma once

// Quantized arrays: quantize / dequantize along the last axis, and products that read the packed
// weights directly (a full dequantized copy is never made).
//
// Formats (kernels/kernels.h): affine with bits 1, 2, 3, 4, 5, 6, 8 and group sizes 32, 64, 128
// (w = scale·q + bias per group, scales and biases in the weight's float dtype); mxfp4 (4 bits, group 32),
// mxfp8 (8 bits, group 32) and nvfp4 (4 bits, group 16) with uint8 scales and no biases. Packed values
// are uint32 [..., cols·bits/32]: one little-endian bit stream per row, least significant bit first.

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "tensor/array.h"
#include "tensor/kernels/kernels.h"

namespace tensor {

using QuantMode = kernels::QuantMode;

// "affine", "mxfp4", "mxfp8", "nvfp4".
using kernels::quantModeName;
// The mode of its text form; throws brevon::Error naming the text otherwise.
QuantMode quantModeFromName(std::string_view name);

// (packed uint32 [..., last·bits/32], scales [..., last/groupSize], biases (affine only)). Affine scales
// and biases take w's float dtype; the other modes store uint8 scales. Throws brevon::Error for
// an unsupported mode/bits/group size or a last axis the group size does not divide.
std::tuple<Array, Array, std::optional<Array>> quantize(const Array& w, int groupSize = 64, int bits = 4,
                                                        QuantMode mode = QuantMode::affine, StreamOrDevice s = {});

// The float values of packed [..., P] → [..., P·32/bits]. The default dtype is the scales' dtype for
// affine and bfloat16 for the other modes.
Array dequantize(const Array& wq, const Array& scales, const std::optional<Array>& biases, int groupSize = 64,
                 int bits = 4, QuantMode mode = QuantMode::affine, std::optional<Dtype> dtype = std::nullopt,
                 StreamOrDevice s = {});

// x [..., M, K] times the quantized matrix: transpose → wq [..., N, K·bits/32], result x·Wᵀ;
// otherwise wq [..., K, N·bits/32], result x·W. With 2-D weights every leading axis of x is a row;
// with batched weights the batch axes of x ([..., M, K]) and of wq/scales/biases broadcast. The result
// dtype is promote(x, scales) for affine and x's dtype for the other modes.
Array quantizedMatmul(const Array& x, const Array& wq, const Array& scales, const std::optional<Array>& biases,
                      bool transpose = true, int groupSize = 64, int bits = 4, QuantMode mode = QuantMode::affine,
                      StreamOrDevice s = {});

// One x against several 2-D packed weights of one format (transposed, as quantizedMatmul) in a single
// pass over the worker pool, for projections that share their input (query, key and value; gate and
// up). Element i equals quantizedMatmul(x, weights[i].wq, weights[i].scales, weights[i].biases, true,
// groupSize, bits, mode).
struct QuantizedWeight {
    Array wq;
    Array scales;
    std::optional<Array> biases;
};
std::vector<Array> quantizedMatmulShared(const Array& x, const std::vector<QuantizedWeight>& weights,
                                         int groupSize = 64, int bits = 4, QuantMode mode = QuantMode::affine,
                                         StreamOrDevice s = {});

// quantizedMatmul(fast::siluMultiply(gate, up), w.wq, w.scales, w.biases, true, groupSize, bits, mode) with
// 2-D weights, the same bits, the gated input made by the product's threads as they prepare it instead of
// in a pass of its own (a gated feed-forward's down projection in a decode step).
Array quantizedMatmulGated(const Array& gate, const Array& up, const QuantizedWeight& w, int groupSize = 64,
                           int bits = 4, QuantMode mode = QuantMode::affine, StreamOrDevice s = {});

// A 2-D quantized weight (for transposed products) checked once, with the view of it that the kernels read
// (the copies its products read made): products of it skip the checks and lookups that a product of the
// arrays repeats on every call, a few microseconds each, which add up over the hundred and more products of
// a decode step. It holds its arrays. Throws what quantizedMatmul throws for them.
class PreparedQuantized;
std::shared_ptr<const PreparedQuantized> prepareQuantized(const QuantizedWeight& w, int groupSize = 64, int bits = 4,
                                                          QuantMode mode = QuantMode::affine);
// True when `prepared` was made from exactly these arrays.
bool preparedFrom(const PreparedQuantized& prepared, const Array& wq, const Array& scales,
                  const std::optional<Array>& biases);
// quantizedMatmul (transposed), quantizedMatmulShared and quantizedMatmulGated of prepared weights: the same
// results as of the arrays they were made from.
Array quantizedMatmul(const Array& x, const PreparedQuantized& w);
std::vector<Array> quantizedMatmulShared(const Array& x, std::span<const PreparedQuantized* const> weights);
Array quantizedMatmulGated(const Array& gate, const Array& up, const PreparedQuantized& w);

// The gathered quantized product: out[i] = x[lhs[i]] · W[rhs[i]] (transposed as above), with x
// [..., M, K] and wq [..., N, K·bits/32]. The index arrays (any integer dtype) index the flattened batch
// axes of x and of wq; an absent one means the operand's own batch positions; the output batch shape is
// the broadcast of the two index shapes. sortedIndices is only a speed hint: consecutive pairs that
// share a weight matrix are multiplied together whether or not it is set.
Array gatherQMM(const Array& x, const Array& wq, const Array& scales, const std::optional<Array>& biases,
                const std::optional<Array>& lhsIndices, const std::optional<Array>& rhsIndices, bool transpose = true,
                int groupSize = 64, int bits = 4, QuantMode mode = QuantMode::affine, bool sortedIndices = false,
                StreamOrDevice s = {});
// gatherQMM (transposed) of one x by several stacked weights of one format with the same indices, as one
// pass over the worker pool that prepares x once (an expert layer's gate and up projections).
std::vector<Array> gatherQMMShared(const Array& x, const std::vector<QuantizedWeight>& weights,
                                   const std::optional<Array>& lhsIndices, const std::optional<Array>& rhsIndices,
                                   int groupSize = 64, int bits = 4, QuantMode mode = QuantMode::affine,
                                   StreamOrDevice s = {});

}  // namespace tensor
