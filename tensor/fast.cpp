/*
 * Front ends for fused normalization, rotary position, attention, low-rank and ternary-product
 * kernels. The usual path checks shapes and dtypes, brings the inputs into a layout the kernel can
 * read, allocates an uninitialized result, fills in raw pointers and strides, and casts what the
 * kernel wrote to the wanted dtype. Strides count elements, so code that offsets a raw pointer
 * multiplies by the item size. The argument structs own nothing, which is why local arrays must
 * stay alive until the kernel returns. Functions that return an optional decline unsuitable input
 * with nullopt, while the others throw or use general operators.
 */
#include "tensor/fast.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "support/error.h"
#include "tensor/internal/array_impl.h"
#include "tensor/kernels/array_bridge.h"
#include "tensor/kernels/kernels.h"
#include "tensor/kernels/ternary_int.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"

namespace tensor::fast {

using kernels::elemOf;
using kernels::kernelFloat;
using kernels::kernelOutDtype;

namespace {

brevon::Error error(const char* op, const std::string& what) {
    return brevon::Error(brevon::ErrorKind::internal, std::string(op) + ": " + what);
}

Array checkedVector(const Array& v, int64_t n, const char* op, const char* name) {
    // The exact length is required, with no broadcasting: a one-element vector is refused when n
    // is 8. The contiguous result lets a kernel read n consecutive values from one pointer.
    if (v.ndim() != 1 || v.shape(0) != n)
        throw error(op, std::string(name) + " has shape " + shapeToString(v.shape()) + ", expected [" +
                            std::to_string(n) + "]");
    return kernelFloat(v, op).contiguous();
}

// kernelOutDtype may pick a type other than the wanted one for the kernel to write, and this cast
// closes the gap. When the two agree, the array is passed through.
Array finish(Array out, Dtype want) { return out.dtype() == want ? out : out.astype(want); }

}  // namespace

Array rmsNorm(const Array& x, const std::optional<Array>& weight, float eps, StreamOrDevice) {
    if (detail::recording()) {
        return detail::recordOp(
            "rmsNorm", {&x, detail::optionalInput(weight)}, [&] { return rmsNorm(x, weight, eps); },
            [&](OpRecord& r) { r.floats = {eps}; });
    }
    constexpr const char* op = "rmsNorm";
    if (x.ndim() == 0) throw error(op, "expected an array with at least one axis");
    const int64_t n = x.shape(-1);
    // The weight takes part in the result type: a float16 x with a float32 weight gives float32,
    // and without a weight x keeps its own type.
    const Dtype want = weight ? promoteTypes(x.dtype(), weight->dtype()) : x.dtype();
    Array xc = kernelFloat(x, op).contiguous();
    std::optional<Array> w;
    if (weight) w = checkedVector(*weight, n, op, "weight");
    Array out = Array::uninitialized(x.shape(), kernelOutDtype(want));
    // This return must come before the row count below, because n = 0 makes the size zero and
    // would otherwise divide by zero.
    if (x.size() == 0) return finish(out, want);
    // A missing weight is signalled by the null pointer, and the f32 tag beside it only fills the
    // argument. The leading axes collapse into rows, so x of shape [2, 3, 8] is passed as 6 rows
    // of 8.
    kernels::rmsNorm(xc.rawData(), elemOf(xc.dtype(), op), w ? w->rawData() : nullptr,
                     w ? elemOf(w->dtype(), op) : kernels::Elem::f32, eps, out.mutableRawData(),
                     elemOf(out.dtype(), op), static_cast<int64_t>(x.size()) / n, n);
    return finish(out, want);
}

std::optional<std::vector<Array>> lowRankAdd(const Array& x, const std::vector<LowRankUpdate>& updates) {
    // Up to a batch of decode steps; a prompt's rows go through the general product.
    constexpr int64_t kMostRows = 16;
    // This path makes no op record, so it steps aside while recording is on. All refusals come
    // before any result is allocated, which leaves the caller free to take another route.
    if (detail::recording() || x.ndim() < 1 || updates.empty() || !kernels::hasKernelElem(x.dtype()))
        return std::nullopt;
    const int64_t K = x.shape(-1);
    // Tested before the division that follows, which needs a nonzero K.
    if (K == 0) return std::nullopt;
    // M counts rows over all leading axes. An x of shape [2, 4, K] gives 8 and is accepted, while
    // [2, 10, K] gives 20 and is declined.
    const int64_t M = static_cast<int64_t>(x.size()) / K;
    if (M > kMostRows) return std::nullopt;
    for (const LowRankUpdate& u : updates) {
        const Array &y = u.y, &a = u.a, &b = u.b;
        // The shapes must chain: x [..., K] with a [K, R] and b [R, N] gives [..., N], which is
        // y's shape. For example, K = 512, R = 8 and N = 256 needs a [512, 8], b [8, 256] and a y
        // whose last axis is 256. Both factors must be float32 already, while y may have any type
        // the kernels read.
        if (y.ndim() != x.ndim() || a.ndim() != 2 || b.ndim() != 2 || a.dtype() != Dtype::float32 ||
            b.dtype() != Dtype::float32 || !kernels::hasKernelElem(y.dtype()) || a.shape(0) != K ||
            b.shape(0) != a.shape(1) || y.shape(-1) != b.shape(1) || a.shape(1) == 0 || b.shape(1) == 0)
            return std::nullopt;
        // The last axis is left out because x ends in K and y in N. The leading axes must match
        // exactly, since rows of x and y are paired by index.
        for (int i = 0; i + 1 < x.ndim(); ++i)
            if (x.shape(i) != y.shape(i)) return std::nullopt;
    }
    // Every update multiplies the same x, so it is converted once and shared by all the tasks.
    const Array xf = x.astype(Dtype::float32).contiguous();
    std::vector<Array> keep, out;
    std::vector<kernels::LowRankTask> tasks;
    for (const LowRankUpdate& u : updates) {
        const Array yc = u.y.contiguous(), ac = u.a.contiguous(), bc = u.b.contiguous();
        // The result is float32 whatever y's dtype is; unlike the normalizations, no cast back
        // follows.
        out.push_back(Array::uninitialized(u.y.shape(), Dtype::float32));
        kernels::LowRankTask t;
        t.a = static_cast<const float*>(ac.rawData()), t.b = static_cast<const float*>(bc.rawData());
        t.R = ac.shape(1), t.N = bc.shape(1), t.scale = u.scale;
        // yc is contiguous and the result is freshly allocated, so successive rows of both lie
        // exactly N elements apart.
        t.y = yc.rawData(), t.yType = elemOf(yc.dtype(), "lowRankAdd"), t.ldy = t.N;
        t.out = static_cast<float*>(out.back().mutableRawData()), t.ldo = t.N;
        tasks.push_back(t);
        // The tasks hold raw pointers, but yc, ac and bc go out of scope at the end of this
        // iteration. Storing the handles in keep stops any contiguous copy from being freed before
        // the kernel runs.
        keep.insert(keep.end(), {yc, ac, bc});
    }
    kernels::lowRankUpdate(static_cast<const float*>(xf.rawData()), M, K, K, tasks);
    return out;
}

Array siluMultiply(const Array& gate, const Array& up, StreamOrDevice) {
    // The fused kernel takes one dtype tag and one element count for both inputs, so shapes and
    // dtypes must agree. Anything else, and any call made while recording, goes through the
    // separate silu and multiply operators.
    if (detail::recording() || gate.shape() != up.shape() || gate.dtype() != up.dtype() ||
        !kernels::hasKernelElem(gate.dtype()))
        return silu(gate) * up;
    // Both inputs become contiguous so that position i in one flat buffer matches position i in
    // the other. The shape then no longer matters to the kernel.
    const Array g = gate.contiguous(), u = up.contiguous();
    Array out = Array::uninitialized(gate.shape(), gate.dtype());
    if (gate.size() > 0)
        kernels::siluMultiply(g.rawData(), u.rawData(), elemOf(gate.dtype(), "siluMultiply"), out.mutableRawData(),
                              static_cast<int64_t>(gate.size()));
    return out;
}

Array layerNorm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps,
                StreamOrDevice) {
    if (detail::recording()) {
        return detail::recordOp(
            "layerNorm", {&x, detail::optionalInput(weight), detail::optionalInput(bias)},
            [&] { return layerNorm(x, weight, bias, eps); }, [&](OpRecord& r) { r.floats = {eps}; });
    }
    constexpr const char* op = "layerNorm";
    if (x.ndim() == 0) throw error(op, "expected an array with at least one axis");
    const int64_t n = x.shape(-1);
    Dtype want = x.dtype();
    // Promotion runs in sequence over whichever parameters are present. A float16 x with a
    // bfloat16 weight becomes float32, and a float16 bias then leaves it at float32.
    if (weight) want = promoteTypes(want, weight->dtype());
    if (bias) want = promoteTypes(want, bias->dtype());
    Array xc = kernelFloat(x, op).contiguous();
    std::optional<Array> w, b;
    if (weight) w = checkedVector(*weight, n, op, "weight");
    if (bias) b = checkedVector(*bias, n, op, "bias");
    Array out = Array::uninitialized(x.shape(), kernelOutDtype(want));
    // As in rmsNorm, an empty x has to leave before the division by n.
    if (x.size() == 0) return finish(out, want);
    // Weight and bias are independent: each is passed as a null pointer with a filler type tag
    // when absent, so a bias without a weight is accepted.
    kernels::layerNorm(xc.rawData(), elemOf(xc.dtype(), op), w ? w->rawData() : nullptr,
                       w ? elemOf(w->dtype(), op) : kernels::Elem::f32, b ? b->rawData() : nullptr,
                       b ? elemOf(b->dtype(), op) : kernels::Elem::f32, eps, out.mutableRawData(),
                       elemOf(out.dtype(), op), static_cast<int64_t>(x.size()) / n, n);
    return finish(out, want);
}

