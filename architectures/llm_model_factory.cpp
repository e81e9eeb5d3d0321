/*
 * Loads a language model from a directory and bundles it with its tokenizer and input processor.
 * The raw bytes of the configuration file are used twice: decoded here for the common fields, then
 * passed to the type registry, which creates the model. Weights are loaded into that model while
 * the tokenizer loads in a child task, and the two are joined before the processor is built. The
 * last part makes the factory reachable through the trampoline registry.
 */
#include "architectures/llm_model_factory.h"

#include <exception>
#include <set>
#include <string>
#include <utility>

#include "architectures/llm_model.h"
#include "architectures/llm_registry.h"
#include "architectures/llm_type_registry.h"
#include "model-loading/base_configuration.h"
#include "model-loading/decoding.h"
#include "model-loading/load_weights.h"
#include "model-runtime/generation/generation_config_file.h"
#include "model-runtime/generation/message_generator.h"
#include "model-runtime/rope.h"
#include "support/files/files.h"

namespace brevon::architectures {

using loading::ModelContext;
using loading::ModelFactoryError;

namespace {

constexpr const char* kConfigurationFile = "config.json";

// The initialiser runs for its side effect during static initialisation; the value itself is not
// read.
[[maybe_unused]] const bool kTrampolineRegistered = [] {
    TrampolineModelFactory::registerClass();
    return true;
}();

}  // namespace

// A function-local static is built once, on the first call, even when several threads arrive
// together.
const std::shared_ptr<LLMModelFactory>& LLMModelFactory::shared() {
    static const std::shared_ptr<LLMModelFactory> factory =
        std::make_shared<LLMModelFactory>(LLMTypeRegistry::shared(), LLMRegistry::shared());
    return factory;
}

async::Task<ModelContext> LLMModelFactory::_load(loading::ResolvedModelConfiguration configuration,
                                                 loading::TokenizerLoader& tokenizerLoader) {
    const std::filesystem::path directory = configuration.modelDirectory;

    std::string bytes;
    try {
        bytes = files::readFile(directory / kConfigurationFile);
    } catch (const std::exception& e) {
        throw ModelFactoryError::configurationFileError(kConfigurationFile, configuration.name, e.what());
    }

    loading::BaseConfiguration base;
    try {
        base = loading::decodeDocument<loading::BaseConfiguration>(
            loading::parseConfigurationJSON(bytes, kConfigurationFile));
    } catch (const loading::DecodingError& e) {
        throw ModelFactoryError::configurationDecodingError(kConfigurationFile, configuration.name,
                                                            loading::decodingSummary(e));
    }

    std::shared_ptr<runtime::LanguageModel> model;
    // Decoding and rotary errors are both turned into a factory error that names the configuration
    // file and the model, and are rethrown after the handlers. Other exceptions pass through
    // unchanged.
    std::exception_ptr creationFailure;
    try {
        // Copied rather than moved out of base, which needs its model type again to infer the
        // tool-call format.
        std::string modelType = base.modelType;
        std::string creatorBytes = bytes;
        model = co_await typeRegistry_.createModel(std::move(creatorBytes), std::move(modelType));
    } catch (const loading::DecodingError& e) {
        creationFailure = std::make_exception_ptr(ModelFactoryError::configurationDecodingError(
            kConfigurationFile, configuration.name, loading::decodingSummary(e)));
    } catch (const runtime::RopeConfigurationError& e) {
        // A rotary setting that decodes but names no variant the layers offer ("dynamic", say).
        creationFailure = std::make_exception_ptr(
            ModelFactoryError::configurationDecodingError(kConfigurationFile, configuration.name, e.what()));
    }
    if (creationFailure) std::rethrow_exception(creationFailure);

    // End-of-sequence ids: generation_config.json's replace config.json's when it names any.
    std::set<std::int64_t> configIds;
    // The set drops repeated ids: 2, 2, 7 becomes {2, 7}.
    if (base.eosTokenIds) configIds.insert(base.eosTokenIds->values.begin(), base.eosTokenIds->values.end());
    const std::set<std::int64_t> eosTokenIds = generation::resolveEOSTokenIds(directory, std::move(configIds));

    // A format set in the configuration wins; the model type is consulted only without one.
    std::optional<loading::ToolCallFormat> toolCallFormat = configuration.toolCallFormat;
    if (!toolCallFormat) toolCallFormat = loading::ToolCallFormat::infer(base.modelType);

    // The tokenizer loads in a child task while the weights load here.
    auto tokenizerTask = async::spawn(tokenizerLoader.load(configuration.tokenizerDirectory));
    // C++ forbids co_await inside a catch handler, so the failure is stored and the child task is
    // awaited further down.
    std::exception_ptr weightFailure;
    try {
        loading::loadWeights(directory, *model, std::nullopt, base.perLayerQuantization());
    } catch (...) {
        weightFailure = std::current_exception();
        tokenizerTask.cancel();
    }
    // Even after the cancel request the child is awaited, so it has finished with the caller's
    // tokenizerLoader before this coroutine exits.
    if (weightFailure) {
        try {
            co_await tokenizerTask;
        } catch (...) {
            // The weight failure is the one reported.
        }
        std::rethrow_exception(weightFailure);
    }
    // A tokenizer failure surfaces here, after the weights have loaded.
    loading::Tokenizer tokenizer = co_await tokenizerTask;

    std::shared_ptr<const generation::MessageGenerator> messageGenerator;
    // A model that is not an LLMModel has no generator of its own to offer and gets the default
    // one.
    if (auto llm = std::dynamic_pointer_cast<LLMModel>(model)) {
        messageGenerator = llm->messageGenerator(tokenizer);
    } else {
        messageGenerator = std::make_shared<generation::DefaultMessageGenerator>();
    }

    std::optional<loading::TokenizerSource> tokenizerSource;
    // A separate tokenizer source is recorded only when its directory differs from the model's.
    if (configuration.tokenizerDirectory != directory) {
        tokenizerSource = loading::TokenizerSource::directory(configuration.tokenizerDirectory);
    }
    auto contextConfiguration =
        loading::ModelConfiguration::fromDirectory(directory, std::move(tokenizerSource), configuration.defaultPrompt,
                                                   configuration.extraEOSTokens, eosTokenIds, toolCallFormat);
    // The processor receives the tokenizer and configuration as lvalues because both are still
    // needed for the context, which takes them by move.
    auto processor =
        std::make_shared<LLMUserInputProcessor>(tokenizer, contextConfiguration, std::move(messageGenerator));
    co_return ModelContext(std::move(contextConfiguration), std::move(model), std::move(processor),
                           std::move(tokenizer));
}

std::shared_ptr<loading::ModelFactory> TrampolineModelFactory::modelFactory() { return LLMModelFactory::shared(); }

// Registers the function's address instead of a factory, so registration does not itself construct
// the shared factory.
void TrampolineModelFactory::registerClass() {
    loading::ModelFactoryTrampolineClasses::registerClass(loading::kLanguageModelTrampolineClass,
                                                          &TrampolineModelFactory::modelFactory);
}

}  // namespace brevon::architectures
