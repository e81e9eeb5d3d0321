/*
 * Checks the inputs of the gated delta recurrence, brings them into the layout the kernel reads
 * and passes raw pointers to kernels::gatedDelta, which runs all the steps. Sizes are taken from q
 * and v, and every other shape is checked against them before any result buffer is allocated.
 * Under a tape the function calls itself from inside a recorded op, and that inner call does the
 * computing. Results are produced in a dtype the kernel can write and cast to q's dtype at the end
 * if the two differ.
 */
#include "tensor/fast_gated_delta.h"

#include <string>

#include "support/error.h"
#include "tensor/kernels/array_bridge.h"
#include "tensor/kernels/kernels.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"

namespace tensor::fast {

namespace {

constexpr const char* kOp = "gatedDeltaStep";

brevon::Error shapeError(const std::string& name, const Array& a, const Shape& expected) {
    return brevon::Error(brevon::ErrorKind::internal, std::string(kOp) + ": " + name + " has shape " +
                                                          shapeToString(a.shape()) + ", expected " +
                                                          shapeToString(expected));
}

void expectShape(const std::string& name, const Array& a, const Shape& expected) {
    if (a.shape() != expected) throw shapeError(name, a, expected);
}

// The array as a contiguous float array the kernel reads.
Array kernelInput(const Array& a) { return kernels::kernelFloat(a, kOp).contiguous(); }

}  // namespace

std::pair<Array, Array> gatedDeltaStep(const Array& q, const Array& k, const Array& v, const Array& g,
                                       const Array& beta, const std::optional<Array>& state,
                                       const std::optional<Array>& mask, StreamOrDevice) {
    if (detail::recording()) {
        // Both results are reported, so a tape that meets them fails by name instead of taking constants.
        std::pair<Array, Array> out;
        // An absent state or mask still takes its slot in the list, so an input's position does
        // not depend on which options were given.
        const std::initializer_list<const Array*> inputs = {
            &q, &k, &v, &g, &beta, detail::optionalInput(state), detail::optionalInput(mask)};
        // The callback must run with recording() false, or the inner call would take this branch
        // again and never end. It also fills out.second, so this record has to come before the one
        // that returns it.
        detail::recordOp("gatedDeltaStep", inputs, [&] {
            out = gatedDeltaStep(q, k, v, g, beta, state, mask);
            return out.first;
        });
        detail::recordOp("gatedDeltaStep", inputs, [&] { return out.second; });
        return out;
    }
    // The rank checks come before the sizes are read; the zeros in the expected shape only convey
    // four dimensions.
    if (q.ndim() != 4) throw shapeError("q", q, {0, 0, 0, 0});
    if (v.ndim() != 4) throw shapeError("v", v, {0, 0, 0, 0});
    const int32_t B = q.shape(0), T = q.shape(1), Hk = q.shape(2), Dk = q.shape(3);
    const int32_t Hv = v.shape(2), Dv = v.shape(3);
    expectShape("k", k, q.shape());
    // Only B and T are really tested here, since Hv and Dv were read from v itself.
    expectShape("v", v, {B, T, Hv, Dv});
    expectShape("g", g, {B, T, Hv});
    expectShape("beta", beta, {B, T, Hv});
    if (state) expectShape("state", *state, {B, Hv, Dv, Dk});
    if (mask) {
        expectShape("mask", *mask, {B, T});
        if (mask->dtype() != bool_)
            throw brevon::Error(
                brevon::ErrorKind::internal,
                std::string(kOp) + ": mask has dtype " + std::string(dtypeName(mask->dtype())) + ", expected bool");
    }
    // Testing Hk first keeps the remainder from dividing by zero. Hv = 8 with Hk = 2 passes, four
    // value heads to each key head; Hv = 6 with Hk = 4 throws.
    if (Hk <= 0 || Hv % Hk != 0)
        throw brevon::Error(brevon::ErrorKind::internal, std::string(kOp) + ": value heads " + std::to_string(Hv) +
                                                             " are not a multiple of key heads " + std::to_string(Hk));
    if (!isFloating(q.dtype()))
        throw brevon::Error(brevon::ErrorKind::internal,
                            std::string(kOp) + ": q has dtype " + std::string(dtypeName(q.dtype())));
    // q alone sets the result dtype, with no promotion: a float16 q with a float32 v gives float16
    // results.
    const Dtype want = q.dtype();
    const Dtype kernelType = kernels::kernelOutDtype(want);
    if (T == 0) {
        Array finalState = state ? state->astype(want) : zeros({B, Hv, Dv, Dk}, want);
        return {zeros({B, 0, Hv, Dv}, want), finalState};
    }

    // These locals must outlive the kernel call, because the argument struct holds only raw
    // pointers into them.
    const Array qc = kernelInput(q), kc = kernelInput(k), vc = kernelInput(v);
    const Array gc = kernelInput(g), bc = kernelInput(beta);
    std::optional<Array> sc;
    if (state) sc = kernelInput(*state);
    std::optional<Array> mc;
    if (mask) mc = mask->contiguous();
    Array y = Array::uninitialized({B, T, Hv, Dv}, kernelType);
    Array finalState = Array::uninitialized({B, Hv, Dv, Dk}, kernelType);

    kernels::GatedDeltaArgs a;
    a.q = qc.rawData(), a.qType = kernels::elemOf(qc.dtype(), kOp);
    a.k = kc.rawData(), a.kType = kernels::elemOf(kc.dtype(), kOp);
    a.v = vc.rawData(), a.vType = kernels::elemOf(vc.dtype(), kOp);
    a.g = gc.rawData(), a.gType = kernels::elemOf(gc.dtype(), kOp);
    a.beta = bc.rawData(), a.betaType = kernels::elemOf(bc.dtype(), kOp);
    if (sc) a.stateIn = sc->rawData(), a.stateInType = kernels::elemOf(sc->dtype(), kOp);
    // The mask is read as one byte per element, which the bool check above makes valid.
    if (mc) a.mask = static_cast<const uint8_t*>(mc->rawData());
    a.B = B, a.T = T, a.Hk = Hk, a.Hv = Hv, a.Dk = Dk, a.Dv = Dv;
    a.y = y.mutableRawData(), a.yType = kernels::elemOf(kernelType, kOp);
    a.stateOut = finalState.mutableRawData(), a.stateOutType = a.yType;
    kernels::gatedDelta(a);
    if (kernelType != want) return {y.astype(want), finalState.astype(want)};
    return {y, finalState};
}

}  // namespace tensor::fast