namespace {

Array ropeImpl(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
               const std::vector<int64_t>& offsets, const std::optional<Array>& freqs) {
    constexpr const char* op = "rope";
    if (x.ndim() < 2) throw error(op, "expected x with positions on axis -2, got shape " + shapeToString(x.shape()));
    const int64_t D = x.shape(-1);
    // The rotation works on pairs of features, hence an even dims. It may be smaller than D: dims
    // = 32 with D = 64 is accepted.
    if (dims <= 0 || dims % 2 != 0 || dims > D)
        throw error(op, "dims " + std::to_string(dims) + " must be even, positive and at most " + std::to_string(D));
    // The two flags being equal means both were given or neither was, and both cases are refused.
    if (freqs.has_value() == base.has_value()) throw error(op, "give exactly one of base and freqs");
    std::optional<Array> f;
    // One frequency per rotated pair, so dims = 64 needs exactly 32 entries.
    if (freqs) f = checkedVector(*freqs, dims / 2, op, "freqs").astype(Dtype::float32);
    // Placed after the parameter checks, so a bad dims or frequency vector is reported even for an
    // empty x. It also guarantees that the stride folding below sees no zero-length axis.
    if (x.size() == 0) return copy(x);

    Array xv = kernelFloat(x, op);
    // Only the features of one position must be adjacent, because the outer axes are walked by
    // stride. A view with its head and position axes swapped can therefore be read without a copy.
    if (!kernels::lastAxisContiguous(xv)) xv = xv.contiguous();
    // View x as [A, H, T, D] with element strides; leading axes that do not collapse into one stride are
    // copied first.
    const int nd = xv.ndim();
    // A single offset applies to the whole array; two or more mean one for each row of axis 0.
    const bool perBatch = offsets.size() > 1;
    // A 2-D x has no batch axis, so the expected count becomes 0, which can never equal a size
    // above one. Several offsets with a 2-D x are therefore always refused.
    if (perBatch && static_cast<int64_t>(offsets.size()) != (nd >= 3 ? x.shape(0) : 0))
        throw error(op, "an offset array of " + std::to_string(offsets.size()) +
                            " entries needs x with that many rows on axis 0, got " + shapeToString(x.shape()));
    auto layout = [&](const Array& a, int64_t& A, int64_t& H, int64_t& sA, int64_t& sH) {
        const Shape& sh = a.shape();
        const Strides& st = a.strides();
        // Absent axes get length 1 and stride 0, which is already the whole answer for a 2-D x.
        A = 1, H = 1, sA = 0, sH = 0;
        if (nd == 2) return true;
        // The leading axis of a 3-D x normally becomes H. With several offsets it has to become A
        // instead, so that each entry in the list belongs to one row.
        if (nd == 3 && perBatch) {
            A = sh[0], sA = st[0];
            return true;
        }
        H = sh[static_cast<size_t>(nd - 3)], sH = st[static_cast<size_t>(nd - 3)];
        if (nd == 3) return true;
        sA = st[static_cast<size_t>(nd - 4)];
        A = sh[static_cast<size_t>(nd - 4)];
        // Folds the remaining outer axes into A, working outwards. An axis joins when its stride
        // equals the span already covered, sA * A. For contiguous x [2, 3, 4, 5, 6], H is 4 with
        // stride 30 and A starts as 3 with stride 120; the outermost stride is 360 = 120 * 3, so A
        // becomes 6.
        for (int i = nd - 5; i >= 0; --i) {
            // An axis of length 1 is never stepped along, so its stride must not be allowed to
            // spoil the fold.
            if (sh[static_cast<size_t>(i)] == 1) continue;
            if (st[static_cast<size_t>(i)] != sA * A && A != 1) return false;
            // While A is still 1, its stride has not been used, so the first longer axis supplies
            // the real one.
            if (A == 1) sA = st[static_cast<size_t>(i)];
            A *= sh[static_cast<size_t>(i)];
        }
        return true;
    };
    kernels::RopeArgs r;
    // A failed fold means the outer axes have gaps or a different order. Row-major strides satisfy
    // the test at each step, so the second call needs no check. The pointer and strideT are read
    // further down, because this copy may replace xv.
    if (!layout(xv, r.A, r.H, r.strideA, r.strideH)) {
        xv = xv.contiguous();
        layout(xv, r.A, r.H, r.strideA, r.strideH);
    }
    r.x = xv.rawData();
    r.xType = elemOf(xv.dtype(), op);
    r.T = xv.shape(-2);
    r.D = D;
    r.strideT = xv.strides()[static_cast<size_t>(nd - 2)];
    r.dims = dims;
    r.traditional = traditional;
    // When freqs is given, base is empty and this fallback only fills the field, with the non-null
    // freqs pointer set beside it.
    r.base = base.value_or(10000.0f);
    r.scale = scale;
    r.freqs = f ? f->data<float>() : nullptr;
    // Points into the caller's vector, which outlives the kernel call. In the integer overload
    // that vector is a temporary that lasts until ropeImpl returns.
    r.offsets = offsets.data();
    r.offsetCount = static_cast<int64_t>(offsets.size());
    Array out = Array::uninitialized(x.shape(), kernelOutDtype(x.dtype()));
    r.out = out.mutableRawData();
    r.outType = elemOf(out.dtype(), op);
    kernels::rope(r);
    // The result keeps x's dtype; the type of freqs has no influence on it.
    return finish(out, x.dtype());
}

}  // namespace

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<Array>& freqs, StreamOrDevice) {
    if (detail::recording()) {
        // Both overloads record under one name with the same three inputs: x, freqs and offset. An
        // integer offset leaves the third input empty and travels as the last entry of ints.
        return detail::recordOp(
            "rope", {&x, detail::optionalInput(freqs), detail::optionalInput(std::nullopt)},
            [&] { return rope(x, dims, traditional, base, scale, offset, freqs); },
            [&](OpRecord& r) {
                // The has_value flag tells an absent base from a real one, since an absent base is
                // recorded as 0 in floats.
                r.ints = {dims, traditional, base.has_value(), offset};
                r.floats = {base.value_or(0.0f), scale};
            });
    }
    return ropeImpl(x, dims, traditional, base, scale, {offset}, freqs);
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offset,
           const std::optional<Array>& freqs, StreamOrDevice) {
    if (detail::recording()) {
        return detail::recordOp(
            "rope", {&x, detail::optionalInput(freqs), &offset},
            [&] { return rope(x, dims, traditional, base, scale, offset, freqs); },
            [&](OpRecord& r) {
                // The last integer is 0 here because the offset travels as the third input.
                r.ints = {dims, traditional, base.has_value(), 0};
                r.floats = {base.value_or(0.0f), scale};
            });
    }
    if (!isInteger(offset.dtype()) || offset.ndim() > 1)
        throw error("rope", "offset must be a 0-d or 1-D integer array, got " + std::string(dtypeName(offset.dtype())) +
                                " " + shapeToString(offset.shape()));
    // A 0-d offset and a one-element vector both yield a single entry, so [5] acts on the whole of
    // x exactly as the integer 5 does.
    std::vector<int64_t> offsets = offset.toVector<int64_t>();
    if (offsets.empty()) throw error("rope", "offset array is empty");
    return ropeImpl(x, dims, traditional, base, scale, offsets, freqs);
}

Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale, const MaskMode& mask,
                                const std::optional<Array>& sinks, StreamOrDevice) {
    if (detail::recording()) {
        // The mask array counts as an input only in array mode; the kind itself is kept in ints.
        // This local must outlive the recordOp call, which is given a reference to it.
        const std::optional<Array> maskArray = mask.kind == MaskMode::Kind::array ? mask.mask : std::nullopt;
        return detail::recordOp(
            "scaledDotProductAttention", {&q, &k, &v, detail::optionalInput(maskArray), detail::optionalInput(sinks)},
            [&] { return scaledDotProductAttention(q, k, v, scale, mask, sinks); },
            [&](OpRecord& r) {
                r.ints = {static_cast<int64_t>(mask.kind)};
                r.floats = {scale};
            });
    }
    constexpr const char* op = "scaledDotProductAttention";
    if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
        throw error(op, "expected 4-D q, k, v, got " + shapeToString(q.shape()) + ", " + shapeToString(k.shape()) +
                            ", " + shapeToString(v.shape()));
    const int64_t B = q.shape(0), Hq = q.shape(1), L = q.shape(2), D = q.shape(3);
    const int64_t Bk = k.shape(0), Hkv = k.shape(1), S = k.shape(2), Dv = v.shape(3);
    // Hkv is tested for zero before it is used as a divisor. With Hq = 32 and Hkv = 8, each key
    // head serves four query heads, while Hkv = 5 is refused. Keys and values may have a batch of
    // 1 under a larger query batch.
    if (k.shape(3) != D || v.shape(0) != Bk || v.shape(1) != Hkv || v.shape(2) != S || (Bk != B && Bk != 1) ||
        Hkv == 0 || Hq % Hkv != 0)
        throw error(op, "incompatible shapes q " + shapeToString(q.shape()) + ", k " + shapeToString(k.shape()) +
                            ", v " + shapeToString(v.shape()));
    const Dtype want = promoteTypes(promoteTypes(q.dtype(), k.dtype()), v.dtype());
    Array out = Array::uninitialized(
        {static_cast<int32_t>(B), static_cast<int32_t>(Hq), static_cast<int32_t>(L), static_cast<int32_t>(Dv)},
        kernelOutDtype(want));
    if (out.size() == 0) return finish(out, want);

    auto prepared = [&](const Array& a) {
        // The cast comes first, and a copy follows only if the last axis is still not contiguous,
        // so strided heads and positions are passed through as they are.
        Array c = kernelFloat(a, op);
        return kernels::lastAxisContiguous(c) ? c : c.contiguous();
    };
    Array qc = prepared(q), kc = prepared(k), vc = prepared(v);
    kernels::AttentionArgs a;
    a.q = qc.rawData(), a.k = kc.rawData(), a.v = vc.rawData();
    a.qType = elemOf(qc.dtype(), op), a.kType = elemOf(kc.dtype(), op), a.vType = elemOf(vc.dtype(), op);
    a.B = B, a.Hq = Hq, a.Hkv = Hkv, a.L = L, a.S = S, a.D = D, a.Dv = Dv;
    for (int i = 0; i < 3; ++i) {
        a.qStride[i] = qc.strides()[static_cast<size_t>(i)];
        a.kStride[i] = kc.strides()[static_cast<size_t>(i)];
        a.vStride[i] = vc.strides()[static_cast<size_t>(i)];
    }
    // A zero batch stride makes every query row read the same keys and values. It has to follow
    // the loop above, which would overwrite it.
    if (Bk == 1) a.kStride[0] = a.vStride[0] = 0;
    a.scale = scale;

    std::optional<Array> m;
    // The causal mode sets only the kind; no mask array is built for it.
    if (mask.kind == MaskMode::Kind::causal) a.maskKind = kernels::MaskKind::causal;
    if (mask.kind == MaskMode::Kind::array) {
        if (!mask.mask) throw error(op, "array mask mode without a mask");
        const Array& given = *mask.mask;
        if (given.ndim() > 4)
            throw error(op, "mask of shape " + shapeToString(given.shape()) + " has more than 4 axes");
        const Shape full = {static_cast<int32_t>(B), static_cast<int32_t>(Hq), static_cast<int32_t>(L),
                            static_cast<int32_t>(S)};
        // Missing axes are added in front, so a mask of shape [L, S] is treated as [1, 1, L, S].
        // After that, each axis must be 1 or match in full.
        Shape padded(4 - static_cast<size_t>(given.ndim()), 1);
        padded.insert(padded.end(), given.shape().begin(), given.shape().end());
        for (size_t i = 0; i < 4; ++i)
            if (padded[i] != 1 && padded[i] != full[i])
                throw error(op, "mask of shape " + shapeToString(given.shape()) + " does not broadcast to " +
                                    shapeToString(full));
        // Only a bool mask is treated as boolean. An integer mask of zeros and ones takes the
        // other branch, becomes float32 and is used as additive.
        if (given.dtype() == Dtype::bool_) {
            a.maskKind = kernels::MaskKind::boolean;
            m = broadcastTo(given, full);
        } else {
            a.maskKind = kernels::MaskKind::additive;
            m = broadcastTo(given.dtype() == Dtype::float32 ? given : given.astype(Dtype::float32), full);
        }
        a.mask = m->rawData();
        // An axis of length 1 is never stepped along, so its stride is zeroed whatever the view
        // reports. The array behind the pointer stays alive in m, declared outside this block for
        // that reason.
        for (size_t i = 0; i < 4; ++i) a.maskStride[i] = m->shape(static_cast<int>(i)) == 1 ? 0 : m->strides()[i];
    }
    std::optional<Array> sk;
    if (sinks) {
        // One value per query head, checked against Hq and not against the key heads.
        sk = checkedVector(*sinks, Hq, op, "sinks").astype(Dtype::float32);
        a.sinks = sk->data<float>();
    }
    a.out = out.mutableRawData();
    a.outType = elemOf(out.dtype(), op);
    kernels::attention(a);
    return finish(out, want);
}

