/*
 * Runs a linear-attention recurrence in which a matrix state is carried from step to step.
 * gatedDeltaRecurrence turns the raw gate inputs into a decay and a sigmoid write strength, then
 * hands both either to the native op or to the loop in gatedDeltaOps. At each step the loop decays
 * the state, reads it with the key, writes back part of the error, and reads it again with the
 * query. The final state is returned beside the outputs, so a caller can pass it in again to
 * continue a sequence.
 */
#include "architectures/gated_delta.h"

#include <vector>

#include "support/check.h"
#include "tensor/fast_gated_delta.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace t = tensor;

Array gatedDecay(const Array& aLog, const Array& a, const Array& dtBias) {
    const Array x = a + dtBias;
    // logaddexp(x, 0) is log(eˣ + 1), computed without overflowing for large x. With A_log = 0 and
    // x = 0 the rate is 1 and softplus is ln 2, so the decay is 0.5.
    const Array softplus = t::logaddexp(x, t::zerosLike(x)).astype(t::float32);
    const Array rate = t::exp(aLog.astype(t::float32));
    return t::exp(-(rate * softplus)).astype(a.dtype());
}

namespace {

// Step t of a [B, T, ...] array: [B, ...].
Array stepOf(const Array& a, int step) {
    t::Shape lo(a.ndim(), 0), hi = a.shape();
    lo[1] = step, hi[1] = step + 1;
    return t::squeeze(t::slice(a, lo, hi), 1);
}

}  // namespace

std::pair<Array, Array> gatedDeltaOps(const Array& q0, const Array& k0, const Array& v, const Array& g,
                                      const Array& beta, const Array& state, const std::optional<Array>& mask) {
    Array q = q0, k = k0;
    const int repeats = v.shape(2) / q.shape(2);
    if (repeats >= 2) {
        // Axis -2 is the head axis, and each head is repeated in place: two key heads for four
        // value heads become 0, 0, 1, 1.
        q = t::repeat(q, repeats, -2);
        k = t::repeat(k, repeats, -2);
    }
    Array s = state;
    std::vector<Array> ys;
    const int steps = q.shape(1);
    for (int step = 0; step < steps; ++step) {
        const Array qt = stepOf(q, step), kt = stepOf(k, step), vt = stepOf(v, step);
        const Array gt = stepOf(g, step), bt = stepOf(beta, step);
        Array decay;
        if (gt.ndim() == 2) {
            decay = t::expandDims(gt, {2, 3});
        } else if (gt.ndim() == 3) {
            // One factor per key feature: [B, Hv, 1, Dk] scales whole columns of the state.
            decay = t::expandDims(gt, -2);
        } else {
            BREVON_FATAL("Unsupported gating shape " + t::shapeToString(gt.shape()));
        }
        const Array s1 = s * decay;
        const Array kv = t::sum(s1 * t::expandDims(kt, -2), -1);
        // Only the error is written. With scalars s = 2, decay 0.5, k = 1, v = 3 and beta 0.5: s1
        // = 1, kv = 1, delta = 1, s2 = 2.
        const Array delta = (vt - kv) * t::expandDims(bt, -1);
        const Array s2 = s1 + t::expandDims(kt, -2) * t::expandDims(delta, -1);
        // The read uses s2, so a step's output already includes its own value.
        ys.push_back(t::sum(s2 * t::expandDims(qt, -2), -1));
        if (mask) {
            Array mt = stepOf(*mask, step);
            if (mt.ndim() == 1) {
                mt = t::expandDims(mt, {1, 2, 3});
            } else if (mt.ndim() == 2) {
                mt = t::expandDims(mt, {2, 3});
            } else if (mt.ndim() == 3) {
                mt = t::expandDims(mt, -1);
            } else {
                BREVON_FATAL("Unsupported mask shape " + t::shapeToString(mt.shape()));
            }
            // A skipped step restores s from before the decay, not s1, so padding leaves the state
            // untouched; its y was already pushed from s2.
            s = t::where(mt, s2, s);
        } else {
            s = s2;
        }
    }
    // With T = 0 there is nothing to stack, and the incoming state is returned as it came.
    Array y = ys.empty() ? t::zeros({v.shape(0), 0, v.shape(2), v.shape(3)}, v.dtype()) : t::stack(ys, 1);
    return {y, s};
}

std::pair<Array, Array> gatedDeltaRecurrence(const Array& q, const Array& k, const Array& v, const Array& a,
                                             const Array& b, const Array& aLog, const Array& dtBias,
                                             const std::optional<Array>& state, const std::optional<Array>& mask,
                                             GatedDeltaPath path) {
    const Array beta = t::sigmoid(b);
    const Array g = gatedDecay(aLog, a, dtBias);
    if (path == GatedDeltaPath::kernel) return t::fast::gatedDeltaStep(q, k, v, g, beta, state, mask);  // none: zeros
    // The head count comes from v, because q may have fewer heads until gatedDeltaOps repeats
    // them.
    const Array s = state ? *state : t::zeros({q.shape(0), v.shape(2), v.shape(3), q.shape(3)}, q.dtype());
    return gatedDeltaOps(q, k, v, g, beta, s, mask);
}

}  // namespace brevon::architectures
