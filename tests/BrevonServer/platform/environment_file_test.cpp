// The daemon's environment file: what each line gives, and the one-bad-line rule.

#include "BrevonServer/platform/environment_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

using Assignments = std::vector<std::pair<std::string, std::string>>;

// The parser returns pairs in file order and not a map, so a name given twice shows up twice;
// which one wins is left to the reader of the file.
TEST(EnvironmentFile, Syntax) {
    struct Case {
        std::string text;
        Assignments expected;
    };
    // Single quotes keep everything as it is. In double quotes a backslash escapes the quote,
    // itself, $ and the backtick, while \n stays two characters. A backslash at the end of a line
    // joins it to the next and keeps the spaces on both sides, hence "one  two". Quoted pieces
    // that touch are joined.
    const std::vector<Case> cases = {
        {"", {}},
        {"# only a comment\n; another\n\n   \n", {}},
        {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
        {"  NAME = value  \t\n", {{"NAME", "value"}}},
        {"A=\n", {{"A", ""}}},
        {"A='it''s'\n", {{"A", "its"}}},
        {"A='keep \\n $x \"q\"'\n", {{"A", "keep \\n $x \"q\""}}},
        {"A=\"say \\\"hi\\\" \\\\ \\$x \\` \\n\"\n", {{"A", "say \"hi\" \\ $x ` \\n"}}},
        {"A=\"two\nlines\"\n", {{"A", "two\nlines"}}},
        {"A=un\\ quoted\\#\n", {{"A", "un quoted#"}}},
        {"A=one \\\n two\nB=3", {{"A", "one  two"}, {"B", "3"}}},
        {"A=\"  padded  \"  \n", {{"A", "  padded  "}}},
        {"A=\"x\"'y'z\n", {{"A", "xyz"}}},
        {"A=b # not a comment\n", {{"A", "b # not a comment"}}},
        {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
        {"A=x=y\r\n", {{"A", "x=y"}}},
        {"_under_9=ok\n", {{"_under_9", "ok"}}},
    };
    for (const Case& c : cases) {
        const auto parsed = parseEnvironmentFile(c.text);
        // Asserted, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// The result is no value at all, even where a good line came first, as in "A=1" followed by a line
// without an equals sign. In the last text the quote is escaped, so the value is never closed.
TEST(EnvironmentFile, OneBadLineSpoilsTheFile) {
    for (const char* text : {"A=1\nno equals sign\n", "9LIVES=x\n", "A B=x\n", "export A=1\n", "=x\n", "A=\"open\n",
                             "A='open\n", "A=1\nB=\"x\\\"\n"}) {
        EXPECT_FALSE(parseEnvironmentFile(text)) << text;
    }
}

TEST(EnvironmentFile, ReadingAFile) {
    brevon::testing::TempDir dir;
    // A missing file, a directory and a file that does not parse all give an empty map; the caller
    // cannot tell them apart.
    EXPECT_TRUE(readEnvironmentFile(dir / "missing.env").empty());
    EXPECT_TRUE(readEnvironmentFile(dir.path()).empty());
    brevon::testing::writeTextFile(dir / "good.env", "A=1\nB=2\nA=3\n");
    // In the map the last assignment wins, so A is 3.
    EXPECT_EQ(readEnvironmentFile(dir / "good.env"), (std::map<std::string, std::string>{{"A", "3"}, {"B", "2"}}));
    brevon::testing::writeTextFile(dir / "bad.env", "A=1\nB\n");
    EXPECT_TRUE(readEnvironmentFile(dir / "bad.env").empty());
}

}  // namespace
}  // namespace brevon::app
