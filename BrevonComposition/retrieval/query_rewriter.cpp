/*
 * Turns one query into the strings the retriever searches with. The whole query goes in first,
 * then the marker tails, then the capitalised runs, so a cut to the limit loses the runs first.
 * Every addition is compared with the entries already there. The work is done on views into the
 * caller's text; only strings put into a result are copied.
 */
#include "BrevonComposition/retrieval/query_rewriter.h"

#include <algorithm>

#include "support/text/graphemes.h"
#include "support/text/properties.h"
#include "support/text/trim.h"
#include "support/text/utf8.h"

namespace brevon::retrieval {
namespace {

// Each marker is looked up once, in this order, which is also the order of the tails. The blanks
// keep " about " from matching inside a longer word such as "roundabout".
constexpr std::string_view kTopicMarkers[] = {":", " about ", " regarding ", " on the topic of "};

bool containsEquivalent(const std::vector<std::string>& entries, std::string_view candidate) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& entry) { return text::canonicallyEquivalent(entry, candidate); });
}

// Words between white-space characters; two neighbouring separators give an empty word.
std::vector<std::string_view> splitAtWhitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const text::CodePoint decoded = text::decodeAt(text, offset);
        if (decoded.valid && text::isWhitespace(decoded.value)) {
            words.push_back(text.substr(start, offset - start));
            start = offset + decoded.length;
        }
        offset += decoded.length;
    }
    words.push_back(text.substr(start));
    return words;
}

bool startsCapitalised(std::string_view word) {
    const std::string_view first = text::leadingCharacters(word, 1);
    return text::isUppercaseCharacter(first);
}

// "Why did the Paris Commune fall" gives "Paris Commune"; "Why" stands alone and is dropped.
// Punctuation is trimmed per word, so a comma does not end a run, but a one-character word or the
// empty word between two blanks does.
std::vector<std::string> capitalisedRuns(std::string_view query) {
    std::vector<std::string> runs;
    std::vector<std::string_view> run;
    const auto closeRun = [&] {
        if (run.size() >= 2) {
            std::string joined;
            for (std::string_view word : run) {
                if (!joined.empty()) joined += ' ';
                joined += word;
            }
            runs.push_back(std::move(joined));
        }
        run.clear();
    };
    for (std::string_view word : splitAtWhitespace(query)) {
        const std::string_view cleaned = text::trimPunctuation(word);
        if (!cleaned.empty() && startsCapitalised(cleaned) && text::characterCount(cleaned) >= 2) {
            run.push_back(cleaned);
        } else {
            closeRun();
        }
    }
    // A run that reaches the end of the query has no later word to close it.
    closeRun();
    return runs;
}

}  // namespace

std::vector<std::string> QueryRewriter::rewrite(std::string_view query) const {
    const std::string_view trimmed = text::trimWhitespaceAndNewlines(query);
    if (trimmed.empty()) return {};
    std::vector<std::string> expansions{std::string(trimmed)};
    for (std::string_view marker : kTopicMarkers) {
        const std::size_t at = trimmed.find(marker);
        if (at == std::string_view::npos) continue;
        const std::string_view tail = text::trimWhitespaceAndNewlines(trimmed.substr(at + marker.size()));
        if (text::characterCount(tail) >= 3 && !containsEquivalent(expansions, tail)) {
            expansions.emplace_back(tail);
        }
    }
    for (std::string& run : capitalisedRuns(trimmed)) {
        if (containsEquivalent(expansions, run)) continue;
        expansions.push_back(std::move(run));
        if (expansions.size() >= static_cast<std::size_t>(maxExpansions)) break;
    }
    // The marker loop has no limit of its own, so four tails can make five entries, and the run
    // loop tests the size only after adding one.
    if (expansions.size() > static_cast<std::size_t>(maxExpansions)) expansions.resize(maxExpansions);
    return expansions;
}

}  // namespace brevon::retrieval
