// The wording table and the scan of the app's sources for texts that name another desktop's things.

#include "BrevonServer/ui/platform_wording.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

namespace fs = std::filesystem;

// The names that have no meaning on this platform, as whole words.
const QRegularExpression kForeignNames(
    QStringLiteral("\\b(?:Mac|macOS|Finder|Keychain|launchd|Login Items|System Settings)\\b|\u2318"));

// One string as the scanner found it, with what problems() needs to judge and report it. The line
// counts from 1 and is the one where the first piece opens, even if adjacent pieces follow on
// later lines.
struct Literal {
    int line = 0;
    QString text;               // escapes decoded, adjacent C++ literals joined
    bool throughTable = false;  // the argument of platformText(...)
};

// The string literals of a C++ or QML source, outside comments.
class LiteralScanner {
public:
    // The source is kept by reference, so it has to outlive the scanner. `cpp` decides what a
    // single quote means, whether neighbouring literals are joined and whether raw strings exist.
    LiteralScanner(const QString& source, bool cpp) : s_(source), cpp_(cpp) {}

    // Makes one pass over the source. Comments are tried first, so a quote inside one does not
    // open a string. Each branch moves the position forward, which is what ends the loop. The
    // position is not reset, so a second call would find nothing.
    std::vector<Literal> scan() {
        std::vector<Literal> literals;
        while (i_ < s_.size()) {
            if (skipComment()) continue;
            const QChar c = s_[i_];
            if (c == u'\n') ++line_;
            // Single quotes delimit strings in QML, but characters in C++.
            if (c == u'"' || (c == u'\'' && !cpp_)) {
                literals.push_back(readLiteral());
            } else if (c == u'\'') {
                // Read and thrown away: otherwise the quote in '"' would open a string and
                // everything after it would be read the wrong way round.
                readQuoted(u'\'');  // a C++ character literal
            } else {
                ++i_;
            }
        }
        return literals;
    }

private:
    bool skipComment() {
        // Stops at the newline and leaves it in place, so that the caller counts the line.
        if (s_.mid(i_, 2) == u"//") {
            while (i_ < s_.size() && s_[i_] != u'\n') ++i_;
            return true;
        }
        if (s_.mid(i_, 2) == u"/*") {
            const qsizetype end = s_.indexOf(u"*/", i_ + 2);
            const qsizetype stop = end < 0 ? s_.size() : end + 2;
            // The position jumps over the whole comment, so its line breaks have to be counted
            // here or every later line number would be too low.
            line_ += static_cast<int>(QStringView(s_).mid(i_, stop - i_).count(u'\n'));
            i_ = stop;
            return true;
        }
        return false;
    }

    Literal readLiteral() {
        Literal literal;
        literal.line = line_;
        // What comes before the literal, without its encoding prefix (u, u8, L, U, R).
        qsizetype before = i_;
        while (before > 0 && s_[before - 1].isLetterOrNumber()) --before;
        // For platformText(u"...") the loop above steps back over the u, and the text before it
        // then ends in the call. Trimming allows a space or line break after the parenthesis. The
        // test is made before the literal is read, so joined pieces share the answer of the first.
        literal.throughTable = QStringView(s_).left(before).trimmed().endsWith(u"platformText(");
        literal.text = readPiece();
        // Adjacent C++ literals are one string.
        while (cpp_) {
            // Looking for a next piece runs over spaces, line breaks and comments. If none
            // follows, position and line both go back, because scan() will pass over the same
            // stretch again and would count its lines twice.
            const qsizetype mark = i_;
            const int markLine = line_;
            while (i_ < s_.size()) {
                if (skipComment()) continue;
                if (!s_[i_].isSpace()) break;
                if (s_[i_] == u'\n') ++line_;
                ++i_;
            }
            qsizetype next = i_;
            while (next < s_.size() && s_[next].isLetterOrNumber()) ++next;
            // Up to two letters or digits may stand before the quote, enough for a prefix such as
            // u or u8. A longer word in front of a quote is not taken for a prefix, and the
            // literal ends there.
            if (next < s_.size() && s_[next] == u'"' && next - i_ <= 2) {
                // The position must be on the quote itself: readPiece() looks at the character
                // before it to recognise a raw string.
                i_ = next;
                literal.text += readPiece();
            } else {
                i_ = mark;
                line_ = markLine;
                break;
            }
        }
        return literal;
    }

