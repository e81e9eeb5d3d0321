/*
 * Checks ssmStep against a double-precision nested loop written out in the test. Seeded random
 * inputs are first rounded through the case's element type, so the loop and the kernel work from
 * equal values. Each variant then runs twice on the same arguments: once with float32 outputs,
 * compared within a tolerance, and once with bf16 outputs, compared bit for bit with the rounded
 * results of the first run. A last test checks that head counts which the groups do not divide
 * raise an error.
 */
#include "tensor/kernels/ssm_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/error.h"
#include "tests/tensor/kernels/variants.h"

namespace tensor::kernels {
namespace {

using testing::randomFloats;
using testing::variants;

// Rounds through a half type and back, as the kernel reads half inputs.
std::vector<float> rounded(const std::vector<float>& v, Elem t) {
    if (t == Elem::f32) return v;
    std::vector<uint16_t> h(v.size());
    std::vector<float> back(v.size());
    // Both conversions use the reference variant, so the expected inputs do not depend on the
    // variant under test.
    convert(v.data(), Elem::f32, h.data(), t, static_cast<int64_t>(v.size()), Isa::reference);
    convert(h.data(), t, back.data(), Elem::f32, static_cast<int64_t>(v.size()), Isa::reference);
    return back;
}

// The values in a half type (nothing for float32).
std::vector<uint16_t> half(const std::vector<float>& v, Elem t) {
    if (t == Elem::f32) return {};
    std::vector<uint16_t> h(v.size());
    convert(v.data(), Elem::f32, h.data(), t, static_cast<int64_t>(v.size()), Isa::reference);
    return h;
}

// The tolerance is relative above magnitude 1 and absolute below it: with tol 1e-4, an expected 50
// may be off by 0.005, an expected 0.01 by 1e-4. Only the first mismatch is reported.
void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        // The negated <= makes a NaN count as a mismatch; a plain > would let it pass.
        if (!(std::fabs(got[i] - want[i]) <= tol * std::max(1.0, std::fabs(want[i])))) {
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", expected " << want[i];
            return;
        }
    }
}