namespace {

// One row's key and value buffers for appendAttention: [rows, Hkv, capacity, D] with the row at `row`.
struct AppendBuffers {
    // Both pointers are borrowed: the arrays belong to the caller and are modified in place.
    Array* k;
    Array* v;
    // Index on axis 0 of the buffers: the query row when all rows share one pair, 0 when each row
    // has its own.
    int64_t row;
    int64_t length;  // positions attended, the new one last
};

// The decode attention of q's rows [B, Hq, 1, D] that first writes each row's new key and value (newK, newV
// [B, Hkv, 1, D]) into its buffers at position length − 1 (and with norms, norms and rotates its queries and key
// there first): scaledDotProductAttentionAppend for rows that may each have buffers of their own. Nothing, and
// nothing written, where a row's buffers do not qualify.
std::optional<Array> appendAttention(const Array& q, const std::vector<AppendBuffers>& rows, const Array& newK,
                                     const Array& newV, float scale, const AppendNorms* norms) {
    constexpr const char* op = "scaledDotProductAttention";
    // Each query row needs exactly one entry in rows, and an empty batch is declined. Recording is
    // declined too, since this path writes into existing buffers and makes no record.
    if (detail::recording() || q.ndim() != 4 || newK.ndim() != 4 || newV.ndim() != 4 ||
        rows.size() != static_cast<size_t>(q.shape(0)) || rows.empty())
        return std::nullopt;
    const int64_t B = q.shape(0), Hq = q.shape(1), D = q.shape(3);
    const int64_t Hkv = newK.shape(1), Dv = newV.shape(3);
    const Shape newKShape = {static_cast<int32_t>(B), static_cast<int32_t>(Hkv), 1, static_cast<int32_t>(D)};
    const Shape newVShape = {static_cast<int32_t>(B), static_cast<int32_t>(Hkv), 1, static_cast<int32_t>(Dv)};
    // One new position per row is all this path handles: L must be 1, and newK and newV must have
    // length 1 on the position axis.
    if (q.shape(2) != 1 || Hkv == 0 || Hq % Hkv != 0 || newK.shape() != newKShape || newV.shape() != newVShape ||
        !kernels::hasKernelElem(newK.dtype()) || !kernels::hasKernelElem(newV.dtype()))
        return std::nullopt;
    // Every row is checked before the first buffer is touched, which is what lets a nullopt
    // promise that nothing was written.
    for (size_t i = 0; i < rows.size(); ++i) {
        const Array& k = *rows[i].k;
        const Array& v = *rows[i].v;
        // A length of 5 in a buffer of capacity 8 puts the new entry at index 4, so the valid
        // range is 1 to the capacity. Unique ownership matters because an in-place write would
        // otherwise change another array that shares the storage. The new keys and values must not
        // lie in the buffers they are copied into. Equal dtypes let the entries be stored without
        // changing the buffer's type.
        if (k.ndim() != 4 || v.ndim() != 4 || k.shape(1) != Hkv || k.shape(3) != D || v.shape(0) != k.shape(0) ||
            v.shape(1) != Hkv || v.shape(2) != k.shape(2) || v.shape(3) != Dv || rows[i].row < 0 ||
            rows[i].row >= k.shape(0) || rows[i].length < 1 || rows[i].length > k.shape(2) ||
            k.dtype() != newK.dtype() || v.dtype() != newV.dtype() || !k.isContiguous() || !v.isContiguous() ||
            !detail::uniquelyOwned(k) || !detail::uniquelyOwned(v) || k.sharesStorageWith(v) ||
            newK.sharesStorageWith(k) || newV.sharesStorageWith(v))
            return std::nullopt;
        // Two rows writing one position of one buffer.
        for (size_t j = 0; j < i; ++j)
            if (rows[j].k->sharesStorageWith(k) && rows[j].row == rows[i].row) return std::nullopt;
    }
    // With norms, each result keeps its input's dtype (rmsNorm's is the promoted one, rope's its input's).
    if (norms && (!kernels::hasKernelElem(q.dtype()) || norms->qWeight.dtype() != q.dtype() ||
                  norms->kWeight.dtype() != newK.dtype() || norms->qWeight.shape() != Shape{static_cast<int32_t>(D)} ||
                  norms->kWeight.shape() != Shape{static_cast<int32_t>(D)} || norms->ropeDims <= 0 ||
                  norms->ropeDims % 2 != 0 || norms->ropeDims > D))
        return std::nullopt;
    const Array nk = kernels::lastAxisContiguous(newK) ? newK : newK.contiguous();
    const Array nv = kernels::lastAxisContiguous(newV) ? newV : newV.contiguous();
    // These are the queries as given, in a type the kernels read. Without norms the attention
    // reads them directly; with norms they are the source for qDone.
    Array qf = kernelFloat(q, op);
    if (!kernels::lastAxisContiguous(qf)) qf = qf.contiguous();
    // The normed and rotated queries, written by the attention's tasks; each row rotates at its own position.
    std::optional<Array> qDone;
    // Sized once and never grown, because the batch entries below keep pointers to its elements.
    std::vector<kernels::AttentionPrep> preps(norms ? rows.size() : 0);
    std::vector<float> cs;
    std::optional<Array> qw, kw;
    if (norms) {
        qDone = Array::uninitialized(q.shape(), q.dtype());
        qw = norms->qWeight.contiguous();
        kw = norms->kWeight.contiguous();
        // Resized before any row pointer is taken, since a later reallocation would leave ropeCS
        // dangling. Each row owns ropeDims floats: with ropeDims = 64, row 2 starts at float 128.
        cs.resize(rows.size() * static_cast<size_t>(norms->ropeDims));
        for (size_t b = 0; b < rows.size(); ++b) {
            float* row = cs.data() + b * static_cast<size_t>(norms->ropeDims);
            // Positions count from zero, so a row of length 5 rotates its new query and key at
            // position 4. Rows of different lengths get different tables.
            kernels::ropeRowCosSin(norms->ropeDims, norms->ropeBase, norms->ropeScale, nullptr, rows[b].length - 1,
                                   row);
            kernels::AttentionPrep& prep = preps[b];
            // Moves to row b in bytes, as elements times item size. The batch stride is zero
            // because each prep describes a single row.
            prep.q = static_cast<const char*>(qf.rawData()) +
                     static_cast<int64_t>(b) * qf.strides()[0] * static_cast<int64_t>(itemSize(qf.dtype()));
            prep.qStride[0] = 0, prep.qStride[1] = qf.strides()[1];
            prep.qNorm = qw->rawData(), prep.kNorm = kw->rawData();
            prep.qNormType = elemOf(qw->dtype(), op), prep.kNormType = elemOf(kw->dtype(), op);
            prep.eps = norms->eps;
            prep.ropeCS = row, prep.ropeDims = norms->ropeDims, prep.ropeTraditional = norms->ropeTraditional;
        }
    }
    Array& qa = qDone ? *qDone : qf;  // the queries the attention reads
    const Dtype want = promoteTypes(promoteTypes(q.dtype(), newK.dtype()), newV.dtype());
    Array out = Array::uninitialized({static_cast<int32_t>(B), static_cast<int32_t>(Hq), 1, static_cast<int32_t>(Dv)},
                                     kernelOutDtype(want));
    // Non-null only with norms, and it then selects the buffer of prepared queries as the one the
    // attention reads.
    char* qBase = qDone ? static_cast<char*>(qDone->mutableRawData()) : nullptr;
    char* outBase = static_cast<char*>(out.mutableRawData());
    // Taken from qa and not from q, because a cast by kernelFloat can change the item size.
    const int64_t qItem = static_cast<int64_t>(itemSize(qa.dtype())),
                  outItem = static_cast<int64_t>(itemSize(out.dtype()));
    const int64_t kItem = static_cast<int64_t>(itemSize(newK.dtype())),
                  vItem = static_cast<int64_t>(itemSize(newV.dtype()));
    // Each row becomes its own entry, so rows may attend over different lengths in one kernel
    // call.
    std::vector<kernels::AttentionArgs> batch(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const int64_t b = static_cast<int64_t>(i);
        Array& k = *rows[i].k;
        Array& v = *rows[i].v;
        kernels::AttentionArgs& a = batch[i];
        // With norms this points at the row of qDone that the prep step has yet to fill. Its
        // contents are undefined until then, so the kernel must run the prep before it reads the
        // queries.
        a.q = qBase ? static_cast<const void*>(qBase + b * qa.strides()[0] * qItem)
                    : static_cast<const char*>(qf.rawData()) + b * qf.strides()[0] * qItem;
        // Moves to this row's slice of the buffer. With a shared buffer the index differs from row
        // to row; with separate buffers it is 0 and the offset vanishes.
        a.k = static_cast<char*>(k.mutableRawData()) + rows[i].row * k.strides()[0] * kItem;
        a.v = static_cast<char*>(v.mutableRawData()) + rows[i].row * v.strides()[0] * vItem;
        a.qType = elemOf(qa.dtype(), op), a.kType = elemOf(k.dtype(), op), a.vType = elemOf(v.dtype(), op);
        // S counts the new position, so the new key and value must be in place before this row
        // attends.
        a.B = 1, a.Hq = Hq, a.Hkv = Hkv, a.L = 1, a.S = rows[i].length, a.D = D, a.Dv = Dv;
        for (int j = 0; j < 3; ++j) {
            a.qStride[j] = qa.strides()[static_cast<size_t>(j)];
            a.kStride[j] = k.strides()[static_cast<size_t>(j)];
            a.vStride[j] = v.strides()[static_cast<size_t>(j)];
        }
        a.scale = scale;
        a.kNew = static_cast<const char*>(nk.rawData()) + b * nk.strides()[0] * kItem;
        a.vNew = static_cast<const char*>(nv.rawData()) + b * nv.strides()[0] * vItem;
        // Only the head stride is set, as each entry covers one row and one new position.
        a.kNewStride[1] = nk.strides()[1], a.vNewStride[1] = nv.strides()[1];
        if (norms) a.prep = &preps[i];
        // The result is dense, so row b starts b * Hq * Dv elements in. With Hq = 8, Dv = 64 and
        // float32, row 1 begins at byte 2048.
        a.out = outBase + b * Hq * Dv * outItem;
        a.outType = elemOf(out.dtype(), op);
    }
    // One call covers all rows, including the writes into the key and value buffers.
    kernels::attention(batch);
    return finish(out, want);
}

}  // namespace

