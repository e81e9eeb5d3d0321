/*
 * Table-driven checks of the code that divides generated text into a reasoning block and an
 * answer. The Split table runs the whole path: recognising reasoning without an opening tag,
 * finding the block, cleaning both parts and trimming the answer. The later tests pin the separate
 * steps, namely the narration check, the added tag, the characters removed and the prefix list.
 * Damaged UTF-8 appears in several tables, because such bytes must be kept as they are and must
 * not disturb their neighbours.
 */
#include "BrevonComposition/think_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

namespace brevon::composition {
namespace {

// The quotes make blanks and newlines at the ends of a part visible in a failure message.
std::string show(const ThinkBlock::Split& split) {
    return "{thinking: \"" + split.thinking + "\", answer: \"" + split.answer +
           "\", unclosed: " + (split.thinkingUnclosed ? "true" : "false") + "}";
}

// Text without an opening tag counts as thinking if it holds a closing tag or if its first
// paragraph starts with narration. Thinking that is never closed gets a newline and a closing tag,
// leaves the answer empty and sets the unclosed flag. Once a block is found, text before it is
// dropped, and later tags stay in the answer as plain text.
TEST(ThinkBlockTest, Split) {
    struct Case {
        const char* name;
        std::string text;
        // In the order thinking, answer, unclosed flag. The thinking part includes its tags.
        ThinkBlock::Split expected;
    };
    // Cleaning comes before trimming: the answer "<|im_start|> Paris. 中" first becomes " Paris. "
    // and then "Paris.". Thinking is cleaned but keeps its blanks, as in "<think>  r \n</think>".
    // In "a</think>b<think>c" the closing tag comes before the opening one and does not end the
    // block, so the whole text is kept as unclosed thinking.
    const Case cases[] = {
        {"empty text", "", {"", "", false}},
        {"plain answer", "The capital is Paris.", {"", "The capital is Paris.", false}},
        {"complete block", "<think>\nweigh it\n</think>\n\nParis.", {"<think>\nweigh it\n</think>", "Paris.", false}},
        {"missing opening tag", "weigh it\n</think>\n\nParis.", {"<think>\nweigh it\n</think>", "Paris.", false}},
        {"no closing tag", "<think>\nweigh it", {"<think>\nweigh it\n</think>", "", true}},
        {"narration lead-in",
         "Okay, the user wants a fact.\n\nParis.",
         {"<think>\nOkay, the user wants a fact.\n\nParis.\n</think>", "", true}},
        {"narration in capitals",
         "OKAY, SO THEY WANT A FACT.\n\nParis.",
         {"<think>\nOKAY, SO THEY WANT A FACT.\n\nParis.\n</think>", "", true}},
        {"narration after blanks",
         "  \tLet me check.\nParis.",
         {"<think>\n  \tLet me check.\nParis.\n</think>", "", true}},
        {"okay alone", "Okay", {"", "Okay", false}},
        {"okay then letters", "Okayish.\n\nParis.", {"", "Okayish.\n\nParis.", false}},
        {"narration only in second paragraph",
         "Paris.\n\nOkay, that is all.",
         {"", "Paris.\n\nOkay, that is all.", false}},
        {"first paragraph blank", "\n\nOkay, so", {"", "Okay, so", false}},
        {"text before the block dropped", "preface <think>r</think> Paris.", {"<think>r</think>", "Paris.", false}},
        {"closing before opening", "a</think>b<think>c", {"a</think>b<think>c\n</think>", "", true}},
        {"second closing tag stays in answer",
         "<think>r</think>Paris.</think> More.",
         {"<think>r</think>", "Paris.</think> More.", false}},
        {"second opening tag stays in answer",
         "<think>r</think>Paris. <think>x",
         {"<think>r</think>", "Paris. <think>x", false}},
        {"end token after answer", "<think>r</think>\nParis.<|im_end|>", {"<think>r</think>", "Paris.", false}},
        {"CJK word between blanks", "<think>r</think>Hello 你好 world", {"<think>r</think>", "Hello  world", false}},
        {"answer only CJK", "<think>r</think>\n你好、世界。", {"<think>r</think>", "", false}},
        {"blank lines at the ends, kept inside", "\n\n  Line one\n\nLine two\n\n", {"", "Line one\n\nLine two", false}},
        {"Unicode blanks trimmed", "\xc2\xa0\xe2\x80\xa8Paris.\xe2\x80\xa9\r\n", {"", "Paris.", false}},
        {"thinking cleaned, not trimmed",
         "<think> 思考<|im_start|> r \n</think>Paris.",
         {"<think>  r \n</think>", "Paris.", false}},
        {"unclosed thinking cleaned", "<think>r<|im_end|>", {"<think>r\n</think>", "", true}},
        {"answer trimmed after cleaning",
         "<think>r</think><|im_start|> Paris. 中",
         {"<think>r</think>", "Paris.", false}},
        {"invalid UTF-8 kept",
         "<think>\xff</think> \xfe Paris \xc3",
         {"<think>\xff</think>", "\xfe Paris \xc3", false}},
    };
    for (const auto& c : cases) {
        const ThinkBlock::Split actual = ThinkBlock::split(c.text);
        EXPECT_EQ(actual, c.expected) << c.name << ": got " << show(actual);
    }
}

// The check compares the start of the lowered text with fixed phrases and does not trim, so one
// leading blank is enough to defeat it. Callers have to skip blanks first, as the Split and
// WrapUntaggedThinking cases expect.
TEST(ThinkBlockTest, StartsWithNarration) {
    struct Case {
        const char* name;
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"okay comma", "okay, so", true},
        {"okay blank", "Okay here goes", true},
        {"capitals", "OKAY,", true},
        {"mixed case phrase", "The User's question", true},
        {"okay alone", "okay", false},
        {"okay then letters", "okaying", false},
        {"leading blank", " okay, so", false},
        {"empty", "", false},
        {"hmm needs a comma or blank", "hmm", false},
        {"hmmm", "Hmmm.", true},
        {"trailing blank belongs to the phrase", "Let me", false},
        {"phrase without trailing blank", "let me look", true},
        {"ASCII apostrophe", "They're asking", true},
        {"typographic apostrophe", "They\xe2\x80\x99re asking", false},
        {"Kelvin sign lowers to k",
         "O\xe2\x84\xaa"
         "AY, so",
         true},
        {"dotted capital I lowers to i and a combining dot", "\xc4\xb0'LL answer", false},
        {"plain capital I", "I'LL answer", true},
        {"answer text", "Paris is the capital.", false},
        {"invalid UTF-8 first", "\xffokay,", false},
        {"invalid UTF-8 later", "okay, \xff\xfe", true},
        {"truncated sequence", "\xe4\xb8", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThinkBlock::startsWithNarration(c.text), c.expected) << c.name;
    }
}

TEST(ThinkBlockTest, WrapUntaggedThinking) {
    struct Case {
        const char* name;
        std::string text;
        bool wrapped;
    };
    // An opening tag anywhere leaves the text alone, even after narration. Otherwise a closing tag
    // or narration in the first paragraph leads to wrapping. A paragraph ends at the first double
    // newline, so " \n Okay, so" still has its narration in the first paragraph, while "
    // \t\n\nOkay, so" has a blank first paragraph and stays as it is.
    const Case cases[] = {
        {"opening tag present", "Okay, so <think>r</think>", false},
        {"closing tag only", "r</think>Paris.", true},
        {"narration", "Let's see.\n\nParis.", true},
        {"narration after blanks", " \n Okay, so\n\nParis.", true},
        {"narration after Unicode blanks", "\xc2\xa0\xe2\x80\xa8Okay, so", true},
        {"narration in second paragraph", "Paris.\n\nOkay, so", false},
        {"empty first paragraph", "\n\nOkay, so", false},
        {"blank first paragraph", " \t\n\nOkay, so", false},
        {"empty", "", false},
        {"plain answer", "Paris.", false},
    };
    for (const auto& c : cases) {
        // Only the opening tag and a newline go in front. The text follows byte for byte, leading
        // blanks included, and no closing tag is added here.
        const std::string expected = c.wrapped ? "<think>\n" + c.text : c.text;
        EXPECT_EQ(ThinkBlock::wrapUntaggedThinking(c.text), expected) << c.name;
    }
}

TEST(ThinkBlockTest, CleanupArtifacts) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The range cases test both sides of a border: the bounds themselves disappear, and the code
    // points just outside stay. Nothing is trimmed, so " <|im_end|> 中文 " loses the token and two
    // ideographs but keeps its three blanks. A cut-off sequence or an encoded surrogate is not a
    // character and is kept, even directly before an ideograph that goes. One literal is split
    // before "b" because that letter would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"control tokens", "a<|im_end|>b<|im_start|>c<|im_end|>", "abc"},
        {"blanks next to removals stay", " <|im_end|> 中文 ", "   "},
        {"kana, Hangul and ideographs", "カタカナ and 한국어 and 漢字", " and  and "},
        {"ideographic space and punctuation",
         "a\xe3\x80\x80\xe3\x80\x82"
         "b",
         "ab"},
        {"below the first range", "\xe2\xb9\xbf", "\xe2\xb9\xbf"},                         // U+2E7F
        {"first range bounds", "x\xe2\xba\x80\xe9\xbf\xbfy", "xy"},                        // U+2E80, U+9FFF
        {"Yi syllable after the first range", "\xea\x80\x80", "\xea\x80\x80"},             // U+A000
        {"Hangul range bounds", "x\xea\xb0\x80\xed\x9e\xafy", "xy"},                       // U+AC00, U+D7AF
        {"after Hangul syllables", "\xed\x9e\xb0", "\xed\x9e\xb0"},                        // U+D7B0
        {"private use before compatibility", "\xef\xa3\xbf", "\xef\xa3\xbf"},              // U+F8FF
        {"compatibility range bounds", "x\xef\xa4\x80\xef\xab\xbfy", "xy"},                // U+F900, U+FAFF
        {"ligature after the ranges", "\xef\xac\x80", "\xef\xac\x80"},                     // U+FB00
        {"outside the Basic Multilingual Plane", "\xf0\xa0\x80\x80", "\xf0\xa0\x80\x80"},  // U+20000
        {"later tags untouched", "</think><think>", "</think><think>"},
        {"invalid UTF-8 around CJK", "a \xff中\xfe b", "a \xff\xfe b"},
        {"truncated CJK sequence", "\xe4\xb8 x", "\xe4\xb8 x"},
        {"encoded surrogate", "\xed\xa0\x80中", "\xed\xa0\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThinkBlock::cleanupArtifacts(c.text), c.expected) << c.name;
    }
}