TEST(KernelSsmStep, EveryVariantMatchesANestedLoopForStateWidthsGroupsAndDtypes) {
    // Ng divides H in every case, which the group index of the nested loop relies on.
    struct Case {
        const char* name;
        int64_t B, H, Dh, Ng, Ds;
        Elem inType, stateType;
        bool withState;
    } cases[] = {{"Ds 16, two heads per group", 2, 4, 4, 2, 16, Elem::f32, Elem::f32, true},
                 {"Ds 64, one group", 1, 3, 8, 1, 64, Elem::f32, Elem::f32, true},
                 {"Ds 128, a group per head", 2, 2, 5, 2, 128, Elem::f32, Elem::f32, true},
                 {"Ds 37 (no multiple of any width)", 1, 4, 3, 2, 37, Elem::f32, Elem::f32, true},
                 {"bf16 inputs, float32 state", 1, 4, 4, 2, 64, Elem::bf16, Elem::f32, true},
                 {"f16 inputs and state", 2, 2, 4, 1, 16, Elem::f16, Elem::f16, true},
                 {"no state", 1, 2, 4, 1, 24, Elem::f32, Elem::f32, false}};
    for (const Case& c : cases) {
        const size_t nx = static_cast<size_t>(c.B * c.H * c.Dh), nb = static_cast<size_t>(c.B * c.Ng * c.Ds);
        const size_t ns = static_cast<size_t>(c.B * c.H * c.Dh * c.Ds);
        const auto x = randomFloats(nx, 1), bIn = randomFloats(nb, 2), cIn = randomFloats(nb, 3);
        const auto aLog = randomFloats(static_cast<size_t>(c.H), 4, -1.0f, 1.0f);
        const auto d = randomFloats(static_cast<size_t>(c.H), 5);
        const auto dt = randomFloats(static_cast<size_t>(c.B * c.H), 6, 0.01f, 1.0f);
        const auto state0 = randomFloats(ns, 7);
        const auto xr = rounded(x, c.inType), br = rounded(bIn, c.inType), cr = rounded(cIn, c.inType);
        const auto sr = rounded(state0, c.stateType);

        std::vector<double> wantY(nx), wantState(ns);
        for (int64_t b = 0; b < c.B; ++b)
            for (int64_t h = 0; h < c.H; ++h) {
                // n counts heads across the batch and g counts groups. With H = 4 and Ng = 2,
                // heads 0 and 1 share group 0; b = 1, h = 3 gives n = 7 and g = 3.
                const int64_t n = b * c.H + h, g = b * c.Ng + h / (c.H / c.Ng);
                // The decay lies between 0 and 1, since dt is positive: aLog = 0 and dt = 0.5 give
                // exp(-0.5), about 0.607.
                const double dA = std::exp(-std::exp(static_cast<double>(aLog[h])) * dt[n]);
                for (int64_t p = 0; p < c.Dh; ++p) {
                    double y = 0;
                    for (int64_t s = 0; s < c.Ds; ++s) {
                        const size_t i = static_cast<size_t>((n * c.Dh + p) * c.Ds + s);
                        const double prior = c.withState ? dA * sr[i] : 0.0;
                        const double v = prior + static_cast<double>(xr[n * c.Dh + p]) * dt[n] * br[g * c.Ds + s];
                        wantState[i] = v;
                        // y reads the updated state v, not the prior one.
                        y += v * cr[g * c.Ds + s];
                    }
                    wantY[n * c.Dh + p] = y + static_cast<double>(d[h]) * xr[n * c.Dh + p];
                }
            }

        const bool halfIn = c.inType != Elem::f32;
        const auto xh = half(x, c.inType), bh = half(bIn, c.inType), ch = half(cIn, c.inType);
        const auto sh = half(state0, c.stateType);
        for (Isa isa : variants()) {
            SCOPED_TRACE(std::string(c.name) + " " + isaName(isa));
            SsmStepArgs a;
            // The half buffers are empty for float32, so the pointer must be picked by the same
            // type that is passed along.
            a.x = halfIn ? static_cast<const void*>(xh.data()) : x.data();
            a.b = halfIn ? static_cast<const void*>(bh.data()) : bIn.data();
            a.c = halfIn ? static_cast<const void*>(ch.data()) : cIn.data();
            a.xType = a.bType = a.cType = c.inType;
            a.aLog = aLog.data(), a.d = d.data(), a.dt = dt.data();
            if (c.withState) {
                a.stateIn = c.stateType == Elem::f32 ? static_cast<const void*>(state0.data()) : sh.data();
                a.stateInType = c.stateType;
            }
            a.B = c.B, a.H = c.H, a.Dh = c.Dh, a.Ng = c.Ng, a.Ds = c.Ds;
            // The filler 7 lets an element the kernel leaves unwritten show up as a mismatch.
            std::vector<float> y(nx, 7.0f), state(ns, 7.0f);
            a.y = y.data(), a.stateOut = state.data();
            ssmStep(a, isa);
            expectNear(y, wantY, 1e-4, "y");
            expectNear(state, wantState, 1e-5, "state");

            // Half outputs are the float32 results rounded once: y is summed from the unrounded state.
            std::vector<uint16_t> yh(nx), stateH(ns);
            // Only the outputs are redirected, so y and state still hold this variant's float32
            // results for the exact comparison.
            a.y = yh.data(), a.yType = Elem::bf16, a.stateOut = stateH.data(), a.stateOutType = Elem::bf16;
            ssmStep(a, isa);
            EXPECT_EQ(yh, half(y, Elem::bf16));
            EXPECT_EQ(stateH, half(state, Elem::bf16));
        }
    }
}

TEST(KernelSsmStep, GroupsThatDoNotDivideTheHeadsAreRefused) {
    for (Isa isa : variants()) {
        SsmStepArgs a;
        // 3 heads cannot be split into 2 equal groups. No buffers are set, so the refusal has to
        // come before data is read.
        a.H = 3, a.Ng = 2, a.Dh = 1, a.Ds = 1;
        EXPECT_THROW(ssmStep(a, isa), brevon::Error) << isaName(isa);
        // Zero groups need a check of their own, as H / Ng or H % Ng would divide by zero.
        a.Ng = 0;
        EXPECT_THROW(ssmStep(a, isa), brevon::Error) << isaName(isa);
    }
}

}  // namespace
}  // namespace tensor::kernels
