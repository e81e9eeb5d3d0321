#include "model-runtime/internal/quantized_ops.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/ops.h"

namespace brevon::runtime::internal {

namespace kernels = tensor::kernels;
using tensor::Array;
using tensor::Dtype;

namespace {

kernels::Elem elemOf(Dtype d) {
    switch (d) {
        case Dtype::float32:
            return kernels::Elem::f32;
        case Dtype::float16:
            return kernels::Elem::f16;
        case Dtype::bfloat16:
            return kernels::Elem::bf16;
        case Dtype::uint8:
            return kernels::Elem::u8;
        default:
            break;
    }
    throw std::invalid_argument("quantized arrays: unsupported element type " + std::string(tensor::dtypeName(d)));
}

kernels::QMatrix matrixOf(const QuantizedArray& q, const Array& packed, const Array& scales,
                          const std::optional<Array>& biases, int64_t rows, int64_t cols, int groupSize, int bits,
                          QuantizationMode mode) {
    (void)q;
    kernels::QMatrix m;
    m.packed = packed.data<uint32_t>();
    m.scales = scales.rawData();
    m.biases = biases ? biases->rawData() : nullptr;
    m.scaleType = elemOf(scales.dtype());
    m.format = kernels::QuantFormat{mode, bits, groupSize};
    m.rows = rows;
    m.cols = cols;
    return m;
}

int64_t product(const tensor::Shape& s, size_t from, size_t to) {
    int64_t p = 1;
    for (size_t i = from; i < to; ++i) p *= s[i];
    return p;
}

}  // namespace

QuantizedArray quantize(const Array& w, int groupSize, int bits, QuantizationMode mode) {
    const kernels::QuantFormat format{mode, bits, groupSize};
    kernels::checkFormat(format);
    if (w.ndim() < 1 || w.shape(-1) % groupSize != 0 || (static_cast<int64_t>(w.shape(-1)) * bits) % 32 != 0) {
        throw std::invalid_argument("quantize: last axis of " + tensor::shapeToString(w.shape()) +
                                    " is not a multiple of the group size " + std::to_string(groupSize));
    }
    const int64_t cols = w.shape(-1);
    const int64_t rows = cols == 0 ? 0 : static_cast<int64_t>(w.size()) / cols;
    const bool affine = kernels::formatHasBiases(format);
    const Dtype scaleDtype =
        affine ? (tensor::isFloating(w.dtype()) && w.dtype() != Dtype::float64 ? w.dtype() : Dtype::float32)
               : Dtype::uint8;
    tensor::Shape packedShape = w.shape();
    packedShape.back() = static_cast<int32_t>(cols * bits / 32);
    tensor::Shape scaleShape = w.shape();
    scaleShape.back() = static_cast<int32_t>(cols / groupSize);
    Array packed = Array::uninitialized(packedShape, Dtype::uint32);
    Array scales = Array::uninitialized(scaleShape, scaleDtype);
    std::optional<Array> biases;
    if (affine) biases = Array::uninitialized(scaleShape, scaleDtype);
    Array x = w.astype(Dtype::float32).contiguous();
    if (rows > 0) {
        kernels::quantize(x.data<float>(), rows, cols, format, elemOf(scaleDtype), packed.mutableData<uint32_t>(),
                          scales.mutableRawData(), biases ? biases->mutableRawData() : nullptr);
    }
    return {packed, scales, biases};
}

Array dequantize(const QuantizedArray& q, int groupSize, int bits, QuantizationMode mode, std::optional<Dtype> dtype) {
    const Dtype scaleDtype = q.scales.dtype();
    const Dtype out = dtype ? *dtype : (tensor::isFloating(scaleDtype) ? scaleDtype : Dtype::float32);
    tensor::Shape shape = q.packed.shape();
    const int64_t cols = static_cast<int64_t>(shape.back()) * 32 / bits;
    shape.back() = static_cast<int32_t>(cols);
    const int64_t rows = cols == 0 ? 0 : product(shape, 0, shape.size() - 1);
    const Dtype work = out == Dtype::float16 || out == Dtype::bfloat16 || out == Dtype::float32 ? out : Dtype::float32;
    Array result = Array::uninitialized(shape, work);
    Array packed = q.packed.contiguous();
    Array scales = q.scales.contiguous();
    std::optional<Array> biases;
    if (q.biases) biases = q.biases->contiguous();
    if (rows > 0) {
        kernels::QMatrix m = matrixOf(q, packed, scales, biases, rows, cols, groupSize, bits, mode);
        kernels::dequantize(m, 0, rows, result.mutableRawData(), elemOf(work), cols);
    }
    return work == out ? result : result.astype(out);
}

Array quantizedMatmul(const Array& x, const QuantizedArray& w, bool transpose, int groupSize, int bits,
                      QuantizationMode mode) {
    const tensor::Shape& xs = x.shape();
    const tensor::Shape& ws = w.packed.shape();
    if (xs.size() < 2 || ws.size() != xs.size() || !std::equal(xs.begin(), xs.end() - 2, ws.begin(), ws.end() - 2)) {
        throw std::invalid_argument("quantizedMatmul: batch axes of " + tensor::shapeToString(xs) + " and " +
                                    tensor::shapeToString(ws) + " differ");
    }
    const int64_t batch = product(xs, 0, xs.size() - 2);
    const int64_t M = xs[xs.size() - 2];
    const int64_t K = xs.back();
    const int64_t R = ws[ws.size() - 2];
    const int64_t C = static_cast<int64_t>(ws.back()) * 32 / bits;
    const int64_t N = transpose ? R : C;
    if ((transpose ? C : R) != K) {
        throw std::invalid_argument("quantizedMatmul: inner sizes of " + tensor::shapeToString(xs) + " and " +
                                    tensor::shapeToString(ws) + " differ");
    }
    tensor::Shape outShape = xs;
    outShape.back() = static_cast<int32_t>(N);
    Array xf = x.astype(Dtype::float32).contiguous();
    Array packed = w.packed.contiguous();
    Array scales = w.scales.contiguous();
    std::optional<Array> biases;
    if (w.biases) biases = w.biases->contiguous();
    Array y = Array::uninitialized(outShape, Dtype::float32);
    if (batch > 0 && M > 0 && N > 0) {
        const int64_t wordsPerMatrix = R * C * bits / 32;
        const int64_t groupsPerMatrix = R * C / groupSize;
        const size_t scaleBytes = tensor::itemSize(scales.dtype());
        std::vector<kernels::QmmTask> tasks(static_cast<size_t>(batch));
        for (int64_t b = 0; b < batch; ++b) {
            kernels::QmmTask& t = tasks[static_cast<size_t>(b)];
            t.x = xf.data<float>() + b * M * K;
            t.M = M;
            t.ldx = K;
            t.w = matrixOf(w, packed, scales, biases, R, C, groupSize, bits, mode);
            t.w.packed += b * wordsPerMatrix;
            t.w.scales = static_cast<const char*>(t.w.scales) + b * groupsPerMatrix * scaleBytes;
            if (t.w.biases) t.w.biases = static_cast<const char*>(t.w.biases) + b * groupsPerMatrix * scaleBytes;
            t.y = y.mutableData<float>() + b * M * N;
            t.ldy = N;
        }
        kernels::quantizedMatmul(tasks, transpose);
    } else if (y.size() > 0) {
        y = tensor::zeros(outShape, Dtype::float32);
    }
    const Dtype outType = tensor::isFloating(x.dtype()) ? x.dtype() : Dtype::float32;
    return outType == Dtype::float32 ? y : y.astype(outType);
}

}  // namespace brevon::runtime::internal
