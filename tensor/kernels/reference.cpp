// Scalar reference kernels: plain loops, the oracle every SIMD variant is tested against.

#include "tensor/kernels/internal/access.h"
#include "tensor/kernels/internal/table.h"

#include <cmath>
#include <limits>
#include <vector>

namespace tensor::kernels::internal {
namespace {

// Goes through loadElem and storeElem for each element, so any pair of element types they handle
// works, including equal ones.
void convertRef(const void* in, Elem inType, void* out, Elem outType, int64_t n) {
    for (int64_t i = 0; i < n; ++i) storeElem(out, outType, i, loadElem(in, inType, i));
}

// Each y[m, n] is the dot product of activation row m with weight row n, dequantized element by
// element. Only outputs n0 to n1 are written, at their absolute index n, so calls on disjoint
// ranges can share one y. The unnamed float pointer is not read here.
void qmvTRef(const float* x, int64_t M, int64_t ldx, const float*, const QMatrix& w, int64_t n0, int64_t n1, float* y,
             int64_t ldy) {
    for (int64_t n = n0; n < n1; ++n) {
        for (int64_t m = 0; m < M; ++m) {
            float acc = 0.0f;
            for (int64_t k = 0; k < w.cols; ++k) acc += x[m * ldx + k] * dequantElem(w, n, k);
            y[m * ldy + n] = acc;
        }
    }
}

// The untransposed product: x rows have w.rows entries and y rows have w.cols, and the range
// splits the columns of w instead of its rows.
void qmvNRef(const float* x, int64_t M, int64_t ldx, const QMatrix& w, int64_t c0, int64_t c1, float* y, int64_t ldy) {
    for (int64_t m = 0; m < M; ++m) {
        for (int64_t c = c0; c < c1; ++c) {
            float acc = 0.0f;
            for (int64_t k = 0; k < w.rows; ++k) acc += x[m * ldx + k] * dequantElem(w, k, c);
            y[m * ldy + c] = acc;
        }
    }
}

void dequantRowsRef(const QMatrix& w, int64_t r0, int64_t r1, float* out, int64_t ldo) {
    // The output is relative to r0, unlike in the products above: row r0 lands at out[0], so the
    // buffer needs only r1 - r0 rows.
    for (int64_t r = r0; r < r1; ++r)
        for (int64_t c = 0; c < w.cols; ++c) out[(r - r0) * ldo + c] = dequantElem(w, r, c);
}

void denseTRef(const float* x, int64_t M, int64_t ldx, const void* w, Elem wType, int64_t K, int64_t n0, int64_t n1,
               float* y, int64_t ldy) {
    for (int64_t n = n0; n < n1; ++n) {
        for (int64_t m = 0; m < M; ++m) {
            float acc = 0.0f;
            // Weight rows are packed K elements apart with no stride of their own, while x and y
            // have ldx and ldy.
            for (int64_t k = 0; k < K; ++k) acc += x[m * ldx + k] * loadElem(w, wType, n * K + k);
            y[m * ldy + n] = acc;
        }
    }
}

// The rms norm of a row, weight and result of type t, each element widened and rounded where it is used.
void rmsNormRowOfRef(const void* x, const void* w, Elem t, float eps, void* out, int64_t n) {
    double ss = 0.0;
    // The cast makes the product double as well as the sum: a float square would already overflow
    // at 1e20.
    for (int64_t i = 0; i < n; ++i) ss += static_cast<double>(loadElem(x, t, i)) * loadElem(x, t, i);
    // For x = {3, 4} and a negligible eps, ss is 25, the mean square 12.5 and r about 0.283,
    // giving 0.849 and 1.131. With a positive eps, a row of zeros divides by sqrt(eps) and not by
    // zero.
    float r = 1.0f / std::sqrt(static_cast<float>(ss / static_cast<double>(n)) + eps);
    for (int64_t i = 0; i < n; ++i) storeElem(out, t, i, loadElem(x, t, i) * r * (w ? loadElem(w, t, i) : 1.0f));
}

void rmsNormRowRef(const float* x, const float* w, float eps, float* out, int64_t n) {
    rmsNormRowOfRef(x, w, Elem::f32, eps, out, n);
}

// Takes one pass for the mean and another for the variance, which divides by n, not n - 1. For {1,
// 3} the mean is 2 and the variance 1, so the output is close to {-1, 1} before weight and bias.
// Null w means a scale of one, null b no offset.
void layerNormRowRef(const float* x, const float* w, const float* b, float eps, float* out, int64_t n) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += x[i];
    double mean = sum / static_cast<double>(n);
    double var = 0.0;
    for (int64_t i = 0; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
    float r = 1.0f / std::sqrt(static_cast<float>(var / static_cast<double>(n)) + eps);
    for (int64_t i = 0; i < n; ++i)
        out[i] = (x[i] - static_cast<float>(mean)) * r * (w ? w[i] : 1.0f) + (b ? b[i] : 0.0f);
}

float siluRef(float v) {
    if (v >= 0.0f) return v / (1.0f + std::exp(-v));
    // For negative v the fraction is multiplied through by exp(v), which keeps the exponential at
    // or below one. At v = -100, exp(-v) would overflow float and flush the result to zero; this
    // form keeps about -3.7e-42.
    const float e = std::exp(v);
    return v * e / (1.0f + e);
}

void arithmeticRowRef(Arith op, const void* a, const void* b, Elem t, void* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const float x = loadElem(a, t, i), y = loadElem(b, t, i);
        // Any op other than add and subtract multiplies. Both operands are read before the store,
        // so out may be the same array as a or b.
        storeElem(out, t, i, op == Arith::add ? x + y : op == Arith::subtract ? x - y : x * y);
    }
}

void siluMultiplyRowRef(const void* g, const void* u, Elem t, void* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        float s = siluRef(loadElem(g, t, i));
        // For narrower types the silu value is rounded to t before the multiplication, giving the
        // numbers of two separate operations with a stored intermediate. The temporary is 16 bits
        // wide, so every type other than f32 passed here must fit in that.
        if (t != Elem::f32) {
            uint16_t h;
            storeElem(&h, t, 0, s);
            s = loadElem(&h, t, 0);
        }
        storeElem(out, t, i, s * loadElem(u, t, i));
    }
}

