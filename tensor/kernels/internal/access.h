#pragma once

// Scalar element access shared by the reference kernels and the generic dispatcher (not by the SIMD
// variant files, which have their own loaders).

#include "tensor/kernels/internal/codec.h"
#include "tensor/kernels/kernels.h"

namespace tensor::kernels::internal {

inline float loadElem(const void* p, Elem t, int64_t i) {
    switch (t) {
        case Elem::f32:
            return static_cast<const float*>(p)[i];
        case Elem::f16:
            return codec::f16ToFloat(static_cast<const uint16_t*>(p)[i]);
        case Elem::bf16:
            return codec::bf16ToFloat(static_cast<const uint16_t*>(p)[i]);
        case Elem::u8:
            return static_cast<float>(static_cast<const uint8_t*>(p)[i]);
    }
    return 0.0f;
}

inline void storeElem(void* p, Elem t, int64_t i, float v) {
    switch (t) {
        case Elem::f32:
            static_cast<float*>(p)[i] = v;
            break;
        case Elem::f16:
            static_cast<uint16_t*>(p)[i] = codec::floatToF16(v);
            break;
        case Elem::bf16:
            static_cast<uint16_t*>(p)[i] = codec::floatToBf16(v);
            break;
        case Elem::u8:
            static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(v);
            break;
    }
}

// The unsigned code of element (r, c) of a quantized matrix.
inline uint32_t quantCode(const QMatrix& w, int64_t r, int64_t c) {
    const int bits = w.format.bits;
    const uint32_t* row = w.packed + r * w.wordsPerRow();
    int64_t bit = c * bits;
    int64_t word = bit >> 5;
    int shift = static_cast<int>(bit & 31);
    uint64_t v = row[word] >> shift;
    if (shift + bits > 32) v |= static_cast<uint64_t>(row[word + 1]) << (32 - shift);
    return static_cast<uint32_t>(v & ((1u << bits) - 1u));
}

// The decoded scale of group g of row r (a plain float for affine, the E8M0/E4M3 value otherwise).
inline float groupScale(const QMatrix& w, int64_t r, int64_t g) {
    int64_t i = r * w.groupsPerRow() + g;
    switch (w.format.mode) {
        case QuantMode::affine:
            return loadElem(w.scales, w.scaleType, i);
        case QuantMode::mxfp4:
        case QuantMode::mxfp8:
            return codec::e8m0ToFloat(static_cast<const uint8_t*>(w.scales)[i]);
        case QuantMode::nvfp4:
            return codec::e4m3ToFloat(static_cast<const uint8_t*>(w.scales)[i]);
    }
    return 0.0f;
}

inline float groupBias(const QMatrix& w, int64_t r, int64_t g) {
    if (w.format.mode != QuantMode::affine || !w.biases) return 0.0f;
    return loadElem(w.biases, w.scaleType, r * w.groupsPerRow() + g);
}

// The element value that a code stands for, before the group scale (affine: the code itself).
inline float codeValue(QuantMode mode, uint32_t code) {
    switch (mode) {
        case QuantMode::affine:
            return static_cast<float>(code);
        case QuantMode::mxfp4:
        case QuantMode::nvfp4:
            return codec::e2m1ToFloat(code);
        case QuantMode::mxfp8:
            return codec::e4m3ToFloat(code);
    }
    return 0.0f;
}

inline float dequantElem(const QMatrix& w, int64_t r, int64_t c) {
    int64_t g = c / w.format.groupSize;
    float v = groupScale(w, r, g) * codeValue(w.format.mode, quantCode(w, r, c));
    return w.format.mode == QuantMode::affine ? v + groupBias(w, r, g) : v;
}

}  // namespace tensor::kernels::internal
