/*
 * Runs a state-space layer over the tokens of a call, either as one recurrent step or as a matrix
 * product over all positions. ssmUpdate picks the route; ssmAttn turns step sizes into log-decays,
 * has segsum add them up between pairs of positions, and weights earlier inputs with the
 * exponentials. Both routes take their step from computeDt. The returned state feeds the next
 * call, so the calls of one sequence must run in order.
 */
#include "architectures/ssm.h"

#include <limits>

#include "tensor/fast_ssm.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace t = tensor;

Array computeDt(const Array& dt, const Array& dtBias, const TimeStepLimit& limit) {
    // logaddexp avoids forming e^s on its own: s = 100 gives 100, where e^100 would overflow a
    // 32-bit float.
    const Array s = t::logaddexp(dt + dtBias, Array(0.0f));
    return t::clip(s, Array(limit.first), Array(limit.second));
}

Array segsum(const Array& x, const std::optional<Array>& mask) {
    const int L = x.shape(-1);
    Array v = mask ? x * t::expandDims(*mask, 1).astype(x.dtype()) : x;
    // Every column holds a copy of x, the strict lower triangle keeps rows i > j, and the sum runs
    // down the rows. For x = [a, b, c], column 0 becomes 0, b, b + c.
    Array X = t::repeat(t::expandDims(v, -1), L, -1);
    X = t::tril(X, -1);
    Array S = t::cumsum(X, -2);
    if (mask) {
        // A pair counts only if both positions are real; the −∞ elsewhere becomes a weight of 0
        // once ssmAttn takes the exponential.
        const Array pairs = t::expandDims(t::logicalAnd(t::expandDims(*mask, -1), t::expandDims(*mask, -2)), 1);
        S = t::where(pairs, S, Array(-std::numeric_limits<float>::infinity()).astype(S.dtype()));
    }
    return S;
}

std::pair<Array, Array> ssmAttn(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& D,
                                const Array& dt, const Array& dtBias, const std::optional<Array>& state,
                                const TimeStepLimit& limit, const std::optional<Array>& mask) {
    const int batch = x.shape(0), L = x.shape(1), H = x.shape(2), Dh = x.shape(3);
    // H must be a multiple of Ng, or the repeated groups would not line up with the heads.
    const int Ng = B.shape(2), Ds = B.shape(3), R = H / Ng;
    const Array step = computeDt(dt, dtBias, limit);  // [B, L, H]
    const Array A = -t::exp(aLog);
    Array CB = t::matmul(t::swapaxes(C, 1, 2), t::transpose(B, {0, 2, 3, 1}));  // [B, Ng, L, L]
    CB = t::repeat(CB, R, 1);                                                   // [B, H, L, L]
    const Array dtA = step * t::reshape(A, {1, 1, H});                          // [B, L, H]
    const Array decay = t::exp(segsum(t::swapaxes(dtA, 1, 2), mask));           // [B, H, L, L]
    // Above the diagonal segsum gives 0, whose exponential is 1, so without this cut later tokens
    // would reach earlier outputs.
    const Array M = t::tril(CB * decay);
    const Array dtx = x * t::expandDims(step, -1);                      // [B, L, H, Dh]
    Array y = t::swapaxes(t::matmul(M, t::swapaxes(dtx, 1, 2)), 1, 2);  // [B, L, H, Dh]
    // The decay from each position to the end of the call.
    const Array last = t::transpose(t::slice(decay, {0, 0, L - 1, 0}, {batch, H, L, L}), {0, 3, 1, 2});
    const Array Bh = t::swapaxes(t::repeat(t::transpose(B, {0, 2, 3, 1}), R, 1), 2, 3);  // [B, H, L, Ds]
    Array newState = t::matmul(t::swapaxes(t::swapaxes(dtx * last, 1, 2), 2, 3), Bh);    // [B, H, Dh, Ds]
    if (state) {
        // The incoming state precedes position 0, so that position's decay counts as well:
        // log-decays −0.1 and −0.2 give factors e^−0.1 and e^−0.3.
        const Array cum = t::exp(t::cumsum(dtA, -2));  // [B, L, H]
        const Array end = t::reshape(t::slice(cum, {0, L - 1, 0}, {batch, L, H}), {batch, H, 1, 1});
        newState = newState + end * *state;
        const Array yS =
            t::matmul(t::reshape(*state, {batch, 1, Ng, R, Dh, Ds}), t::reshape(C, {batch, L, Ng, 1, Ds, 1}));
        y = y + t::expandDims(cum, -1) * t::reshape(yS, {batch, L, H, Dh});
    }
    y = y + x * t::reshape(D, {1, 1, H, 1});
    return {y, newState};
}

std::pair<Array, Array> ssmUpdate(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& D,
                                  const Array& dt, const Array& dtBias, const std::optional<Array>& state,
                                  const TimeStepLimit& limit, const std::optional<Array>& mask) {
    // The single-step op receives the finished step size, whereas ssmAttn takes the raw dt and
    // calls computeDt itself.
    if (x.shape(1) == 1 && state) return t::fast::ssmStep(x, aLog, B, C, D, computeDt(dt, dtBias, limit), state);
    return ssmAttn(x, aLog, B, C, D, dt, dtBias, state, limit, mask);
}

}  // namespace brevon::architectures