    // One quoted piece at i_; a C++ raw string when an R prefix precedes it.
    QString readPiece() {
        if (cpp_ && i_ > 0 && s_[i_ - 1] == u'R') {
            const qsizetype open = s_.indexOf(u'(', i_);
            // The closing mark repeats the delimiter between quote and parenthesis: R"x(System
            // Settings)x" ends at )x" and not at an earlier quote. The text in between is taken as
            // it stands, without decoding escapes.
            const QString close = u')' + s_.mid(i_ + 1, open - i_ - 1) + u'"';
            const qsizetype end = s_.indexOf(close, open);
            const QString text = s_.mid(open + 1, end - open - 1);
            line_ += static_cast<int>(text.count(u'\n'));
            i_ = end + close.size();
            return text;
        }
        return readQuoted(s_[i_]);
    }

    // Expects the position on the opening quote and leaves it behind the closing one. Escapes are
    // decoded so that the text can be compared with the table's originals.
    QString readQuoted(QChar quote) {
        QString text;
        ++i_;
        while (i_ < s_.size() && s_[i_] != quote) {
            QChar c = s_[i_++];
            // A backslash as the very last character is kept as text, since there is nothing after
            // it to read.
            if (c != u'\\' || i_ >= s_.size()) {
                text += c;
                continue;
            }
            c = s_[i_++];
            if (c == u'u' || c == u'U') {
                const int digits = c == u'u' ? 4 : 8;
                const char32_t code = s_.mid(i_, digits).toUInt(nullptr, 16);
                text += QString::fromUcs4(&code, 1);
                i_ += digits;
            } else if (c == u'n') {
                text += u'\n';
            } else if (c == u't') {
                text += u'\t';
            } else {
                text += c;
            }
        }
        ++i_;
        return text;
    }

    const QString& s_;
    bool cpp_;
    qsizetype i_ = 0;
    int line_ = 1;
};

// Whole texts are the keys, so a literal that differs from its row in a single character counts as
// not covered.
QSet<QString> tableOriginals() {
    QSet<QString> originals;
    for (const WordingRow& row : wordingRows()) originals.insert(QString::fromUtf16(row.original));
    return originals;
}

// "file:line: why: text" for every literal that names a foreign thing without going through the table.
std::vector<std::string> problems(const std::vector<Literal>& literals, const std::string& file) {
    // Built on the first call and kept, as this runs once for each scanned file and the table
    // stays the same.
    static const QSet<QString> originals = tableOriginals();
    std::vector<std::string> found;
    for (const Literal& literal : literals) {
        // The names match as whole words and by case, so "Mackerel" and "macOSVersion" pass here.
        if (!kForeignNames.match(literal.text).hasMatch()) continue;
        const char* why = nullptr;
        // The table is asked first, so a text without a row is reported as missing from it even
        // when it is passed to platformText().
        if (!originals.contains(literal.text))
            why = "not in the wording table (BrevonServer/ui/platform_wording.cpp)";
        else if (!literal.throughTable)
            why = "not shown through platformText()";
        if (why)
            found.push_back(file + ":" + std::to_string(literal.line) + ": " + why + ": " + literal.text.toStdString());
    }
    return found;
}

TEST(PlatformWording, TableRowsAreUniqueAndTheirReplacementsNameNothingForeign) {
    QSet<QString> seen;
    ASSERT_FALSE(wordingRows().empty());
    for (const WordingRow& row : wordingRows()) {
        const QString original = QString::fromUtf16(row.original);
        const QString here = QString::fromUtf16(row.here);
        EXPECT_FALSE(seen.contains(original)) << "two rows for: " << original.toStdString();
        seen.insert(original);
        EXPECT_FALSE(kForeignNames.match(here).hasMatch()) << here.toStdString();
        // Checked separately because kForeignNames does not contain these words: the source scan
        // lets them through, but a replacement may not use them.
        EXPECT_FALSE(here.contains(QStringLiteral("menu-bar")) || here.contains(QStringLiteral("menu bar")))
            << here.toStdString();
        // A row that replaces a text with itself would have no effect.
        EXPECT_NE(here, original);
        EXPECT_EQ(platformText(original), here);
    }
    // A text without a row comes back unchanged, so any text can be passed through the lookup.
    EXPECT_EQ(platformText(u"Start server"), QStringLiteral("Start server"));
}

