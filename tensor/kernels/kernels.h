#pragma once

// CPU kernels of the tensor core on raw, row-major buffers. Each kernel has a scalar reference and
// AVX2+FMA / AVX-512 variants; the variant is chosen once per process from the CPU's features, and
// BREVON_TENSOR_KERNELS=reference (or avx2, avx512) forces one for debugging. Every entry point also
// takes an explicit Isa so tests can compare each variant with the reference.
//
// All products and reductions accumulate in float32. Half inputs (float16, bfloat16) are widened on
// load and rounded once on store. Quantized weights are never dequantized into a full copy: products
// unpack them in registers, or (for prefill) into tiles that fit the caches.
//
// Thread safety: every kernel is re-entrant; large kernels split their work over the core's worker
// pool (kernels/parallel.h).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tensor::kernels {

enum class Isa { reference, avx2, avx512 };

// The variant picked for this process (features and BREVON_TENSOR_KERNELS), computed once.
Isa activeIsa();
bool isaSupported(Isa isa);
const char* isaName(Isa isa);

// Element types a kernel reads or writes directly.
enum class Elem : uint8_t { f32, f16, bf16, u8 };
size_t elemSize(Elem e);

// Converts n elements between float types (f32, f16, bf16), rounding to nearest even.
void convert(const void* in, Elem inType, void* out, Elem outType, int64_t n, Isa isa = activeIsa());

// out[i] = a[i] op b[i] for n elements of one float type (f32, f16, bf16): computed in float32 and rounded
// once to the type, as the element-wise ops compute it.
enum class Arith : uint8_t { add, subtract, multiply };
void arithmetic(Arith op, const void* a, const void* b, Elem type, void* out, int64_t n, Isa isa = activeIsa());

// ---- Quantization ----------------------------------------------------------------------------------

enum class QuantMode { affine, mxfp4, mxfp8, nvfp4 };
const char* quantModeName(QuantMode mode);

struct QuantFormat {
    QuantMode mode = QuantMode::affine;
    int bits = 4;
    int groupSize = 64;
};

// Throws brevon::Error naming mode, bits and group size when the combination is unsupported.
// Affine: bits 1, 2, 3, 4, 5, 6, 8 with groups 32, 64, 128; mxfp4: 4/32; mxfp8: 8/32; nvfp4: 4/16.
void checkFormat(const QuantFormat& format);

// The element type of the scales of a format: affine scales (and biases) have the weight's float type,
// the mx/nv modes store one byte per group (E8M0 exponent, or an E4M3 float for nvfp4).
inline bool formatHasBiases(const QuantFormat& f) { return f.mode == QuantMode::affine; }

// A quantized matrix of `rows` × `cols` logical elements, quantized along cols. Element j of a row sits
// at bit j·bits of the row's bit stream, read as little-endian uint32 words, least significant bit
// first (3-, 5- and 6-bit values straddle words). Row r's words start at packed + r·cols·bits/32, its
// scales (and biases) at scales + r·cols/groupSize. Affine: w = scale·q + bias. mx/nv: w = scale·e.
struct QMatrix {
    const uint32_t* packed = nullptr;
    const void* scales = nullptr;
    const void* biases = nullptr;  // affine only
    Elem scaleType = Elem::f32;    // f32/f16/bf16 for affine, u8 for the mx/nv modes
    QuantFormat format;
    int64_t rows = 0;
    int64_t cols = 0;
    // Optional: the same 1-bit (or, AVX-512, 4-bit) weights in the layout of writeLutLayout, for the kernels
    // that read it, and with them their bfloat16 scales in the order of writeLutScales (and biases,
    // writeLutBiases).
    const uint8_t* lutPacked = nullptr;
    const uint16_t* lutScales = nullptr;
    const uint16_t* lutBiases = nullptr;
    bool lutWords = false;  // lutPacked is in the AVX-512 variant's word layout (below)

    int64_t wordsPerRow() const { return cols * format.bits / 32; }
    int64_t groupsPerRow() const { return cols / format.groupSize; }
};

// Quantizes `rows` rows of `cols` floats. Scales (and biases) are written in `scaleType` (the weight's
// float type for affine; must be u8 for the mx/nv modes). Affine groups use min/max scaling; an
// all-equal group (all zeros included) gets a finite scale and reproduces its value exactly.
void quantize(const float* w, int64_t rows, int64_t cols, const QuantFormat& format, Elem scaleType, uint32_t* packed,
              void* scales, void* biases);

