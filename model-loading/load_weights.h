#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "model-loading/base_configuration.h"
#include "support/error.h"
#include "tensor/io/safetensors.h"
#include "tensor/nn/module.h"

namespace brevon::runtime {
class LanguageModel;
}

namespace brevon::loading {

// A model directory that cannot be listed; the message names the directory.
class ModelDirectoryError : public Error {
public:
    explicit ModelDirectoryError(const std::string& message) : Error(ErrorKind::io, message) {}
};

// Installs the stored weights of `modelDirectory` into a freshly built model, in place:
// 1. reads every "*.safetensors" file at any depth (a later file's array replaces an earlier one of the same
//    name; the metadata is that of the first file that has any); index files play no part;
// 2. lets the model rename or drop keys (sanitize with the metadata);
// 3. replaces each leaf stored quantized (its path + ".scales" is among the weights) by its quantized form,
//    with the settings of `perLayerQuantization` (the layer's own entry, else its default) or, when that is
//    absent, of `quantization`; an unset mode is affine;
// 4. applies all weights in one update verified three ways (no unused key, every parameter set, shapes
//    equal), so the placeholders of the fresh model are replaced without being computed;
// 5. evaluates the model.
// Failures: ModelDirectoryError, the safetensors loader's error (names the file; the model is untouched),
// the verified update's ModuleError (names the key; the model is then unusable).
void loadWeights(const std::filesystem::path& modelDirectory, runtime::LanguageModel& model,
                 const std::optional<Quantization>& quantization = std::nullopt,
                 const std::optional<PerLayerQuantization>& perLayerQuantization = std::nullopt);

// Renames or drops the stored weights (given the metadata of the first file that has any) for a module.
using WeightSanitizer = std::function<tensor::io::ArrayMap(tensor::io::ArrayMap, const tensor::io::Metadata&)>;

// The same steps for any module, with its own sanitizer.
void loadModuleWeights(const std::filesystem::path& modelDirectory, tensor::nn::Module& module,
                       const WeightSanitizer& sanitize, const std::optional<Quantization>& quantization,
                       const std::optional<PerLayerQuantization>& perLayerQuantization);

}  // namespace brevon::loading
