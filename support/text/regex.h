#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace brevon::text {

// A pattern that does not compile; the description names the pattern, the offset and the reason.
class RegexError : public Error {
public:
    RegexError(const std::string& pattern, std::size_t offset, const std::string& reason);
};

struct RegexOptions {
    bool dotAll = false;  // "." also matches line breaks
};

// A compiled regular expression: PCRE2 in UTF mode with Unicode character classes (\w, \d, \s match beyond
// ASCII), JIT-compiled when the platform allows. Subjects may hold bytes that are not UTF-8; they never match
// a character class. A match that exceeds the engine's limits counts as no match.
// Thread safety: immutable after construction; matching from several threads at once is safe.
class Regex {
public:
    struct Group {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool matched = false;
    };
    // Group 0 is the whole match.
    using Match = std::vector<Group>;

    // Throws RegexError when the pattern does not compile.
    explicit Regex(std::string_view pattern, RegexOptions options = {});
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    const std::string& pattern() const { return pattern_; }

    // The first match at or after byte `start`, or nothing.
    std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;

    // Byte ranges [begin, end) of every non-overlapping match, left to right; empty matches are skipped.
    std::vector<std::pair<std::size_t, std::size_t>> findAll(std::string_view subject) const;

private:
    struct Code;
    std::string pattern_;
    std::unique_ptr<Code> code_;
};

}  // namespace brevon::text
