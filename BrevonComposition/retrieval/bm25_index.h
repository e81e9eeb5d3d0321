#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "BrevonComposition/retrieval/scored_chunk.h"
#include "support/error.h"

struct sqlite3;

namespace brevon::retrieval {

// The lexical index: a read-only SQLite database with an FTS5 table `chunks` whose rowid is the chunk id,
// ranked by FTS5's bm25. User text only ever reaches SQLite as a bound parameter, and only as lower-case
// words of letters, marks and digits joined by " OR ", so it can never form FTS5 syntax.
// Thread safety: one call at a time (an internal mutex); the connection is opened without SQLite's own
// mutexes and used only inside these calls.
class BM25Index {
public:
    // Its text form (what()) is the case name with its payload: "open(14, unable to open database file)".
    class BMError : public Error {
    public:
        enum class Kind { open, compile, exec };
        BMError(Kind kind, int resultCode, std::string message);
        Kind kind() const noexcept { return kind_; }
        // SQLite's result code (only for `open`, else 0) and message.
        int resultCode() const noexcept { return resultCode_; }
        const std::string& message() const noexcept { return message_; }

    private:
        Kind kind_;
        int resultCode_;
        std::string message_;
    };

    // Opens the file read-only; throws BMError(open) with SQLite's code and message.
    explicit BM25Index(const std::filesystem::path& path);
    ~BM25Index();
    BM25Index(const BM25Index&) = delete;
    BM25Index& operator=(const BM25Index&) = delete;

    // At most `topK` chunks matching any word of the query, best first (SQLite's order). A query without
    // usable words gives nothing and touches no SQL; a negative `topK` gives every match, and one beyond the
    // 32-bit range is clamped. Rows whose rowid is not a chunk id below 2^31 are skipped; an error while
    // stepping ends the search with the rows read so far. Throws BMError(compile) when the statement cannot
    // be prepared.
    std::vector<ScoredChunk> search(std::string_view query, std::int64_t topK) const;

    // The FTS5 query of a user text: lower-cased, quotes, apostrophes and backslashes removed, split at every
    // character that is not a letter, mark or number, words of at least 2 characters that are not stop
    // words, joined by " OR "; empty when no word remains.
    static std::string ftsQuery(std::string_view text);

    // Calls `observer` with the text of every statement the connection runs (SQLite's statement trace), for
    // tests that count statements; an empty function removes it.
    void observeStatements(std::function<void(std::string_view)> observer);

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
    mutable std::mutex mutex_;
};

}  // namespace brevon::retrieval
