#pragma once

// Integer-lane products of affine 1-, 2-, 3-, 4- and 8-bit weights against a few input rows (decode,
// batched decode, short prompts). The activations are quantized once per product to int16 per row and
// group (step max|x| / 32767: relative rounding below 1.5e-5; 4 bits on AVX2 and VNNI machines and 1 bit
// through tables round coarser, below) and shared by every weight row; a weight row is unpacked once per
// pass, in registers, and serves up to four input rows (one at 1 and 2 bits).
//
// 1 and 2 bits: the weight bytes are never expanded to one lane per weight. A vector of weight bytes
// shifted by t·bits and masked gives, in every byte, the code of element t of that byte; it multiplies its
// activation's high byte (signed) and low byte (unsigned) with byte products summed in 16-bit lanes, and
// the two sums combine as 256·high + low. So the activations are split into x8 (high bytes) and x8lo (low
// bytes) laid out per block of 64 weight bytes (kLowBitBlockBytes): position t·64 + i of block b holds
// element b·B + (8 / bits)·i + t (B = 512 for 1 bit, 256 for 2), zero past the row's end. Rows are
// `stride` elements apart (whole blocks).
//
// 3 bits: codes straddle bytes; they are unpacked into 16-bit lanes and multiply x16 in natural order.
//
// 4 and 8 bits: a 16-bit lane of weight bytes holds P = 16 / bits consecutive codes; shifted by t·bits and
// masked, a vector of them gives in every lane the code of element t of that lane (plane t), in 16-bit
// lanes that multiply int16 activations pairwise into 32-bit sums. So x16 is laid out per block of 64
// weight bytes (32·P elements): position t·32 + j of block b holds element b·32·P + P·j + t, zero past the
// row's end. Codes are summed unsigned; the sums are centred on 2^(bits − 1) through `errs` (below), so the
// rounding of x weighs at most 2^(bits − 1) scale steps per element, as if the codes were signed.
//
// 4 bits on AVX2, and on AVX-512 where the CPU has VNNI (lowBitByteActivations): the activations round to
// 127 levels per group, one signed byte each, and multiply the weight codes with byte products. A vector of
// 32 weight bytes holds 64 codes; masked, or shifted by 4 and masked, it gives in every byte the code of its
// even or odd element, so x8 is laid out per block of 64 elements (kByteActBlock): position (r & 1)·32 + r / 2
// holds element r of the block, zero past the row's end. Two byte products per vector and row: on AVX2
// summed into 16-bit lanes (4 · 15 · 127 per lane and vector: four vectors of a group stay below 2^15), then
// pairwise into 32-bit lanes; with VNNI, four at a time straight into 32-bit lanes. Against the int16 form
// this rounds x 258 times coarser (a relative step of 8e-3 of the group's largest value), as products with
// 8-bit activations do, and takes less time per weight on one core (weights in cache: Zen 2, 23 against 31
// cycles per 256 weights; Zen 4 with VNNI, 18.5 against 25.3 TSC cycles for the byte products of the int16
// activations' high and low bytes it replaced, 13.2 against 21.0 per row for four rows); codes are centred
// through `errs` as below. Every machine of either variant rounds 4-bit products' activations alike.
//
// 4 bits on AVX-512 with VNNI, where the weights have a copy in the block layout (writeLutLayout: 32 rows'
// dword columns side by side, scales and biases in block order): each dword's low nibbles, masked, multiply
// one broadcast dword of x8 and its high nibbles, masked in place, another, with dword products straight into
// one 32-bit lane per weight row; a group's sums are then scaled 32 rows at a time, and no sum is reduced
// across lanes. One thread, weights in cache, 1024 x 1024, best of several runs: one input row 5.4-6.1 ->
// 1.4-2.2 TSC cycles a group and row, two to four rows 3.3-4.1 -> 1.0-1.2.
//
// 1 bit with groups of 32, 64 or 128 (the served format) goes through tables instead: per input row and
// every four consecutive activations, the 16 sums of their subsets, indexed by the four weight bits, so a
// byte shuffle looks up four weights of 16 weight rows at once (see "Tables" below). The activations are
// rounded to L = 32767 / gs levels per group (gs = 64: 511, a relative step of 2e-3 of the group's
// largest value) so that a group's sum of gs / 4 table entries fits 16 bits.
//
// Sums are exact integers per group; each group's sum is scaled once by the weight scale times the
// activation step, and its bias by the group's float sum of x. Every variant computes the same integers
// as the scalar form, so results differ only in the order of float additions.
//
// Tables: a row of `lutStride` bytes per input row, in chunks of 256 activations (the last zero-padded).
// Chunk c, column j (0-15) holds 128 bytes: four 32-byte vectors whose 16-byte halves are the tables of
// byte columns j (first half) and 16 + j (second half) of the chunk's 32 weight bytes per row, a byte
// column being 8 activations: vector 0 the low bytes and vector 1 the high bytes of the int16 subset sums
// of the column's first four activations, vectors 2 and 3 those of its last four. Entry i of a table is
// Σ of activation b over the bits b set in i (bit 0: the first of the four), as the bits of a weight byte
// hold its elements from the lowest.
//
// The AVX-512 variant keeps each table as its 16 int16 entries in order (lutWords) and looks them up with
// 16-bit permutes: a vector of 32 weight rows' two bytes of 16 columns (a weight word each), shifted by 0, 4,
// 8 and 12, indexes the tables of its four nibbles for all 32 rows at once (the permute reads five index
// bits: a vector holds two adjacent tables, and the fifth bit, cleared or set, picks one). No byte halves to
// rejoin: about 1.5 times less time per weight than the byte tables on one core (Zen 4, weights in
// cache).

