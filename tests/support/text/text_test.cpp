/*
 * Exercises UTF-8 decoding, trimming, grapheme splitting, case mapping and regular expressions on
 * short strings with known results. Offsets are in bytes while character counts follow what a
 * reader sees as one character. Ill-formed bytes appear in the inputs on purpose, because the
 * functions treat them differently: some keep them, some put U+FFFD in their place.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/text/case.h"
#include "support/text/graphemes.h"
#include "support/text/regex.h"
#include "support/text/trim.h"
#include "support/text/utf8.h"

namespace brevon::text {
namespace {

TEST(Utf8Test, DecodesValidatesAndReplacesIllFormedBytes) {
    // The truncated row shows how the two repairs differ: E2 82 is a valid start of a three-byte
    // character, so toValidUTF8 writes one U+FFFD for it and decodeLossy writes two. In the
    // overlong and surrogate rows no byte can join the one before it, so both give one per byte.
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::u32string lossy;  // decodeLossy: one U+FFFD per bad byte
        std::string repaired;  // toValidUTF8: one U+FFFD per maximal ill-formed subsequence
    } cases[] = {
        {"empty", "", true, U"", ""},
        {"ascii and multi-byte", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, U"a\u00E9\u20AC\U0001F600",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"stray continuation byte", "a\x80z", false, U"a\uFFFDz", "a\xEF\xBF\xBDz"},
        {"truncated sequence", "\xE2\x82", false, U"\uFFFD\uFFFD", "\xEF\xBF\xBD"},
        {"overlong encoding", "\xC0\xAF", false, U"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << c.name;
        auto lossy = decodeLossy(c.bytes);
        EXPECT_EQ(std::u32string(lossy.begin(), lossy.end()), c.lossy) << c.name;
        EXPECT_EQ(toValidUTF8(c.bytes), c.repaired) << c.name;
    }
    // Offset 1 skips the x; the length of 3 is what a caller adds to reach the next character.
    const CodePoint euro = decodeAt("x\xE2\x82\xAC", 1);
    EXPECT_TRUE(euro.valid);
    EXPECT_EQ(euro.value, U'\u20AC');
    EXPECT_EQ(euro.length, 3u);
    EXPECT_EQ(encodeUTF8(U'\U0001F600'), "\xF0\x9F\x98\x80");
    // U+10FFFF is the last code point, so this value has no encoding.
    EXPECT_EQ(encodeUTF8(0x110000), "");
}

TEST(TrimTest, TrimsTheTwoCharacterClassesAndKeepsBadBytes) {
    // The smaller class includes the ideographic and no-break spaces but no line breaks. A bad
    // byte belongs to neither class and stops the trimming.
    struct Case {
        const char* name;
        std::string text;
        std::string all;         // trimWhitespaceAndNewlines
        std::string spacesTabs;  // trimSpacesAndTabs
    } cases[] = {
        {"empty", "", "", ""},
        {"only white space", " \t\n\r\u2028", "", "\n\r\u2028"},
        {"ideographic and no-break spaces", "\u3000\u00A0word\u202F", "word", "word"},
        {"line breaks inside and outside", "\n a\nb \n", "a\nb", "\n a\nb \n"},
        {"next line and paragraph separator", "\u0085x\u2029", "x", "\u0085x\u2029"},
        {"bad bytes are visible", " \x80 ", "\x80", "\x80"},
        {"zero-width space is not white space", "\u200Bx", "\u200Bx", "\u200Bx"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimWhitespaceAndNewlines(c.text), c.all) << c.name;
        EXPECT_EQ(trimSpacesAndTabs(c.text), c.spacesTabs) << c.name;
    }
}

TEST(GraphemesTest, CountsAndCutsUserPerceivedCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
        std::string firstTwo;
    } cases[] = {
        {"empty", "", 0, ""},
        {"ascii", "abc", 3, "ab"},
        {"combining mark stays with its letter", "e\u0301e\u0301x", 3, "e\u0301e\u0301"},
        {"family emoji is one character", "\U0001F468\u200D\U0001F469\u200D\U0001F467!", 2,
         "\U0001F468\u200D\U0001F469\u200D\U0001F467!"},
        {"flags pair regional indicators", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2,
         "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"},
        {"carriage return and line feed", "\r\nx", 2, "\r\nx"},
        {"each bad byte is a character", "\x80\x81z", 3, "\x80\x81"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(characterCount(c.text), c.count) << c.name;
        EXPECT_EQ(leadingCharacters(c.text, 2), c.firstTwo) << c.name;
        // Both ends count as boundaries, so three characters have four and empty text has one.
        EXPECT_EQ(graphemeBoundaries(c.text).size(), c.count + 1) << c.name;
        EXPECT_EQ(leadingCharacters(c.text, 100), c.text) << c.name;
    }
}

TEST(CaseTest, MapsCaseByCodePoint) {
    EXPECT_EQ(toLower("ÀÉÎ Straße \u0130stanbul"), "àéî straße i\u0307stanbul");
    EXPECT_EQ(toUpper("àé xĵ"), "ÀÉ XĴ");
    // Invalid bytes become U+FFFD unless the caller asks to keep them.
    EXPECT_EQ(toLower("A\x80"), "a\xEF\xBF\xBD");
    EXPECT_EQ(toLower("A\x80", InvalidBytes::keep), "a\x80");
    EXPECT_TRUE(isLetter(U'\u00E9'));
    EXPECT_FALSE(isLetter(U'1'));
}

TEST(RegexTest, SearchesWithGroupsAndFindsAllMatches) {
    const Regex call(R"(\[(\w+)\((.*?)\)\])", {.dotAll = true});
    auto match = call.search("x [f\u00E9(a=1,\nb=2)] y");
    ASSERT_TRUE(match);
    ASSERT_EQ(match->size(), 3u);
    // Positions are byte offsets: x, the space and the bracket take 0 to 2, f is at 3 and é fills
    // 4 and 5, so the end is 6.
    EXPECT_EQ((*match)[1].begin, 3u);
    EXPECT_EQ((*match)[1].end, 6u);                                         // \w matches é with Unicode classes
    EXPECT_FALSE(Regex(R"(\[(\w+)\((.*?)\)\])").search("[f(a=1,\nb=2)]"));  // "." stops at line breaks
    // The search starts past the only opening bracket.
    EXPECT_FALSE(call.search("[f()]", 1));

    const Regex optionalGroup("a(b)?");
    auto partial = optionalGroup.search("ac");
    ASSERT_TRUE(partial);
    // The match succeeds on the letter a alone, so the group has an entry but is marked as
    // unmatched.
    EXPECT_FALSE((*partial)[1].matched);

    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    // The literal is split because 333 would otherwise be read as part of the hex escape. The bad
    // byte at 5 separates two runs of digits.
    EXPECT_EQ(Regex(R"(\d+)").findAll("a1b22\x80"
                                      "333"),
              (Ranges{{1, 2}, {3, 5}, {6, 9}}));
    EXPECT_EQ(Regex("x*").findAll("\u00E9x"), (Ranges{{2, 3}}));  // empty matches step over whole characters

    try {
        Regex bad("(unclosed");
        FAIL() << "compiled";
    } catch (const RegexError& error) {
        EXPECT_EQ(error.errorKind(), ErrorKind::invalidInput);
        // Offset 9 is the end of the pattern, where the parenthesis is still open.
        EXPECT_NE(std::string(error.what()).find("regular expression '(unclosed' does not compile at offset 9"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace brevon::text
