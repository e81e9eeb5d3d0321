/*
 * Runs two updates of each optimizer on a two-element quadratic and compares the parameters with
 * the same formulas evaluated in double. The library side goes through valueAndGrad and
 * Optimizer::update, and the host side through a step function per case with its own state. Both
 * start from the same parameters and curvature, so those constants must be changed together. A
 * second test checks that mismatched gradients are rejected and that an update keeps the
 * parameter's dtype.
 */
#include "tensor/optim/optimizers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "tensor/nn/value_and_grad.h"
#include "tensor/ops.h"

namespace tensor::optim {
namespace {

// Two parameters and the quadratic loss Σ c·p², whose gradient 2c·p is worked by hand below.
class Quadratic : public nn::Module {
public:
    // The name given here is the key that gradients and optimizer state use. The tests read the
    // member after an update, so the registered parameter has to stay tied to it.
    Quadratic() : p(Array({1.0f, -2.0f}, {2})) { registerParameter("p", p); }
    Array p;
};

const Array kCurvature = Array({0.5f, 2.0f}, {2});

// Starts from a new model and returns four values: both elements after the first step, then both
// after the second.
std::vector<float> stepTwice(Optimizer& optimizer) {
    Quadratic model;
    auto vg = nn::valueAndGrad(model, [](nn::Module& m, const std::vector<Array>&) {
        // The cast holds because this closure is only run on the Quadratic above. The sum makes
        // the loss a scalar.
        return std::vector<Array>{sum(kCurvature * square(static_cast<Quadratic&>(m).p))};
    });
    std::vector<float> trace;
    for (int i = 0; i < 2; ++i) {
        auto [values, grads] = vg({});
        optimizer.update(model, grads);
        for (float v : model.p.toVector<float>()) trace.push_back(v);
    }
    return trace;
}

// The same steps computed with doubles on the host, parameter by parameter.
struct Hand {
    // The starting point and curvature repeat those of Quadratic and kCurvature; the first
    // gradients are 1 and -8.
    double p[2] = {1.0, -2.0};
    double c[2] = {0.5, 2.0};
    double grad(int i) const { return 2 * c[i] * p[i]; }
};

TEST(Optimizers, FirstTwoStepsOnAQuadraticMatchTheHandComputedValues) {
    // The factory gives each case a new optimizer. In state, the first index is the parameter
    // element; slot 0 holds the momentum or first moment and slot 1 the second moment.
    struct Case {
        std::string name;
        std::function<std::unique_ptr<Optimizer>()> make;
        std::function<void(Hand&, int step, double state[2][2])> step;
    };
    const double lr = 0.1;
    const std::vector<Case> cases = {
        {"SGD with momentum, dampening and weight decay", [] { return std::make_unique<SGD>(0.1f, 0.9f, 0.01f, 0.3f); },
         [lr](Hand& h, int, double s[2][2]) {
             // Dampening 0.3 scales the gradient by 0.7 from the very first step. For element 0, g
             // = 1.01, the buffer becomes 0.707 and p goes to 0.9293.
             for (int i = 0; i < 2; ++i) {
                 const double g = h.grad(i) + 0.01 * h.p[i];
                 s[i][0] = 0.9 * s[i][0] + 0.7 * g;
                 h.p[i] -= lr * s[i][0];
             }
         }},
        {"SGD Nesterov", [] { return std::make_unique<SGD>(0.1f, 0.9f, 0.0f, 0.0f, true); },
         [lr](Hand& h, int, double s[2][2]) {
             // The step looks ahead by adding the updated buffer to the gradient: with g = 1
             // element 0 moves by 0.1 · (1 + 0.9), to 0.81.
             for (int i = 0; i < 2; ++i) {
                 const double g = h.grad(i);
                 s[i][0] = 0.9 * s[i][0] + g;
                 h.p[i] -= lr * (g + 0.9 * s[i][0]);
             }
         }},
        {"Adam", [] { return std::make_unique<Adam>(0.1f); },
         [lr](Hand& h, int, double s[2][2]) {
             // Without bias correction the first step is larger than the learning rate: g = 1
             // gives 0.1 · 0.1 / √0.001, about 0.316. Element 1 moves equally far, since the
             // gradient's size cancels out.
             for (int i = 0; i < 2; ++i) {
                 const double g = h.grad(i);
                 s[i][0] = 0.9 * s[i][0] + 0.1 * g;
                 s[i][1] = 0.999 * s[i][1] + 0.001 * g * g;
                 h.p[i] -= lr * s[i][0] / (std::sqrt(s[i][1]) + 1e-8);
             }
         }},
        {"Adam with bias correction",
         [] {
             return std::make_unique<Adam>(0.1f, std::pair{0.8f, 0.99f}, 1e-6f, true);
         },
         [lr](Hand& h, int t, double s[2][2]) {
             for (int i = 0; i < 2; ++i) {
                 const double g = h.grad(i);
                 s[i][0] = 0.8 * s[i][0] + 0.2 * g;
                 s[i][1] = 0.99 * s[i][1] + 0.01 * g * g;
                 // At t = 1 the corrections cancel the 0.2 and 0.01 factors, so m = g, v = g² and
                 // the step is about 0.1.
                 const double m = s[i][0] / (1 - std::pow(0.8, t)), v = s[i][1] / (1 - std::pow(0.99, t));
                 h.p[i] -= lr * m / (std::sqrt(v) + 1e-6);
             }
         }},
        {"AdamW",
         [] {
             return std::make_unique<AdamW>(0.1f, std::pair{0.9f, 0.999f}, 1e-8f, 0.5f);
         },
         [lr](Hand& h, int, double s[2][2]) {
             for (int i = 0; i < 2; ++i) {
                 const double g = h.grad(i);
                 s[i][0] = 0.9 * s[i][0] + 0.1 * g;
                 s[i][1] = 0.999 * s[i][1] + 0.001 * g * g;
                 // The decay multiplies the parameter by 0.95 directly and stays out of both
                 // moments.
                 h.p[i] = h.p[i] * (1 - lr * 0.5) - lr * s[i][0] / (std::sqrt(s[i][1]) + 1e-8);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto optimizer = c.make();
        const std::vector<float> got = stepTwice(*optimizer);
        Hand h;
        double state[2][2] = {{0, 0}, {0, 0}};
        std::vector<double> want;
        // Counts from 1, since the bias correction divides by 1 - 0.8^t, which is zero at t = 0.
        for (int t = 1; t <= 2; ++t) {
            c.step(h, t, state);
            want.push_back(h.p[0]);
            want.push_back(h.p[1]);
        }
        // Stops here on a length mismatch, so that the loop below cannot index past want.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "value " << i;
        EXPECT_EQ(optimizer->step(), 2);
        EXPECT_EQ(optimizer->state().count("p"), 1u);
    }
}

// An unknown name and a wrong shape must both throw and leave the parameter as it was.
TEST(Optimizers, UpdatesAreVerifiedAgainstTheModel) {
    Quadratic model;
    SGD sgd(0.1f);
    EXPECT_THROW(sgd.update(model, {{"q", zeros({2})}}), nn::ModuleError);
    EXPECT_THROW(sgd.update(model, {{"p", zeros({3})}}), nn::ModuleError);
    EXPECT_EQ(model.p.toVector<float>(), (std::vector<float>{1.0f, -2.0f}));
    // A bfloat16 parameter stays bfloat16.
    model.update(nn::ArrayMap{{"p", astype(model.p, bfloat16)}});
    sgd.update(model, {{"p", ones({2})}});
    EXPECT_EQ(model.p.dtype(), bfloat16);
    // 1 - 0.1 · 1 = 0.9, which bfloat16 rounds to 0.8984375, hence the wide tolerance.
    EXPECT_NEAR(model.p.toVector<float>()[0], 0.9f, 1e-2f);
}

}  // namespace
}  // namespace tensor::optim
