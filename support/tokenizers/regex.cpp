/*
 * Provides the literal-or-regex patterns that a tokenizer definition can contain. readPattern
 * fills either side of a Pattern, findAll turns it into byte ranges, and replaceAll builds new
 * text from those ranges.
 */
#include "support/tokenizers/regex.h"

#include "support/tokenizers/tokenizer_error.h"

namespace brevon::tokenizers {

// Turns a RegexError into a TokenizerError, so callers that load a tokenizer have one error type
// to catch.
std::shared_ptr<const text::Regex> compileRegex(std::string_view pattern) {
    try {
        return std::make_shared<const text::Regex>(pattern);
    } catch (const text::RegexError& error) {
        throw TokenizerError(TokenizerError::Kind::invalidTokenizer, error.what());
    }
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::findAll(std::string_view text) const {
    if (regex) return regex->findAll(text);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // An empty literal would be found at every position without moving `pos` forward, and the loop
    // would not end.
    if (literal.empty()) return out;
    for (std::size_t pos = text.find(literal); pos != std::string_view::npos; pos = text.find(literal, pos)) {
        out.emplace_back(pos, pos + literal.size());
        // Continues after the match, so matches never overlap: "aa" in "aaaa" gives [0, 2) and [2,
        // 4).
        pos += literal.size();
    }
    return out;
}

std::string Pattern::replaceAll(std::string_view text, std::string_view content) const {
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    // Copies the gap before each match and then `content` as it stands. This needs sorted,
    // disjoint ranges, or `b - last` would wrap around.
    for (auto [b, e] : findAll(text)) {
        out.append(text.substr(last, b - last));
        out.append(content);
        last = e;
    }
    out.append(text.substr(last));
    return out;
}

Pattern readPattern(const nlohmann::json& definition, std::string_view owner) {
    Pattern pattern;
    auto it = definition.find("pattern");
    if (it != definition.end() && it->is_object()) {
        // "String" is tried first and wins if both keys are present.
        if (auto s = it->find("String"); s != it->end() && s->is_string()) {
            pattern.literal = s->get<std::string>();
            return pattern;
        }
        if (auto r = it->find("Regex"); r != it->end() && r->is_string()) {
            pattern.regex = compileRegex(r->get<std::string>());
            return pattern;
        }
    }
    throw TokenizerError(TokenizerError::Kind::invalidTokenizer,
                         std::string(owner) + " has no \"pattern\" with \"String\" or \"Regex\"");
}

}  // namespace brevon::tokenizers
