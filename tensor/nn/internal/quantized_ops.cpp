/*
 * Checks that a weight fits a quantized format and then quantizes it, at once if it is
 * materialised or on first read if not. In the deferred case the results share one state object,
 * so the work runs once for them together. The packed shapes and dtypes are therefore worked out
 * beforehand and must agree with what tensor::quantize returns.
 */
#include "tensor/nn/internal/quantized_ops.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/error.h"
#include "tensor/kernels/kernels.h"
#include "tensor/quantized.h"

namespace tensor::nn::detail {

namespace {

// The dtype of the scales (and biases) that quantizing a weight of `dtype` gives.
Dtype scaleDtype(Dtype weightDtype, QuantMode mode) {
    if (mode != QuantMode::affine) {
        return Dtype::uint8;
    }
    switch (weightDtype) {
        case Dtype::float16:
        case Dtype::bfloat16:
        case Dtype::float32:
            return weightDtype;
        // A weight of another dtype gets float32 scales, while the three floating types above keep
        // their own.
        default:
            return Dtype::float32;
    }
}

Shape withLast(Shape shape, int32_t last) {
    shape.back() = last;
    return shape;
}

QuantizedArrays quantizeNow(const Array& w, int groupSize, int bits, QuantMode mode) {
    auto [packed, scales, biases] = tensor::quantize(w, groupSize, bits, mode);
    return QuantizedArrays{std::move(packed), std::move(scales), std::move(biases)};
}

}  // namespace

void checkQuantizable(const Shape& shape, int groupSize, int bits, QuantMode mode) {
    kernels::QuantFormat format;
    format.mode = mode;
    format.bits = bits;
    format.groupSize = groupSize;
    kernels::checkFormat(format);
    // The emptiness test guards back(), and the 64-bit product cannot overflow. A last axis of 96
    // with group size 32 and 4 bits passes: 3 groups, and 384 bits fill 12 words.
    if (shape.empty() || shape.back() % groupSize != 0 || (static_cast<int64_t>(shape.back()) * bits) % 32 != 0) {
        throw brevon::Error(brevon::ErrorKind::internal,
                            "cannot quantize shape " + shapeToString(shape) + " with group size " +
                                std::to_string(groupSize) + " and " + std::to_string(bits) +
                                " bits: the last axis must split into whole groups and 32-bit words");
    }
}

QuantizedArrays quantizeWeight(const Array& w, int groupSize, int bits, QuantMode mode) {
    checkQuantizable(w.shape(), groupSize, bits, mode);
    if (w.isMaterialized()) {
        return quantizeNow(w, groupSize, bits, mode);
    }
    // A placeholder: the three results are placeholders too, and whichever is read first quantizes for
    // all of them. If they are replaced before that (the loader installs stored arrays), nothing runs.
    struct Shared {
        Array source;
        std::once_flag once;
        QuantizedArrays result;
    };
    auto shared = std::make_shared<Shared>();
    shared->source = w;
    auto produce = [shared, groupSize, bits, mode]() -> const QuantizedArrays& {
        // If quantizing throws, the flag stays unset and the next read tries again.
        std::call_once(shared->once, [&] {
            shared->result = quantizeNow(shared->source, groupSize, bits, mode);
            // Drops this state's hold on the unquantized weight once the result exists.
            shared->source = Array();
        });
        return shared->result;
    };
    const int32_t cols = w.shape().back();
    const Dtype sdt = scaleDtype(w.dtype(), mode);
    QuantizedArrays out;
    // With 512 columns, 4 bits and group size 64, the last axis becomes 64 words here and 8 scales
    // below.
    out.weight =
        Array::deferred(withLast(w.shape(), cols * bits / 32), Dtype::uint32, [produce] { return produce().weight; });
    out.scales = Array::deferred(withLast(w.shape(), cols / groupSize), sdt, [produce] { return produce().scales; });
    // Other modes leave biases empty, so the dereference in the lambda happens in affine mode
    // only.
    if (mode == QuantMode::affine) {
        out.biases = Array::deferred(out.scales.shape(), sdt, [produce] { return *produce().biases; });
    }
    return out;
}

}  // namespace tensor::nn::detail