std::optional<Array> scaledDotProductAttentionAppend(const Array& q, Array& kBuf, Array& vBuf, int64_t length,
                                                     const Array& newK, const Array& newV, float scale,
                                                     const AppendNorms* norms) {
    // The rank is tested before shape(0) is used as the loop bound. Equal batch sizes give each
    // query row its own row in the shared buffers.
    if (q.ndim() != 4 || kBuf.ndim() != 4 || kBuf.shape(0) != q.shape(0)) return std::nullopt;
    std::vector<AppendBuffers> rows;
    // All rows point to the same two arrays and share one length; only the row index differs,
    // which keeps their writes apart.
    for (int64_t b = 0; b < q.shape(0); ++b) rows.push_back({&kBuf, &vBuf, b, length});
    return appendAttention(q, rows, newK, newV, scale, norms);
}

std::optional<Array> scaledDotProductAttentionRowsAppend(const Array& q, const std::vector<Array*>& kBufs,
                                                         const std::vector<Array*>& vBufs,
                                                         const std::vector<int64_t>& lengths, const Array& newK,
                                                         const Array& newV, float scale, const AppendNorms* norms) {
    // The three lists must pair up by index. Their count against the query batch is checked later,
    // in appendAttention.
    if (kBufs.size() != vBufs.size() || kBufs.size() != lengths.size()) return std::nullopt;
    std::vector<AppendBuffers> rows;
    for (size_t b = 0; b < kBufs.size(); ++b) {
        // Null entries are declined before they are dereferenced. Each buffer must hold a single
        // row, which is why the index stored below is 0.
        if (!kBufs[b] || !vBufs[b] || kBufs[b]->ndim() != 4 || kBufs[b]->shape(0) != 1) return std::nullopt;
        rows.push_back({kBufs[b], vBufs[b], 0, lengths[b]});
    }
    return appendAttention(q, rows, newK, newV, scale, norms);
}

