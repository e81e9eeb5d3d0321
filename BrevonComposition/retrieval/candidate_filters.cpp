/*
 * Judges from a chunk's opening characters whether it reads as citation matter, and maps a
 * collection name to a score multiplier. isBibliography cuts prefixes of the trimmed text and
 * tries the regular expressions, the literal markers, a repeated web address and lastly a
 * hand-written scan for two years. The only state is constant tables and the patterns compiled on
 * first use.
 */
#include "BrevonComposition/retrieval/candidate_filters.h"

#include <memory>
#include <utility>
#include <vector>

#include "support/check.h"
#include "support/text/graphemes.h"
#include "support/text/regex.h"
#include "support/text/trim.h"

namespace brevon::retrieval {
namespace {

// Names are compared whole, so the timeline entry and the shorter name it starts with do not
// interfere, whatever their order.
constexpr std::pair<std::string_view, float> kSourceWeights[] = {
    {"encyclopedia-of-protest-timeline", 1.3f},
    {"encyclopedia-of-protest", 1.1f},
    {"nvdatabase", 1.15f},
    {"nv-database", 1.15f},
    {"case-studies", 1.1f},
    {"scanned-pdfs", 1.0f},
    {"curated-zines", 0.95f},
    {"activist-pretraining", 1.0f},
};

constexpr std::string_view kMarkers[] = {"Retrieved from", "Full transcript:", "Available at:", "Available at "};

std::unique_ptr<text::Regex> compile(std::string_view pattern) {
    try {
        return std::make_unique<text::Regex>(pattern);
    } catch (const text::RegexError& error) {
        BREVON_FATAL(std::string("bibliography pattern does not compile: ") + error.what());
    }
}

// Author-year reference, numbered note, access date; compiled once, in UTF mode with Unicode classes and no
// multiline flag, so "^" anchors at the start of the examined prefix only.
const text::Regex& pattern(int which) {
    // Callers pick by position, 0 to 2, with no range check, so a reordering here must be matched
    // in isBibliography.
    static const std::unique_ptr<text::Regex> patterns[] = {
        compile(R"(^[A-Z][a-zA-Z'\-]{2,},\s+(?:[A-Z]\.\s*){1,3}\((?:19|20)\d{2}\))"),
        compile(R"(^\d{1,3}\.?\s+[A-Z][a-zA-Z'\-]{2,}[,.\s])"),
        compile(R"(Accessed\s+(?:January|February|March|April|May|June|July|August|September|October|November|)"
                R"(December)\s+\d)"),
    };
    return *patterns[which];
}

bool isYearCharacter(std::string_view c) {
    return c.size() == 1 && ((c[0] >= '0' && c[0] <= '9') || c[0] == 'O' || c[0] == 'o' || c[0] == 'I' || c[0] == 'l');
}

bool twoParenthesisedYears(std::string_view prefix) {
    const std::vector<std::size_t> boundaries = text::graphemeBoundaries(prefix);
    const std::size_t count = boundaries.size() - 1;
    const auto at = [&](std::size_t i) { return prefix.substr(boundaries[i], boundaries[i + 1] - boundaries[i]); };
    // Needed before the loop: count is unsigned, so count - 5 would wrap for shorter text.
    if (count < 6) return false;
    bool seenOne = false;
    for (std::size_t i = 0; i < count - 5;) {
        bool year = at(i) == "(" && at(i + 5) == ")";
        for (std::size_t k = 1; year && k <= 4; ++k) year = isYearCharacter(at(i + k));
        if (year) {
            const std::string opening = std::string(at(i + 1)) + std::string(at(i + 2));
            // The first two characters must form a century: "(2Ol4)" passes with "2O", while
            // "(l998)" fails with "l9".
            year = opening == "19" || opening == "20" || opening == "2O" || opening == "2o";
        }
        if (!year) {
            ++i;
            continue;
        }
        if (seenOne) return true;
        seenOne = true;
        i += 6;
    }
    return false;
}

}  // namespace

bool isBibliography(std::string_view input) {
    // Trimming comes before the cuts, so leading blanks neither use up a prefix nor keep "^" from
    // the first real character.
    const std::string_view trimmed = text::trimWhitespaceAndNewlines(input);
    const std::string_view first80 = text::leadingCharacters(trimmed, 80);
    const std::string_view first200 = text::leadingCharacters(trimmed, 200);
    const std::string_view first300 = text::leadingCharacters(trimmed, 300);
    const std::string_view first400 = text::leadingCharacters(trimmed, 400);
    if (pattern(0).search(first80)) return true;
    if (pattern(1).search(first80)) return true;
    for (std::string_view marker : kMarkers) {
        if (first200.find(marker) != std::string_view::npos) return true;
    }
    if (pattern(2).search(first200)) return true;
    const std::size_t http = first300.find("http");
    // The second search starts past the first "http", which it would otherwise find again.
    if (http != std::string_view::npos && first300.find("http", http + 4) != std::string_view::npos) return true;
    return twoParenthesisedYears(first400);
}

float sourceWeight(std::string_view source) {
    for (const auto& [collection, weight] : kSourceWeights) {
        if (source == collection) return weight;
    }
    return 1.0f;
}

}  // namespace brevon::retrieval
