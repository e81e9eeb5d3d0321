/*
 * Applies gradients to a model's parameters with SGD, Adam or AdamW. Optimizer::update matches
 * gradients to parameters by path, runs applySingle on float32 copies and hands all results to the
 * model in one call. Each path has its own state map, which applySingle reads and refills, and the
 * step count is shared by all paths.
 */
#include "tensor/optim/optimizers.h"

#include <cmath>

#include "tensor/ops.h"

namespace tensor::optim {

namespace {

// Gives zeros for a key not stored yet but doesn't insert them, so the caller has to write its new
// value back.
Array stateOr(nn::ArrayMap& state, const std::string& key, const Array& like) {
    auto it = state.find(key);
    return it != state.end() ? it->second : zeros(like.shape(), Dtype::float32);
}

}  // namespace

void Optimizer::update(nn::Module& model, const nn::ArrayMap& gradients) {
    const nn::ArrayMap current = model.flattened();
    nn::ArrayMap updated;
    // Counting up before the loop gives every parameter in this call the same step number, which
    // Adam's bias correction depends on.
    ++step_;
    for (const auto& [path, gradient] : gradients) {
        auto it = current.find(path);
        if (it == current.end()) {
            throw nn::ModuleError(nn::ModuleError::Kind::unusedKey, path,
                                  "optimizer: the gradient '" + path + "' names no parameter of the model");
        }
        if (gradient.shape() != it->second.shape()) {
            throw nn::ModuleError(nn::ModuleError::Kind::shapeMismatch, path,
                                  "optimizer: the gradient '" + path + "' has shape " +
                                      shapeToString(gradient.shape()) + ", the parameter " +
                                      shapeToString(it->second.shape()));
        }
        const Array& parameter = it->second;
        nn::ArrayMap scratch = state_[path];
        Array next = applySingle(astype(gradient, Dtype::float32), astype(parameter, Dtype::float32), scratch, step_);
        // The result returns to the parameter's own dtype, while the stored state keeps what
        // applySingle produced. The model itself changes only after the loop, so an exception
        // inside it leaves the parameters as they were.
        updated.emplace(path, astype(next, parameter.dtype()));
        state_[path] = std::move(scratch);
    }
    model.update(updated, nn::VerifyUpdate::noUnusedKeys | nn::VerifyUpdate::shapeMismatch);
}

std::vector<Array> Optimizer::stateArrays() const {
    std::vector<Array> out;
    for (const auto& [path, arrays] : state_) {
        for (const auto& [key, array] : arrays) out.push_back(array);
    }
    return out;
}

SGD::SGD(float learningRate, float momentum, float weightDecay, float dampening, bool nesterov)
    : Optimizer(learningRate), momentum(momentum), weightDecay(weightDecay), dampening(dampening), nesterov(nesterov) {}

Array SGD::applySingle(const Array& gradient, const Array& parameter, nn::ArrayMap& state, int) {
    Array g = weightDecay != 0.0f ? add(gradient, multiply(parameter, Array(weightDecay))) : gradient;
    // Without momentum no state is stored, and dampening and nesterov have no effect.
    if (momentum <= 0.0f) return subtract(parameter, multiply(g, Array(learningRate)));
    // With momentum 0.9, no dampening and a constant gradient of 1, v is 1 after the first step
    // and 0.9 + 1 = 1.9 after the second.
    Array v = add(multiply(stateOr(state, "v", parameter), Array(momentum)), multiply(g, Array(1.0f - dampening)));
    state["v"] = v;
    Array step = nesterov ? add(g, multiply(v, Array(momentum))) : v;
    return subtract(parameter, multiply(step, Array(learningRate)));
}

Adam::Adam(float learningRate, std::pair<float, float> betas, float eps, bool biasCorrection)
    : Optimizer(learningRate), betas(betas), eps(eps), biasCorrection(biasCorrection) {}

Array Adam::applySingle(const Array& gradient, const Array& parameter, nn::ArrayMap& state, int step) {
    const auto [b1, b2] = betas;
    Array m = add(multiply(stateOr(state, "m", parameter), Array(b1)), multiply(gradient, Array(1.0f - b1)));
    Array v = add(multiply(stateOr(state, "v", parameter), Array(b2)), multiply(square(gradient), Array(1.0f - b2)));
    // The raw averages are stored before the correction, since the next step must build on
    // uncorrected values.
    state["m"] = m;
    state["v"] = v;
    if (biasCorrection) {
        // Makes up for averages that start at zero. With b1 = 0.9 at step 1, m is 0.1 * g and c1
        // is 0.1, which restores g. Step 0 would make both divisors zero.
        const auto c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(b1), step));
        const auto c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(b2), step));
        m = divide(m, Array(c1));
        v = divide(v, Array(c2));
    }
    return subtract(parameter, divide(multiply(m, Array(learningRate)), add(sqrt(v), Array(eps))));
}

AdamW::AdamW(float learningRate, std::pair<float, float> betas, float eps, float weightDecay, bool biasCorrection)
    : Adam(learningRate, betas, eps, biasCorrection), weightDecay(weightDecay) {}

Array AdamW::applySingle(const Array& gradient, const Array& parameter, nn::ArrayMap& state, int step) {
    // Decay scales the parameter directly and never enters m or v, unlike in SGD, where it is
    // added to the gradient. A rate of 0.1 with decay 0.01 multiplies by 0.999.
    Array decayed = multiply(parameter, Array(1.0f - learningRate * weightDecay));
    return Adam::applySingle(gradient, decayed, state, step);
}

}  // namespace tensor::optim
