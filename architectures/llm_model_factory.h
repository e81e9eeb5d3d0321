#pragma once

// The language-model factory: a resolved model directory becomes a loaded model of the architecture its
// config.json names, with its tokenizer, end-of-sequence ids, tool-call format and input processor.

#include <memory>
#include <utility>

#include "model-loading/model_configuration.h"
#include "model-loading/model_factory.h"
#include "model-loading/type_registries.h"
#include "model-runtime/generation/message_generator.h"

namespace brevon::architectures {

// The input processor of the contexts the factory builds: message maps rendered through the tokenizer's
// chat template, with the context's configuration kept beside it (prepare does not read it).
class LLMUserInputProcessor : public generation::ChatTemplateInputProcessor {
public:
    LLMUserInputProcessor(std::shared_ptr<const generation::Tokenizer> tokenizer,
                          loading::ModelConfiguration configuration,
                          std::shared_ptr<const generation::MessageGenerator> messageGenerator)
        : ChatTemplateInputProcessor(std::move(tokenizer), std::move(messageGenerator)),
          configuration_(std::move(configuration)) {}

    const loading::ModelConfiguration& configuration() const { return configuration_; }

private:
    loading::ModelConfiguration configuration_;
};

// Thread safety: immutable after construction; several loads may run at once.
class LLMModelFactory : public loading::ModelFactory {
public:
    LLMModelFactory(loading::ModelTypeRegistry& typeRegistry, loading::AbstractModelRegistry& modelRegistry)
        : typeRegistry_(typeRegistry), modelRegistry_(modelRegistry) {}

    // The one factory of the system, over LLMTypeRegistry::shared() and LLMRegistry::shared(); created on
    // first use (safe under concurrent first use).
    static const std::shared_ptr<LLMModelFactory>& shared();

    loading::ModelTypeRegistry& typeRegistry() { return typeRegistry_; }
    loading::AbstractModelRegistry& modelRegistry() override { return modelRegistry_; }

    // Reads config.json once (its model type selects the architecture), loads the weights while the
    // tokenizer loads in a child task, and takes the end-of-sequence ids of generation_config.json when it
    // names any, else those of config.json. Failures: ModelFactoryError for an unreadable or undecodable
    // config.json or an unsupported model type; weight-loading and tokenizer failures unchanged (the weight
    // failure wins when both fail).
    async::Task<loading::ModelContext> _load(loading::ResolvedModelConfiguration configuration,
                                             loading::TokenizerLoader& tokenizerLoader) override;

private:
    loading::ModelTypeRegistry& typeRegistry_;
    loading::AbstractModelRegistry& modelRegistry_;
};

// Makes the shared factory findable by the free loading functions under "BrevonLLM.TrampolineModelFactory".
struct TrampolineModelFactory {
    static std::shared_ptr<loading::ModelFactory> modelFactory();
    // Registers the class with the lookup (done once at start-up as well; repeated calls are harmless).
    static void registerClass();
};

}  // namespace brevon::architectures