// 1-bit weights as the table products read them without transposing them. AVX2: per block of 16 rows
// and chunk of 256 columns, 512 bytes, byte 32·j + 16·h + r holding byte 16·h + j of row r's 32 in the
// chunk. AVX-512 (QMatrix::lutWords): per block of 32 rows and 16 columns, 64 bytes, bytes 2·r and 2·r + 1
// holding row r's two bytes of them. lutLayoutBytes is the size of the copy of w for the variant of `isa`,
// or 0 where it has no use for one (it serves affine 1-bit weights with groups of 32, 64 or 128, rows a
// multiple of 16 (AVX2) or 32 (AVX-512) and columns of 256).
// 4-bit weights on AVX-512 with VNNI (bfloat16 scales, groups of 32, 64 or 128, rows a multiple of 32): per
// block of 32 rows, each dword (8 codes) column of the rows side by side, dword c of row r at c·32 + r.
size_t lutLayoutBytes(const QMatrix& w, Isa isa = activeIsa());
void writeLutLayout(const QMatrix& w, uint8_t* out, Isa isa = activeIsa());
// The bfloat16 scales of such weights as the table products read them instead of transposing them: per
// block of 16 rows (AVX2) or 32 (AVX-512) and group, the rows' scales (AVX2: rows 0-3, 8-11, 4-7, 12-15;
// AVX-512: in order). lutScalesBytes is the size of that copy, or 0 where lutLayoutBytes is or the scales
// are not bfloat16. Where a copy is given (QMatrix::lutScales), every product of w reads the scales from it.
size_t lutScalesBytes(const QMatrix& w, Isa isa = activeIsa());
void writeLutScales(const QMatrix& w, uint16_t* out, Isa isa = activeIsa());
// The AVX-512 variant's copy of the biases of such weights, in the order of its scales (the AVX2 variant
// has no use for one: lutBiasesBytes is 0 there, and where there are no bfloat16 scales or no biases). Where
// a copy is given (QMatrix::lutBiases, with lutScales), every product of w reads the biases from it.
size_t lutBiasesBytes(const QMatrix& w, Isa isa = activeIsa());
void writeLutBiases(const QMatrix& w, uint16_t* out, Isa isa = activeIsa());

// Dequantizes rows [r0, r1) of w into out (row stride ldo), in outType (f32, f16 or bf16).
void dequantize(const QMatrix& w, int64_t r0, int64_t r1, void* out, Elem outType, int64_t ldo, Isa isa = activeIsa());

// One product: y[m, :] = x[m, :] · Wᵀ (transpose) or x[m, :] · W, for m < M. With transpose, W is
// N × K and x is M × K; without, W is K × N. x and y are float32 with row strides ldx and ldy.
// With `out` set, y is also written converted to outType into out (row stride ldo), each part by the
// thread that computed it: the caller then converts nothing and reads half the bytes of a half result.
// With `xHalf` set, x is given in xType (f16 or bf16, the same row stride) and the product converts it into
// the float32 rows at x, a buffer the caller owns; a decode step's threads convert the parts they prepare.
// With `xGate` set as well, x is siluMultiply(xGate, xHalf) in xType (f32 too), made into those rows the
// same way: a gated feed-forward's last projection then makes its input without a pass of its own.
struct QmmTask {
    const float* x = nullptr;
    int64_t M = 0;
    int64_t ldx = 0;
    QMatrix w;
    float* y = nullptr;
    int64_t ldy = 0;
    void* out = nullptr;
    Elem outType = Elem::f32;
    int64_t ldo = 0;
    const void* xHalf = nullptr;
    Elem xType = Elem::f32;
    const void* xGate = nullptr;
};

// Runs a batch of independent products over the worker pool (tasks must not write the same output).
void quantizedMatmul(std::span<const QmmTask> tasks, bool transpose, Isa isa = activeIsa());

// ---- Dense half-precision product (decode with unquantized weights) ---------------------------------

// y[m, n] = Σ_k x[m, k] · W[n, k] for W of N × K in wType (f32, f16 or bf16), x float32 M × K.
void denseMatmulT(const float* x, int64_t M, int64_t ldx, const void* w, Elem wType, int64_t N, int64_t K, float* y,
                  int64_t ldy, Isa isa = activeIsa());

// ---- Low-rank update (an adapter's, on a few rows) ---------------------------------------------------

// out[m, n] = y[m, n] + scale · Σ_j u[m, j] · b[j, n] with u[m, j] = Σ_k x[m, k] · a[k, j], for a [K, R] and b [R, N]
// float32 row-major, y of yType (rows ldy apart; none when null) and out float32 (rows ldo apart).
struct LowRankTask {
    const float* a = nullptr;
    const float* b = nullptr;
    int64_t R = 0, N = 0;
    float scale = 1.0f;
    const void* y = nullptr;
    Elem yType = Elem::f32;
    int64_t ldy = 0;
    float* out = nullptr;
    int64_t ldo = 0;
};
// The updates of one float32 x (M rows of K, ldx apart), in one pass over the pool. Every sum runs in one order of
// its own, whatever M, the other tasks and the thread count, so a row's result is the one it gets alone.
void lowRankUpdate(const float* x, int64_t M, int64_t ldx, int64_t K, std::span<const LowRankTask> tasks);

