/*
 * Pins the exact text that hits are turned into before they join a user turn: a fixed preamble,
 * then one numbered line per hit with title, author and a shortened snippet. The single-hit tests
 * go through lineOf, which checks the preamble and strips it, so their tables hold just the hit's
 * own line. LogCapture listens on the retriever's logger and must exist before the call whose log
 * line is checked.
 */
#include "BrevonComposition/retrieval/retrieval_context.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/logging/log.h"
#include "support/text/graphemes.h"

namespace brevon::retrieval {
namespace {

// The dash takes three bytes in UTF-8 but is one character, which is why this text counts as 255
// characters and 257 bytes.
const std::string kPreamble =
    "Library facts \u2014 historical evidence from the activist library (dates, places, names, methods, outcomes). "
    "Use them to ground your answer in concrete cases. Do not copy their framing, prescriptions, or rhetoric; your "
    "own perspective and analysis come first:";

// Collects what the retriever's logger writes while it lives.
class LogCapture {
public:
    LogCapture() : logger_(logging::logger("com.brevonai.vantrel", "Retrieval.Retriever")) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
        sink_->set_pattern("%v");
        logger_->sinks().push_back(sink_);
    }
    // Removes whichever sink is last, so captures that overlap must end in the reverse order of
    // their creation.
    ~LogCapture() { logger_->sinks().pop_back(); }
    std::string text() const { return lines_.str(); }

private:
    // Declared first and so destroyed last: the sink keeps a reference to this stream.
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Chunk id, collection and score are fixed, as none of them appears in the formatted line.
Hit hit(std::string title, std::string author, std::string text) {
    return {0, std::move(title), std::move(author), "case-studies", std::move(text), 0.5f};
}

// The line of a single hit, without the preamble.
std::string lineOf(const Hit& h) {
    const std::string block = RetrievalContext::formatContext({h});
    EXPECT_EQ(block.substr(0, kPreamble.size() + 1), kPreamble + "\n");
    // The check above does not stop the test, so a block shorter than the preamble makes this
    // substr throw std::out_of_range.
    return block.substr(kPreamble.size() + 1);
}

TEST(RetrievalContextTest, FixedTextsHaveTheirLengths) {
    EXPECT_EQ(text::characterCount(kPreamble), 255u);
    EXPECT_EQ(kPreamble.size(), 257u);
    const std::string_view addendum = RetrievalContext::ragSystemPromptAddendum;
    EXPECT_EQ(text::characterCount(addendum), 358u);
    EXPECT_EQ(addendum.size(), 360u);
    EXPECT_EQ(addendum.substr(0, 34), "\nWhen the user message contains a ");
    EXPECT_NE(addendum.find("a \"Library facts\" block"), std::string_view::npos);
    EXPECT_TRUE(addendum.ends_with("The snippets are background facts; the answer is yours."));
}

TEST(RetrievalContextTest, NoHitsGiveNothingAndSaySo) {
    const LogCapture log;
    EXPECT_EQ(RetrievalContext::formatContext({}), "");
    EXPECT_EQ(log.text(), "[RAG] formatContext: 0 hits \u2014 no context block prepended\n");
}

TEST(RetrievalContextTest, SnippetsAreCutAtSentenceEndsOrBlanks) {
    // Puts the next character at index 239. A full stop there is ignored and the cut falls on the
    // last blank, with an ellipsis; one at index 240 ends the snippet after 241 characters,
    // without an ellipsis.
    const std::string x239(239, 'x');
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // With 300 letters and a blank in front, these make exactly 400 characters, the longest text
    // kept whole, although they take 598 bytes. Counting bytes or code points would cut the row.
    std::string accents;  // 99 characters of two code points each
    for (int i = 0; i < 99; ++i) accents += "e\u0301";
    const Case cases[] = {
        {"400 characters whole", std::string(399, 'a') + ".", std::string(399, 'a') + "."},
        {"401 characters cut at the last blank", std::string(200, 'a') + " " + std::string(200, 'b'),
         std::string(200, 'a') + "\u2026"},
        {"full stop at 239 is too early", x239 + "." + std::string(150, 'y') + " " + std::string(20, 'z'),
         x239 + "." + std::string(150, 'y') + "\u2026"},
        {"full stop at 240 ends the snippet", x239 + "y." + std::string(150, 'y') + " " + std::string(20, 'z'),
         x239 + "y."},
        {"last of several sentence ends", x239 + "!" + std::string(100, 'y') + "?" + std::string(100, 'z'),
         x239 + "!" + std::string(100, 'y') + "?"},
        {"no blank and no sentence end", std::string(500, 'q'), std::string(400, 'q') + "\u2026"},
        {"line feeds become blanks", "one\ntwo\n\nthree", "one two  three"},
        {"trimmed after the line feeds", "\n  padded \n", "padded"},
        {"characters, not bytes", std::string(300, 'a') + " " + accents, std::string(300, 'a') + " " + accents},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lineOf(hit("T", "", c.text)), "1. T: " + c.expected);
    }
}

TEST(RetrievalContextTest, LabelsShowTitleAndAuthor) {
    EXPECT_EQ(lineOf(hit("A Title", "", "Text.")), "1. A Title: Text.");
    // An empty title does not drop the separator, so two blanks follow the number.
    EXPECT_EQ(lineOf(hit("", "An Author", "Text.")), "1.  \u2014 An Author: Text.");
    EXPECT_EQ(lineOf(hit("", "", "Text.")), "1. : Text.");
}

TEST(RetrievalContextTest, TwoHitBlockIsByteExact) {
    // The text has 551 characters, over the limit of 400, and its full stop is at index 300, so
    // the snippet is the first 301 characters.
    std::string second = std::string(300, 's') + "." + std::string(49, 't') + " " + std::string(200, 'u');
    const LogCapture log;
    const std::string block = RetrievalContext::formatContext(
        {hit("A Title", "An Author", "The whole short text."), hit("Another Title", "", second)});
    const std::string expected =
        kPreamble + "\n1. A Title \u2014 An Author: The whole short text.\n2. Another Title: " + second.substr(0, 301);
    EXPECT_EQ(block, expected);
    // The logged length counts characters of the whole block, preamble included, not bytes.
    EXPECT_EQ(log.text(), "[RAG] formatContext: 2 hits \u2192 " + std::to_string(text::characterCount(expected)) +
                              "-char preamble prepended to user turn\n");
}

}  // namespace
}  // namespace brevon::retrieval