TEST(PlatformWording, ScannerFindsForeignTextsThatTheTableDoesNotCover) {
    const struct {
        const char* name;
        bool cpp;
        const char* source;
        std::vector<std::string> expected;
    } cases[] = {
        {"unmapped QML text",
         false,
         "Text {\n  text: \"Drag it to Finder\"\n}",
         {"f:2: not in the wording table (BrevonServer/ui/platform_wording.cpp): Drag it to Finder"}},
        {"mapped QML text through the table", false, "text: Wording.platformText('Reveal in Finder')", {}},
        {"mapped QML text shown as written",
         false,
         "text: \"Reveal in Finder\"",
         {"f:1: not shown through platformText(): Reveal in Finder"}},
        {"comments, JSON keys and identifiers",
         false,
         "// this Mac\n/* Finder\n*/ x: status.hardware.macOSVersion; y: \"macOSVersion\"; KeychainStore {}",
         {}},
        {"shortcut sign as an escape",
         true,
         "auto s = QStringLiteral(\"\\u2318R\");",
         {"f:1: not in the wording table (BrevonServer/ui/platform_wording.cpp): \u2318R"}},
        {"adjacent C++ literals through the table",
         true,
         "platformText(u\"The launchd agent \"\n    // split\n    u\"is not running.\")",
         {}},
        {"C++ character and raw literals",
         true,
         "char q = '\"'; auto r = R\"x(System Settings)x\";\nauto ok = \"Mackerel\";",
         {"f:1: not in the wording table (BrevonServer/ui/platform_wording.cpp): System Settings"}},
    };
    for (const auto& c : cases) {
        // Held in a named variable because the scanner keeps a reference to it.
        const QString source = QString::fromUtf8(c.source);
        EXPECT_EQ(problems(LiteralScanner(source, c.cpp).scan(), "f"), c.expected) << c.name;
    }
}

TEST(PlatformWording, TheAppsTextsNameOnlyThisPlatformsThings) {
    const fs::path root = testing::sourceDir() / "BrevonServer";
    std::vector<std::string> found;
    // Needed here for counting the mapped texts; problems() has its own copy for the check.
    const QSet<QString> originals = tableOriginals();
    int files = 0;
    int mapped = 0;  // texts shown through the table
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path& path = entry.path();
        const std::string extension = path.extension().string();
        if (!entry.is_regular_file() || (extension != ".qml" && extension != ".cpp" && extension != ".h")) continue;
        // Its rows contain the originals as plain literals, so those would be reported as not
        // shown through platformText().
        if (path.filename() == "platform_wording.cpp") continue;  // the table itself
        QFile file(QString::fromStdString(path.string()));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path;
        const std::vector<Literal> scanned =
            LiteralScanner(QString::fromUtf8(file.readAll()), extension != ".qml").scan();
        // Taken relative to the parent of the root, so reported paths start with "BrevonServer/".
        const std::vector<std::string> here = problems(scanned, fs::relative(path, root.parent_path()).string());
        found.insert(found.end(), here.begin(), here.end());
        ++files;
        // Adds 1 for a literal that is both passed to platformText() and present in the table. A
        // text passed to the call without having a row is not counted.
        for (const Literal& literal : scanned) mapped += literal.throughTable && originals.contains(literal.text);
    }
    // An empty report alone would also come from a walk that matched no files, so the test asks
    // for a minimum of scanned sources and of mapped texts.
    EXPECT_GT(files, 50);
    // The Status tab's texts are among them.
    EXPECT_GE(mapped, 5);
    // The findings are joined into one text, so a single failure lists them all and an empty one
    // means none.
    std::string report;
    for (const std::string& line : found) report += line + "\n";
    EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace brevon::app
