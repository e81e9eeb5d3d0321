/*
 * Checks how one query becomes a list of search texts, comparing whole lists so that order and
 * count matter as well as content. The trimmed query comes first, then the tails that follow a
 * marker, then the runs of capitalised words, with repeats left out. White space alone gives an
 * empty list.
 */
#include "BrevonComposition/retrieval/query_rewriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevon::retrieval {
namespace {

// The row with three tails shows the limit: its closing run of three capitalised words would be a
// further entry, yet the list ends at three. A single line break between two capitalised words
// still gives a run, written with a blank in its place, while two blanks break it.
TEST(QueryRewriterTest, ExpandsIntoQueryTailsAndCapitalisedRuns) {
    using List = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string query;
        List expected;
    };
    const Case cases[] = {
        {"tail and run",
         "Tell me about the Salt March",
         {"Tell me about the Salt March", "the Salt March", "Salt March"}},
        {"run with trimmed comma, number ends it",
         "What did the Montgomery Bus Boycott, 1955, achieve?",
         {"What did the Montgomery Bus Boycott, 1955, achieve?", "Montgomery Bus Boycott"}},
        {"colon tail, single capital is no run",
         "Question: the Suffragette movement",
         {"Question: the Suffragette movement", "the Suffragette movement"}},
        {"markers match with their case", "Tell me About strikes", {"Tell me About strikes"}},
        {"short tail dropped, two-letter capital counts", "Topic: AI", {"Topic: AI", "Topic AI"}},
        {"two blanks end a run", "Salt  March", {"Salt  March"}},
        {"three differing tails",
         "Note: the strike about the mills regarding Dandi Salt March",
         {"Note: the strike about the mills regarding Dandi Salt March",
          "the strike about the mills regarding Dandi Salt March", "the mills regarding Dandi Salt March"}},
        {"white space only", " \t\n\u2003", {}},
        {"trimmed, nothing more", "  strikes \n", {"strikes"}},
        {"run equal to the tail", "Tell me about Salt March", {"Tell me about Salt March", "Salt March"}},
        // The first run is the tail with a combining accent instead of the precomposed letter.
        {"run canonically equivalent to the tail",
         "Cafe\u0301 Riots, then: Caf\u00e9 Riots",
         {"Cafe\u0301 Riots, then: Caf\u00e9 Riots", "Caf\u00e9 Riots"}},
        {"one-letter capital ends a run",
         "When I Saw Rosa Parks speak",
         {"When I Saw Rosa Parks speak", "Saw Rosa Parks"}},
        {"decomposed capital starts a word", "E\u0301mile Zola wrote", {"E\u0301mile Zola wrote", "E\u0301mile Zola"}},
        {"line breaks split words", "Salt\nMarch", {"Salt\nMarch", "Salt March"}},
    };
    const QueryRewriter rewriter;
    for (const Case& c : cases) {
        // Adds the row's name to a failure message, which would otherwise show just the two lists.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewriter.rewrite(c.query), c.expected);
    }
}

}  // namespace
}  // namespace brevon::retrieval
