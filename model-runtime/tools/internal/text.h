#pragma once

// Text helpers shared by the tool-call parsers. All positions are byte offsets into UTF-8 text; the tags and
// markers searched for are ASCII, so a byte match never lands inside a multi-byte character.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/config/config.h"

namespace brevon::tools::internal {

// Without white space and line breaks (the Unicode White_Space characters) at both ends.
using config::trimWhitespaceAndNewlines;

// Without spaces (Unicode space separators) and tabs at both ends; line breaks stay.
std::string_view trimSpacesAndTabs(std::string_view text);

// ASCII letters lowered; every other byte unchanged. Enough for comparing with ASCII words.
std::string asciiLower(std::string_view text);

// `text` with every occurrence of `what` removed (nothing removed when `what` is empty).
std::string removeAll(std::string_view text, std::string_view what);

// Every occurrence of `from` replaced by `to`, scanning left to right.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// True when `text` is non-empty and holds only Unicode letters, decimal digits and "_".
bool isIdentifier(std::string_view text);

// A compiled regular expression (PCRE2 in UTF mode with Unicode classes). Subjects may hold invalid UTF-8.
class Regex {
public:
    struct Group {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool matched = false;
    };
    // Group 0 is the whole match.
    using Match = std::vector<Group>;

    // `dotAll`: "." also matches line breaks. The pattern is the program's own, so a bad one is a bug.
    explicit Regex(std::string_view pattern, bool dotAll = false);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The first match at or after `start`, or nothing (also when the engine gives up on a pathological subject).
    std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;

private:
    struct Code;
    std::unique_ptr<Code> code_;
};

}  // namespace brevon::tools::internal
