/*
 * Checks keyword search over an SQLite FTS5 table, from the text of a question to ranked chunk
 * ids. ftsQuery reduces the text to words joined by OR, and search runs that query, or no
 * statement when no word is left. The ranking tests share eight short rows whose scores depend on
 * the whole collection. The last tests cover unusual row ids and the two moments of failure,
 * opening the file and preparing the statement.
 */
#include "BrevonComposition/retrieval/bm25_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/testing/retrieval_library.h"
#include "tests/testing/test_support.h"

namespace brevon::retrieval {
namespace {

using testing::LibraryChunk;
using testing::TempDir;

constexpr const char* kStrikeQuestion = "What were the causes of the general strike in the textile mills?";

// The ids equal the array positions, so expected results can be read against this list. BM25
// weighs word rarity and text length over all rows, so changing, adding or removing one text
// shifts the expected scores of others.
std::vector<LibraryChunk> eightRows() {
    const char* texts[] = {
        "The general strike closed the textile mills.",
        "Salt March to Dandi, 1930.",
        "Textile workers went on strike; the strike spread.",
        "A quiet village life.",
        "The Montgomery Bus Boycott began in 1955.",
        "March on the capital.",
        "Mills closed after the strike.",
        "Suffragette movement history.",
    };
    std::vector<LibraryChunk> chunks;
    for (std::uint32_t id = 0; id < 8; ++id) chunks.push_back({id, texts[id], "", "", "", ""});
    return chunks;
}

// Without FTS5 compiled into the linked library the other tests would fail for a reason that is
// hard to see.
TEST(BM25IndexTest, LinkedSQLiteHasFTS5) { EXPECT_EQ(sqlite3_compileoption_used("ENABLE_FTS5"), 1); }

TEST(BM25IndexTest, FtsQueryKeepsOnlyLowerCaseWordsJoinedByOr) {
    struct Case {
        const char* name;
        std::string text;
        // Empty when no searchable word is left, which search treats as no results.
        std::string query;
    };
    // Words of one character and stop words drop out. In the operator row, "or", "and" and "not"
    // vanish as stop words, while "near" stays in lower case; FTS5 knows its operators only in
    // capitals, so it is an ordinary word there. A combining mark does not add to the length: e
    // with an accent is one character and is dropped, "ab" is kept.
    const Case cases[] = {
        {"question", kStrikeQuestion, "causes OR general OR strike OR textile OR mills"},
        {"apostrophe closes up", "Don't", "dont"},
        {"hyphens separate, one letter dropped", "rock-n-roll", "rock OR roll"},
        {"only one-letter words", "U.S.A.", ""},
        {"typographic apostrophe separates", "Don\u2019t", "don"},
        {"operators lowered", "strike OR mills AND NOT march NEAR dandi", "strike OR mills OR march OR near OR dandi"},
        {"repeated word stays", "strike strike", "strike OR strike"},
        {"quotes and backslashes removed", "\"gen\\eral\" (strike*)", "general OR strike"},
        {"stop words only", "Tell me what you did", ""},
        {"punctuation and blanks only", "  ?!, ... ;; ", ""},
        {"white space only", " \t\n", ""},
        {"letters, marks and digits", "Café 1930s na\u0308ive \u0130stanbul",
         "café OR 1930s OR na\u0308ive OR i\u0307stanbul"},
        {"two-character word with a combining mark counts by characters", "e\u0301 ab", "ab"},
        {"invalid bytes separate", "mill\xFFstrike", "mill OR strike"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BM25Index::ftsQuery(c.text), c.query);
    }
}

TEST(BM25IndexTest, SearchRanksByBM25) {
    TempDir dir;
    testing::writeBM25(dir / "bm25.sqlite", eightRows());
    const BM25Index index(dir / "bm25.sqlite");
    struct Case {
        const char* name;
        std::string query;
        std::int64_t topK;
        std::vector<ScoredChunk> expected;
    };
    // Scores are positive with the best first, though SQLite's bm25() gives better matches lower,
    // negative values. For the question, row 0 leads because it has general, strike, textile and
    // mills. For "march", row 5 beats row 1 because its text is shorter. The limit 1 << 40 has 32
    // zero low bits, so mere truncation would turn it into 0 and return nothing.
    const Case cases[] = {
        {"question", kStrikeQuestion, 100, {{0, 3.535215f}, {6, 1.448848f}, {2, 1.342825f}}},
        {"question, two", kStrikeQuestion, 2, {{0, 3.535215f}, {6, 1.448848f}}},
        {"repeated word", "strike strike", 100, {{2, 1.092851f}, {6, 0.930529f}, {0, 0.804474f}}},
        {"march", "march", 100, {{5, 1.067195f}, {1, 0.983584f}}},
        {"march, none", "march", 0, {}},
        {"negative limit gives all", "march", -1, {{5, 1.067195f}, {1, 0.983584f}}},
        {"limit beyond 32 bits is clamped", "march", std::int64_t{1} << 40, {{5, 1.067195f}, {1, 0.983584f}}},
        {"no match", "zeppelin", 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ScoredChunk> results = index.search(c.query, c.topK);
        // Must stop the test on a mismatch, since the loop indexes both lists by the same
        // position.
        ASSERT_EQ(results.size(), c.expected.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].id, c.expected[i].id) << "row " << i;
            // The tolerance is relative: for a score of 3.535215 it is about 0.000035.
            EXPECT_NEAR(results[i].score, c.expected[i].score, 1e-5 * c.expected[i].score) << "row " << i;
        }
    }
}

TEST(BM25IndexTest, QueriesWithoutWordsRunNoStatement) {
    TempDir dir;
    testing::writeBM25(dir / "bm25.sqlite", eightRows());
    BM25Index index(dir / "bm25.sqlite");
    std::vector<std::string> statements;
    // Each statement is copied into a string, because the view need not stay valid after the
    // callback.
    index.observeStatements([&](std::string_view sql) { statements.emplace_back(sql); });
    // Only stop words here, only punctuation on the next line; both reduce to an empty query,
    // which FTS5 would reject as a syntax error if it were run.
    EXPECT_TRUE(index.search("what is the", 100).empty());
    EXPECT_TRUE(index.search(" ?!. ", 100).empty());
    EXPECT_TRUE(statements.empty());
    // A query with a real word, to show that the empty list above was not due to a silent
    // observer.
    EXPECT_EQ(index.search("march", 100).size(), 2u);
    // The hook sees what runs.
    EXPECT_TRUE(std::any_of(statements.begin(), statements.end(),
                            [](const std::string& sql) { return sql.find("bm25(chunks)") != std::string::npos; }));
}

// A rowid in SQLite is a signed 64-bit number, so it can hold values that are no chunk id. Such
// rows are left out without failing the search.
TEST(BM25IndexTest, RowsWhoseRowidIsNoChunkIdAreSkipped) {
    TempDir dir;
    testing::writeBM25(dir / "bm25.sqlite", {{5, "strike", "", "", "", ""}});
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "bm25.sqlite").c_str(), &db), SQLITE_OK);
        // 2147483648 is 2^31 and -1 is negative, so both are skipped; 2147483647 is the largest id
        // kept. Its text has the word twice and therefore ranks before row 5.
        EXPECT_EQ(sqlite3_exec(db,
                               "INSERT INTO chunks(rowid, text) VALUES (2147483648, 'strike'), (-1, 'strike'), "
                               "(2147483647, 'strike strike');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Closed before the index opens the file, so the test's own connection cannot interfere.
        sqlite3_close(db);
    }
    const BM25Index index(dir / "bm25.sqlite");
    std::vector<std::uint32_t> ids;
    for (const ScoredChunk& hit : index.search("strike", 100)) ids.push_back(hit.id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{2147483647u, 5}));
}

