/*
 * Advances a state-space layer by one token, with one parallel task for each pair of batch row and
 * head. ssmStep chooses a row function for the instruction set, and each task widens its inputs to
 * float32, lets that function write the new state and the per-channel sums, then adds the skip
 * term and converts the output. States already in float32 are read and written in place; other
 * types pass through a per-thread buffer.
 */
#include "tensor/kernels/ssm_step.h"

#include <cmath>
#include <string>
#include <vector>

#include "support/error.h"
#include "tensor/kernels/internal/ssm_rows.h"
#include "tensor/kernels/parallel.h"

namespace tensor::kernels {

namespace internal {

// Each old element is read before its slot in out is written, so in and out may be the same array.
// The vector variants keep the same contract, including a null in.
void ssmRowsReference(const float* in, float* out, int64_t rows, int64_t Ds, const float* b, const float* c,
                      const float* xdt, float dA, float* acc) {
    for (int64_t r = 0; r < rows; ++r) {
        float sum = 0.0f;
        for (int64_t s = 0; s < Ds; ++s) {
            const float prior = in ? dA * in[r * Ds + s] : 0.0f;
            const float v = prior + xdt[r] * b[s];
            out[r * Ds + s] = v;
            sum += v * c[s];
        }
        acc[r] = sum;
    }
}

}  // namespace internal

namespace {

// Checks support before any task starts, so an unusable choice throws instead of reaching an
// illegal instruction.
internal::SsmRowsFn rowsFor(Isa isa) {
    if (!isaSupported(isa))
        throw brevon::Error(brevon::ErrorKind::internal,
                            std::string("ssmStep: the ") + isaName(isa) + " kernels are not supported on this CPU");
    switch (isa) {
        case Isa::avx2:
            return internal::ssmRowsAvx2;
        case Isa::avx512:
            return internal::ssmRowsAvx512;
        case Isa::reference:
            break;
    }
    return internal::ssmRowsReference;
}

const char* at(const void* p, int64_t elem, Elem t) {
    return static_cast<const char*>(p) + elem * static_cast<int64_t>(elemSize(t));
}
char* at(void* p, int64_t elem, Elem t) { return static_cast<char*>(p) + elem * static_cast<int64_t>(elemSize(t)); }

}  // namespace

void ssmStep(const SsmStepArgs& a, Isa isa) {
    const internal::SsmRowsFn rows = rowsFor(isa);
    // Tested before the early return, so a bad group count throws even for an empty batch, and the
    // Ng <= 0 test keeps the remainder from dividing by zero.
    if (a.Ng <= 0 || a.H % a.Ng != 0)
        throw brevon::Error(brevon::ErrorKind::internal,
                            "ssmStep: groups " + std::to_string(a.Ng) + " do not divide heads " + std::to_string(a.H));
    if (a.B <= 0 || a.H <= 0 || a.Dh <= 0) return;
    const int64_t perGroup = a.H / a.Ng;
    const int64_t cells = a.Dh * a.Ds;
    parallelFor(a.B * a.H, [&](int64_t n) {
        // With H = 8 and Ng = 2, n = 13 gives b = 1, h = 5 and g = 1·2 + 5/4 = 3.
        const int64_t b = n / a.H, h = n % a.H, g = b * a.Ng + h / perGroup;
        // One buffer per task: state in and out, B, C, x·dt, the row sums and x.
        thread_local std::vector<float> buffer;
        // The section pointers are taken after the resize, which may reallocate. Old contents need
        // no clearing, as each section is filled before it is read.
        buffer.resize(static_cast<size_t>(2 * cells + 2 * a.Ds + 3 * a.Dh));
        float* stateIn = buffer.data();
        float* stateOut = stateIn + cells;
        float* bRow = stateOut + cells;
        float* cRow = bRow + a.Ds;
        float* xdt = cRow + a.Ds;
        float* acc = xdt + a.Dh;
        float* x = acc + a.Dh;
        const float dt = a.dt[n];
        // The inner exponential makes the rate positive whatever the sign of aLog, so a positive
        // dt decays the state: aLog = 0 and dt = 0.1 give about 0.905.
        const float dA = std::exp(-std::exp(a.aLog[h]) * dt);
        convert(at(a.x, n * a.Dh, a.xType), a.xType, x, Elem::f32, a.Dh, isa);
        convert(at(a.b, g * a.Ds, a.bType), a.bType, bRow, Elem::f32, a.Ds, isa);
        convert(at(a.c, g * a.Ds, a.cType), a.cType, cRow, Elem::f32, a.Ds, isa);
        for (int64_t p = 0; p < a.Dh; ++p) xdt[p] = x[p] * dt;
        const float* in = nullptr;
        // A null state leaves in null, which the row functions take as zeros.
        if (a.stateIn) {
            if (a.stateInType == Elem::f32) {
                in = static_cast<const float*>(a.stateIn) + n * cells;
            } else {
                convert(at(a.stateIn, n * cells, a.stateInType), a.stateInType, stateIn, Elem::f32, cells, isa);
                in = stateIn;
            }
        }
        float* out = a.stateOutType == Elem::f32 ? static_cast<float*>(a.stateOut) + n * cells : stateOut;
        rows(in, out, a.Dh, a.Ds, bRow, cRow, xdt, dA, acc);
        if (out == stateOut)
            convert(stateOut, Elem::f32, at(a.stateOut, n * cells, a.stateOutType), a.stateOutType, cells, isa);
        const float skip = a.d[h];
        // The skip term uses x without dt, which is why x keeps its own section next to xdt.
        for (int64_t p = 0; p < a.Dh; ++p) acc[p] += skip * x[p];
        convert(acc, Elem::f32, at(a.y, n * a.Dh, a.yType), a.yType, a.Dh, isa);
    });
}

}  // namespace tensor::kernels
