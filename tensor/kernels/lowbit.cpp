#include "tensor/kernels/internal/lowbit.h"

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
    constexpr float levels = 32767.0f;
    if (bytes) {
        const int64_t blockElems = kLowBitBlockBytes * (8 / bits);
        in.stride = (K + blockElems - 1) / blockElems * blockElems;
        buffers.x8.assign(static_cast<size_t>(M * in.stride), 0);
        buffers.x8lo.assign(static_cast<size_t>(M * in.stride), 0);
    } else {
        in.stride = K;
        buffers.x16.resize(static_cast<size_t>(M * K));
    }
    buffers.steps.resize(static_cast<size_t>(M * G));
    for (int64_t m = 0; m < M; ++m)
        for (int64_t g = 0; g < G; ++g) {
            const float* xr = x + m * ldx + g * gs;
            float amax = 0.0f;
            for (int64_t k = 0; k < gs; ++k) amax = std::max(amax, std::fabs(xr[k]));
            // A non-finite activation has no integer form; the caller takes the float path.
            if (!std::isfinite(amax)) return LowBitInput{};
            const float step = amax > 0.0f ? amax / levels : 0.0f;
            const float inv = step > 0.0f ? 1.0f / step : 0.0f;
            buffers.steps[static_cast<size_t>(m * G + g)] = step;
            for (int64_t k = 0; k < gs; ++k) {
                const long q = std::lrintf(std::clamp(xr[k] * inv, -levels, levels));
                const int64_t col = g * gs + k;
                if (bytes) {
                    const size_t at = static_cast<size_t>(m * in.stride + x8Position(col, bits));
                    buffers.x8[at] = static_cast<int8_t>(q >> 8);  // q = 256·high + low, low in [0, 255]
                    buffers.x8lo[at] = static_cast<uint8_t>(q & 255);
                } else
                    buffers.x16[static_cast<size_t>(m * K + col)] = static_cast<int16_t>(q);
            }
        }
    in.x8 = bytes ? buffers.x8.data() : nullptr;
    in.x8lo = bytes ? buffers.x8lo.data() : nullptr;
    in.x16 = bytes ? nullptr : buffers.x16.data();
    in.steps = buffers.steps.data();
    return in;
}

void lowBitRowsReference(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs;
    for (int64_t n = n0; n < n1; ++n)
        for (int64_t m = 0; m < in.M; ++m) {
            float acc = 0.0f, bias = 0.0f;
            for (int64_t g = 0; g < G; ++g) {
                int64_t isum = 0;
                for (int64_t k = g * gs; k < (g + 1) * gs; ++k) {
                    const int64_t at = m * in.stride + (in.bits <= 2 ? x8Position(k, in.bits) : k);
                    const int64_t q = in.bits <= 2 ? 256 * int64_t{in.x8[at]} + in.x8lo[at] : in.x16[at];
                    isum += static_cast<int64_t>(quantCode(w, n, k)) * q;
                }
                acc += groupScale(w, n, g) * in.steps[m * G + g] * static_cast<float>(isum);
                bias += groupBias(w, n, g) * in.sums[m * G + g];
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