namespace {

// Checks one ternary matrix against x [N, inFeatures] and returns its scale factor.
float ternaryScale(const Array& x, const Array& packedWeights, const Array& weightScale, bool invertWeightScales,
                   int inFeatures, int outFeatures) {
    constexpr const char* op = "bitLinearMatmul";
    const auto refuse = [&](const std::string& what) {
        return brevon::Error(brevon::ErrorKind::invalidInput, std::string(op) + ": " + what);
    };
    // Rejecting widths that are not positive multiples of 4 first means the packed shape below
    // divides exactly.
    if (inFeatures <= 0 || inFeatures % 4 != 0 || outFeatures <= 0 || outFeatures % 4 != 0)
        throw refuse("input width " + std::to_string(inFeatures) + " and output width " + std::to_string(outFeatures) +
                     " must be positive multiples of 4");
    if (x.ndim() != 2 || x.shape(1) != inFeatures)
        throw refuse("x has shape " + shapeToString(x.shape()) + ", expected [N, " + std::to_string(inFeatures) + "]");
    // Four output rows share one byte: outFeatures = 8 with inFeatures = 16 needs uint8 weights of
    // shape [2, 16], or 32 bytes for 128 entries.
    const Shape packedShape = {(outFeatures + 3) / 4, inFeatures};
    if (packedWeights.dtype() != Dtype::uint8 || packedWeights.shape() != packedShape)
        throw refuse("packed weights have shape " + shapeToString(packedWeights.shape()) + " and dtype " +
                     std::string(dtypeName(packedWeights.dtype())) + ", expected uint8 " + shapeToString(packedShape));
    // Must precede the read of the first element below.
    if (weightScale.size() == 0) throw refuse("the weight scale is empty");
    if (!isFloating(weightScale.dtype()))
        throw refuse("the weight scale has dtype " + std::string(dtypeName(weightScale.dtype())) +
                     ", expected a float type");
    // Only the first element is used, whatever the shape of the scale. The reciprocal is taken in
    // double and narrowed once at the end, so a stored 4 with inversion gives 0.25.
    const double s = tensor::slice(tensor::reshape(weightScale, {-1}), {0}, {1}).astype(Dtype::float64).item<double>();
    return static_cast<float>(invertWeightScales ? 1.0 / s : s);
}

}  // namespace

