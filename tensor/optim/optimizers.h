#pragma once

// Optimizers over a module's parameters. An update takes gradients keyed by dotted parameter paths (what
// nn::valueAndGrad returns), computes each new value in float32 from the parameter, its gradient and its
// state, and writes the parameters back through the module's verified update (a path that names no
// parameter, or a gradient of another shape, fails before anything changes).
//
// Thread safety: an optimizer and the module it updates are used by one thread at a time.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tensor/nn/module.h"

namespace tensor::optim {

class Optimizer {
public:
    explicit Optimizer(float learningRate) : learningRate(learningRate) {}
    virtual ~Optimizer() = default;
    Optimizer(const Optimizer&) = delete;
    Optimizer& operator=(const Optimizer&) = delete;

    void update(nn::Module& model, const nn::ArrayMap& gradients);

    // Per-parameter state by path ("m" and "v" for Adam, "v" for SGD with momentum), created on first use.
    const std::unordered_map<std::string, nn::ArrayMap>& state() const { return state_; }
    // Every state array, for evaluation.
    std::vector<Array> stateArrays() const;
    // Updates taken so far.
    int step() const { return step_; }

    float learningRate;

protected:
    // The new value of one parameter (float32 in, float32 out); `step` counts from 1.
    virtual Array applySingle(const Array& gradient, const Array& parameter, nn::ArrayMap& state, int step) = 0;

private:
    std::unordered_map<std::string, nn::ArrayMap> state_;
    int step_ = 0;
};

// p ← p − lr·u with g' = g + weightDecay·p; without momentum u = g'; with it v ← momentum·v + (1 −
// dampening)·g' (v starting at zero) and u = v, or g' + momentum·v with Nesterov.
class SGD : public Optimizer {
public:
    explicit SGD(float learningRate, float momentum = 0.0f, float weightDecay = 0.0f, float dampening = 0.0f,
                 bool nesterov = false);

    float momentum, weightDecay, dampening;
    bool nesterov;

protected:
    Array applySingle(const Array& gradient, const Array& parameter, nn::ArrayMap& state, int step) override;
};

// m ← β₁m + (1 − β₁)g, v ← β₂v + (1 − β₂)g² (both from zero); p ← p − lr·m / (√v + eps), or with bias
// correction p ← p − lr·m̂ / (√v̂ + eps) where m̂ = m / (1 − β₁ᵗ) and v̂ = v / (1 − β₂ᵗ).
class Adam : public Optimizer {
public:
    explicit Adam(float learningRate, std::pair<float, float> betas = {0.9f, 0.999f}, float eps = 1e-8f,
                  bool biasCorrection = false);

    std::pair<float, float> betas;
    float eps;
    bool biasCorrection;

protected:
    Array applySingle(const Array& gradient, const Array& parameter, nn::ArrayMap& state, int step) override;
};

// Adam on p·(1 − lr·weightDecay): the weight decay is decoupled from the gradient.
class AdamW : public Adam {
public:
    explicit AdamW(float learningRate, std::pair<float, float> betas = {0.9f, 0.999f}, float eps = 1e-8f,
                   float weightDecay = 0.01f, bool biasCorrection = false);

    float weightDecay;

protected:
    Array applySingle(const Array& gradient, const Array& parameter, nn::ArrayMap& state, int step) override;
};

}  // namespace tensor::optim
