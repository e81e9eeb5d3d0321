#pragma once

// Registries from a type text ("model_type" of config.json) to the creator of a model or of an input
// processor. Keys match exactly (case-sensitive). Each registry is a serialising object: its operations
// run one at a time, callers waiting their turn without blocking a thread, and creators (synchronous)
// run inside that serialisation.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "model-loading/model_factory_error.h"
#include "model-loading/user_input_processor.h"
#include "support/async/async_mutex.h"

namespace brevon::runtime {
class LanguageModel;
}

namespace brevon::loading {

// Builds a model from the bytes of config.json; may throw (a DecodingError for a configuration it cannot
// decode).
using ModelCreator = std::function<std::shared_ptr<runtime::LanguageModel>(const std::string& configuration)>;
using ProcessorCreator = std::function<std::shared_ptr<const UserInputProcessor>(const std::string& configuration,
                                                                                 const Tokenizer& tokenizer)>;

class ModelTypeRegistry {
public:
    ModelTypeRegistry() = default;
    explicit ModelTypeRegistry(std::map<std::string, ModelCreator> creators) : creators_(std::move(creators)) {}
    virtual ~ModelTypeRegistry() = default;
    ModelTypeRegistry(const ModelTypeRegistry&) = delete;
    ModelTypeRegistry& operator=(const ModelTypeRegistry&) = delete;

    virtual async::Task<std::map<std::string, ModelCreator>> creators();
    virtual async::Task<void> setCreators(std::map<std::string, ModelCreator> creators);
    virtual async::Task<void> modifyCreators(std::function<void(std::map<std::string, ModelCreator>&)> change);

    // Stores the creator under `type`, replacing an earlier one.
    virtual async::Task<void> registerModelType(std::string type, ModelCreator creator);
    // The creator's model for `configuration`; its failures pass on unchanged. A type without a creator
    // fails with ModelFactoryError unsupportedModelType.
    virtual async::Task<std::shared_ptr<runtime::LanguageModel>> createModel(std::string configuration,
                                                                             std::string modelType);

private:
    async::AsyncMutex mutex_;
    std::map<std::string, ModelCreator> creators_;
};

class ProcessorTypeRegistry {
public:
    ProcessorTypeRegistry() = default;
    explicit ProcessorTypeRegistry(std::map<std::string, ProcessorCreator> creators) : creators_(std::move(creators)) {}
    virtual ~ProcessorTypeRegistry() = default;
    ProcessorTypeRegistry(const ProcessorTypeRegistry&) = delete;
    ProcessorTypeRegistry& operator=(const ProcessorTypeRegistry&) = delete;

    virtual async::Task<std::map<std::string, ProcessorCreator>> creators();
    virtual async::Task<void> setCreators(std::map<std::string, ProcessorCreator> creators);
    virtual async::Task<void> modifyCreators(std::function<void(std::map<std::string, ProcessorCreator>&)> change);

    virtual async::Task<void> registerProcessorType(std::string type, ProcessorCreator creator);
    // Fails with ModelFactoryError unsupportedProcessorType for a type without a creator.
    virtual async::Task<std::shared_ptr<const UserInputProcessor>> createModel(std::string configuration,
                                                                               std::string processorType,
                                                                               Tokenizer tokenizer);

private:
    async::AsyncMutex mutex_;
    std::map<std::string, ProcessorCreator> creators_;
};

}  // namespace brevon::loading
