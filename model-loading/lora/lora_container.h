#pragma once

// A LoRA or DoRA adapter in memory ("adapter_config.json" and "adapters.safetensors" of an adapter
// directory), applied to, fused into or removed from a language model that implements LoRAModel. The caller
// holds the model exclusively while it does so (the container does no locking).

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model-loading/decoding.h"
#include "model-loading/lora/lora_layers.h"
#include "support/error.h"
#include "tensor/nn/module.h"

namespace brevon::runtime {
class LanguageModel;
}

namespace brevon::loading {

class ModelAdapterError : public Error {
public:
    enum class Kind { unsupportedAdapterType, incompatibleModelType };
    static ModelAdapterError unsupportedAdapterType(const std::string& type) {
        return ModelAdapterError(Kind::unsupportedAdapterType, type, "Unsupported adapter type: " + type);
    }
    static ModelAdapterError incompatibleModelType() {
        return ModelAdapterError(Kind::incompatibleModelType, {}, "The model does not accept adapters");
    }
    Kind kind() const { return kind_; }
    const std::string& adapterType() const { return adapterType_; }

private:
    ModelAdapterError(Kind kind, std::string type, const std::string& message)
        : Error(ErrorKind::invalidInput, message), kind_(kind), adapterType_(std::move(type)) {}
    Kind kind_;
    std::string adapterType_;
};

// An adapter that can be applied to a model, merged into it, or removed again.
class ModelAdapter {
public:
    virtual ~ModelAdapter() = default;
    virtual void load(runtime::LanguageModel& model) const = 0;
    virtual void fuse(runtime::LanguageModel& model) const = 0;
    virtual void unload(runtime::LanguageModel& model) const = 0;
};

struct LoRAConfiguration {
    enum class FineTuneType { lora, dora };
    struct LoRAParameters {
        int rank = 8;
        float scale = 20.0f;
        std::optional<std::vector<std::string>> keys;

        static LoRAParameters decode(const Decoder& decoder);
        Json toJson() const;
        bool operator==(const LoRAParameters&) const = default;
    };

    int numLayers = 16;
    FineTuneType fineTuneType = FineTuneType::lora;
    LoRAParameters loraParameters;
    std::optional<std::vector<int>> layerIndices;

    static LoRAConfiguration decode(const Decoder& decoder);
    Json toJson() const;
    bool operator==(const LoRAConfiguration&) const = default;
};

class LoRAContainer : public ModelAdapter {
public:
    // Evaluates all parameter arrays. `parameters` are flat: dotted model paths ending in "lora_a",
    // "lora_b" (and "m").
    LoRAContainer(LoRAConfiguration configuration, tensor::nn::ArrayMap parameters);

    // Reads "adapter_config.json" (JSON5 accepted) and "adapters.safetensors" of `directory`. Failures: the
    // file-reading error, the DecodingError, the safetensors loader's error.
    static LoRAContainer fromDirectory(const std::filesystem::path& directory);
    // Training preparation: freezes the model, converts the selected layers, and returns their trainable
    // parameters. Throws ModelAdapterError incompatibleModelType.
    static LoRAContainer from(runtime::LanguageModel& model, const LoRAConfiguration& configuration);

    // Converts the selected layers and installs the adapter's arrays (every array must name a parameter of
    // the same shape: ModuleError unusedKey or shapeMismatch).
    void load(runtime::LanguageModel& model) const override;
    // load, then every adapter layer of the selection merged into a plain layer.
    void fuse(runtime::LanguageModel& model) const override;
    // Every adapter layer of the selection back to its base layer; nothing for a model without adapters.
    void unload(runtime::LanguageModel& model) const override;

    const LoRAConfiguration& configuration() const { return configuration_; }
    const tensor::nn::ArrayMap& parameters() const { return parameters_; }

private:
    LoRAConfiguration configuration_;
    tensor::nn::ArrayMap parameters_;
};

}  // namespace brevon::loading