TEST(ThinkBlockTest, NarrationPrefixes) {
    const auto& prefixes = ThinkBlock::narrationPrefixes();
    // Stops here on a wrong size, since front() and back() need a list that is not empty.
    ASSERT_EQ(prefixes.size(), 61u);
    EXPECT_EQ(prefixes.front(), "okay,");
    EXPECT_EQ(prefixes.back(), "now let ");
    // A set drops duplicates, so equal sizes mean that each phrase is listed once.
    EXPECT_EQ(std::set<std::string>(prefixes.begin(), prefixes.end()).size(), prefixes.size());
    for (const std::string& prefix : prefixes) {
        // Phrases are compared with lowered text, so one with a capital letter could never match.
        // Keeping them to ASCII also lets the byte-wise toupper below work.
        EXPECT_TRUE(
            std::none_of(prefix.begin(), prefix.end(), [](unsigned char c) { return c >= 0x80 || std::isupper(c); }))
            << '"' << prefix << '"';
        std::string upper = prefix;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        // The added "x" shows that whatever follows the phrase does not matter: "okay," is tried
        // as "OKAY,x".
        EXPECT_TRUE(ThinkBlock::startsWithNarration(upper + "x")) << '"' << upper << '"';
    }
}

}  // namespace
}  // namespace brevon::composition
