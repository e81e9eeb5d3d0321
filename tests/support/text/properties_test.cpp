/*
 * Checks Unicode character classes, trimming and canonical equivalence against fixed examples. The
 * first test feeds single code points; the others pass UTF-8 strings, where one visible character
 * can take several code points and ill-formed bytes can occur.
 */
#include "support/text/properties.h"

#include <gtest/gtest.h>

#include <string>

namespace brevon::text {
namespace {

TEST(TextPropertiesTest, CharacterClasses) {
    struct Case {
        const char* name;
        char32_t codePoint;
        bool alphanumeric;
        bool punctuation;
        bool uppercase;
    };
    // The three flags are independent: circled capital A is uppercase yet not alphanumeric, the
    // title-case digraph is alphanumeric yet not uppercase, and the dollar sign is a symbol, so it
    // has none of them.
    const Case cases[] = {
        {"Latin capital", U'A', true, false, true},
        {"Latin small", U'a', true, false, false},
        {"combining acute", 0x0301, true, false, false},
        {"Arabic-Indic digit", 0x0663, true, false, false},
        {"Roman numeral twelve", 0x216B, true, false, true},
        {"circled capital A", 0x24B6, false, false, true},
        {"title-case digraph", 0x01C5, true, false, false},
        {"right single quotation mark", 0x2019, false, true, false},
        {"hyphen-minus", U'-', false, true, false},
        {"em dash", 0x2014, false, true, false},
        {"dollar sign", U'$', false, false, false},
        {"space", U' ', false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isAlphanumeric(c.codePoint), c.alphanumeric);
        EXPECT_EQ(isPunctuation(c.codePoint), c.punctuation);
        EXPECT_EQ(hasUppercaseProperty(c.codePoint), c.uppercase);
    }
}

TEST(TextPropertiesTest, UppercaseCharactersAndPunctuationTrim) {
    EXPECT_TRUE(isUppercaseCharacter("E\u0301"));  // unchanged by upper-casing, changed by lower-casing
    EXPECT_FALSE(isUppercaseCharacter("e\u0301"));
    EXPECT_FALSE(isUppercaseCharacter("1\u0301"));  // neither case changes it
    EXPECT_FALSE(isUppercaseCharacter(""));
    // A lead byte without its continuation byte isn't a character.
    EXPECT_FALSE(isUppercaseCharacter("\xC3"));
    EXPECT_EQ(trimPunctuation("\u00ab\"Boycott,\"\u00bb"), "Boycott");
    // Trimming works from the ends inward, so the hyphens between letters stay.
    EXPECT_EQ(trimPunctuation("rock-n-roll!"), "rock-n-roll");
    EXPECT_EQ(trimPunctuation("..."), "");
    // The full stop goes, but the dollar sign stays because it isn't classed as punctuation.
    EXPECT_EQ(trimPunctuation("$5."), "$5");
}

TEST(TextPropertiesTest, CanonicalEquivalence) {
    EXPECT_TRUE(canonicallyEquivalent("Cafe\u0301", "Caf\u00e9"));
    EXPECT_TRUE(canonicallyEquivalent("\u212B", "\u00C5"));  // angstrom sign and A with ring
    EXPECT_FALSE(canonicallyEquivalent("\uFB01", "fi"));     // compatibility only
    EXPECT_FALSE(canonicallyEquivalent("Cafe", "Caf\u00e9"));
    EXPECT_EQ(canonicalComposition("a\xFF"), "a\xFF");  // bad bytes stay
}

}  // namespace
}  // namespace brevon::text