void siluRowRef(const float* x, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = siluRef(x[i]);
}

void softmaxRowRef(const float* x, float* out, int64_t n) {
    float mx = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
    // Reached when every entry is -infinity or n is 0. Without this exit, x[i] - mx would be
    // -infinity minus -infinity, a NaN.
    if (mx == -std::numeric_limits<float>::infinity()) {
        for (int64_t i = 0; i < n; ++i) out[i] = 0.0f;
        return;
    }
    double sum = 0.0;
    // Subtracting the maximum makes the largest exponent 0, so {1000, 1000} sums to 2 and yields
    // 0.5 each instead of overflowing.
    for (int64_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(x[i] - mx));
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(std::exp(static_cast<double>(x[i] - mx)) / sum);
}

void ropeRowRef(const float* x, float* out, const float* cs, int64_t dims, int64_t D, bool traditional) {
    int64_t half = dims / 2;
    for (int64_t i = 0; i < half; ++i) {
        // With dims = 4, the traditional layout rotates pairs (0, 1) and (2, 3), the other one (0,
        // 2) and (1, 3). cs holds the half cosines first, then the half sines.
        int64_t a = traditional ? 2 * i : i;
        int64_t b = traditional ? 2 * i + 1 : i + half;
        float c = cs[i], s = cs[half + i];
        // Both inputs are read before either output is written, so a row can be rotated in place.
        float x1 = x[a], x2 = x[b];
        out[a] = x1 * c - x2 * s;
        out[b] = x1 * s + x2 * c;
    }
    // Elements beyond the rotated dims pass through unchanged.
    for (int64_t i = dims; i < D; ++i) out[i] = x[i];
}