// ---- Ternary product -------------------------------------------------------------------------------

// y[m, o] = scale · Σ_c x[m, c] · (code(o, c) − 1) for m < M and o < outFeatures, where byte [r, c] of
// `packed` ([outFeatures / 4, inFeatures], row-major) holds the 2-bit codes of outputs r, r + Q, r + 2Q and
// r + 3Q (Q = outFeatures / 4) at bits 0–1, 2–3, 4–5 and 6–7 (code 3 counts as +2). x float32 M × inFeatures
// with row stride ldx; y float32, row stride ldy. Accumulates in float32; every byte is read once per input
// row at most, the codes are never expanded into a matrix. Both widths must be positive multiples of 4
// (brevon::Error otherwise). Work is split over the packed rows.
void ternaryMatmul(const float* x, int64_t M, int64_t ldx, const uint8_t* packed, int64_t inFeatures,
                   int64_t outFeatures, float scale, float* y, int64_t ldy, Isa isa = activeIsa());

// ---- Normalisation, softmax, rotary embeddings ------------------------------------------------------

// out = x · rsqrt(mean(x²) + eps) · weight over each row of n elements (weight may be null).
void rmsNorm(const void* x, Elem xType, const void* weight, Elem wType, float eps, void* out, Elem outType,
             int64_t rows, int64_t n, Isa isa = activeIsa());

// out = (x − mean) · rsqrt(var + eps) · weight + bias over each row (weight and bias may be null).
void layerNorm(const void* x, Elem xType, const void* weight, Elem wType, const void* bias, Elem bType, float eps,
               void* out, Elem outType, int64_t rows, int64_t n, Isa isa = activeIsa());

// Softmax over rows of n elements in float32; a row whose entries are all −inf gives zeros.
void softmax(const void* x, Elem xType, void* out, Elem outType, int64_t rows, int64_t n, Isa isa = activeIsa());

// out[i] = x[i] · sigmoid(x[i]) over n elements, computed in float32.
void silu(const void* x, Elem xType, void* out, Elem outType, int64_t n, Isa isa = activeIsa());
// out = silu(g) · u over n elements of one type, equal to silu followed by the product (the silu rounded
// to the type in between).
void siluMultiply(const void* g, const void* u, Elem type, void* out, int64_t n, Isa isa = activeIsa());

// x viewed as [A, H, T, D] with element strides (strideA, strideH, strideT), the last axis contiguous;
// out is contiguous [A, H, T, D]. Position of (a, t) = offsets[a·offsetCount / A] + t (offsets has
// offsetCount entries: 1, or one per a). The first `dims` features rotate; traditional pairs
// (2i, 2i+1), otherwise (i, i + dims/2). Angle θᵢ = scale·p·invFreq where invFreq = base^(−2i/dims), or
// θᵢ = scale·p / freqs[i] when freqs (dims/2 periods) is given. Angles are float32.
struct RopeArgs {
    const void* x = nullptr;
    Elem xType = Elem::f32;
    int64_t A = 1, H = 1, T = 1, D = 0;
    int64_t strideA = 0, strideH = 0, strideT = 0;
    int dims = 0;
    bool traditional = false;
    float base = 10000.0f;
    float scale = 1.0f;
    const float* freqs = nullptr;
    const int64_t* offsets = nullptr;
    int64_t offsetCount = 1;
    void* out = nullptr;
    Elem outType = Elem::f32;
};
void rope(const RopeArgs& args, Isa isa = activeIsa());
// The cos/sin row rope uses for position p: cos of the dims / 2 angles, then their sines.
void ropeRowCosSin(int64_t dims, float base, float scale, const float* freqs, int64_t p, float* row);

// ---- Attention --------------------------------------------------------------------------------------

enum class MaskKind { none, causal, boolean, additive };

// What a decode step's attention does to its new queries and keys first (AttentionArgs::prep): an RMS norm
// (weights of D in qNormType and kNormType, widened by each task, eps) and then rotary embedding with cos/sin row
// `ropeCS` (ropeRowCosSin) over the first ropeDims elements, each result rounded to the row's type as rmsNorm and rope
// round it. The raw queries are read at q (b, h strides qStride) and written, done, to the attention's q.
struct AttentionPrep {
    const void* q = nullptr;
    int64_t qStride[2] = {0, 0};
    const void* qNorm = nullptr;
    const void* kNorm = nullptr;
    Elem qNormType = Elem::f32, kNormType = Elem::f32;
    float eps = 0.0f;
    const float* ropeCS = nullptr;
    int64_t ropeDims = 0;
    bool ropeTraditional = false;
};

