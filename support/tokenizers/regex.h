#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevon::tokenizers {

// A compiled PCRE2 pattern (UTF and Unicode properties on, JIT when available).
// Thread safety: a Regex is immutable after construction; matching from several threads at once is safe.
class Regex {
public:
    // Throws TokenizerError naming the pattern when it does not compile.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Byte ranges [begin, end) of every non-overlapping match, left to right. Empty matches are skipped.
    std::vector<std::pair<std::size_t, std::size_t>> findAll(std::string_view text) const;

    const std::string& pattern() const { return pattern_; }

private:
    struct Code;
    std::string pattern_;
    std::unique_ptr<Code> code_;
};

// The "pattern" of Replace and Split: {"String": literal} or {"Regex": pattern}.
struct Pattern {
    std::string literal;
    std::shared_ptr<const Regex> regex;

    std::vector<std::pair<std::size_t, std::size_t>> findAll(std::string_view text) const;
    std::string replaceAll(std::string_view text, std::string_view content) const;
};

// Reads definition["pattern"]; `owner` names the component in errors. Throws TokenizerError.
Pattern readPattern(const nlohmann::json& definition, std::string_view owner);

}  // namespace brevon::tokenizers