// Tells whether query i may attend to key j, and sets add to the term for its score, 0 unless the
// mask is additive.
bool visible(const AttentionArgs& a, int64_t b, int64_t h, int64_t i, int64_t j, float& add) {
    add = 0.0f;
    switch (a.maskKind) {
        case MaskKind::none:
            return true;
        case MaskKind::causal:
            // Keys may outnumber queries, and the queries line up with the last L keys: with L = 2
            // and S = 5, query 0 sees keys 0 to 3 and query 1 sees all five.
            return j <= i + a.S - a.L;
        case MaskKind::boolean:
        case MaskKind::additive: {
            // Strides count mask elements, not bytes, because the offset is applied after the cast
            // to the mask's type.
            int64_t off = b * a.maskStride[0] + h * a.maskStride[1] + i * a.maskStride[2] + j * a.maskStride[3];
            if (a.maskKind == MaskKind::boolean) return static_cast<const uint8_t*>(a.mask)[off] != 0;
            add = static_cast<const float*>(a.mask)[off];
            return true;
        }
    }
    return true;
}

// Handles one key/value head and the rep query heads that share it, for queries i0 to i1: with Hq
// = 8 and Hkv = 2, hkv = 1 serves query heads 4 to 7. Scores and sums are kept in double.
void attentionGroupRef(const AttentionArgs& a, int64_t b, int64_t hkv, int64_t i0, int64_t i1, float*) {
    const int64_t rep = a.Hq / a.Hkv;
    std::vector<double> scores(static_cast<size_t>(a.S));
    std::vector<char> keep(static_cast<size_t>(a.S));
    for (int64_t r = 0; r < rep; ++r) {
        const int64_t h = hkv * rep + r;
        for (int64_t i = i0; i < i1; ++i) {
            const int64_t qo = b * a.qStride[0] + h * a.qStride[1] + i * a.qStride[2];
            double mx = -std::numeric_limits<double>::infinity();
            for (int64_t j = 0; j < a.S; ++j) {
                float add;
                keep[j] = visible(a, b, h, i, j, add);
                // scores[j] keeps a stale value for a masked key, so every later loop must test
                // keep first.
                if (!keep[j]) continue;
                const int64_t ko = b * a.kStride[0] + hkv * a.kStride[1] + j * a.kStride[2];
                double dot = 0.0;
                for (int64_t d = 0; d < a.D; ++d)
                    dot += static_cast<double>(loadElem(a.q, a.qType, qo + d)) * loadElem(a.k, a.kType, ko + d);
                scores[j] = static_cast<double>(a.scale) * dot + add;
                // A key pushed to -infinity by an additive mask is dropped like a masked one; were
                // all of them left in, mx would be -infinity and the exponentials NaN.
                if (scores[j] == -std::numeric_limits<double>::infinity())
                    keep[j] = 0;
                else
                    mx = std::max(mx, scores[j]);
            }
            // A sink is an extra score per query head that joins the maximum and the denominator
            // but has no value vector. With a sink of 0 and one key scoring 0, denom is 2 and the
            // output is half that key's value.
            double sink = a.sinks ? a.sinks[h] : -std::numeric_limits<double>::infinity();
            mx = std::max(mx, sink);
            double denom = a.sinks ? std::exp(sink - mx) : 0.0;
            for (int64_t j = 0; j < a.S; ++j)
                if (keep[j]) denom += std::exp(scores[j] - mx);
            const int64_t oo = ((b * a.Hq + h) * a.L + i) * a.Dv;
            for (int64_t d = 0; d < a.Dv; ++d) {
                double acc = 0.0;
                for (int64_t j = 0; j < a.S; ++j) {
                    if (!keep[j]) continue;
                    const int64_t vo = b * a.vStride[0] + hkv * a.vStride[1] + j * a.vStride[2];
                    acc += std::exp(scores[j] - mx) * loadElem(a.v, a.vType, vo + d);
                }
                // denom stays zero when no key is kept and there are no sinks; the output is then
                // zero instead of 0 / 0.
                storeElem(a.out, a.outType, oo + d, denom > 0.0 ? static_cast<float>(acc / denom) : 0.0f);
            }
        }
    }
}

