/*
 * Validates the inputs of one state-space step, brings them into contiguous buffers and hands raw
 * pointers to a kernel that fills the output and the new state. While a recorder is active the
 * call takes another route: it re-enters itself inside recordOp and reports both results. All
 * checks come before the first conversion or allocation. The kernel's element type may differ from
 * x's, in which case both results are cast at the end.
 */
#include "tensor/fast_ssm.h"

#include <string>

#include "support/error.h"
#include "tensor/kernels/array_bridge.h"
#include "tensor/kernels/ssm_step.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"

namespace tensor::fast {

namespace {

constexpr const char* kOp = "ssmStep";

void expectShape(const std::string& name, const Array& a, const Shape& expected) {
    if (a.shape() != expected)
        throw brevon::Error(brevon::ErrorKind::internal, std::string(kOp) + ": " + name + " has shape " +
                                                             shapeToString(a.shape()) + ", expected " +
                                                             shapeToString(expected));
}

Array kernelInput(const Array& a) { return kernels::kernelFloat(a, kOp).contiguous(); }

}  // namespace

std::pair<Array, Array> ssmStep(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& D,
                                const Array& dt, const std::optional<Array>& state, StreamOrDevice) {
    // The nested call has to find recording off, otherwise it would enter this branch again
    // without end.
    if (detail::recording()) {
        // Both results are reported, so a tape that meets them fails by name instead of taking constants.
        std::pair<Array, Array> out;
        const std::initializer_list<const Array*> inputs = {&x, &aLog, &B, &C, &D, &dt, detail::optionalInput(state)};
        detail::recordOp(kOp, inputs, [&] {
            out = ssmStep(x, aLog, B, C, D, dt, state);
            return out.first;
        });
        // Computes nothing: it hands over the second half of the pair that the first recordOp
        // filled, so the two calls must stay in this order.
        detail::recordOp(kOp, inputs, [&] { return out.second; });
        return out;
    }
    // Reached only with a wrong rank, so this call throws, and the zeros merely fill out the
    // message. It guards the shape(2) and shape(3) reads below.
    if (x.ndim() != 4) expectShape("x", x, {0, 1, 0, 0});
    if (B.ndim() != 4) expectShape("B", B, {0, 1, 0, 0});
    const int32_t batch = x.shape(0), H = x.shape(2), Dh = x.shape(3);
    const int32_t Ng = B.shape(2), Ds = B.shape(3);
    expectShape("x", x, {batch, 1, H, Dh});
    expectShape("B", B, {batch, 1, Ng, Ds});
    expectShape("C", C, {batch, 1, Ng, Ds});
    expectShape("A_log", aLog, {H});
    expectShape("D", D, {H});
    expectShape("dt", dt, {batch, 1, H});
    if (state) expectShape("state", *state, {batch, H, Dh, Ds});
    // Testing Ng first keeps the remainder from dividing by zero. With H = 8, Ng = 4 passes, while
    // Ng = 3 leaves 2 and throws.
    if (Ng <= 0 || H % Ng != 0)
        throw brevon::Error(brevon::ErrorKind::internal, std::string(kOp) + ": groups " + std::to_string(Ng) +
                                                             " do not divide heads " + std::to_string(H));
    if (!isFloating(x.dtype()))
        throw brevon::Error(brevon::ErrorKind::internal,
                            std::string(kOp) + ": x has dtype " + std::string(dtypeName(x.dtype())));
    const Dtype want = x.dtype();
    const Dtype kernelType = kernels::kernelOutDtype(want);

    // These locals hold the arrays behind the raw pointers in the argument struct, so they must
    // live until the kernel returns.
    const Array xc = kernelInput(x), bc = kernelInput(B), cc = kernelInput(C);
    const Array ac = aLog.astype(float32).contiguous(), dc = D.astype(float32).contiguous();
    const Array tc = dt.astype(float32).contiguous();
    std::optional<Array> sc;
    if (state) sc = kernelInput(*state);
    Array y = Array::uninitialized({batch, 1, H, Dh}, kernelType);
    Array newState = Array::uninitialized({batch, H, Dh, Ds}, kernelType);

    kernels::SsmStepArgs a;
    a.x = xc.rawData(), a.xType = kernels::elemOf(xc.dtype(), kOp);
    a.aLog = static_cast<const float*>(ac.rawData());
    a.b = bc.rawData(), a.bType = kernels::elemOf(bc.dtype(), kOp);
    a.c = cc.rawData(), a.cType = kernels::elemOf(cc.dtype(), kOp);
    a.d = static_cast<const float*>(dc.rawData());
    a.dt = static_cast<const float*>(tc.rawData());
    if (sc) a.stateIn = sc->rawData(), a.stateInType = kernels::elemOf(sc->dtype(), kOp);
    a.B = batch, a.H = H, a.Dh = Dh, a.Ng = Ng, a.Ds = Ds;
    a.y = y.mutableRawData(), a.yType = kernels::elemOf(kernelType, kOp);
    a.stateOut = newState.mutableRawData(), a.stateOutType = a.yType;
    kernels::ssmStep(a);
    if (kernelType != want) return {y.astype(want), newState.astype(want)};
    return {y, newState};
}

}  // namespace tensor::fast