Array bitLinearMatmul(const Array& x, const Array& packedWeights, const Array& weightScale, bool invertWeightScales,
                      int inFeatures, int outFeatures, StreamOrDevice) {
    if (detail::recording()) {
        return detail::recordOp(
            "bitLinearMatmul", {&x, &packedWeights, &weightScale},
            [&] { return bitLinearMatmul(x, packedWeights, weightScale, invertWeightScales, inFeatures, outFeatures); },
            [&](OpRecord& r) {
                r.ints = {invertWeightScales, inFeatures, outFeatures};
            });
    }
    // Recording is off at this point, so the shared function goes on to the kernel. Its recording
    // branch calls back into this function, and only that check keeps the two from calling each
    // other forever.
    return bitLinearMatmulShared(x, {{packedWeights, weightScale, invertWeightScales, outFeatures}}, inFeatures)[0];
}

std::vector<Array> bitLinearMatmulShared(const Array& x, const std::vector<TernaryWeight>& weights, int inFeatures,
                                         StreamOrDevice) {
    if (detail::recording()) {
        // Under a tape each product is its own recorded op.
        std::vector<Array> outs;
        for (const TernaryWeight& w : weights)
            outs.push_back(
                bitLinearMatmul(x, w.packed, w.weightScale, w.invertWeightScales, inFeatures, w.outFeatures));
        return outs;
    }
    // Every weight is validated before the first result is allocated, so one bad matrix stops the
    // whole call before any product is computed.
    std::vector<float> scales;
    for (const TernaryWeight& w : weights)
        scales.push_back(ternaryScale(x, w.packed, w.weightScale, w.invertWeightScales, inFeatures, w.outFeatures));
    // Converted once and read by every task, which is the work saved over separate calls.
    const Array xc = x.astype(Dtype::float32).contiguous();
    const int rows = x.shape(0);
    std::vector<Array> packed, outs;
    std::vector<kernels::TernaryTask> tasks;
    for (size_t i = 0; i < weights.size(); ++i) {
        const int out = weights[i].outFeatures;
        // Holds any contiguous copy until the kernel has run. Both vectors may reallocate as they
        // grow, so the task pointers must refer to array storage and not to the handles.
        packed.push_back(weights[i].packed.contiguous());
        outs.push_back(Array::uninitialized({rows, out}, Dtype::float32));
        tasks.push_back(
            {packed.back().data<uint8_t>(), out, scales[i], static_cast<float*>(outs.back().mutableRawData()), out});
    }
    kernels::ternaryMatmulInt8(xc.data<float>(), rows, inFeatures, inFeatures, tasks);
    // Each product takes the dtype of its own weight scale, not that of x: a float16 scale gives a
    // float16 result even for a float32 x.
    for (size_t i = 0; i < outs.size(); ++i) outs[i] = finish(outs[i], weights[i].weightScale.dtype());
    return outs;
}

