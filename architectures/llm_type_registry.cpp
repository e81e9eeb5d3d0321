#include "architectures/llm_type_registry.h"

#include <map>

#include "architectures/llama.h"
#include "architectures/qwen3.h"

namespace brevon::architectures {

namespace {

std::map<std::string, loading::ModelCreator> creators() {
    std::map<std::string, loading::ModelCreator> table;
    table.emplace("qwen3", makeModelCreator<Qwen3Configuration, Qwen3Model>());
    table.emplace("mistral", makeModelCreator<LlamaConfiguration, LlamaModel>());
    table.emplace("llama", makeModelCreator<LlamaConfiguration, LlamaModel>());
    // Each further architecture adds its "model_type" rows here as it lands, for example
    //   table.emplace("llama", makeModelCreator<LlamaConfiguration, LlamaModel>());
    // Until then a config.json naming it fails with unsupportedModelType.
    return table;
}

}  // namespace

loading::ModelTypeRegistry& LLMTypeRegistry::shared() {
    static loading::ModelTypeRegistry registry(creators());
    return registry;
}

}  // namespace brevon::architectures
