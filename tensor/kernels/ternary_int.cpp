/*
 * Multiplies float rows by packed ternary matrices using integer arithmetic. Each input row is
 * first rounded to int8 with its own scale; chunks of packed rows are then multiplied by these
 * integers, and the sums are scaled back to float. The rounding is done once and shared by the
 * tasks, and must finish before the chunks read it. Rows with no usable scale are marked in the
 * first pass and go through ternaryMatmul at the end.
 */
#include "tensor/kernels/ternary_int.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/error.h"
#include "tensor/kernels/internal/ternary_int_rows.h"
#include "tensor/kernels/parallel.h"

namespace tensor::kernels {

namespace {

// Returns a NaN at once, because std::max(a, NaN) would keep a and hide it. The caller's
// finiteness test then sends the row to the float formula.
float absMaxReference(const float* x, int64_t n) {
    float a = 0.0f;
    for (int64_t c = 0; c < n; ++c) {
        const float v = std::fabs(x[c]);
        if (std::isnan(v)) return v;
        a = std::max(a, v);
    }
    return a;
}

int32_t roundRowReference(const float* x, int64_t n, float s, int8_t* q) {
    int32_t sum = 0;
    for (int64_t c = 0; c < n; ++c) {
        // Clamping keeps the result in the symmetric range -127 to 127 even if the rounded product
        // slightly exceeds it. In the default rounding mode ties go to even, so 2.5 becomes 2.
        const auto r = static_cast<int32_t>(std::nearbyint(std::clamp(x[c] * s, -127.0f, 127.0f)));
        q[c] = static_cast<int8_t>(r);
        sum += r;
    }
    return sum;
}

// Each byte holds one 2-bit code for each of four outputs, lowest bits first. Byte 0x91 holds 1,
// 0, 1, 2, so q = 5 adds 5, 0, 5 and 10. Codes are one above their weights, and the caller's
// subtraction of Σ q turns these into 0, -5, 0 and 5.
void rowsReference(const int8_t* q, int64_t M, int64_t ldq, const uint8_t* w, int64_t K, int64_t r0, int64_t r1,
                   int32_t* sums, int64_t lds) {
    for (int64_t m = 0; m < M; ++m) {
        for (int64_t r = r0; r < r1; ++r) {
            int32_t s[4] = {0, 0, 0, 0};
            for (int64_t c = 0; c < K; ++c) {
                const unsigned byte = w[r * K + c];
                for (int j = 0; j < 4; ++j) s[j] += q[m * ldq + c] * static_cast<int32_t>((byte >> (2 * j)) & 3u);
            }
            for (int j = 0; j < 4; ++j) sums[m * lds + 4 * (r - r0) + j] = s[j];
        }
    }
}

const internal::TernaryIntKernels& kernelsFor(Isa isa) {
    static const internal::TernaryIntKernels reference{absMaxReference, roundRowReference, rowsReference};
    if (!isaSupported(isa))
        throw brevon::Error(brevon::ErrorKind::internal, std::string("ternary product: the ") + isaName(isa) +
                                                             " kernels are not supported on this CPU");
    switch (isa) {
        case Isa::avx2:
            return internal::ternaryIntAvx2();
        case Isa::avx512:
            return internal::ternaryIntAvx512();
        case Isa::reference:
            break;
    }
    return reference;
}

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// One input row rounded to int8, with what turns its integer sums into outputs.
struct RoundedRow {
    bool integer = false;  // false: the row takes the float formula
    int32_t sum = 0;       // Σ q, subtracted so that codes become weights
    double step = 0;       // a / 127
};

}  // namespace

void ternaryMatmulInt8(const float* x, int64_t M, int64_t ldx, const uint8_t* packed, int64_t inFeatures,
                       int64_t outFeatures, float scale, float* y, int64_t ldy, Isa isa) {
    const TernaryTask task{packed, outFeatures, scale, y, ldy};
    ternaryMatmulInt8(x, M, ldx, inFeatures, std::span<const TernaryTask>(&task, 1), isa);
}

void ternaryMatmulInt8(const float* x, int64_t M, int64_t ldx, int64_t inFeatures, std::span<const TernaryTask> tasks,
                       Isa isa) {
    // Counts packed rows, each covering four outputs. The loop also validates every task before
    // any output is written.
    int64_t totalQ = 0;
    for (const TernaryTask& t : tasks) {
        if (inFeatures <= 0 || inFeatures % 4 != 0 || t.outFeatures <= 0 || t.outFeatures % 4 != 0) {
            throw brevon::Error(brevon::ErrorKind::invalidInput,
                                "ternary product: input width " + std::to_string(inFeatures) + " and output width " +
                                    std::to_string(t.outFeatures) + " must be positive multiples of 4");
        }
        totalQ += t.outFeatures / 4;
    }
    const internal::TernaryIntKernels& k = kernelsFor(isa);
    if (M <= 0 || tasks.empty()) return;
    const int64_t K = inFeatures;

    thread_local std::vector<int8_t> q;
    thread_local std::vector<RoundedRow> rows;
    // Zeroing matters: all-zero rows and float-formula rows skip roundRow, yet their q is still
    // passed to the integer kernel.
    q.assign(static_cast<size_t>(M * K), 0);
    rows.assign(static_cast<size_t>(M), RoundedRow{});
    // The tasks use these raw pointers because naming a thread_local vector inside the lambda
    // would reach the worker thread's own copy, not this one.
    int8_t* const qData = q.data();
    RoundedRow* const rowData = rows.data();
    // From 16 rows on, each row is its own task; fewer rows are handled in a single task.
    parallelFor(M >= 16 ? M : 1, [&](int64_t task) {
        const int64_t m0 = M >= 16 ? task : 0, m1 = M >= 16 ? task + 1 : M;
        for (int64_t m = m0; m < m1; ++m) {
            const float* xr = x + m * ldx;
            const float a = k.absMax(xr, K);
            RoundedRow& row = rowData[m];
            if (a == 0.0f) {  // all zeros: q = 0 and step 0 give 0 · scale, as the float formula does
                row.integer = true;
                continue;
            }
            const float s = 127.0f / a;
            // Catches NaN and infinite maxima, and also tiny ones: a = 1e-40 makes 127 / a
            // overflow to infinity. The row stays marked for the float formula.
            if (!std::isfinite(a) || !std::isfinite(s)) continue;
            row.integer = true;
            row.sum = k.roundRow(xr, K, s, qData + m * K);
            row.step = static_cast<double>(a) / 127.0;
        }
    });

    // Chunks of packed rows of at most 32 KiB of codes, at least four per thread over all tasks.
    const int64_t per =
        std::max<int64_t>(1, std::min(std::max<int64_t>(1, 32768 / K), ceilDiv(totalQ, 4 * parallelThreads())));
    // A half-open range of packed rows within one task. With K = 4096 the size cap allows 8 packed
    // rows, or 32 outputs, per chunk.
    struct Chunk {
        const TernaryTask* task;
        int64_t r0, r1;
    };
    thread_local std::vector<Chunk> chunks;
    chunks.clear();
    for (const TernaryTask& t : tasks)
        for (int64_t r0 = 0; r0 < t.outFeatures / 4; r0 += per)
            chunks.push_back({&t, r0, std::min(t.outFeatures / 4, r0 + per)});
    const Chunk* const chunkData = chunks.data();
    parallelFor(static_cast<int64_t>(chunks.size()), [&](int64_t c) {
        const Chunk& chunk = chunkData[c];
        const TernaryTask& t = *chunk.task;
        const int64_t r0 = chunk.r0, r1 = chunk.r1, width = 4 * (r1 - r0), Q = t.outFeatures / 4;
        thread_local std::vector<int32_t> sums;
        // Sized for this chunk and private to the thread that runs it, so chunks never share sums.
        sums.resize(static_cast<size_t>(M * width));
        k.rows(qData, M, K, t.packed, K, r0, r1, sums.data(), width);
        for (int64_t m = 0; m < M; ++m) {
            const RoundedRow& row = rowData[m];
            if (!row.integer) continue;
            const int32_t* s = sums.data() + m * width;
            float* out = t.y + m * t.ldy;
            // The four outputs of a packed row lie Q apart: with 16 outputs, Q is 4 and r = 1
            // writes 1, 5, 9 and 13. Chunks cover separate ranges of r, so they write different
            // elements.
            for (int64_t r = r0; r < r1; ++r)
                for (int64_t j = 0; j < 4; ++j)
                    out[r + j * Q] =
                        static_cast<float>(static_cast<double>(s[4 * (r - r0) + j] - row.sum) * row.step) * t.scale;
        }
    });

    for (int64_t m = 0; m < M; ++m) {
        // Handles the marked rows one at a time for each task; the integer pass left their outputs
        // untouched.
        if (rowData[m].integer) continue;
        for (const TernaryTask& t : tasks)
            ternaryMatmul(x + m * ldx, 1, ldx, t.packed, K, t.outFeatures, t.scale, t.y + m * t.ldy, t.ldy, isa);
    }
}

}  // namespace tensor::kernels
