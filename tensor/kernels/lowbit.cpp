#include "tensor/kernels/internal/lowbit.h"

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "support/error.h"
#include "tensor/kernels/internal/access.h"

namespace tensor::kernels::internal {

namespace {

// Position in a row of x8 of element k, for weights of `bits` (1 or 2) bits (see lowbit.h): shifts, as this
// runs for every activation of every product.
int64_t x8Position(int64_t k, int bits) {
    const int perByteShift = bits == 1 ? 3 : 2;  // log2 of the elements per byte
    const int64_t r = k & ((kLowBitBlockBytes << perByteShift) - 1);
    return (k - r) + ((r & ((int64_t{1} << perByteShift) - 1)) * kLowBitBlockBytes) + (r >> perByteShift);
}

// Position in a row of x16 of element k, for weights of 4 or 8 bits (see lowbit.h).
int64_t x16WidePosition(int64_t k, int bits) {
    const int planeShift = bits == 4 ? 2 : 1;  // log2 of the codes per 16-bit lane
    const int64_t r = k & ((int64_t{32} << planeShift) - 1);
    return (k - r) + (r & ((int64_t{1} << planeShift) - 1)) * 32 + (r >> planeShift);
}

bool wide(int bits) { return bits >= 4; }

// Position of element k in a row of x8 or x16.
int64_t xPosition(int64_t k, int bits) {
    return bits <= 2 ? x8Position(k, bits) : wide(bits) ? x16WidePosition(k, bits) : k;
}

// Quantizes x into the buffers of `in` for weights of BITS bits (positions and the stored parts known at
// compile time: this runs for every activation of every product). False for a non-finite activation or a
// group without a usable step.
template <int BITS>
bool quantizeInput(const float* x, int64_t ldx, int64_t K, int gs, const LowBitInput& in, LowBitBuffers& buffers) {
    constexpr float levels = 32767.0f;
    const int64_t G = K / gs;
    for (int64_t m = 0; m < in.M; ++m)
        for (int64_t g = 0; g < G; ++g) {
            const float* xr = x + m * ldx + g * gs;
            float amax = 0.0f;
            for (int64_t k = 0; k < gs; ++k) amax = std::max(amax, std::fabs(xr[k]));
            // A non-finite activation has no integer form, nor has a group too small for a step whose
            // inverse is finite (below about 1e-34): the caller takes the float path.
            if (!std::isfinite(amax)) return false;
            const float step = amax > 0.0f ? amax / levels : 0.0f;
            const float inv = step > 0.0f ? 1.0f / step : 0.0f;
            if (amax > 0.0f && !(step > 0.0f && std::isfinite(inv))) return false;
            buffers.steps[static_cast<size_t>(m * G + g)] = step;
            float err = 0.0f;
            const int64_t base = m * in.stride;
            for (int64_t k = 0; k < gs; ++k) {
                // Round to nearest (even), as lrintf: the instruction itself instead of a library call.
                const int q = _mm_cvtss_si32(_mm_set_ss(std::clamp(xr[k] * inv, -levels, levels)));
                const int64_t col = g * gs + k;
                if constexpr (BITS <= 2) {
                    const size_t at = static_cast<size_t>(base + x8Position(col, BITS));
                    buffers.x8[at] = static_cast<int8_t>(q >> 8);  // q = 256·high + low, low in [0, 255]
                    buffers.x8lo[at] = static_cast<uint8_t>(q & 255);
                } else if constexpr (BITS == 3) {
                    buffers.x16[static_cast<size_t>(base + col)] = static_cast<int16_t>(q);
                } else {
                    err += xr[k] - step * static_cast<float>(q);
                    buffers.x16[static_cast<size_t>(base + x16WidePosition(col, BITS))] = static_cast<int16_t>(q);
                }
            }
            if constexpr (BITS >= 4) buffers.errs[static_cast<size_t>(m * G + g)] = err;
        }
    return true;
}

std::atomic<int64_t> gemmRowsOverride{0};

}  // namespace

LowBitInput prepareLowBit(const float* x, int64_t M, int64_t ldx, int64_t K, int bits, int gs, const float* sums,
                          LowBitBuffers& buffers) {
    const int64_t G = K / gs;
    LowBitInput in;
    in.bits = bits;
    in.M = M;
    in.sums = sums;
    const bool bytes = bits <= 2;
    if (bytes) {
        const int64_t blockElems = kLowBitBlockBytes * (8 / bits);
        in.stride = (K + blockElems - 1) / blockElems * blockElems;
        buffers.x8.assign(static_cast<size_t>(M * in.stride), 0);
        buffers.x8lo.assign(static_cast<size_t>(M * in.stride), 0);
    } else if (wide(bits)) {
        const int64_t blockElems = kLowBitBlockBytes * 8 / bits;
        in.stride = (K + blockElems - 1) / blockElems * blockElems;
        buffers.x16.assign(static_cast<size_t>(M * in.stride), 0);
        buffers.errs.resize(static_cast<size_t>(M * G));
    } else {
        in.stride = K;
        buffers.x16.resize(static_cast<size_t>(M * K));
    }
    buffers.steps.resize(static_cast<size_t>(M * G));
    bool finite = false;
    switch (bits) {
        case 1:
            finite = quantizeInput<1>(x, ldx, K, gs, in, buffers);
            break;
        case 2:
            finite = quantizeInput<2>(x, ldx, K, gs, in, buffers);
            break;
        case 3:
            finite = quantizeInput<3>(x, ldx, K, gs, in, buffers);
            break;
        case 4:
            finite = quantizeInput<4>(x, ldx, K, gs, in, buffers);
            break;
        default:
            finite = quantizeInput<8>(x, ldx, K, gs, in, buffers);
            break;
    }
    if (!finite) return LowBitInput{};
    in.x8 = bytes ? buffers.x8.data() : nullptr;
    in.x8lo = bytes ? buffers.x8lo.data() : nullptr;
    in.x16 = bytes ? nullptr : buffers.x16.data();
    in.steps = buffers.steps.data();
    in.errs = wide(bits) ? buffers.errs.data() : nullptr;
    return in;
}

void lowBitRowsReference(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs;
    const float centre = in.errs ? static_cast<float>(1 << (in.bits - 1)) : 0.0f;
    for (int64_t n = n0; n < n1; ++n)
        for (int64_t m = 0; m < in.M; ++m) {
            float acc = 0.0f, bias = 0.0f;
            for (int64_t g = 0; g < G; ++g) {
                int64_t isum = 0;
                for (int64_t k = g * gs; k < (g + 1) * gs; ++k) {
                    const int64_t at = m * in.stride + xPosition(k, in.bits);
                    const int64_t q = in.bits <= 2 ? 256 * int64_t{in.x8[at]} + in.x8lo[at] : in.x16[at];
                    isum += static_cast<int64_t>(quantCode(w, n, k)) * q;
                }
                acc += groupScale(w, n, g) * in.steps[m * G + g] * static_cast<float>(isum);
                bias += groupBias(w, n, g) * in.sums[m * G + g];
                if (in.errs) bias += centre * groupScale(w, n, g) * in.errs[m * G + g];
            }
            y[m * ldy + n] = acc + bias;
        }
}

LowBitRowsFn lowBitRowsFor(Isa isa) {
    if (!isaSupported(isa))
        throw brevon::Error(brevon::ErrorKind::internal,
                            std::string("low-bit product: the ") + isaName(isa) + " kernels are not supported here");
    switch (isa) {
        case Isa::avx2:
            return lowBitRowsAvx2;
        case Isa::avx512:
            return lowBitRowsAvx512;
        case Isa::reference:
            break;
    }
    return lowBitRowsReference;
}

int64_t gemmRowsFor(int bits) {
    if (const int64_t forced = gemmRowsOverride.load(std::memory_order_relaxed); forced > 0) return forced;
    // Measured (bench_kernels BM_QuantizedRows, 4096 × 4096, 8 threads): the 1- to 3-bit integer kernels
    // are ahead of dequantized tiles and the float GEMM at 16 rows, behind at 32. Wider weights keep 16 (the
    // 4-bit path rounds its input, which the fine-tuning gradient checks of 16-row batches would see).
    return bits <= 3 ? 24 : 16;
}

void setGemmRowsOverride(int64_t rows) { gemmRowsOverride.store(std::max<int64_t>(rows, 0)); }

}  // namespace tensor::kernels::internal
