/*
 * Ranks text chunks against a user's words with a full-text query on a read-only SQLite database.
 * search first reduces the text to an OR list of plain words through ftsQuery, then prepares,
 * binds and steps one statement and converts its rows to scored chunks. The connection and the
 * optional statement observer live together in one heap object, and the mutex guards both after
 * construction, because SQLite's own locking is switched off for this connection.
 */
#include "BrevonComposition/retrieval/bm25_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "support/handles.h"
#include "support/text/case.h"
#include "support/text/graphemes.h"
#include "support/text/properties.h"
#include "support/text/trim.h"
#include "support/text/utf8.h"

namespace brevon::retrieval {
namespace {

using DatabaseHandle = CHandle<sqlite3, sqlite3_close_v2>;
using StatementHandle = CHandle<sqlite3_stmt, sqlite3_finalize>;

// FTS5's bm25 gives better matches smaller, more negative values. Negating it makes a larger score
// better, so a row at -3.2 becomes 3.2 and sorts ahead of one at 1.5.
constexpr const char* kSearchStatement =
    "    SELECT rowid, -bm25(chunks) AS score\n"
    "    FROM chunks\n"
    "    WHERE chunks MATCH ?\n"
    "    ORDER BY score DESC\n"
    "    LIMIT ?;";

// Entries must be lower case and free of apostrophes, because the lookup happens after both
// changes: "It's" arrives as "its" and is dropped. The views point at string literals, so they
// stay valid for the whole run.
const std::unordered_set<std::string_view>& stopWords() {
    static const std::unordered_set<std::string_view> words{
        "a",    "about", "an",    "and",   "are",  "as",   "at",    "be", "by",  "for",  "from",  "has",
        "have", "i",     "in",    "is",    "it",   "its",  "of",    "on", "or",  "that", "the",   "this",
        "to",   "was",   "were",  "will",  "with", "you",  "your",  "do", "did", "does", "doing", "how",
        "what", "when",  "where", "which", "who",  "whom", "why",   "if", "so",  "not",  "no",    "me",
        "my",   "we",    "us",    "our",   "they", "them", "their", "he", "she", "him",  "her",   "tell"};
    return words;
}

const char* caseName(BM25Index::BMError::Kind kind) {
    switch (kind) {
        case BM25Index::BMError::Kind::open:
            return "open";
        case BM25Index::BMError::Kind::compile:
            return "compile";
        case BM25Index::BMError::Kind::exec:
            return "exec";
    }
    return "?";
}

std::string describe(BM25Index::BMError::Kind kind, int resultCode, const std::string& message) {
    std::string text = caseName(kind);
    text += '(';
    if (kind == BM25Index::BMError::Kind::open) text += std::to_string(resultCode) + ", ";
    text += message;
    text += ')';
    return text;
}

}  // namespace

// SQLite keeps a raw pointer to this object as the trace context, so its address must not change
// while an observer is installed.
struct BM25Index::Connection {
    DatabaseHandle db;
    std::function<void(std::string_view)> observer;
};

BM25Index::BMError::BMError(Kind kind, int resultCode, std::string message)
    : Error(kind == Kind::open ? ErrorKind::io : ErrorKind::corruptData, describe(kind, resultCode, message)),
      kind_(kind),
      resultCode_(resultCode),
      message_(std::move(message)) {}

BM25Index::BM25Index(const std::filesystem::path& path) : connection_(std::make_unique<Connection>()) {
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // The handle is wrapped before the code is checked because SQLite usually returns one even
    // when opening fails; it supplies the error message and still has to be closed.
    DatabaseHandle db(raw);
    if (code != SQLITE_OK) {
        throw BMError(BMError::Kind::open, code, db ? sqlite3_errmsg(db.get()) : "unknown");
    }
    if (!db) throw BMError(BMError::Kind::open, 0, "unknown");
    connection_->db = std::move(db);
}

BM25Index::~BM25Index() = default;

// Quotes, apostrophes and backslashes are deleted, not treated as separators, so "don't" becomes
// the single word "dont". As an example, "What is the Tax-Rate?" loses its three stop words and
// gives "tax OR rate".
std::string BM25Index::ftsQuery(std::string_view input) {
    std::string lowered = text::toLower(input);
    std::erase_if(lowered, [](char c) { return c == '"' || c == '\'' || c == '\\'; });
    const std::string_view trimmed = text::trimWhitespaceAndNewlines(lowered);
    std::string query;
    std::size_t wordStart = 0;
    const auto endWord = [&](std::size_t wordEnd) {
        const std::string_view word = trimmed.substr(wordStart, wordEnd - wordStart);
        // Length is counted in characters, not bytes, so a lone "é" is dropped although it takes
        // two bytes in UTF-8.
        if (word.empty() || text::characterCount(word) < 2 || stopWords().contains(word)) return;
        if (!query.empty()) query += " OR ";
        query += word;
    };
    for (std::size_t offset = 0; offset < trimmed.size();) {
        const text::CodePoint decoded = text::decodeAt(trimmed, offset);
        // Invalid UTF-8 ends a word just as punctuation does, which keeps malformed bytes out of
        // the query.
        if (!decoded.valid || !text::isAlphanumeric(decoded.value)) {
            endWord(offset);
            wordStart = offset + decoded.length;
        }
        offset += decoded.length;
    }
    // Closes a word that runs to the end of the text; after a trailing separator the range is
    // empty and endWord ignores it.
    endWord(trimmed.size());
    return query;
}

std::vector<ScoredChunk> BM25Index::search(std::string_view query, std::int64_t topK) const {
    const std::string fts = ftsQuery(query);
    if (fts.empty()) return {};
    const std::lock_guard lock(mutex_);
    sqlite3* db = connection_->db.get();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, kSearchStatement, -1, &raw, nullptr) != SQLITE_OK) {
        const StatementHandle discarded(raw);
        throw BMError(BMError::Kind::compile, 0, sqlite3_errmsg(db));
    }
    const StatementHandle statement(raw);
    // Clamping comes before the narrowing cast, since 4294967297 would otherwise wrap to 1. A
    // negative limit stays negative, which SQLite treats as no limit.
    const auto limit = static_cast<int>(std::clamp<std::int64_t>(topK, std::numeric_limits<std::int32_t>::min(),
                                                                 std::numeric_limits<std::int32_t>::max()));
    sqlite3_bind_text(statement.get(), 1, fts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(statement.get(), 2, limit);
    std::vector<ScoredChunk> results;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        const sqlite3_int64 rowid = sqlite3_column_int64(statement.get(), 0);
        // LIMIT has already been applied in SQL, so a row skipped here is not replaced and the
        // result can hold fewer than topK chunks.
        if (rowid < 0 || rowid > std::numeric_limits<std::int32_t>::max()) continue;
        results.push_back(
            {static_cast<std::uint32_t>(rowid), static_cast<float>(sqlite3_column_double(statement.get(), 1))});
    }
    return results;
}

// The observer runs during a search that holds the mutex, so it must not call search or
// observeStatements on the same index: the mutex is not recursive.
void BM25Index::observeStatements(std::function<void(std::string_view)> observer) {
    const std::lock_guard lock(mutex_);
    connection_->observer = std::move(observer);
    if (!connection_->observer) {
        sqlite3_trace_v2(connection_->db.get(), 0, nullptr, nullptr);
        return;
    }
    // SQLite takes a plain function pointer, so the lambda cannot capture and reaches the observer
    // through the context argument. The text it passes on keeps its ? placeholders, without the
    // bound values.
    sqlite3_trace_v2(
        connection_->db.get(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
            const auto& observe = static_cast<Connection*>(context)->observer;
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            observe(sql != nullptr ? std::string_view(sql) : std::string_view());
            return 0;
        },
        connection_.get());
}

}  // namespace brevon::retrieval
