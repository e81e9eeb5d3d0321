#pragma once

// The process-wide table from a config.json "model_type" to the language-model architecture it builds.

#include <memory>
#include <string>

#include "model-loading/decoding.h"
#include "model-loading/type_registries.h"

namespace brevon::architectures {

struct LLMTypeRegistry {
    // Created on first use (safe under concurrent first use) and kept for the life of the process.
    static loading::ModelTypeRegistry& shared();
};

// The creator of configuration type C and model type M: decodes C from the whole config.json (JSON or
// JSON5) and builds M from it, with fresh (unloaded) weights. Decoding failures pass on unchanged.
template <class C, class M>
loading::ModelCreator makeModelCreator() {
    return [](const std::string& configuration) -> std::shared_ptr<runtime::LanguageModel> {
        const loading::Json document = loading::parseConfigurationJSON(configuration, "config.json");
        return std::make_shared<M>(loading::decodeDocument<C>(document));
    };
}

}  // namespace brevon::architectures