#include <cstdint>
#include <vector>

#include "tensor/kernels/kernels.h"

namespace tensor::kernels::internal {

inline constexpr int64_t kLowBitBlockBytes = 64;

// Activations of one product, prepared by prepareLowBit.
struct LowBitInput {
    int bits = 1;
    int64_t M = 0;
    int64_t stride = 0;             // elements per row of x8 / x16
    const int8_t* x8 = nullptr;     // 1 and 2 bits: high bytes
    const uint8_t* x8lo = nullptr;  // 1 and 2 bits: low bytes
    const int16_t* x16 = nullptr;   // 3, 4 and 8 bits
    const float* steps = nullptr;   // [M, groups]: the quantization step of each row's group
    const float* sums = nullptr;    // [M, groups]: the float sum of x over each row's group
    // 4 and 8 bits, [M, groups]: Σ (x − step·x̂) over each row's group, what the rounding of x dropped;
    // the product adds 2^(bits − 1)·scale times it per group.
    const float* errs = nullptr;
    // 1 bit through tables (lutFormat): the tables of each input row, lutStride bytes apart, and the steps
    // per row and group, lutGroups apart (the groups of the zero-padded last chunk included, step 0).
    const uint8_t* lut = nullptr;
    int64_t lutStride = 0;
    int64_t lutGroups = 0;
    // The AVX-512 variant's tables instead: the 16 entries of each four activations as int16 in order, 32
    // bytes a table, table e / 4 of a row at byte 8·e (zero past K).
    bool lutWords = false;
    // 4 bits against byte activations (lowBitByteActivations): x8 as described above, errs as for 4 bits.
    bool byteActivations = false;
};

// Storage behind a LowBitInput (reused across calls by its owner).
struct LowBitBuffers {
    std::vector<int8_t> x8;
    std::vector<uint8_t> x8lo;
    std::vector<int16_t> x16;
    std::vector<float> steps, errs;
    // The 1-bit tables, each product's in the next slice of a ring (lutSlice): every worker reads the tables,
    // and lines they still held from the last product had to be taken back from their caches one by one
    // before they could be written again (a 2048-wide table took 9.5 us to prepare on a virtual machine, 4.6
    // from a slice last read four products ago; with sixteen slices and each piece's integers in its
    // thread's own buffer (prepareLowBitPiece), a decode step's input was ready 5.4 us into its product on
    // average against 7.4).
    std::vector<uint8_t> lutRing;
    size_t lutAt = 0;
    uint8_t* lutSlice(size_t bytes);
    // The other layouts every worker reads (x8, x8lo, x16) take turns with three spares each, for the same
    // reason (a 2048-wide 4-bit input of a 1.7B decode: 5.0-6.2 -> 4.4-4.9 us to prepare).
    std::vector<int8_t> x8Spare[3];
    std::vector<uint8_t> x8loSpare[3];
    std::vector<int16_t> x16Spare[3];
    int turn = 0;
    void rotate();
    // Buffers that only their own thread reads (a thread's own copy of an input) keep one slice and no
    // spares: taking turns would only write each product's input into lines long gone from the cache.
    bool turns = true;
};

// Quantizes x (M rows of K floats, row stride ldx) for weights of `bits` bits and group size gs, rounding
// with the variant of `isa` (every variant gives the same integers and steps); `sums` ([M, K / gs]) must
// outlive the result. An input with a non-finite value, or a group too small for a step with a finite
// inverse, gives an empty result (M = 0): the caller takes the float path.
LowBitInput prepareLowBit(const float* x, int64_t M, int64_t ldx, int64_t K, int bits, int gs, const float* sums,
                          LowBitBuffers& buffers, Isa isa);

// The same preparation in pieces, for the threads of the product that reads the input to share:
// planLowBit sizes the buffers and points the input at them, prepareLowBitPiece(p) rounds and lays out
// piece p (a range of whole groups of one row), writing that range's group sums first when `sums` is set
// (the [M, K / gs] array the plan's input reads). The input is ready once every piece has returned true;
// any false (as prepareLowBit's empty result) sends the product to the float path.
struct LowBitPlan {
    LowBitInput in;
    uint8_t* lut = nullptr;  // the tables being written
    int64_t K = 0, gs = 0;
    int64_t pieceElems = 0, piecesPerRow = 0, pieces = 0;
};
LowBitPlan planLowBit(int64_t M, int64_t K, int bits, int gs, const float* sums, LowBitBuffers& buffers, Isa isa);
bool prepareLowBitPiece(const LowBitPlan& plan, const float* x, int64_t ldx, int64_t piece, float* sums,
                        LowBitBuffers& buffers, Isa isa);

// One row of K activations rounded per group of gs (a multiple of 8): q[k] = round(x[k] / step), step =
// max|x| / levels of the group (0 for a group of zeros) into steps[g], and, when errs is set,
// Σ (x − step·q) into errs[g]. False for a non-finite value or a step without a finite inverse.
using LowBitRoundFn = bool (*)(const float* x, int64_t K, int gs, float levels, int32_t* q, float* steps, float* errs);
bool lowBitRoundReference(const float* x, int64_t K, int gs, float levels, int32_t* q, float* steps, float* errs);
bool lowBitRoundAvx2(const float* x, int64_t K, int gs, float levels, int32_t* q, float* steps, float* errs);

// Lays out the whole blocks of elements [k0, k1) of one row's integers q (k0 a multiple of the block) for
// 4- or 8-bit weights into the row's x16 (`out`), as the scalar layout does; returns where they end.
int64_t storeWideBlocksAvx2(const int32_t* q, int64_t k0, int64_t k1, int bits, int16_t* out);

// Whether the variant of `isa` rounds the activations of `bits`-bit weights to bytes (4 bits on AVX2, and on
// AVX-512 where the CPU has VNNI); the reference's rows read such an input too.
bool lowBitByteActivations(Isa isa, int bits);
inline constexpr int64_t kByteActBlock = 64;  // elements per block of byte activations (32 weight bytes)
// Lays out elements [k0, k1) of one row's integers q (k0 a multiple of the block) as byte activations into
// the row's x8 (`out`); the vector form writes the same bytes.
void storeByteActs(const int32_t* q, int64_t k0, int64_t k1, int8_t* out, Isa isa);
int64_t storeByteActBlocksAvx2(const int32_t* q, int64_t k0, int64_t k1, int8_t* out);

// Whether 1-bit weights of group size gs go through tables, and the levels their activations round to.
inline bool lutFormat(int bits, int64_t gs) { return bits == 1 && (gs == 32 || gs == 64 || gs == 128); }
inline float lutLevels(int64_t gs) { return static_cast<float>(32767 / gs); }
// The levels per group that the activations of `bits`-bit weights round to on the variant of `isa`.
inline float lowBitLevels(int bits, int64_t gs, Isa isa) {
    return lutFormat(bits, gs) ? lutLevels(gs) : lowBitByteActivations(isa, bits) ? 127.0f : 32767.0f;
}
inline constexpr int64_t kLutChunk = 256;        // activations per chunk of the tables
inline constexpr int64_t kLutChunkBytes = 2048;  // 16 columns of 128 bytes

// Offset in a row of tables of the low bytes of the table of the four activations from element e (a
// multiple of 4); its high bytes are 32 further. Internal linkage: files of every instruction set use it.
static inline int64_t lutEntryOffset(int64_t e) {
    const int64_t c = e / kLutChunk, r = e % kLutChunk, col = r / 8, h = (r / 4) & 1;
    return ((c * 16 + col % 16) * 4 + 2 * h) * 32 + (col / 16) * 16;
}

// Entry i of the table of activations [e, e + 4) of input row m, in either layout.
static inline int16_t lutTableEntry(const LowBitInput& in, int64_t m, int64_t e, unsigned i) {
    const uint8_t* row = in.lut + m * in.lutStride;
    if (in.lutWords) {
        const uint8_t* p = row + 8 * e + 2 * i;
        return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    }
    const uint8_t* base = row + lutEntryOffset(e);
    return static_cast<int16_t>(static_cast<uint16_t>(base[i] | (base[32 + i] << 8)));
}

// Offset within a 512-byte block of writeLutLayout of byte k (0-31) of row r (0-15) of its chunk.
static inline int64_t lutLayoutOffset(int64_t r, int64_t k) { return 32 * (k % 16) + 16 * (k / 16) + r; }

// Position of row r (0-15) among a group's 16 scales in writeLutScales's order: widened a 128-bit lane at a
// time, the first half of the 16 gives rows 0-7 and the second rows 8-15.
static inline int64_t lutScaleSlot(int64_t r) { return (r & 3) | ((r & 4) << 1) | ((r & 8) >> 1); }

// Where the scale of row n and group g (of G) lies in writeLutScales's copy, for blocks of 16 or 32 rows.
static inline int64_t lutScaleOffset(int64_t block, int64_t n, int64_t g, int64_t G) {
    const int64_t b = n / block, r = n % block;
    return (b * G + g) * block + (block == 16 ? lutScaleSlot(r) : r);
}

// Whether w holds 4-bit weights in the AVX-512 variant's block layout (writeLutLayout) with their scales,
// and biases where it has them, in block order: what that variant's 4-bit product reads.
inline bool nibbleLayout(const QMatrix& w) {
    return w.format.bits == 4 && w.lutPacked && w.lutWords && w.lutScales && (!w.biases || w.lutBiases);
}

// Block b of 32 rows of D dwords of 4-bit weights into that layout, through the AVX-512 variant's transposes.
void nibbleLayoutAvx512(const uint32_t* packed, int64_t D, int64_t b, uint32_t* out);

// Bytes [b0, b0 + n) of row r of w from its copy in that layout (w.lutPacked).
static inline void lutLayoutRow(const QMatrix& w, int64_t r, int64_t b0, int64_t n, uint8_t* out) {
    if (w.format.bits == 4) {
        // Blocks of 32 rows, each dword column of the rows side by side.
        const uint8_t* block = w.lutPacked + (r / 32) * 32 * (w.cols / 2);
        for (int64_t i = 0; i < n; ++i) {
            const int64_t b = b0 + i;
            out[i] = block[((b / 4) * 32 + r % 32) * 4 + b % 4];
        }
        return;
    }
    if (w.lutWords) {
        // Blocks of 32 rows, a 64-byte vector per 16 columns holding each row's two bytes of them.
        const uint8_t* block = w.lutPacked + (r / 32) * 32 * (w.cols / 8);
        for (int64_t i = 0; i < n; ++i) {
            const int64_t b = b0 + i;
            out[i] = block[(b / 2) * 64 + 2 * (r % 32) + b % 2];
        }
        return;
    }
    const int64_t chunks = w.cols / kLutChunk;
    const uint8_t* block = w.lutPacked + (r / 16) * chunks * 512;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t b = b0 + i;
        out[i] = block[(b / 32) * 512 + lutLayoutOffset(r % 16, b % 32)];
    }
}

