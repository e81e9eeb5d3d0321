/*
 * Feeds hand-made chunk sequences to the streaming stripper and checks what it lets out, when, and
 * in which state it then stands. The table test replays its rows through play() and compares feed
 * by feed, because text let go at the wrong moment is as wrong as text lost. The other tests also
 * drive a stripper directly, since the length rule and split tags show between two feeds. State
 * carries over from feed to feed, so a new sequence needs a new stripper.
 */
#include "BrevonEval/gateway/think_stripper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrevonComposition/think_block.h"

namespace brevon::gateway {
namespace {

// Each chunk's deliveries, then the flush's (absent flush: no entry).
struct Played {
    // A feed that delivers nothing still adds an empty entry, so index i here belongs to chunk i.
    std::vector<std::vector<std::string>> perChunk;
    std::optional<std::string> flushed;
};

Played play(const std::vector<std::string>& chunks) {
    StreamingThinkStripper stripper;
    Played run;
    for (const auto& chunk : chunks) run.perChunk.push_back(stripper.feed(chunk));
    run.flushed = stripper.flush();
    return run;
}

std::string delivered(const Played& run) {
    std::string text;
    for (const auto& pieces : run.perChunk) {
        for (const auto& piece : pieces) text += piece;
    }
    if (run.flushed) text += *run.flushed;
    return text;
}

TEST(StreamingThinkStripperTest, DeliversOnlyTheAnswer) {
    using Pieces = std::vector<std::vector<std::string>>;
    const std::string narration = composition::ThinkBlock::narrationPrefixes().front() + " let me think";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        // In the two-paragraph row the first sentence is held as possible reasoning, then the
        // blank line settles it and both go out together; after that, text passes straight
        // through.
        Pieces perChunk;
        std::optional<std::string> flushed;
    } cases[] = {
        {"five chunks", {"<think>", "pondering", "</think>", "\n\n", "Answer"}, {{}, {}, {}, {}, {"Answer"}}, {}},
        {"greeting before the tag",
         {"Hello ", "<think>", "x", "</think>", "Reply"},
         {{}, {"Hello "}, {}, {}, {"Reply"}},
         {}},
        {"greeting and tag in one chunk", {"Hi <think>x</think>Reply"}, {{"Hi ", "Reply"}}, {}},
        {"two paragraphs",
         {"Paris is the capital.", "\n\n", "It is large."},
         {{}, {"Paris is the capital.\n\n"}, {"It is large."}},
         {}},
        {"narration without a closing tag", {narration, "\n\n", "more text"}, {{}, {}, {}}, {}},
        {"narration then a closing tag",
         {narration, "\n\n", "still thinking</think>\n", "Answer"},
         {{}, {}, {}, {"Answer"}},
         {}},
        {"closing tag followed only by line breaks", {"<think>x</think>", "\n", "\r\n"}, {{}, {}, {}}, {}},
        {"blank after the block, answer in the same chunk", {"<think>x</think>\n\n  A"}, {{"A"}}, {}},
        {"short reply held for the flush", {"Short ", "reply."}, {{}, {}}, "Short reply."},
        {"answer left in afterThink is trimmed at the flush", {"<think>x</think>"}, {{}}, {}},
        {"unicode white space after the block", {"<think>x</think>\u2003\u00a0", "B"}, {{}, {"B"}}, {}},
        {"empty chunk while streaming", {"A.\n\n", ""}, {{"A.\n\n"}, {""}}, {}},
    };
    for (const auto& c : cases) {
        const Played run = play(c.chunks);
        EXPECT_EQ(run.perChunk, c.perChunk) << c.name;
        EXPECT_EQ(run.flushed, c.flushed) << c.name;
    }
}

TEST(StreamingThinkStripperTest, DecidesAt200CharactersCountingGraphemes) {
    // 150 characters: held until the flush.
    const Played short150 = play({std::string(150, 'a')});
    EXPECT_EQ(short150.perChunk, (std::vector<std::vector<std::string>>{{}}));
    EXPECT_EQ(short150.flushed, std::string(150, 'a'));

    // 199 characters whose last is a two-code-point grapheme (e + combining acute): 199 graphemes, not decided;
    // one more character decides.
    const std::string accented = "e\xCC\x81";
    StreamingThinkStripper stripper;
    // 198 letters and the accented one make 199 graphemes but 200 code points and 201 bytes, so
    // counting either of those would decide one feed too early.
    EXPECT_TRUE(stripper.feed(std::string(198, 'b') + accented).empty());
    EXPECT_EQ(stripper.state(), StreamingThinkStripper::State::undecided);
    const auto decided = stripper.feed("c");
    EXPECT_EQ(decided, std::vector<std::string>{std::string(198, 'b') + accented + "c"});
    EXPECT_EQ(stripper.state(), StreamingThinkStripper::State::streaming);

    // Leading and trailing blanks do not count towards the 200; they are delivered untrimmed.
    StreamingThinkStripper padded;
    EXPECT_TRUE(padded.feed("   " + std::string(199, 'd') + "  ").empty());
    // The first feed is 204 characters but 199 once trimmed. The next "d" turns the two trailing
    // blanks into inner ones, so the trimmed length jumps to 202 and the text is let go.
    EXPECT_EQ(padded.feed("d"), std::vector<std::string>{"   " + std::string(199, 'd') + "  d"});

    // A long narration is held as reasoning and never delivered.
    const std::string narration = composition::ThinkBlock::narrationPrefixes().front() + std::string(250, 'x');
    const Played reasoning = play({narration});
    // The text is well past 200 characters, so the narration prefix has to win over the length
    // rule; joining feeds and flush shows that neither lets it out.
    EXPECT_EQ(delivered(reasoning), "");
}

TEST(StreamingThinkStripperTest, StatesOnlyMoveForward) {
    StreamingThinkStripper stripper;
    // Both tags are cut in two across feeds, so a tag has to be recognised from held text and not
    // from a single chunk.
    stripper.feed("<thi");
    EXPECT_EQ(stripper.state(), StreamingThinkStripper::State::undecided);
    stripper.feed("nk>abc</th");
    EXPECT_EQ(stripper.state(), StreamingThinkStripper::State::insideThink);
    stripper.feed("ink>");
    EXPECT_EQ(stripper.state(), StreamingThinkStripper::State::afterThink);
    // Once a block has closed, a second opening tag is ordinary answer text.
    EXPECT_EQ(stripper.feed("<think>again"), std::vector<std::string>{"<think>again"});
    EXPECT_EQ(stripper.state(), StreamingThinkStripper::State::streaming);
    EXPECT_EQ(stripper.flush(), std::nullopt);
}

}  // namespace
}  // namespace brevon::gateway