// q [B, Hq, L, D], k [B, Hkv, S, D], v [B, Hkv, S, Dv] given by element strides (last axis contiguous);
// out contiguous [B, Hq, L, Dv]. Query head h reads KV head h / (Hq / Hkv). Causal: query i sees key j
// iff j ≤ i + S − L. A boolean mask (uint8, nonzero = attend) or an additive float32 mask is read at
// mask + b·maskStride[0] + h·maskStride[1] + i·maskStride[2] + j·maskStride[3] (0 strides broadcast).
// sinks (float32 [Hq], optional) add exp(sink) to each row's denominator. Rows with no visible key
// (and no sink mass) give zeros.
struct AttentionArgs {
    const void* q = nullptr;
    const void* k = nullptr;
    const void* v = nullptr;
    Elem qType = Elem::f32, kType = Elem::f32, vType = Elem::f32;
    int64_t B = 1, Hq = 1, Hkv = 1, L = 1, S = 1, D = 0, Dv = 0;
    int64_t qStride[3] = {0, 0, 0};  // b, h, l
    int64_t kStride[3] = {0, 0, 0};  // b, h, s
    int64_t vStride[3] = {0, 0, 0};
    float scale = 1.0f;
    MaskKind maskKind = MaskKind::none;
    const void* mask = nullptr;
    int64_t maskStride[4] = {0, 0, 0, 0};
    const float* sinks = nullptr;
    void* out = nullptr;
    Elem outType = Elem::f32;
    // One query position (L = 1) only: rows [B, Hkv] of kType and vType (elements contiguous) for key position
    // S − 1, which the task of each key head writes into k and v (then writable) before it attends.
    const void* kNew = nullptr;
    const void* vNew = nullptr;
    int64_t kNewStride[2] = {0, 0};  // b, h
    int64_t vNewStride[2] = {0, 0};
    // With kNew: the queries' and new keys' norms and rotation, done by the task of their key head (q writable).
    const AttentionPrep* prep = nullptr;
};
void attention(const AttentionArgs& args, Isa isa = activeIsa());
// Several independent attentions (each row of a batch of decode steps on its own cache) in one pass over
// the pool; each gives exactly what attention() gives for it alone.
void attention(std::span<const AttentionArgs> batch, Isa isa = activeIsa());

// ---- Convolution ------------------------------------------------------------------------------------

// out [N, Lout, Cout] = cross-correlation of x [N, L, Cin] with w [Cout, K, Cin/groups] (float32), with
// Lout = (L + 2·padding − dilation·(K − 1) − 1) / stride + 1. Depthwise (groups = Cin = Cout) has a
// SIMD path; other groupings run the direct loop.
struct Conv1dArgs {
    const float* x = nullptr;
    const float* w = nullptr;
    float* out = nullptr;
    int64_t N = 1, L = 0, Cin = 0, Cout = 0, K = 1;
    int stride = 1, padding = 0, dilation = 1, groups = 1;
    int64_t outLength() const { return (L + 2 * padding - dilation * (K - 1) - 1) / stride + 1; }
};
void conv1d(const Conv1dArgs& args, Isa isa = activeIsa());

// ---- Gated delta recurrence -------------------------------------------------------------------------

// For each (batch b, value head h), key head j = h / (Hv / Hk), state S of Dv × Dk in float32, and each
// step t taken (mask null, or mask[b·T + t] nonzero): S ← g·S; kv = S·k; δ = β·(v − kv); S ← S + δ⊗k;
// y = S·q. q, k [B, T, Hk, Dk], v and y [B, T, Hv, Dv], g and beta [B, T, Hv], the states [B, Hv, Dv, Dk],
// all contiguous. stateIn null starts from zeros. A skipped step leaves S unchanged and writes zeros to y.
struct GatedDeltaArgs {
    const void* q = nullptr;
    const void* k = nullptr;
    const void* v = nullptr;
    const void* g = nullptr;
    const void* beta = nullptr;
    const void* stateIn = nullptr;
    const uint8_t* mask = nullptr;
    Elem qType = Elem::f32, kType = Elem::f32, vType = Elem::f32, gType = Elem::f32, betaType = Elem::f32;
    Elem stateInType = Elem::f32;
    int64_t B = 1, T = 0, Hk = 1, Hv = 1, Dk = 0, Dv = 0;
    void* y = nullptr;
    Elem yType = Elem::f32;
    void* stateOut = nullptr;
    Elem stateOutType = Elem::f32;
};
void gatedDelta(const GatedDeltaArgs& args, Isa isa = activeIsa());

}  // namespace tensor::kernels
