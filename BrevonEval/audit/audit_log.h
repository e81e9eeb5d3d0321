#pragma once

// The audit log "audit.jsonl": one compact JSON object per line, appended by the admin audit middleware and
// by the generating handlers, pruned by retention, exported as JSON lines and as CSV.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrevonEval/state/state_records.h"
#include "support/json/json.h"

namespace brevon::state {
class ServerStateStore;
}

namespace brevon::audit {

using json::Json;

inline constexpr std::string_view kAuditLogFileName = "audit.jsonl";

// The CSV header; every data line has these 13 fields, each quoted.
inline constexpr std::string_view kAuditCSVHeader =
    "timestamp,method,endpoint,model,modelVersion,apiKeyLabel,clientIP,promptTokens,completionTokens,totalTokens,"
    "latencyMs,status,errorCode";

// One line of the log. Optional fields are left out of the JSON when absent; the others are required when
// read; unknown keys are ignored.
struct AuditRecord {
    std::string timestamp;        // ISO-8601 UTC with milliseconds, "2026-03-01T09:30:05.120Z"
    double timestampSeconds = 0;  // the same moment as seconds since 1970; retention reads only this
    std::string requestID;        // a fresh upper-case UUID per line
    std::string method;
    std::string endpoint;  // the path as received (percent-encoded), without the query
    std::string model;
    std::string modelVersion;
    std::optional<std::string> apiKeyID;
    std::optional<std::string> apiKeyLabel;
    std::optional<std::string> clientIP;
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    std::int64_t totalTokens = 0;
    std::int64_t latencyMs = 0;
    std::int64_t status = 0;
    std::optional<std::string> errorCode;
    std::optional<std::string> promptHash;    // "hash" mode
    std::optional<std::string> responseHash;  // "hash" mode
    std::optional<std::string> prompt;        // "audit" mode
    std::optional<std::string> response;      // "audit" mode

    Json toJson() const;
    // Throws json::DecodeError naming the key.
    static AuditRecord fromJson(const Json& json);

    // The record as it is stored: compact JSON with every "/" written as "\/", then a line feed.
    std::string encodeLine() const;
    // One stored line (without its line feed). Throws json::DecodeError naming `what`.
    static AuditRecord decodeLine(std::string_view line, std::string_view what = kAuditLogFileName);

    bool operator==(const AuditRecord&) const = default;
};

// Sets `timestamp`, `timestampSeconds` and a new `requestID` for a line written at `now`.
void stampRecord(AuditRecord& record, std::chrono::system_clock::time_point now);

// Whole milliseconds from `start` to `end`, fraction dropped; 0 when the clock stepped back.
std::int64_t elapsedMilliseconds(std::chrono::system_clock::time_point start,
                                 std::chrono::system_clock::time_point end);

// What a generating handler knows of one finished or failed generation.
struct GenerationAuditEntry {
    std::string method = "POST";
    std::string endpoint;
    std::string model;
    std::string modelVersion;
    std::optional<std::string> apiKeyID;
    std::optional<std::string> apiKeyLabel;
    std::optional<std::string> clientIP;
    std::int64_t promptTokens = 0;      // 0 for a failure
    std::int64_t completionTokens = 0;  // 0 for a failure
    std::chrono::system_clock::time_point startedAt;
    std::int64_t status = 200;
    std::optional<std::string> errorCode;
    std::optional<std::string> prompt;    // the prompt text; absent when the request had none
    std::optional<std::string> response;  // the answer text of a success; absent for a failure
};

// The line for a generation written at `now`: fields from the entry, `totalTokens` their sum, the latency
// from `startedAt`, then the content fields of `mode` ("privacy" none, "hash" the SHA-256 hex of the prompt
// and response texts that are present, "audit" the texts themselves; "none" adds none either).
AuditRecord makeGenerationRecord(const GenerationAuditEntry& entry, state::AuditLogMode mode,
                                 std::chrono::system_clock::time_point now);

// The one owner of "audit.jsonl".
//
// Thread safety: one mutex serialises every operation on the file (the logger's turn), so lines never
// interleave, a prune's read-filter-rewrite is never interrupted by an append, and an export sees the file
// between two whole operations. Nothing is cached: every operation reads or writes the file afresh.
// recordGeneration takes the state store's turn inside the logger's, so no code may call the logger from
// inside the store's turn.
//
// Appending opens the file with O_APPEND|O_CREAT (mode 0600) each time, so a file removed while the daemon
// runs is created again; a failed append is logged at error level and never reaches the caller. A file whose
// last line was cut short (a crash mid-write) gets a line feed before the next line, so that line stays whole.
class AuditLogger {
public:
    // Creates the directory (0700) when needed and an empty "audit.jsonl" (0600) when there is none; an
    // existing file is left as it is. Throws files::FileError when the directory cannot be created; a file
    // that cannot be created is only logged (appends try again).
    AuditLogger(const std::filesystem::path& directory, state::ServerStateStore& stateStore);

    AuditLogger(const AuditLogger&) = delete;
    AuditLogger& operator=(const AuditLogger&) = delete;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    state::ServerStateStore& stateStore() const { return stateStore_; }

    // Adds the record as the last line. Never throws.
    void append(const AuditRecord& record) noexcept;

    // On the logger's turn, calls `build` with the current time and appends what it returns, so timestamps
    // follow file order. A `build` that throws loses the line (logged). Never throws.
    void appendBuilt(const std::function<AuditRecord(std::chrono::system_clock::time_point now)>& build) noexcept;

    // For each finished or failed generation, on one turn: reads the stored logging settings; in mode "none"
    // does nothing; otherwise prunes by the stored retention and, only when that succeeded, appends
    // makeGenerationRecord(entry, mode, now). Failures are logged, never thrown.
    void recordGeneration(const GenerationAuditEntry& entry) noexcept;

    // Removes the records whose `timestampSeconds` lies before now minus retentionDays × 86400 seconds (a
    // record exactly at the cutoff stays). Nothing happens for 0 or fewer days, or for so many days that the
    // period does not fit in 64-bit seconds. A line that does not decode is kept as it is (and logged). The
    // file is rewritten atomically (0600), surviving records re-encoded, only when something was dropped.
    // Throws files::FileError when the file cannot be read or rewritten; it is then unchanged.
    void prune(std::int64_t retentionDays);
    void prune(std::int64_t retentionDays, std::chrono::system_clock::time_point now);

    // Every record in file order; empty when there is no file. Throws files::FileError, or json::DecodeError
    // naming the file and line for the first line that does not decode.
    std::vector<AuditRecord> readAll() const;

    // Unredacted: the file's bytes exactly as stored. Redacted: every record re-encoded without `prompt` and
    // `response` (hashes stay). Empty without a file. Throws as readAll (unredacted: read failures only).
    std::string exportJSONL(bool redact) const;

    // The header and one line per record, every data field quoted with inner quotes doubled, lines joined by
    // a single line feed, none after the last. Throws as readAll.
    std::string exportCSV() const;

private:
    void appendLocked(const AuditRecord& record) noexcept;
    void pruneLocked(std::int64_t retentionDays, std::chrono::system_clock::time_point now);
    std::vector<AuditRecord> readAllLocked() const;

    mutable std::mutex mutex_;
    const std::filesystem::path fileURL_;
    state::ServerStateStore& stateStore_;
};

}  // namespace brevon::audit