// Writes the tables of one row of K rounded activations q (K a multiple of 32) into out (lutStride bytes,
// the padding zeroed); the vector form writes the same bytes.
using LutTablesFn = void (*)(const int32_t* q, int64_t K, uint8_t* out);
void lutTablesReference(const int32_t* q, int64_t K, uint8_t* out);
void lutTablesAvx2(const int32_t* q, int64_t K, uint8_t* out);
void lutWordTablesAvx2(const int32_t* q, int64_t K, uint8_t* out);  // the word layout (lutWords)

// The 1-bit table product for weight rows [n0, n1) on AVX2 (the AVX-512 form, on word tables, is
// lowBitRowsAvx512's own).
void lutRowsAvx2(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy);
// Blocks [b0, b1) of 16 rows of 1-bit weights (rowBytes bytes a row, whole chunks) in writeLutLayout's
// layout, through the AVX2 product's own transpose.
void lutLayoutAvx2(const uint8_t* packed, int64_t rowBytes, int64_t b0, int64_t b1, uint8_t* out);

// Scales (src) of weight rows [nb, nb + nr) as out[g·16 + r], zero past the rows and past G up to LG groups.
void lutFactorsAvx2(const void* src, Elem type, int64_t nb, int64_t nr, int64_t G, int64_t LG, float* out);
// Adds Σ over groups of the bias times the group's sum of x to a[r] for weight rows nb + r, r < nr.
void lutBiasesAvx2(const QMatrix& w, int64_t nb, int64_t nr, int64_t G, const float* sums, float* a);

