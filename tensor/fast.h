#pragma once

// Fused kernels: RMS and layer norm, rotary position embeddings and scaled dot-product attention.
// Half-precision inputs accumulate in float32 and round once to the result dtype.

#include <optional>
#include <vector>

#include "tensor/array.h"

namespace tensor::fast {

// y = x · rsqrt(mean(x², −1) + eps) · weight over the last axis; weight [last] or absent (no scale).
// The result has promote(x, weight)'s dtype.
Array rmsNorm(const Array& x, const std::optional<Array>& weight, float eps, StreamOrDevice s = {});

// silu(gate) · up, the gate of a gated MLP: equal to tensor::silu(gate) * up, in one pass when both have one
// shape and one float dtype (otherwise, and under a tape, through those two ops).
Array siluMultiply(const Array& gate, const Array& up, StreamOrDevice s = {});

// y = (x − mean) · rsqrt(var + eps) · weight + bias over the last axis (population variance).
Array layerNorm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps,
                StreamOrDevice s = {});

// Rotates the first `dims` features of x [..., T, D]; positions run along axis −2 from `offset`.
// traditional pairs (2i, 2i+1), otherwise (i, i + dims/2). Angle θᵢ = scale·p·base^(−2i/dims), or
// θᵢ = scale·p / freqs[i] with `freqs` (float32 [dims/2] periods) given instead of a base. Features from
// dims on pass through. Angles are float32; the result has x's dtype and shape.
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<Array>& freqs = std::nullopt, StreamOrDevice s = {});
// The same with the offset as an integer array: 0-d, or [B] with one offset per element of x's first axis.
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offset,
           const std::optional<Array>& freqs = std::nullopt, StreamOrDevice s = {});

// How attention masks keys: not at all, causally (query i of L sees key j of S iff j ≤ i + S − L), or by
// an array broadcast to [B, Hq, L, S] (bool: true = attend; any other dtype is added to the scores).
struct MaskMode {
    enum class Kind { none, causal, array };
    Kind kind = Kind::none;
    std::optional<Array> mask;

    static MaskMode none() { return {}; }
    static MaskMode causal() { return {Kind::causal, std::nullopt}; }
    static MaskMode array(Array m) { return {Kind::array, std::move(m)}; }
};

// softmax(scale · q·kᵀ + mask) · v with q [B, Hq, L, D], k [B, Hkv, S, D], v [B, Hkv, S, Dv]
// (Hq a multiple of Hkv; query head h reads KV head h / (Hq / Hkv)). sinks: optional [Hq] logits that join
// each row's softmax denominator with no value. Rows with no visible key give zeros. The result is
// [B, Hq, L, Dv] in the promoted dtype of q, k and v.
Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale,
                                const MaskMode& mask = MaskMode::none(),
                                const std::optional<Array>& sinks = std::nullopt, StreamOrDevice s = {});

// One adapter's low-rank update of a product y = layer(x): y + scale · ((x · a) · b), for float32 a [K, R] and b [R, N]
// and y [..., N] of x's leading shape.
struct LowRankUpdate {
    Array y, a, b;
    float scale = 1.0f;
};
// The updates of products of one x ([..., K]) for a few rows of x: float32, as those ops give them, in one pass over
// the worker pool whose sums do not depend on the number of rows or the other updates. Nothing for more rows, other
// dtypes or shapes, or under a tape (where the ops record their own gradients).
std::optional<std::vector<Array>> lowRankAdd(const Array& x, const std::vector<LowRankUpdate>& updates);

// What a decode step's queries and new keys go through before its attention (scaledDotProductAttentionAppend):
// rmsNorm with qWeight and kWeight ([D], of the queries' and keys' dtypes), then rope at the new position.
struct AppendNorms {
    Array qWeight, kWeight;
    float eps = 1e-5f;
    int ropeDims = 0;
    bool ropeTraditional = false;
    float ropeBase = 10000.0f, ropeScale = 1.0f;
};

// scaledDotProductAttention of one query position (q [B, Hq, 1, D]) against the first `length` positions of the
// key and value buffers kBuf [B, Hkv, capacity, D] and vBuf [B, Hkv, capacity, Dv], after writing newK
// [B, Hkv, 1, D] and newV [B, Hkv, 1, Dv] at position length − 1 in place: each key head's row by the thread that
// then attends with it. With `norms`, q and newK are first normed and rotated as rmsNorm and rope at position
// length − 1 would (the same bits), by the same threads. Nothing, and nothing written, unless the buffers are
// contiguous, uniquely owned and of newK's and newV's dtypes (kernel dtypes), the shapes agree and length is
// within the capacity.
std::optional<Array> scaledDotProductAttentionAppend(const Array& q, Array& kBuf, Array& vBuf, int64_t length,
                                                     const Array& newK, const Array& newV, float scale,
                                                     const AppendNorms* norms = nullptr);

// scaledDotProductAttentionAppend for a batch of decode steps on caches of their own, in one pass: row b's
// new key and value (newK, newV [B, Hkv, 1, D]) go into kBufs[b] and vBufs[b] ([1, Hkv, capacity, D]) at
// position lengths[b] − 1, its queries and key normed and rotated at that position with `norms`. Row b's result
// is exactly what scaledDotProductAttentionAppend gives it alone. Nothing, and nothing written, unless every
// row qualifies.
std::optional<Array> scaledDotProductAttentionRowsAppend(const Array& q, const std::vector<Array*>& kBufs,
                                                         const std::vector<Array*>& vBufs,
                                                         const std::vector<int64_t>& lengths, const Array& newK,
                                                         const Array& newV, float scale,
                                                         const AppendNorms* norms = nullptr);

// The ternary product: x [N, inFeatures] (any float type) times packed 2-bit weight codes [⌈out/4⌉, in]
// (uint8, layout of kernels::ternaryMatmul; weight = code − 1), each row of x rounded to 8 bits on its own
// and summed in integers (kernels::ternaryMatmulInt8, so a row's result does not depend on the rows beside
// it), multiplied by weightScale's element 0 (divided by it with invertWeightScales; further elements are
// ignored). The
// result [N, outFeatures] has weightScale's dtype whatever x's is. Refuses (brevon::Error) widths that are
// not positive multiples of 4, x or packed weights of another shape, packed weights that are not uint8 and
// an empty scale.
Array bitLinearMatmul(const Array& x, const Array& packedWeights, const Array& weightScale, bool invertWeightScales,
                      int inFeatures, int outFeatures, StreamOrDevice s = {});

// Several ternary products of one x in one pass over the worker pool (x's rows rounded once); element i
// equals bitLinearMatmul(x, weights[i]...). Each product is recorded on its own under a tape.
struct TernaryWeight {
    Array packed;
    Array weightScale;
    bool invertWeightScales = false;
    int outFeatures = 0;
};
std::vector<Array> bitLinearMatmulShared(const Array& x, const std::vector<TernaryWeight>& weights, int inFeatures,
                                         StreamOrDevice s = {});

// Row b of q [B, Hq, L, D] against its own keys[b] [1, Hkv, S_b, D] and values[b] [1, Hkv, S_b, Dv], without
// a mask, in one pass: the rows of a batch of decode steps, each on its own cache. Each row of the result
// ([B, Hq, L, Dv]) equals scaledDotProductAttention of that row alone.
Array scaledDotProductAttentionRows(const Array& q, const std::vector<Array>& keys, const std::vector<Array>& values,
                                    float scale, StreamOrDevice s = {});

}  // namespace tensor::fast