// A missing file fails in the constructor with kind open. A file that exists but is unusable gets
// through the constructor and fails at the first search with kind compile.
TEST(BM25IndexTest, OpeningAndPreparingFailWithSQLitesCodeAndMessage) {
    TempDir dir;
    try {
        // Plain sqlite3_open would create the file; the index must report an error instead.
        BM25Index index(dir / "missing.sqlite");
        FAIL() << "opened a missing file";
    } catch (const BM25Index::BMError& error) {
        EXPECT_EQ(error.kind(), BM25Index::BMError::Kind::open);
        // 14 is SQLITE_CANTOPEN.
        EXPECT_EQ(error.resultCode(), 14);
        EXPECT_EQ(error.message(), "unable to open database file");
        EXPECT_STREQ(error.what(), "open(14, unable to open database file)");
    }

    // No SQLite header, but SQLite reads the header only when it first needs the content, so
    // opening alone does not notice.
    testing::writeTextFile(dir / "text.sqlite", std::string(4096, 'x'));
    {
        sqlite3* db = nullptr;
        // A valid database that merely lacks the table the search statement names.
        ASSERT_EQ(sqlite3_open((dir / "plain.sqlite").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other(text);", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    struct Case {
        const char* name;
        const char* file;
        std::string message;
    };
    const Case cases[] = {
        {"not a database", "text.sqlite", "file is not a database"},
        {"no table chunks", "plain.sqlite", "no such table: chunks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the try block: an exception from the constructor would fail the test, as
        // only the search may throw.
        const BM25Index index(dir / c.file);
        try {
            (void)index.search("strike", 10);
            ADD_FAILURE() << "searched";
        } catch (const BM25Index::BMError& error) {
            EXPECT_EQ(error.kind(), BM25Index::BMError::Kind::compile);
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(std::string(error.what()), "compile(" + c.message + ")");
        }
    }
}

}  // namespace
}  // namespace brevon::retrieval
