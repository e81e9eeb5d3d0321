#pragma once

// Adapters by type: a registry from the "fine_tune_type" of "adapter_config.json" to a constructor, the
// factory that reads an adapter directory (local, or downloaded for a hub identifier), and operations that
// apply an adapter to a language model, also just while a function runs.

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "model-loading/lora/lora_container.h"
#include "model-loading/model_factory.h"
#include "support/async/task.h"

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
    // Changes the creators in place, under the lock (`change` must not call back into the registry).
    void modifyCreators(const std::function<void(std::map<std::string, ModelAdapterCreator>&)>& change);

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

namespace detail {
template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<async::Task<T>> : std::true_type {};
}  // namespace detail

// Applies `adapter`, runs `body`, and removes the adapter again whatever happened (also when applying
// failed); returns the body's result or rethrows the first failure.
template <class F, std::enable_if_t<!detail::IsTask<std::invoke_result_t<F&>>::value, int> = 0>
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

// The asynchronous form: `body` returns a task, and the adapter stays applied until that task has
// finished; then it is removed whatever happened, and the task's result or the first failure passes on.
template <class F, std::enable_if_t<detail::IsTask<std::invoke_result_t<F&>>::value, int> = 0>
std::invoke_result_t<F&> performWithAdapter(runtime::LanguageModel& model, const ModelAdapter& adapter, F body) {
    using Result = decltype(std::declval<std::invoke_result_t<F&>>().operator co_await().await_resume());
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
    try {
        adapter.load(model);
        auto task = body();
        if constexpr (std::is_void_v<Result>) {
            co_await std::move(task);
            result.emplace(true);
        } else {
            result.emplace(co_await std::move(task));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    adapter.unload(model);
    if (failure) std::rethrow_exception(failure);
    if constexpr (std::is_void_v<Result>) {
        co_return;
    } else {
        co_return std::move(*result);
    }
}

}  // namespace brevon::loading
