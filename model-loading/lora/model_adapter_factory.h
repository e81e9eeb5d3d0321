#pragma once

// Adapters by type: a registry from the "fine_tune_type" of "adapter_config.json" to a constructor, the
// factory that reads an adapter directory (local, or downloaded for a hub identifier), and operations that
// apply an adapter to a language model, also just while a function runs.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "model-loading/lora/lora_container.h"
#include "model-loading/model_factory.h"

namespace brevon::loading {

// Builds an adapter from its directory; may be called from any thread.
using ModelAdapterCreator = std::function<std::shared_ptr<ModelAdapter>(const std::filesystem::path& directory)>;

// Thread safety: registration and lookup take the registry's lock; creators run outside it.
class ModelAdapterTypeRegistry {
public:
    ModelAdapterTypeRegistry() = default;
    explicit ModelAdapterTypeRegistry(std::map<std::string, ModelAdapterCreator> creators)
        : creators_(std::move(creators)) {}
    virtual ~ModelAdapterTypeRegistry() = default;

    std::map<std::string, ModelAdapterCreator> creators() const;
    void setCreators(std::map<std::string, ModelAdapterCreator> creators);

    // Replaces an earlier creator of the type.
    void registerAdapterType(const std::string& type, ModelAdapterCreator creator);
    // Throws ModelAdapterError unsupportedAdapterType for a type without a creator; the creator's errors
    // pass on unchanged.
    std::shared_ptr<ModelAdapter> createAdapter(const std::filesystem::path& directory,
                                                const std::string& adapterType) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, ModelAdapterCreator> creators_;
};

class ModelAdapterFactory {
public:
    explicit ModelAdapterFactory(std::shared_ptr<ModelAdapterTypeRegistry> registry) : registry_(std::move(registry)) {}
    virtual ~ModelAdapterFactory() = default;

    // The process-wide factory, with "lora" and "dora" served by LoRAContainer.
    static ModelAdapterFactory& shared();
    ModelAdapterTypeRegistry& registry() const { return *registry_; }

    // The adapter of the configuration's directory (a hub identifier is downloaded with "*.safetensors" and
    // "*.json"), by the "fine_tune_type" of its "adapter_config.json".
    async::Task<std::shared_ptr<ModelAdapter>> load(Downloader& downloader, ModelConfiguration configuration,
                                                    bool useLatest = false, ProgressHandler progressHandler = {});

private:
    std::shared_ptr<ModelAdapterTypeRegistry> registry_;
};

// Applies `adapter`, runs `body`, and removes the adapter again whatever happened (also when applying
// failed); returns the body's result or rethrows the first failure.
template <class F>
auto performWithAdapter(runtime::LanguageModel& model, const ModelAdapter& adapter, F body) -> decltype(body()) {
    try {
        adapter.load(model);
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            adapter.unload(model);
        } else {
            auto result = body();
            adapter.unload(model);
            return result;
        }
    } catch (...) {
        adapter.unload(model);
        throw;
    }
}

}  // namespace brevon::loading