// Per-thread scratch of the table product (a block's scales, transposed).
uint8_t* lutScratch(size_t bytes);

// Σ x per group of gs for M rows of K (row stride ldx), into sums[M, K / gs]; the vector form adds in
// another order.
using GroupSumsFn = void (*)(const float* x, int64_t M, int64_t ldx, int64_t K, int gs, float* sums);
void groupSumsReference(const float* x, int64_t M, int64_t ldx, int64_t K, int gs, float* sums);
void groupSumsAvx2(const float* x, int64_t M, int64_t ldx, int64_t K, int gs, float* sums);
GroupSumsFn groupSumsFor(Isa isa);

// y[m, n] for weight rows [n0, n1) and every input row m.
using LowBitRowsFn = void (*)(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy);

void lowBitRowsReference(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy);
void lowBitRowsAvx2(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy);
void lowBitRowsAvx512(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy);

// The variant's function (brevon::Error when the CPU lacks it).
LowBitRowsFn lowBitRowsFor(Isa isa);

// Whether prepareLowBit and the kernels take weights of this format.
inline bool lowBitFormat(const QuantFormat& f) { return f.mode == QuantMode::affine && (f.bits <= 4 || f.bits == 8); }

// Input rows from which transposed products of `bits`-bit affine weights on the variant of `isa` go through
// dequantized tiles and the float GEMM instead of the matrix-vector kernels (measured: bench_kernels
// BM_QuantizedRows).
int64_t gemmRowsFor(int bits, Isa isa);
// Overrides gemmRowsFor for every width (0 restores the measured switch); for benchmarks comparing the paths.
void setGemmRowsOverride(int64_t rows);

}  // namespace tensor::kernels::internal
