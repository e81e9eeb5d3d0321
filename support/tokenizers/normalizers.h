#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brevon::tokenizers {

// A text normalizer ("normalizer" of a tokenizer.json). Immutable after construction.
class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual std::string normalize(std::string_view text) const = 0;
};

// Builds the normalizer a tokenizer.json describes; null for JSON null. Throws TokenizerError.
std::unique_ptr<Normalizer> makeNormalizer(const nlohmann::json& definition);

}  // namespace brevon::tokenizers
