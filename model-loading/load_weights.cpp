/*
 * Collects the arrays of all safetensors files under a directory into one map, passes the map
 * through a sanitizer and installs it in a module. The order is fixed: the sanitizer settles the
 * key names, quantization looks those names up to choose which layers to convert, and the verified
 * update needs the converted layers in place. loadWeights is the same path with the language
 * model's own sanitize method plugged in.
 */
#include "model-loading/load_weights.h"

#include <system_error>
#include <vector>

#include "model-runtime/language_model.h"
#include "tensor/io/safetensors.h"
#include "tensor/nn/quantized.h"

namespace brevon::loading {

namespace {

std::vector<std::filesystem::path> listSafetensors(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(directory, error);
    if (error) {
        throw ModelDirectoryError("cannot list model directory '" + directory.string() + "': " + error.message());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops just as it
    // does after the last entry. The check after the loop is what keeps a partial list from being
    // returned as a complete one.
    for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        if (it->path().extension() == ".safetensors") files.push_back(it->path());
    }
    if (error) {
        throw ModelDirectoryError("cannot list model directory '" + directory.string() + "': " + error.message());
    }
    return files;
}

}  // namespace

void loadWeights(const std::filesystem::path& modelDirectory, runtime::LanguageModel& model,
                 const std::optional<Quantization>& quantization,
                 const std::optional<PerLayerQuantization>& perLayerQuantization) {
    loadModuleWeights(
        modelDirectory, model,
        [&model](tensor::io::ArrayMap weights, const tensor::io::Metadata& metadata) {
            return model.sanitize(std::move(weights), metadata);
        },
        quantization, perLayerQuantization);
}

void loadModuleWeights(const std::filesystem::path& modelDirectory, tensor::nn::Module& model,
                       const WeightSanitizer& sanitize, const std::optional<Quantization>& quantization,
                       const std::optional<PerLayerQuantization>& perLayerQuantization) {
    tensor::io::ArrayMap weights;
    tensor::io::Metadata metadata;
    for (const auto& file : listSafetensors(modelDirectory)) {
        auto loaded = tensor::io::loadSafetensors(file.string(), tensor::Device{tensor::Device::Type::cpu});
        for (auto& [name, array] : loaded.arrays) weights.insert_or_assign(name, std::move(array));
        if (metadata.empty()) metadata = std::move(loaded.metadata);
    }

    weights = sanitize(std::move(weights), metadata);

    if (quantization || perLayerQuantization) {
        tensor::nn::quantize(
            model,
            [&](const std::string& path, tensor::nn::Module&) -> std::optional<tensor::nn::QuantizationSettings> {
                // The lookup uses sanitized names, so a sanitizer that renames a layer must rename
                // its ".scales" array along with it. A layer without that array stays unquantized,
                // whatever the settings say.
                if (!weights.contains(path + ".scales")) return std::nullopt;
                // When per-layer settings are given they decide alone: if they yield nothing for
                // this path, `quantization` is not consulted as a fallback.
                std::optional<Quantization> settings =
                    perLayerQuantization ? perLayerQuantization->quantizationFor(path) : quantization;
                if (!settings) return std::nullopt;
                return tensor::nn::QuantizationSettings{settings->groupSize, settings->bits, settings->mode()};
            });
    }

    model.update(weights, tensor::nn::VerifyUpdate::all);
    tensor::nn::eval(model);
}

}  // namespace brevon::loading