Array scaledDotProductAttentionRows(const Array& q, const std::vector<Array>& keys, const std::vector<Array>& values,
                                    float scale, StreamOrDevice) {
    constexpr const char* op = "scaledDotProductAttention";
    if (q.ndim() != 4 || keys.size() != static_cast<size_t>(q.shape(0)) || values.size() != keys.size())
        throw error(op, "expected q [B, Hq, L, D] with B keys and values, got " + shapeToString(q.shape()) + " with " +
                            std::to_string(keys.size()) + " and " + std::to_string(values.size()));
    const int64_t B = q.shape(0), Hq = q.shape(1), L = q.shape(2), D = q.shape(3);
    // Refused here because the code below reads keys[0] and values[0].
    if (B == 0) throw error(op, "no rows");
    const auto prepared = [&](const Array& a) {
        Array c = kernelFloat(a, op);
        return kernels::lastAxisContiguous(c) ? c : c.contiguous();
    };
    const Array qc = prepared(q);
    std::vector<Array> kc, vc;
    Dtype want = q.dtype();
    for (size_t b = 0; b < keys.size(); ++b) {
        const Array& k = keys[b];
        const Array& v = values[b];
        // Row 0 is checked first, and its rank is tested before values[0].shape(3) is read. Key
        // lengths and key head counts may differ between rows, provided each head count divides
        // Hq. Dv and the dtypes must match row 0, since all rows share one output array and one
        // promoted type.
        if (k.ndim() != 4 || v.ndim() != 4 || k.shape(0) != 1 || v.shape(0) != 1 || k.shape(3) != D ||
            v.shape(1) != k.shape(1) || v.shape(2) != k.shape(2) || k.shape(1) == 0 || Hq % k.shape(1) != 0 ||
            v.shape(3) != values[0].shape(3) || k.dtype() != keys[0].dtype() || v.dtype() != values[0].dtype())
            throw error(op, "row " + std::to_string(b) + ": incompatible shapes q " + shapeToString(q.shape()) +
                                ", k " + shapeToString(k.shape()) + ", v " + shapeToString(v.shape()));
        // Kept in vectors because the batch entries hold pointers into these arrays until the
        // kernel returns.
        kc.push_back(prepared(k));
        vc.push_back(prepared(v));
    }
    want = promoteTypes(promoteTypes(want, keys[0].dtype()), values[0].dtype());
    const int64_t Dv = values[0].shape(3);
    Array out = Array::uninitialized(
        {static_cast<int32_t>(B), static_cast<int32_t>(Hq), static_cast<int32_t>(L), static_cast<int32_t>(Dv)},
        kernelOutDtype(want));
    if (out.size() == 0) return finish(out, want);
    const size_t qItem = itemSize(qc.dtype()), outItem = itemSize(out.dtype());
    std::vector<kernels::AttentionArgs> batch(static_cast<size_t>(B));
    for (int64_t b = 0; b < B; ++b) {
        kernels::AttentionArgs& a = batch[static_cast<size_t>(b)];
        const Array& k = kc[static_cast<size_t>(b)];
        const Array& v = vc[static_cast<size_t>(b)];
        a.q = static_cast<const char*>(qc.rawData()) + b * qc.strides()[0] * static_cast<int64_t>(qItem);
        a.k = k.rawData(), a.v = v.rawData();
        a.qType = elemOf(qc.dtype(), op), a.kType = elemOf(k.dtype(), op), a.vType = elemOf(v.dtype(), op);
        // A batch of one per row lets S vary, so keys of length 5 and 9 can be attended together
        // without padding.
        a.B = 1, a.Hq = Hq, a.Hkv = k.shape(1), a.L = L, a.S = k.shape(2), a.D = D, a.Dv = Dv;
        for (int i = 0; i < 3; ++i) {
            a.qStride[i] = qc.strides()[static_cast<size_t>(i)];
            a.kStride[i] = k.strides()[static_cast<size_t>(i)];
            a.vStride[i] = v.strides()[static_cast<size_t>(i)];
        }
        a.scale = scale;
        // Rows are packed one after another: with Hq = 2, L = 3 and Dv = 4 a row takes 24
        // elements, so row 1 of a float32 result starts at byte 96.
        a.out = static_cast<char*>(out.mutableRawData()) + b * Hq * L * Dv * static_cast<int64_t>(outItem);
        a.outType = elemOf(out.dtype(), op);
    }
    kernels::attention(batch);
    return finish(out, want);
}

}  // namespace tensor::fast
