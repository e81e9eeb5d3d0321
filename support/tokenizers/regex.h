#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text/regex.h"

namespace brevon::tokenizers {

// Compiles a pattern of a tokenizer file; throws TokenizerError (invalidTokenizer) naming the pattern.
std::shared_ptr<const text::Regex> compileRegex(std::string_view pattern);

// The "pattern" of Replace and Split: {"String": literal} or {"Regex": pattern}.
struct Pattern {
    std::string literal;
    std::shared_ptr<const text::Regex> regex;

    std::vector<std::pair<std::size_t, std::size_t>> findAll(std::string_view text) const;
    std::string replaceAll(std::string_view text, std::string_view content) const;
};

// Reads definition["pattern"]; `owner` names the component in errors. Throws TokenizerError.
Pattern readPattern(const nlohmann::json& definition, std::string_view owner);

}  // namespace brevon::tokenizers
