// Gradient rules of the fused kernels, the quantized products and the convolution.

#include <limits>

#include "tensor/fast.h"
#include "tensor/grad.h"
#include "tensor/internal/grad_rules.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"

namespace tensor::detail {

namespace {

using Grads = std::vector<std::optional<Array>>;

// Computes input gradients for the fused normalisation, rotary, attention, quantized and
// convolution ops. addFastGradRules enters each rule in the table under its op's name. A rule
// takes the recorded call, the gradient of its output and a flag per input, and returns optional
// gradients in input order, where an empty slot means none. Operands, integers and floats are read
// from the record by position, so their order there must match what each rule expects. The rules
// share no state; small helpers fold broadcast axes, refuse frozen inputs and number batch
// matrices.
std::optional<Array> present(const Array& a) { return a.valid() ? std::optional<Array>(a) : std::nullopt; }

// Every axis but the last: the axes a per-feature parameter is broadcast over.
Axes leadingAxes(const Array& a) {
    Axes axes;
    for (int i = 0; i + 1 < a.ndim(); ++i) axes.push_back(i);
    return axes;
}

// Undoes the broadcast of a per-feature weight or bias: {2, 5, 8} sums over axes 0 and 1 to {8}. A
// one-dimensional array has no leading axes and is returned as it is.
Array sumToFeatures(const Array& a) {
    Axes axes = leadingAxes(a);
    return axes.empty() ? a : sum(a, axes);
}

void refuseWeights(const std::vector<bool>& needed, size_t from, const char* op) {
    for (size_t i = from; i < needed.size(); ++i) {
        if (needed[i]) noGradient(op, "its quantized weights, which are frozen");
    }
}

// Needs at least two dimensions, since the last two are taken as the matrix.
Shape batchShape(const Array& a) { return Shape(a.shape().begin(), a.shape().end() - 2); }

// Gives, for each output matrix in row-major order, the flat number of the operand matrix it used.
// Without indices the operand's matrices are numbered first and then broadcast: batch {2, 1}
// against {2, 3} yields 0, 0, 0, 1, 1, 1.
Array flatPositions(const std::optional<Array>& indices, const Shape& operandBatch, const Shape& outBatch) {
    Array idx;
    if (indices) {
        idx = *indices;
    } else {
        int32_t n = 1;
        for (int32_t d : operandBatch) n *= d;
        idx = reshape(arange(0, n, 1, Dtype::int64), operandBatch);
    }
    return reshape(astype(broadcastTo(idx, outBatch), Dtype::int64), {-1});
}

// With n = x·rs, the input gradient is rs·(gn − n·mean(gn·n)); the second term comes from rs
// itself depending on x. For x = {3, 4}, eps = 0 and gn = {1, 0}, rs is about 0.283 and the result
// about {0.181, −0.136}.
Grads rmsNormRule(const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
    const auto eps = static_cast<float>(r.floats[0]);
    const std::optional<Array> w = present(r.inputs[1]);
    Array x = widened(r.inputs[0]);
    Array gf = widened(g);
    Array rs = rsqrt(add(mean(square(x), -1, true), Array(eps)));
    Array n = multiply(x, rs);
    Grads grads(2);
    if (needed[1]) grads[1] = sumToFeatures(multiply(gf, n));
    if (needed[0]) {
        // The weight scales n after normalising, so the gradient passes back through it first; a
        // missing weight counts as one.
        Array gn = w ? multiply(gf, widened(*w)) : gf;
        grads[0] = multiply(rs, subtract(gn, multiply(n, mean(multiply(gn, n), -1, true))));
    }
    return grads;
}

Grads layerNormRule(const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
    const auto eps = static_cast<float>(r.floats[0]);
    const std::optional<Array> w = present(r.inputs[1]);
    Array x = widened(r.inputs[0]);
    Array gf = widened(g);
    Array centred = subtract(x, mean(x, -1, true));
    Array rs = rsqrt(add(mean(square(centred), -1, true), Array(eps)));
    Array n = multiply(centred, rs);
    Grads grads(3);
    if (needed[1]) grads[1] = sumToFeatures(multiply(gf, n));
    if (needed[2]) grads[2] = sumToFeatures(gf);
    if (needed[0]) {
        Array gn = w ? multiply(gf, widened(*w)) : gf;
        // Subtracting mean(gn) is the transpose of centring x. The n term needs no such step
        // because n already has zero mean.
        Array inner = subtract(subtract(gn, mean(gn, -1, true)), multiply(n, mean(multiply(gn, n), -1, true)));
        grads[0] = multiply(rs, inner);
    }
    return grads;
}

// The rotation is orthogonal: its transpose rotates by the negated angles.
Grads ropeRule(const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
    if (needed[1]) noGradient("rope", "its frequencies");
    const int dims = static_cast<int>(r.ints[0]);
    const bool traditional = r.ints[1] != 0;
    const std::optional<float> base =
        r.ints[2] != 0 ? std::optional<float>(static_cast<float>(r.floats[0])) : std::nullopt;
    const auto scale = static_cast<float>(r.floats[1]);
    const std::optional<Array> freqs = present(r.inputs[1]);
    // Only the scale changes sign; the offset must stay that of the forward call so each position
    // gets exactly its own angle back. A valid offset array takes precedence over the integer
    // offset.
    if (r.inputs[2].valid()) return Grads{fast::rope(g, dims, traditional, base, -scale, r.inputs[2], freqs)};
    return Grads{fast::rope(g, dims, traditional, base, -scale, static_cast<int>(r.ints[3]), freqs)};
}

// Recomputes the attention probabilities in float32 and differentiates softmax(scale·q·kᵀ + mask)·v.
Grads attentionRule(const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
    const Array& q = r.inputs[0];
    const Array& k = r.inputs[1];
    const Array& v = r.inputs[2];
    const auto scale = static_cast<float>(r.floats[0]);
    const auto kind = static_cast<fast::MaskMode::Kind>(r.ints[0]);
    const int32_t B = q.shape(0), Hq = q.shape(1), L = q.shape(2), D = q.shape(3);
    const int32_t Bk = k.shape(0), Hkv = k.shape(1), S = k.shape(2), Dv = v.shape(3);
    // Query heads per key/value head: Hq = 8 and Hkv = 2 give 4. Query head h lands at [h / rep, h
    // % rep], while keys and values keep extent 1 on that axis and broadcast over it.
    const int32_t rep = Hq / Hkv;
    Array qf = reshape(widened(q), {B, Hkv, rep, L, D});
    Array kf = reshape(widened(k), {Bk, Hkv, 1, S, D});
    Array vf = reshape(widened(v), {Bk, Hkv, 1, S, Dv});
    Array scores = multiply(matmul(qf, swapaxes(kf, -1, -2)), Array(scale));
    const Array negInf(-std::numeric_limits<float>::infinity());
    const Shape full = {B, Hq, L, S};
    const Shape grouped = {B, Hkv, rep, L, S};
    if (kind == fast::MaskMode::Kind::causal) {
        // Query l sees keys up to l + S − L, so extra leading keys are visible to every query.
        // With L = 2 and S = 5, row 0 sees keys 0 to 3 and row 1 sees 0 to 4.
        Array visible =
            lessEqual(reshape(arange(0, S, 1), {1, S}), add(reshape(arange(0, L, 1), {L, 1}), Array(S - L)));
        scores = where(visible, scores, negInf);
    } else if (kind == fast::MaskMode::Kind::array) {
        // The mask is broadcast against the ungrouped head axis before regrouping, because its Hq
        // heads would not line up with the split axes.
        Array m = reshape(broadcastTo(r.inputs[3], full), grouped);
        scores = m.dtype() == Dtype::bool_ ? where(m, scores, negInf) : add(scores, widened(m));
    }
    std::optional<Array> sinks;
    // One extra score per query head, which joins the softmax denominator but carries no value.
    if (r.inputs[4].valid()) sinks = reshape(widened(r.inputs[4]), {1, Hkv, rep, 1, 1});
    // Subtracting the largest score, sink included, keeps every exponent at or below zero so exp
    // cannot overflow.
    Array top = max(scores, -1, true);
    if (sinks) top = maximum(top, *sinks);
    // A fully masked row has a top of minus infinity, and subtracting that from itself would give
    // NaN. With zero instead, its exponentials are all 0.
    top = where(isinf(top), zeros({}, Dtype::float32), top);
    Array e = exp(subtract(scores, top));
    Array z = sum(e, -1, true);
    std::optional<Array> sinkWeight;
    if (sinks) {
        sinkWeight = exp(subtract(*sinks, top));
        z = add(z, *sinkWeight);
    }
    const Array zero = zeros({}, Dtype::float32);
    // Rows whose sum is zero get zero probabilities rather than 0/0.
    Array p = where(greater(z, zero), divide(e, z), zero);
    Array gf = reshape(widened(g), {B, Hkv, rep, L, Dv});
    Array gp = matmul(gf, swapaxes(vf, -1, -2));
    Array dot = sum(multiply(gp, p), -1, true);
    // The softmax Jacobian applied to gp without building it. For p = {0.25, 0.75} and gp = {4,
    // 0}, dot is 1 and gs is {0.75, −0.75}. It also holds with a sink, whose missing value adds
    // nothing to dot.
    Array gs = multiply(p, subtract(gp, dot));
    Grads grads(5);
    if (needed[0]) grads[0] = reshape(multiply(matmul(gs, kf), Array(scale)), q.shape());
    if (needed[1]) {
        // Axis 2 is summed because every query head in a group used the same key head; unbroadcast
        // then folds a batch axis the keys were broadcast over.
        Array gk = sum(multiply(matmul(swapaxes(gs, -1, -2), qf), Array(scale)), 2);
        grads[1] = unbroadcast(gk, k.shape());
    }
    if (needed[2]) grads[2] = unbroadcast(sum(matmul(swapaxes(p, -1, -2), gf), 2), v.shape());
    if (needed[3]) grads[3] = unbroadcast(reshape(gs, full), r.inputs[3].shape());
    if (needed[4]) {
        // The sink is a softmax entry with zero value, so its gradient is ps·(0 − dot). Summing
        // batch, query and the kept axis leaves {Hkv, rep}, flattened to one number per query
        // head.
        Array ps = where(greater(z, zero), divide(*sinkWeight, z), zero);
        grads[4] = reshape(negative(sum(multiply(ps, dot), Axes{0, 3, 4})), {Hq});
    }
    return grads;
}

struct QuantArgs {
    bool transpose;
    int groupSize;
    int bits;
    QuantMode mode;
};

QuantArgs quantArgs(const OpRecord& r) {
    return {r.ints[0] != 0, static_cast<int>(r.ints[1]), static_cast<int>(r.ints[2]),
            static_cast<QuantMode>(r.ints[3])};
}

// x·Wᵀ differentiates to g·W, the same packed matrix read the other way round.
Grads quantizedMatmulRule(const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
    refuseWeights(needed, 1, "quantizedMatmul");
    const QuantArgs a = quantArgs(r);
    Array gx =
        quantizedMatmul(g, r.inputs[1], r.inputs[2], present(r.inputs[3]), !a.transpose, a.groupSize, a.bits, a.mode);
    // Batch axes along which x was broadcast against the weights are summed back.
    return Grads{unbroadcast(gx, r.inputs[0].shape())};
}

Grads gatherQMMRule(const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
    // Only the first four flags are checked, since inputs 4 and 5 are the matrix indices, not
    // weights.
    refuseWeights(std::vector<bool>(needed.begin(), needed.begin() + 4), 1, "gatherQMM");
    const QuantArgs a = quantArgs(r);
    const Array& x = r.inputs[0];
    const Array& wq = r.inputs[1];
    const Shape outBatch(g.shape().begin(), g.shape().end() - 2);
    Array lhsAt = flatPositions(present(r.inputs[4]), batchShape(x), outBatch);
    Array rhsAt = flatPositions(present(r.inputs[5]), batchShape(wq), outBatch);
    const int32_t m = g.shape(-2), n = g.shape(-1), k = x.shape(-1);
    // All output matrices form one flat batch, and rhsAt pairs each with the weight matrix that
    // produced it. The left side needs no indices because it is already in output order.
    Array rows = gatherQMM(reshape(g, {-1, m, n}), wq, r.inputs[2], present(r.inputs[3]), std::nullopt, rhsAt,
                           !a.transpose, a.groupSize, a.bits, a.mode);
    int32_t batch = 1;
    for (int32_t d : batchShape(x)) batch *= d;
    // An x matrix used by several outputs must collect all their gradients: lhsAt = {0, 0, 1} adds
    // the first two products into matrix 0. Matrices never selected stay zero.
    Array acc = scatterAdd(zeros({batch, m, k}, rows.dtype()), lhsAt, reshape(rows, {-1, m, k}), 0);
    return Grads{reshape(acc, x.shape()), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// w = scale·q + bias per group: the scales take Σ g·q over their group and the biases Σ g.
Grads dequantizeRule(const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
    if (needed[0]) noGradient("dequantize", "its packed values");
    const int groupSize = static_cast<int>(r.ints[0]);
    const int bits = static_cast<int>(r.ints[1]);
    const auto mode = static_cast<QuantMode>(r.ints[2]);
    if (mode != QuantMode::affine) noGradient("dequantize", std::string(quantModeName(mode)) + " scales");
    const Array& scales = r.inputs[1];
    // Splits the last axis into groups: {4, 64} with groupSize 32 becomes {4, 2, 32}, and summing
    // the last axis gives one value per group.
    Shape groups = g.shape();
    groups.back() /= groupSize;
    groups.push_back(groupSize);
    Grads grads(3);
    Array gf = widened(g);
    if (needed[1]) {
        // Unit scales and zero biases make dequantize return the bare codes q as floats.
        Array codes = dequantize(r.inputs[0], ones(scales.shape(), Dtype::float32),
                                 zeros(scales.shape(), Dtype::float32), groupSize, bits, mode, Dtype::float32);
        grads[1] = sum(reshape(multiply(gf, codes), groups), -1);
    }
    if (needed[2]) grads[2] = sum(reshape(gf, groups), -1);
    return grads;
}

Grads conv1dRule(const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
    const Array& x = r.inputs[0];
    const Array& w = r.inputs[1];
    const int stride = static_cast<int>(r.ints[0]), padding = static_cast<int>(r.ints[1]);
    const int dilation = static_cast<int>(r.ints[2]), groups = static_cast<int>(r.ints[3]);
    const int N = x.shape(0), L = x.shape(1), Cin = x.shape(2);
    const int Cout = w.shape(0), K = w.shape(1), Cg = w.shape(2);
    const int Lout = g.shape(1);
    const int outPerGroup = Cout / groups;
    const std::vector<float> xv = x.toVector<float>(), wv = w.toVector<float>(), gv = g.toVector<float>();
    // A gradient that is not needed gets an empty buffer, so the writes below must stay behind the
    // same flags.
    std::vector<float> gx(needed[0] ? xv.size() : 0, 0.0f), gw(needed[1] ? wv.size() : 0, 0.0f);
    for (int n = 0; n < N; ++n) {
        for (int t = 0; t < Lout; ++t) {
            for (int o = 0; o < Cout; ++o) {
                const float go = gv[(static_cast<size_t>(n) * Lout + t) * Cout + o];
                if (go == 0.0f) continue;
                // First input channel of output o's group: with Cout = 4, groups = 2 and Cg = 3,
                // output 2 starts at channel 3.
                const int first = (o / outPerGroup) * Cg;
                for (int j = 0; j < K; ++j) {
                    // Input position read by tap j of output t. With padding 1, t = 0 and j = 0
                    // give −1, which lies in the padding and has no input element to credit.
                    const int pos = t * stride + j * dilation - padding;
                    if (pos < 0 || pos >= L) continue;
                    const size_t xAt = (static_cast<size_t>(n) * L + pos) * Cin + first;
                    const size_t wAt = (static_cast<size_t>(o) * K + j) * Cg;
                    for (int c = 0; c < Cg; ++c) {
                        if (needed[0]) gx[xAt + c] += wv[wAt + c] * go;
                        if (needed[1]) gw[wAt + c] += xv[xAt + c] * go;
                    }
                }
            }
        }
    }
    Grads grads(2);
    if (needed[0]) grads[0] = Array(gx, x.shape());
    if (needed[1]) grads[1] = Array(gw, w.shape());
    return grads;
}

// y = s·x·Wᵀ with the ternary codes W[o, c] = code(o, c) − 1 (frozen): the input takes s·g·W.
Grads bitLinearRule(const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
    refuseWeights(needed, 1, "bitLinearMatmul");
    const bool invert = r.ints[0] != 0;
    const auto in = static_cast<int32_t>(r.ints[1]), out = static_cast<int32_t>(r.ints[2]);
    // Each packed byte holds one column's codes for four output rows spaced quarter apart: with
    // out = 8, packed row 1 covers rows 1, 3, 5 and 7.
    const int32_t quarter = out / 4;
    const std::vector<uint8_t> packed = r.inputs[1].toVector<uint8_t>();
    std::vector<float> w(static_cast<size_t>(out) * static_cast<size_t>(in));
    for (int32_t row = 0; row < quarter; ++row) {
        for (int32_t c = 0; c < in; ++c) {
            const uint8_t byte = packed[static_cast<size_t>(row) * static_cast<size_t>(in) + static_cast<size_t>(c)];
            for (int32_t part = 0; part < 4; ++part) {
                // The lowest two bits belong to part 0. Byte 0x24 unpacks to codes 0, 1, 2, 0,
                // hence weights −1, 0, 1, −1.
                const int code = (byte >> (2 * part)) & 3;
                w[static_cast<size_t>(row + part * quarter) * static_cast<size_t>(in) + static_cast<size_t>(c)] =
                    static_cast<float>(code - 1);
            }
        }
    }
    // Flattening lets the scale have any shape; only its first element is used. The reciprocal is
    // taken in double before narrowing, so an inverted scale of 4 gives 0.25.
    const double first = reshape(r.inputs[2], {-1}).toVector<double>().front();
    const auto scale = static_cast<float>(invert ? 1.0 / first : first);
    return Grads{multiply(matmul(widened(g), Array(w, {out, in})), Array(scale))};
}
}  // namespace

void addFastGradRules(GradRules& rules) {
    rules["rmsNorm"] = rmsNormRule;
    rules["layerNorm"] = layerNormRule;
    rules["rope"] = ropeRule;
    rules["scaledDotProductAttention"] = attentionRule;
    rules["quantizedMatmul"] = quantizedMatmulRule;
    rules["gatherQMM"] = gatherQMMRule;
    rules["dequantize"] = dequantizeRule;
    rules["conv1d"] = conv1dRule;
    rules["bitLinearMatmul"] = bitLinearRule;
}

}  // namespace tensor::detail