void conv1dDepthwiseRef(const Conv1dArgs& a, const float* wt, int64_t n, int64_t t0, int64_t t1) {
    const int64_t C = a.Cin;
    for (int64_t t = t0; t < t1; ++t) {
        for (int64_t c = 0; c < C; ++c) {
            float acc = 0.0f;
            for (int64_t j = 0; j < a.K; ++j) {
                // Taps that fall in the padding are skipped, which equals reading zeros. With
                // stride 1, dilation 2, padding 2 and K = 3, output 0 looks at -2, 0 and 2 and
                // uses the last two.
                int64_t p = t * a.stride + j * a.dilation - a.padding;
                if (p < 0 || p >= a.L) continue;
                acc += wt[j * C + c] * a.x[(n * a.L + p) * C + c];
            }
            a.out[(n * a.outLength() + t) * C + c] = acc;
        }
    }
}

void gatedDeltaRowsRef(float* s, int64_t rows, int64_t Dk, const float* k, const float* q, const float* v, float g,
                       float beta, float* y) {
    for (int64_t r = 0; r < rows; ++r) {
        float* row = s + r * Dk;
        float kv = 0.0f;
        for (int64_t d = 0; d < Dk; ++d) {
            // The order matters: the state decays first, kv is read from the decayed row, and y
            // from the row after its update. With Dk = 1, row 2, g 0.5, k 1, v 3, beta 0.5 and q
            // 1, the row becomes 1, delta 1, the row 2 and y 2.
            row[d] *= g;
            kv += row[d] * k[d];
        }
        const float delta = (v[r] - kv) * beta;
        float o = 0.0f;
        for (int64_t d = 0; d < Dk; ++d) {
            row[d] += k[d] * delta;
            o += row[d] * q[d];
        }
        y[r] = o;
    }
}

void ternaryRowsRef(const float* x, int64_t M, int64_t ldx, const uint8_t* w, int64_t K, int64_t Q, int64_t r0,
                    int64_t r1, float scale, float* y, int64_t ldy) {
    for (int64_t m = 0; m < M; ++m) {
        for (int64_t r = r0; r < r1; ++r) {
            float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int64_t c = 0; c < K; ++c) {
                const unsigned byte = w[r * K + c];
                // Each byte packs four 2-bit codes, lowest bits first, and code minus one is the
                // weight: 0x92 gives 1, -1, 0, 1. Subtracting a float avoids unsigned wraparound
                // for code 0.
                for (int j = 0; j < 4; ++j)
                    s[j] += x[m * ldx + c] * static_cast<float>(((byte >> (2 * j)) & 3u) - 1.0f);
            }
            // Field j of byte row r belongs to output r + j * Q, so one pass over a byte row fills
            // four outputs Q apart.
            for (int j = 0; j < 4; ++j) y[m * ldy + r + j * Q] = s[j] * scale;
        }
    }
}

}  // namespace

const KernelTable& referenceTable() {
    // Initialized by position, so the entries must follow the field order of KernelTable. The
    // static is built once, on the first call.
    static const KernelTable table{
        convertRef,        arithmeticRowRef,   qmvTRef,           qmvNRef,        dequantRowsRef,     denseTRef,
        rmsNormRowRef,     layerNormRowRef,    softmaxRowRef,     siluRowRef,     siluMultiplyRowRef, ropeRowRef,
        attentionGroupRef, conv1dDepthwiseRef, gatedDeltaRowsRef, ternaryRowsRef, rmsNormRowOfRef};
    return table;
}

}  // namespace tensor::kernels::internal
