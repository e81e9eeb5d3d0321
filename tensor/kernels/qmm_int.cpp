#include "tensor/kernels/qmm_int.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/error.h"
#include "tensor/kernels/internal/qmm_int_rows.h"
#include "tensor/kernels/parallel.h"

namespace tensor::kernels {

namespace {

using internal::QiBlock;
using internal::QmmIntKernels;

bool quantizeGroupReference(const float* x, int64_t gs, int16_t* q, float* dx, int32_t* qs) {
    float a = 0.0f;
    bool nan = false;
    for (int64_t i = 0; i < gs; ++i) {
        nan = nan || std::isnan(x[i]);
        a = std::max(a, std::fabs(x[i]));
    }
    const float step = a / 32767.0f;
    const float inv = 1.0f / step;
    const bool ok = !nan && std::isfinite(a) && (a == 0.0f || (step > 0.0f && std::isfinite(inv)));
    std::fill(q, q + gs, int16_t{0});
    *dx = 0.0f;
    *qs = 0;
    if (!ok || a == 0.0f) return ok;
    int32_t sum = 0;
    for (int64_t i = 0; i < gs; ++i) {
        const auto r = static_cast<int32_t>(std::nearbyint(std::clamp(x[i] * inv, -32767.0f, 32767.0f)));
        q[i] = static_cast<int16_t>(r);
        sum += r;
    }
    *dx = step;
    *qs = sum;
    return true;
}

void quantizeRowsReference(const float* x, int64_t ldx, int64_t m0, int64_t m1, int64_t K, int64_t gs, int16_t* q,
                           float* dx, int32_t* qs, uint8_t* bad) {
    const int64_t G = K / gs;
    for (int64_t m = m0; m < m1; ++m) {
        bad[m] = 0;
        for (int64_t g = 0; g < G; ++g)
            if (!quantizeGroupReference(x + m * ldx + g * gs, gs, q + m * K + g * gs, dx + m * G + g, qs + m * G + g))
                bad[m] = 1;
    }
}

int32_t codeAt(const QMatrix& w, int64_t r, int64_t k) {
    const uint32_t* row = w.packed + r * w.wordsPerRow();
    const int bits = w.format.bits;
    const int64_t bit = k * bits;
    uint64_t v = row[bit >> 5];
    if ((bit & 31) + bits > 32) v |= static_cast<uint64_t>(row[(bit >> 5) + 1]) << 32;
    return static_cast<int32_t>((v >> (bit & 31)) & ((1u << bits) - 1u));
}

// Rounded activation (m, k), read back from its panel (int16 pairs, the first in the low half).
int32_t qAt(const QiBlock& a, int64_t m, int64_t k) {
    const int64_t R = 16, K = a.w->cols;
    const int32_t word = a.panels[((m / R) * (K / 2) + k / 2) * R + m % R];
    return static_cast<int16_t>(k % 2 ? static_cast<uint32_t>(word) >> 16 : static_cast<uint32_t>(word) & 0xFFFFu);
}

void blockReference(const QiBlock& a) {
    const QMatrix& w = *a.w;
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs;
    const int64_t R = 16;
    for (int64_t m = a.p0 * R; m < std::min(a.M, a.p1 * R); ++m)
        for (int64_t n = a.n0; n < a.n1; ++n) {
            float c = 0.0f;
            for (int64_t g = 0; g < G; ++g) {
                int32_t isum = 0;
                for (int64_t k = g * gs; k < (g + 1) * gs; ++k) isum += qAt(a, m, k) * codeAt(w, n, k);
                const float s = codec::factorAt(w.scales, w.scaleType, n * G + g);
                const float b = w.biases ? codec::factorAt(w.biases, w.scaleType, n * G + g) : 0.0f;
                c = std::fma(b, a.xs[m * G + g], c);
                c = std::fma(static_cast<float>(isum), s * a.dx[m * G + g], c);
            }
            a.y[m * a.ldy + n] = c;
        }
}

const QmmIntKernels& kernelsFor(Isa isa) {
    static const QmmIntKernels reference{16, quantizeRowsReference, blockReference};
    if (!isaSupported(isa))
        throw brevon::Error(brevon::ErrorKind::internal, std::string("quantized tile product: the ") + isaName(isa) +
                                                             " kernels are not supported on this CPU");
    switch (isa) {
        case Isa::avx2:
            return internal::qmmIntAvx2();
        case Isa::avx512:
            return internal::qmmIntAvx512();
        case Isa::reference:
            break;
    }
    return reference;
}

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Weight rows per block: a multiple of the micro-kernel's six rows; their codes for one tile of columns
// (kTileCols) stay in the first-level cache while every activation panel of the block passes over them.
constexpr int64_t kBlockRows = 48;
constexpr int64_t kTileCols = 128;

}  // namespace

void quantizedMatmulInt16(const QmmTask& task, Isa isa) {
    const QMatrix& w = task.w;
    checkFormat(w.format);
    if (w.format.mode != QuantMode::affine)
        throw brevon::Error(brevon::ErrorKind::internal,
                            std::string("quantized tile product: ") + quantModeName(w.format.mode) + " is not affine");
    // Rows that fill no more than one panel of the AVX2 kernels run on them: the 512-bit kernels' panels of
    // 32 rows would be half padding (4096 x 4096, 16 rows, Zen 4: 0.58-0.78 of the time at 2 and 8 threads,
    // while at 24 to 32 rows and from 64 on the 512-bit kernels are as fast or faster). Both round alike.
    if (isa == Isa::avx512 && task.M <= kernelsFor(Isa::avx2).panelRows) isa = Isa::avx2;
    const QmmIntKernels& k = kernelsFor(isa);
    const int64_t M = task.M, N = w.rows, K = w.cols, gs = w.format.groupSize, G = K / gs;
    if (M <= 0 || N <= 0) return;
    const int64_t R = k.panelRows, P = ceilDiv(M, R), ldt = P * R;

    thread_local std::vector<float> dx, xs, dxT, xsT;
    thread_local std::vector<int32_t> qs, panels;
    thread_local std::vector<uint8_t> bad;
    dx.resize(static_cast<size_t>(M * G));
    xs.resize(dx.size());
    qs.resize(dx.size());
    bad.resize(static_cast<size_t>(M));
    dxT.resize(static_cast<size_t>(G * ldt));
    xsT.resize(dxT.size());
    panels.resize(static_cast<size_t>(P * (K / 2) * R));
    float *const dxd = dx.data(), *const xsd = xs.data(), *const dxTd = dxT.data(), *const xsTd = xsT.data();
    int32_t *const qsd = qs.data(), *const pd = panels.data();
    uint8_t* const badd = bad.data();

    // The activations: rounded per row, then laid out by panel (pairs of columns of R rows side by side).
    parallelFor(P, [&](int64_t p) {
        const int64_t m0 = p * R, m1 = std::min(M, m0 + R);
        thread_local std::vector<int16_t> q;  // the panel's rows, rounded
        q.resize(static_cast<size_t>(R * K));
        k.quantizeRows(task.x + m0 * task.ldx, task.ldx, 0, m1 - m0, K, gs, q.data(), dxd + m0 * G, qsd + m0 * G,
                       badd + m0);
        for (int64_t m = m0; m < m1; ++m)
            for (int64_t g = 0; g < G; ++g) xsd[m * G + g] = dxd[m * G + g] * static_cast<float>(qsd[m * G + g]);
        int32_t* panel = pd + p * (K / 2) * R;
        for (int64_t j = 0; j < K / 2; ++j)
            for (int64_t i = 0; i < R; ++i) {
                int32_t word = 0;
                if (m0 + i < m1) std::memcpy(&word, q.data() + i * K + 2 * j, 4);
                panel[j * R + i] = word;
            }
        for (int64_t g = 0; g < G; ++g)
            for (int64_t i = 0; i < R; ++i) {
                const bool live = m0 + i < m1;
                dxTd[g * ldt + m0 + i] = live ? dxd[(m0 + i) * G + g] : 0.0f;
                xsTd[g * ldt + m0 + i] = live ? xsd[(m0 + i) * G + g] : 0.0f;
            }
    });

    // Blocks of weight rows × activation panels: at least sixteen per thread, each panel range as long as
    // that allows (the weight tiles are unpacked once per block). Each block goes to whichever thread is free
    // next: a product's last blocks leave the others idle for up to a block (with four per thread, a 2048-row
    // product of a 512-token prompt had blocks of 1.4 ms, and of 4.2 ms for 6144 columns).
    const int64_t slices = ceilDiv(N, kBlockRows);
    const int64_t pSplits = std::clamp<int64_t>(ceilDiv(16 * parallelThreads(), slices), 1, P);
    const int64_t pPer = ceilDiv(P, pSplits);
    const int64_t pBlocks = ceilDiv(P, pPer);
    const int64_t kc = std::min(K, std::max(gs, kTileCols));
    parallelForDynamic(slices * pBlocks, [&](int64_t i) {
        QiBlock b;
        b.w = &task.w;
        b.n0 = (i / pBlocks) * kBlockRows;
        b.n1 = std::min(N, b.n0 + kBlockRows);
        b.p0 = (i % pBlocks) * pPer;
        b.p1 = std::min(P, b.p0 + pPer);
        b.M = M;
        b.kc = kc;
        b.dx = dxd, b.xs = xsd, b.panels = pd, b.dxT = dxTd, b.xsT = xsTd, b.ldt = ldt;
        thread_local std::vector<int16_t> codes;
        thread_local std::vector<float> scratch;
        const int64_t rows = b.n1 - b.n0, gk = kc / gs;
        codes.resize(static_cast<size_t>(rows * kc));
        scratch.resize(static_cast<size_t>(2 * rows * gk + rows * (b.p1 - b.p0) * R));
        b.codes = codes.data();
        b.s = scratch.data();
        b.b = b.s + rows * gk;
        b.c = b.b + rows * gk;
        b.y = task.y, b.ldy = task.ldy;
        k.block(b);
    });

    // Rows that cannot be rounded take the float formula (the reference's: the SIMD row products round
    // activations too).
    for (int64_t m = 0; m < M; ++m)
        if (badd[m]) {
            QmmTask row = task;
            row.x = task.x + m * task.ldx;
            row.M = 1;
            row.y = task.y + m * task.ldy;
            quantizedMatmul({&row, 1}, true, Isa::reference);
        }
}

}  // namespace tensor::kernels
