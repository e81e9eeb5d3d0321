/*
 * Differentiates a module's loss by listing its trainable parameters for tensor::valueAndGrad,
 * then keying the resulting gradients by parameter path.
 */
#include "tensor/nn/value_and_grad.h"

#include "tensor/grad.h"

namespace tensor::nn {

ModuleValueAndGrad valueAndGrad(Module& module, ModuleLoss loss) {
    return [&module, loss = std::move(loss)](const std::vector<Array>& arrays) {
        const NamedArrays trainable = module.trainableParameters();
        std::vector<Array> parameters;
        std::vector<int> argnums;
        parameters.reserve(trainable.size());
        for (const auto& [path, array] : trainable) {
            // The size before the push is this parameter's index, so three parameters give argnums
            // 0, 1, 2.
            argnums.push_back(static_cast<int>(parameters.size()));
            parameters.push_back(array);
        }
        // The module's own fields hold the parameter arrays, so the tape follows them by identity.
        auto [values, grads] =
            tensor::valueAndGrad([&](const std::vector<Array>&) { return loss(module, arrays); }, parameters, argnums);
        ArrayMap byPath;
        // Gradient i belongs to trainable[i] because parameters and argnums were filled in that
        // order; keep the three aligned.
        for (size_t i = 0; i < trainable.size(); ++i) byPath.emplace(trainable[i].first, std::move(grads[i]));
        return std::pair<std::vector<Array>, ArrayMap>{std::move(values), std::move(byPath)};
    };
}

}  // namespace tensor::nn
