/*
 * Holds two parallel registries, one for models and one for input processors, that run each
 * operation as a lambda under the registry's own async mutex. Creators go into a map by type, and
 * createModel later finds one there and calls it. The lambdas capture by reference, which works
 * because the by-value parameters live in the coroutine's frame until the awaited lock call is
 * done.
 */
#include "model-loading/type_registries.h"

namespace brevon::loading {

async::Task<std::map<std::string, ModelCreator>> ModelTypeRegistry::creators() {
    co_return co_await mutex_.withLock([this] { return creators_; });
}

async::Task<void> ModelTypeRegistry::setCreators(std::map<std::string, ModelCreator> creators) {
    co_await mutex_.withLock([&] { creators_ = std::move(creators); });
}

async::Task<void> ModelTypeRegistry::modifyCreators(std::function<void(std::map<std::string, ModelCreator>&)> change) {
    // The callback gets the live map, so a read followed by a write is one step here, whereas
    // creators() followed by setCreators() could lose a registration made in between.
    co_await mutex_.withLock([&] { change(creators_); });
}

async::Task<void> ModelTypeRegistry::registerModelType(std::string type, ModelCreator creator) {
    co_await mutex_.withLock([&] { creators_.insert_or_assign(std::move(type), std::move(creator)); });
}

async::Task<std::shared_ptr<runtime::LanguageModel>> ModelTypeRegistry::createModel(std::string configuration,
                                                                                    std::string modelType) {
    co_return co_await mutex_.withLock([&]() -> std::shared_ptr<runtime::LanguageModel> {
        auto it = creators_.find(modelType);
        if (it == creators_.end()) throw ModelFactoryError::unsupportedModelType(modelType);
        // The creator runs with the mutex held, so a slow one delays other operations on this
        // registry.
        return it->second(configuration);
    });
}

async::Task<std::map<std::string, ProcessorCreator>> ProcessorTypeRegistry::creators() {
    co_return co_await mutex_.withLock([this] { return creators_; });
}

async::Task<void> ProcessorTypeRegistry::setCreators(std::map<std::string, ProcessorCreator> creators) {
    co_await mutex_.withLock([&] { creators_ = std::move(creators); });
}

async::Task<void> ProcessorTypeRegistry::modifyCreators(
    std::function<void(std::map<std::string, ProcessorCreator>&)> change) {
    co_await mutex_.withLock([&] { change(creators_); });
}

async::Task<void> ProcessorTypeRegistry::registerProcessorType(std::string type, ProcessorCreator creator) {
    co_await mutex_.withLock([&] { creators_.insert_or_assign(std::move(type), std::move(creator)); });
}

async::Task<std::shared_ptr<const UserInputProcessor>> ProcessorTypeRegistry::createModel(std::string configuration,
                                                                                          std::string processorType,
                                                                                          Tokenizer tokenizer) {
    // This mutex is separate from the model registry's, so creating a processor does not wait for
    // a model being built there.
    co_return co_await mutex_.withLock([&]() -> std::shared_ptr<const UserInputProcessor> {
        auto it = creators_.find(processorType);
        if (it == creators_.end()) throw ModelFactoryError::unsupportedProcessorType(processorType);
        return it->second(configuration, tokenizer);
    });
}

}  // namespace brevon::loading
