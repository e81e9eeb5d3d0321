#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevon::retrieval {

// Widens one query into up to three search strings: the trimmed query, the text after a topic marker
// (":", " about ", " regarding ", " on the topic of ", case-sensitive), and runs of two or more capitalised
// words, in that order and without canonically equivalent duplicates. Pure text processing.
struct QueryRewriter {
    static constexpr int maxExpansions = 3;

    // Empty only when the query is empty after trimming white space and line breaks.
    std::vector<std::string> rewrite(std::string_view query) const;
};

}  // namespace brevon::retrieval
