// The preamble editor's character counter and the value a save sends, one table each.

#include "BrevonServer/ui/org_preamble_controller.h"

#include <gtest/gtest.h>

#include <string>

namespace brevon::app {
namespace {

// Decodes the bytes first and repeats afterwards, so `count` is a number of whole pieces. A
// decomposed accented letter repeated 2000 times has 4000 UTF-16 units but 2000 characters.
QString repeated(const char* piece, int count) { return QString::fromUtf8(piece).repeated(count); }

// The count goes by grapheme cluster, not by code unit or code point. The joined family is three
// surrogate pairs and two joiners, eight UTF-16 units, and counts as 1. The four regional
// indicators pair up into two flags, so they count as 2. Using the string's length would fail most
// of these rows.
TEST(OrgPreambleCounter, CountsUserPerceivedCharacters) {
    const struct {
        const char* text;
        std::int64_t count;
    } cases[] = {
        {"", 0},
        {"text", 4},
        {"e\u0301", 1},                                     // a combining accent
        {"a\u0308\u0301\u0323", 1},                         // several marks on one letter
        {"\U0001F44D\U0001F3FD", 1},                        // a skin-tone modifier
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // a joined family
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2},    // two flags
        {"\u1100\u1161\u11A8", 1},                          // a decomposed Hangul syllable
        {"\r\n", 1},
        {" a \n", 4},  // surrounding white space counts
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrgPreambleController::characterCount(QString::fromUtf8(c.text)), c.count) << c.text;
    }
}

// The limit itself is allowed: 2000 passes and 2001 is over. In the last row the leading space,
// 1999 letters and the newline add up to 2001, so it is over although its trimmed text would fit.
TEST(OrgPreambleCounter, LimitAtTwoThousandWithEmojiAndMarks) {
    const struct {
        const char* name;
        QString text;
        const char* counter;
        bool over;
    } cases[] = {
        {"2000 accented letters", repeated("e\u0301", 2000), "2000 / 2000 characters", false},
        {"2001 accented letters", repeated("e\u0301", 2001), "2001 / 2000 characters", true},
        {"2000 families", repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467", 2000), "2000 / 2000 characters",
         false},
        {"2001 thumbs", repeated("\U0001F44D\U0001F3FD", 2001), "2001 / 2000 characters", true},
        // White space at the ends counts although the daemon stores the text trimmed.
        {"1998 and two spaces", " " + repeated("\U0001F44D\U0001F3FD", 1998) + "\n", "2000 / 2000 characters", false},
        {"1999 and two spaces", " " + repeated("e\u0301", 1999) + "\n", "2001 / 2000 characters", true},
    };
    for (const auto& c : cases) {
        OrgPreambleController controller;
        controller.setText(c.text);
        EXPECT_EQ(controller.counterText().toStdString(), c.counter) << c.name;
        EXPECT_EQ(controller.overLimit(), c.over) << c.name;
        // For these texts the limit is what decides whether a save is possible.
        EXPECT_EQ(controller.canSave(), !c.over) << c.name;
        // Text over the limit can still be cleared.
        EXPECT_TRUE(controller.canClear()) << c.name;
    }
    // An empty editor can be saved, which sends no value, but there is nothing to clear in it.
    OrgPreambleController empty;
    EXPECT_EQ(empty.counterText().toStdString(), "0 / 2000 characters");
    EXPECT_TRUE(empty.canSave());
    EXPECT_FALSE(empty.canClear());
}

// Trimming works on the ends and leaves the inner line break alone. When nothing remains, the
// result is nullopt and not an empty string, so a text of blanks acts like an empty one. The
// combining accent before a trailing space is kept with its letter.
TEST(OrgPreambleSave, SendsTheTrimmedTextOrNothing) {
    const struct {
        const char* text;
        std::optional<std::string> sent;
    } cases[] = {
        {"  text \n", "text"},
        {"\n\tline one\nline two\r\n", "line one\nline two"},
        {"", std::nullopt},
        {" \n\t\r\n ", std::nullopt},
        {"\u2028\u00A0", std::nullopt},  // Unicode white space too
        {"e\u0301 ", "e\u0301"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OrgPreambleController::valueToSend(QString::fromUtf8(c.text)), c.sent) << c.text;
    // The message depends on the value that was sent, so a save of blanks is reported as cleared.
    EXPECT_EQ(OrgPreambleController::savedMessageFor("text").toStdString(),
              "Preamble saved. Future requests will include it.");
    EXPECT_EQ(OrgPreambleController::savedMessageFor(std::nullopt).toStdString(), "Preamble cleared.");
}

}  // namespace
}  // namespace brevon::app
