// Matrix products. Float32 runs through single-threaded BLAS calls partitioned across the worker pool
// (BLAS's own threads would oversubscribe the cores when several generations run at once); half-precision
// operands are widened to float32 block by block, so the product accumulates in float32 and rounds once.

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>

#include "support/error.h"
#include "tensor/internal/copy.h"
#include "tensor/internal/elementwise.h"
#include "tensor/kernels/kernels.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"

namespace tensor {

using namespace detail;

namespace {

void initBlas() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

// A 2-D operand: element (i, j) at p[i * rs + j * cs].
template <class T>
struct Mat {
    const T* p;
    int64_t rs;
    int64_t cs;
};

// Widens rows [r0, r1) x cols [c0, c1) of m into dense row-major float32.
template <class T>
void widen(const Mat<T>& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1, float* out) {
    const int64_t w = c1 - c0;
    for (int64_t i = r0; i < r1; ++i) {
        const T* row = m.p + i * m.rs;
        float* o = out + (i - r0) * w;
        if (m.cs == 1) {
            for (int64_t j = 0; j < w; ++j) o[j] = static_cast<float>(row[c0 + j]);
        } else {
            for (int64_t j = 0; j < w; ++j) o[j] = static_cast<float>(row[(c0 + j) * m.cs]);
        }
    }
}

bool blasLayout(int64_t rs, int64_t cs, int64_t rows, int64_t cols, CBLAS_TRANSPOSE& trans, int64_t& ld) {
    if (cs == 1 && (rs >= std::max<int64_t>(cols, 1) || rows == 1)) {
        trans = CblasNoTrans;
        ld = std::max<int64_t>({rs, cols, 1});
        return true;
    }
    if (rs == 1 && (cs >= std::max<int64_t>(rows, 1) || cols == 1)) {
        trans = CblasTrans;
        ld = std::max<int64_t>({cs, rows, 1});
        return true;
    }
    return false;
}

// C[m, n] (row-major, leading dimension ldc) = A[m, k] @ B[k, n] for columns [n0, n1) of B.
void sgemmF32(const Mat<float>& A, const Mat<float>& B, float* C, int64_t ldc, int64_t M, int64_t K, int64_t n0,
              int64_t n1, std::vector<float>& scratch) {
    const int64_t nc = n1 - n0;
    if (M == 0 || nc == 0) return;
    if (K == 0) {
        for (int64_t i = 0; i < M; ++i) std::fill(C + i * ldc + n0, C + i * ldc + n1, 0.0f);
        return;
    }
    CBLAS_TRANSPOSE ta, tb;
    int64_t lda, ldb;
    const float* pa = A.p;
    if (!blasLayout(A.rs, A.cs, M, K, ta, lda)) {
        scratch.resize(static_cast<size_t>(M * K));
        widen(A, 0, M, 0, K, scratch.data());
        pa = scratch.data();
        ta = CblasNoTrans;
        lda = K;
    }
    Mat<float> Bc{B.p + n0 * B.cs, B.rs, B.cs};
    std::vector<float> bScratch;
    const float* pb = Bc.p;
    if (!blasLayout(Bc.rs, Bc.cs, K, nc, tb, ldb)) {
        bScratch.resize(static_cast<size_t>(K * nc));
        widen(Bc, 0, K, 0, nc, bScratch.data());
        pb = bScratch.data();
        tb = CblasNoTrans;
        ldb = nc;
    }
    cblas_sgemm(CblasRowMajor, ta, tb, static_cast<int>(M), static_cast<int>(nc), static_cast<int>(K), 1.0f, pa,
                static_cast<int>(lda), pb, static_cast<int>(ldb), 0.0f, C + n0, static_cast<int>(ldc));
}

// The same for half operands: A widened once by the caller, B widened per column block.
template <class T>
void sgemmHalf(const Mat<float>& A, const Mat<T>& B, float* C, int64_t ldc, int64_t M, int64_t K, int64_t n0,
               int64_t n1) {
    const int64_t nc = n1 - n0;
    if (M == 0 || nc == 0) return;
    // Widen B's block as [nc, K] (the transpose) when B's rows of the block are contiguous along K.
    std::vector<float> wb(static_cast<size_t>(K * nc));
    Mat<float> Bw;
    if (B.rs == 1) {
        Mat<T> Bt{B.p + n0 * B.cs, B.cs, B.rs};  // [nc, K] view
        widen(Bt, 0, nc, 0, K, wb.data());
        Bw = Mat<float>{wb.data(), 1, K};
    } else {
        Mat<T> Bc{B.p + n0 * B.cs, B.rs, B.cs};
        widen(Bc, 0, K, 0, nc, wb.data());
        Bw = Mat<float>{wb.data(), nc, 1};
    }
    std::vector<float> scratch;
    sgemmF32(A, Bw, C + n0, ldc, M, K, 0, nc, scratch);
}

// One product into row-major float32 C (leading dimension N), parallel over column blocks when large.
template <class T>
void product(const Mat<T>& A, const Mat<T>& B, float* C, int64_t M, int64_t K, int64_t N, bool parallel) {
    std::vector<float> aWide;
    Mat<float> Af;
    if constexpr (std::is_same_v<T, float>) {
        Af = A;
    } else {
        aWide.resize(static_cast<size_t>(M * K));
        widen(A, 0, M, 0, K, aWide.data());
        Af = Mat<float>{aWide.data(), K, 1};
    }
    // Few rows against half weights stored as contiguous [N, K] rows: the dense kernel reads the weights
    // once, in their own dtype, instead of widening them first. (Its rows are K apart: a strided view whose
    // columns lie further apart takes the general path.)
    if constexpr (!std::is_same_v<T, float>) {
        if (M <= 8 && B.rs == 1 && (B.cs == K || N == 1) && K > 0) {
            const auto elem = std::is_same_v<T, float16_t> ? kernels::Elem::f16 : kernels::Elem::bf16;
            kernels::denseMatmulT(Af.p, M, Af.rs, B.p, elem, N, K, C, N);
            return;
        }
    }
    // Rows [m0, m1) and columns [n0, n1) of C.
    auto block = [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
        const Mat<float> Ab{Af.p + m0 * Af.rs, Af.rs, Af.cs};
        if constexpr (std::is_same_v<T, float>) {
            std::vector<float> scratch;
            sgemmF32(Ab, B, C + m0 * N, N, m1 - m0, K, n0, n1, scratch);
        } else {
            sgemmHalf<T>(Ab, B, C + m0 * N, N, m1 - m0, K, n0, n1);
        }
    };
    const int64_t work = M * N * std::max<int64_t>(K, 1);
    if (parallel && work >= (int64_t{1} << 20) && N < 32 && M >= 64) {
        // Few columns over many rows (a prompt through an adapter's first matrix): blocks of rows, each
        // carrying about 2^19 multiply-adds, where one block of columns left the product to one thread.
        const int64_t rows = std::max<int64_t>(16, (int64_t{1} << 19) / std::max<int64_t>(N * K, 1));
        parallelFor(0, M, rows, [&](int64_t lo, int64_t hi) { block(lo, hi, 0, N); });
        return;
    }
    if (!parallel || work < (int64_t{1} << 20) || N < 32) {
        block(0, M, 0, N);
        return;
    }
    // Column blocks of at least 16 columns, sized so each carries about 2^19 multiply-adds.
    int64_t grain = std::max<int64_t>(16, (int64_t{1} << 19) / std::max<int64_t>(M * K, 1));
    grain = (grain + 15) / 16 * 16;
    parallelFor(0, N, grain, [&](int64_t lo, int64_t hi) { block(0, M, lo, hi); });
}

Dtype productDtype(const Array& a, const Array& b, const char* op) {
    const Dtype d = promoteTypes(a.dtype(), b.dtype());
    if (d != Dtype::float32 && d != Dtype::float16 && d != Dtype::bfloat16) {
        fail(std::string(op) + ": needs float32, float16 or bfloat16 operands, got " +
             std::string(dtypeName(a.dtype())) + " and " + std::string(dtypeName(b.dtype())));
    }
    return d;
}

// Batched products out[i] = A[ai[i]] @ B[bi[i]], where ai/bi are element offsets of each operand's matrix.
void batchedProducts(const Array& a, const Array& b, const std::vector<int64_t>& aOff, const std::vector<int64_t>& bOff,
                     Array& out, int64_t M, int64_t K, int64_t N) {
    const Dtype d = out.dtype();
    const int64_t count = static_cast<int64_t>(aOff.size());
    Array result32 = d == Dtype::float32 ? out : makeArray(out.shape(), Dtype::float32);
    float* pc = outData<float>(result32);
    const int64_t ars = a.strides()[a.ndim() - 2], acs = a.strides()[a.ndim() - 1];
    const int64_t brs = b.strides()[b.ndim() - 2], bcs = b.strides()[b.ndim() - 1];
    dispatchDtype(d, [&]<class T>() {
        if constexpr (std::is_same_v<T, float> || std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>) {
            const T* pa = inData<T>(a);
            const T* pb = inData<T>(b);
            auto one = [&](int64_t i, bool parallel) {
                product<T>(Mat<T>{pa + aOff[i], ars, acs}, Mat<T>{pb + bOff[i], brs, bcs}, pc + i * M * N, M, K, N,
                           parallel);
            };
            if (count == 1) {
                one(0, true);
            } else {
                const int64_t per = std::max<int64_t>(M * N * std::max<int64_t>(K, 1), 1);
                parallelFor(0, count, std::max<int64_t>(1, (int64_t{1} << 19) / per), [&](int64_t lo, int64_t hi) {
                    for (int64_t i = lo; i < hi; ++i) one(i, false);
                });
            }
        }
    });
    if (d != Dtype::float32) {
        assignInto(out, result32);
    }
}

// Element offsets of each batch matrix of x viewed with the batch shape `batch` (broadcast).
std::vector<int64_t> batchOffsets(const Array& x, const Shape& batch) {
    const int nb = x.ndim() - 2;
    Shape own(x.shape().begin(), x.shape().begin() + nb);
    Strides st(x.strides().begin(), x.strides().begin() + nb);
    const size_t lead = batch.size() - own.size();
    int64_t count = 1;
    for (int32_t d : batch) count *= d;
    std::vector<int64_t> offs(static_cast<size_t>(count), 0);
    std::vector<int32_t> idx(batch.size(), 0);
    for (int64_t i = 0; i < count; ++i) {
        int64_t o = 0;
        for (size_t k = 0; k < own.size(); ++k) {
            if (own[k] != 1) o += idx[lead + k] * st[k];
        }
        offs[static_cast<size_t>(i)] = o;
        for (size_t k = batch.size(); k-- > 0;) {
            if (++idx[k] < batch[k]) break;
            idx[k] = 0;
        }
    }
    return offs;
}

}  // namespace

Array matmulCompute(const Array& a0, const Array& b0);

Array matmul(const Array& a0, const Array& b0, StreamOrDevice) {
    return recordOp("matmul", {&a0, &b0}, [&] { return matmulCompute(a0, b0); });
}

Array matmulCompute(const Array& a0, const Array& b0) {
    checkValid(a0, "matmul");
    checkValid(b0, "matmul");
    initBlas();
    if (a0.ndim() == 0 || b0.ndim() == 0) fail("matmul: operands must have at least one dimension");
    const Dtype d = productDtype(a0, b0, "matmul");
    Array a = a0.dtype() == d ? a0 : astype(a0, d);
    Array b = b0.dtype() == d ? b0 : astype(b0, d);
    const bool aVec = a.ndim() == 1, bVec = b.ndim() == 1;
    if (aVec) a = expandDims(a, 0);
    if (bVec) b = expandDims(b, 1);
    const int64_t M = a.shape(-2), K = a.shape(-1), N = b.shape(-1);
    if (b.shape(-2) != K) {
        fail("matmul: inner dimensions differ: " + shapeToString(a0.shape()) + " @ " + shapeToString(b0.shape()));
    }
    Shape batchA(a.shape().begin(), a.shape().end() - 2), batchB(b.shape().begin(), b.shape().end() - 2);
    Shape batch;
    try {
        batch = broadcastShapes(batchA, batchB);
    } catch (const brevon::Error&) {
        fail("matmul: batch shapes of " + shapeToString(a0.shape()) + " and " + shapeToString(b0.shape()) +
             " do not broadcast");
    }
    Shape outShape = batch;
    outShape.push_back(static_cast<int32_t>(M));
    outShape.push_back(static_cast<int32_t>(N));
    Array out = makeArray(outShape, d);
    if (out.size() > 0) {
        // A single shared right operand: fold a's batch into its rows when a's layout allows it.
        int64_t bBatch = 1;
        for (int32_t x : batchB) bBatch *= x;
        if (bBatch == 1 && !batchA.empty() && batch == batchA) {
            Shape flat{static_cast<int32_t>(a.size() / K), static_cast<int32_t>(K)};
            Array af = reshape(a, flat);
            Array bf = reshape(b, {static_cast<int32_t>(K), static_cast<int32_t>(N)});
            Array of = makeView(out, {flat[0], static_cast<int32_t>(N)}, {N, 1}, 0);
            batchedProducts(af, bf, {0}, {0}, of, flat[0], K, N);
        } else {
            std::vector<int64_t> ao = batchOffsets(a, batch), bo = batchOffsets(b, batch);
            batchedProducts(a, b, ao, bo, out, M, K, N);
        }
    }
    if (aVec) out = squeeze(out, -2);
    if (bVec) out = squeeze(out, -1);
    return out;
}

Array addmm(const Array& c, const Array& a, const Array& b, float alpha, float beta, StreamOrDevice) {
    Array p = matmul(a, b);
    if (alpha != 1.0f) p = p * alpha;
    Array cc = beta == 1.0f ? c : c * beta;
    return add(cc, p);
}

Array gatherMMCompute(const Array& a0, const Array& b0, const std::optional<Array>& lhsIndices,
                      const std::optional<Array>& rhsIndices);

Array gatherMM(const Array& a0, const Array& b0, const std::optional<Array>& lhsIndices,
               const std::optional<Array>& rhsIndices, bool sortedIndices, StreamOrDevice) {
    return recordOp(
        "gatherMM", {&a0, &b0}, [&] { return gatherMMCompute(a0, b0, lhsIndices, rhsIndices); },
        [&](OpRecord& r) {
            // Absent index arrays are reported as empty handles.
            r.inputs.push_back(lhsIndices ? *lhsIndices : Array());
            r.inputs.push_back(rhsIndices ? *rhsIndices : Array());
            r.ints = {sortedIndices};
        });
}

Array gatherMMCompute(const Array& a0, const Array& b0, const std::optional<Array>& lhsIndices,
                      const std::optional<Array>& rhsIndices) {
    checkValid(a0, "gatherMM");
    checkValid(b0, "gatherMM");
    initBlas();
    if (a0.ndim() < 2 || b0.ndim() < 2) fail("gatherMM: operands must have at least two dimensions");
    const Dtype d = productDtype(a0, b0, "gatherMM");
    Array a = a0.dtype() == d ? a0 : astype(a0, d);
    Array b = b0.dtype() == d ? b0 : astype(b0, d);
    const int64_t M = a.shape(-2), K = a.shape(-1), N = b.shape(-1);
    if (b.shape(-2) != K) {
        fail("gatherMM: inner dimensions differ: " + shapeToString(a0.shape()) + " and " + shapeToString(b0.shape()));
    }
    Shape batchA(a.shape().begin(), a.shape().end() - 2), batchB(b.shape().begin(), b.shape().end() - 2);
    auto ownPositions = [](const Shape& batch) {
        int32_t n = 1;
        for (int32_t x : batch) n *= x;
        return reshape(arange(0, n, 1, Dtype::int64), batch);
    };
    Array lhs = lhsIndices ? *lhsIndices : ownPositions(batchA);
    Array rhs = rhsIndices ? *rhsIndices : ownPositions(batchB);
    Shape batch;
    try {
        batch = broadcastShapes(lhs.shape(), rhs.shape());
    } catch (const brevon::Error&) {
        fail("gatherMM: index shapes " + shapeToString(lhs.shape()) + " and " + shapeToString(rhs.shape()) +
             " do not broadcast");
    }
    int64_t na = 1, nb = 1;
    for (int32_t x : batchA) na *= x;
    for (int32_t x : batchB) nb *= x;
    auto li = contiguous(broadcastTo(lhs, batch)).toVector<int64_t>();
    auto ri = contiguous(broadcastTo(rhs, batch)).toVector<int64_t>();
    std::vector<int64_t> aBase = batchOffsets(a, batchA), bBase = batchOffsets(b, batchB);
    std::vector<int64_t> ao(li.size()), bo(ri.size());
    for (size_t i = 0; i < li.size(); ++i) {
        if (li[i] < 0 || li[i] >= na) fail("gatherMM: lhs index " + std::to_string(li[i]) + " out of range");
        if (ri[i] < 0 || ri[i] >= nb) fail("gatherMM: rhs index " + std::to_string(ri[i]) + " out of range");
        ao[i] = aBase[static_cast<size_t>(li[i])];
        bo[i] = bBase[static_cast<size_t>(ri[i])];
    }
    Shape outShape = batch;
    outShape.push_back(static_cast<int32_t>(M));
    outShape.push_back(static_cast<int32_t>(N));
    Array out = makeArray(outShape, d);
    if (out.size() > 0) batchedProducts(a, b, ao, bo, out, M, K, N);
    return out;
}

}  // namespace tensor
