/*
 * Stores audit records as JSON lines in one file and reads them back for pruning and export.
 * Public operations take the mutex and then work through the Locked helpers, which expect it to be
 * held already. A generation passes through settings, prune, build and append on a single turn,
 * and a failure at one step ends the rest. Writing paths log their errors and swallow them so that
 * a request never fails because of its audit line, while direct pruning, reading and exporting
 * throw to the caller.
 */
#include "BrevonEval/audit/audit_log.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "BrevonEval/state/state_store.h"
#include "support/crypto/crypto.h"
#include "support/files/files.h"
#include "support/logging/log.h"
#include "support/time/time.h"

namespace brevon::audit {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::shared_ptr<spdlog::logger> log() { return logging::logger("com.brevonai.server", "Audit"); }

// The file's bytes, or std::nullopt when it does not exist.
std::optional<std::string> readIfPresent(const std::filesystem::path& path) {
    // Only a missing file counts as absent. Other read errors go on to the caller, so an
    // unreadable log is not mistaken for an empty one.
    try {
        return files::readFile(path);
    } catch (const files::FileError& error) {
        if (error.errorNumber() == ENOENT) return std::nullopt;
        throw;
    }
}

// Calls `line(text, number)` for each non-empty line, numbered from 1 among all lines.
template <class Visit>
void forEachLine(std::string_view bytes, Visit&& visit) {
    // Empty lines are skipped but still counted, so the numbers match those of a text editor:
    // "a\n\nb" visits "a" as 1 and "b" as 3.
    std::size_t number = 0;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view line = bytes.substr(0, end);
        ++number;
        if (!line.empty()) visit(line, number);
        // Must come before the removal: npos + 1 wraps to 0, nothing would be removed and the loop
        // would not end.
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
    }
}

std::string lineName(const std::filesystem::path& path, std::size_t number) {
    return path.string() + " line " + std::to_string(number);
}

// One write may take only part of the bytes, so the loop continues with the remainder; a call
// interrupted by a signal is repeated.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// True when the file is non-empty and its last byte is not a line feed.
bool endsMidLine(int fd) {
    // A failed fstat or pread answers false, so the append goes on without the extra line feed
    // instead of losing the record.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0) return false;
    char last = '\n';
    return ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n';
}

// Quotes every value, so commas and line feeds inside it need no further care: a"b becomes "a""b".
void appendCSVField(std::string& out, std::string_view value) {
    out += '"';
    for (const char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

// ---- AuditRecord

Json AuditRecord::toJson() const {
    Json json = Json::object();
    json["timestamp"] = timestamp;
    json["timestampSeconds"] = timestampSeconds;
    json["requestID"] = requestID;
    json["method"] = method;
    json["endpoint"] = endpoint;
    json["model"] = model;
    json["modelVersion"] = modelVersion;
    json::setOptional(json, "apiKeyID", apiKeyID);
    json::setOptional(json, "apiKeyLabel", apiKeyLabel);
    json::setOptional(json, "clientIP", clientIP);
    json["promptTokens"] = promptTokens;
    json["completionTokens"] = completionTokens;
    json["totalTokens"] = totalTokens;
    json["latencyMs"] = latencyMs;
    json["status"] = status;
    json::setOptional(json, "errorCode", errorCode);
    json::setOptional(json, "promptHash", promptHash);
    json::setOptional(json, "responseHash", responseHash);
    json::setOptional(json, "prompt", prompt);
    json::setOptional(json, "response", response);
    return json;
}

AuditRecord AuditRecord::fromJson(const Json& json) {
    AuditRecord record;
    record.timestamp = json::required<std::string>(json, "timestamp");
    record.timestampSeconds = json::required<double>(json, "timestampSeconds");
    record.requestID = json::required<std::string>(json, "requestID");
    record.method = json::required<std::string>(json, "method");
    record.endpoint = json::required<std::string>(json, "endpoint");
    record.model = json::required<std::string>(json, "model");
    record.modelVersion = json::required<std::string>(json, "modelVersion");
    record.apiKeyID = json::optional<std::string>(json, "apiKeyID");
    record.apiKeyLabel = json::optional<std::string>(json, "apiKeyLabel");
    record.clientIP = json::optional<std::string>(json, "clientIP");
    record.promptTokens = json::required<std::int64_t>(json, "promptTokens");
    record.completionTokens = json::required<std::int64_t>(json, "completionTokens");
    record.totalTokens = json::required<std::int64_t>(json, "totalTokens");
    record.latencyMs = json::required<std::int64_t>(json, "latencyMs");
    record.status = json::required<std::int64_t>(json, "status");
    record.errorCode = json::optional<std::string>(json, "errorCode");
    record.promptHash = json::optional<std::string>(json, "promptHash");
    record.responseHash = json::optional<std::string>(json, "responseHash");
    record.prompt = json::optional<std::string>(json, "prompt");
    record.response = json::optional<std::string>(json, "response");
    return record;
}

// JSON escapes line feeds inside strings, so the one added here is the only one and a record takes
// exactly one line.
std::string AuditRecord::encodeLine() const { return json::writeCompactEscapingSlashes(toJson()) + "\n"; }

AuditRecord AuditRecord::decodeLine(std::string_view line, std::string_view what) {
    const Json json = json::parse(line, what);
    // The parse stays outside the try because it is given the name itself; only errors from
    // reading the keys still need it in front.
    try {
        return fromJson(json);
    } catch (const json::DecodeError& error) {
        throw json::DecodeError(std::string(what) + ": " + error.what());
    }
}

void stampRecord(AuditRecord& record, std::chrono::system_clock::time_point now) {
    // Both time fields come from the same moment, so the readable one and the one used by
    // retention cannot disagree.
    record.timestamp = timefmt::iso8601WithFractionalSeconds(now);
    record.timestampSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    record.requestID = crypto::uuidV4();
}

std::int64_t elapsedMilliseconds(std::chrono::system_clock::time_point start,
                                 std::chrono::system_clock::time_point end) {
    // The wall clock can be set back during a request; the guard keeps negative latencies out of
    // the log. Otherwise 1999.7 ms gives 1999.
    if (end <= start) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

AuditRecord makeGenerationRecord(const GenerationAuditEntry& entry, state::AuditLogMode mode,
                                 std::chrono::system_clock::time_point now) {
    AuditRecord record;
    stampRecord(record, now);
    record.method = entry.method;
    record.endpoint = entry.endpoint;
    record.model = entry.model;
    record.modelVersion = entry.modelVersion;
    record.apiKeyID = entry.apiKeyID;
    record.apiKeyLabel = entry.apiKeyLabel;
    record.clientIP = entry.clientIP;
    record.promptTokens = entry.promptTokens;
    record.completionTokens = entry.completionTokens;
    record.totalTokens = entry.promptTokens + entry.completionTokens;
    record.latencyMs = elapsedMilliseconds(entry.startedAt, now);
    record.status = entry.status;
    record.errorCode = entry.errorCode;
    // Hash mode stores no text and audit mode no hash, so a record carries one form or the other.
    // An absent text stays absent and is not hashed as an empty string.
    switch (mode) {
        case state::AuditLogMode::none:
        case state::AuditLogMode::privacy:
            break;
        case state::AuditLogMode::hash:
            if (entry.prompt) record.promptHash = crypto::sha256Hex(*entry.prompt);
            if (entry.response) record.responseHash = crypto::sha256Hex(*entry.response);
            break;
        case state::AuditLogMode::audit:
            record.prompt = entry.prompt;
            record.response = entry.response;
            break;
    }
    return record;
}

// ---- AuditLogger

AuditLogger::AuditLogger(const std::filesystem::path& directory, state::ServerStateStore& stateStore)
    : fileURL_(directory / kAuditLogFileName), stateStore_(stateStore) {
    // Comes first because the open below creates only the file, not its directory.
    state::ensurePrivateDirectory(directory);
    // O_EXCL separates a file created here from one already present: EEXIST is the normal case on
    // a restart, and the mode of an existing file is left alone.
    const files::UniqueFd created(::open(fileURL_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (created) {
        ::fchmod(created.get(), 0600);  // against a umask that would take more; a failure changes nothing that matters
    } else if (errno != EEXIST) {
        log()->error("cannot create the audit log {}: {}", fileURL_.string(), std::strerror(errno));
    }
}

void AuditLogger::append(const AuditRecord& record) noexcept {
    std::lock_guard lock(mutex_);
    appendLocked(record);
}

void AuditLogger::appendBuilt(
    const std::function<AuditRecord(std::chrono::system_clock::time_point now)>& build) noexcept {
    // The lock is taken before the clock is read; the other way round, a thread waiting here could
    // append an older time after a newer one.
    std::lock_guard lock(mutex_);
    AuditRecord record;
    try {
        record = build(std::chrono::system_clock::now());
    } catch (const std::exception& error) {
        log()->error("cannot build an audit record for {}: {}; the record is lost", fileURL_.string(), error.what());
        return;
    }
    appendLocked(record);
}

void AuditLogger::recordGeneration(const GenerationAuditEntry& entry) noexcept {
    std::lock_guard lock(mutex_);
    state::AuditLoggingSettings settings;
    try {
        // The callback returns a copy of the logging settings, so the file work below runs on that
        // copy, outside the callback.
        settings = stateStore_.withState(
            [](const state::ServerPersistentState& state, const std::filesystem::path&) { return state.logging; });
    } catch (const std::exception& error) {
        log()->error("cannot read the audit logging settings: {}; the record is lost", error.what());
        return;
    }
    // Returns before pruning, so with logging switched off old records stay until prune is called
    // directly or another mode is set.
    if (settings.mode == state::AuditLogMode::none) return;
    try {
        // Runs before the append, so a failed prune also costs the new record.
        pruneLocked(settings.retentionDays, std::chrono::system_clock::now());
    } catch (const std::exception& error) {
        log()->error("cannot prune the audit log: {}; the record is lost", error.what());
        return;
    }
    AuditRecord record;
    try {
        record = makeGenerationRecord(entry, settings.mode, std::chrono::system_clock::now());
    } catch (const std::exception& error) {
        log()->error("cannot build an audit record for {}: {}; the record is lost", fileURL_.string(), error.what());
        return;
    }
    appendLocked(record);
}

void AuditLogger::appendLocked(const AuditRecord& record) noexcept {
    std::string line;
    // Encoding comes before the file is opened, so a record that cannot be encoded leaves the file
    // untouched.
    try {
        line = record.encodeLine();
    } catch (const std::exception& error) {
        log()->error("cannot encode an audit record for {}: {}; the record is lost", fileURL_.string(), error.what());
        return;
    }
    // O_RDWR rather than write-only because endsMidLine reads the last byte; O_APPEND makes each
    // write land at the current end whatever was read before.
    const files::UniqueFd file(::open(fileURL_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!file) {
        log()->error("cannot open the audit log {}: {}; the record is lost", fileURL_.string(), std::strerror(errno));
        return;
    }
    try {
        // After a file ending in a half-written record, the buffer becomes "\n{...}\n". The
        // fragment turns into a line of its own, which prune keeps as it is and readAll rejects,
        // while the new record stays readable.
        if (endsMidLine(file.get())) line.insert(line.begin(), '\n');
        writeAll(file.get(), line);
    } catch (const std::exception& error) {
        log()->error("cannot append to the audit log {}: {}; the record is lost", fileURL_.string(), error.what());
    }
}

void AuditLogger::prune(std::int64_t retentionDays) { prune(retentionDays, std::chrono::system_clock::now()); }

void AuditLogger::prune(std::int64_t retentionDays, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex_);
    pruneLocked(retentionDays, now);
}

void AuditLogger::pruneLocked(std::int64_t retentionDays, std::chrono::system_clock::time_point now) {
    // The upper bound keeps the multiplication below from overflowing a signed 64-bit integer. A
    // normal value such as 30 days gives 2592000 seconds.
    if (retentionDays <= 0 || retentionDays > std::numeric_limits<std::int64_t>::max() / kSecondsPerDay) return;
    const double cutoff = std::chrono::duration<double>(now.time_since_epoch()).count() -
                          static_cast<double>(retentionDays * kSecondsPerDay);

    // Lines that do not decode are kept as views into this buffer, so it must stay unchanged until
    // the new content has been built.
    const std::optional<std::string> bytes = readIfPresent(fileURL_);
    if (!bytes) return;

    // Each line in order: a decoded record, or the line itself when it does not decode.
    std::vector<std::variant<AuditRecord, std::string_view>> kept;
    bool dropped = false;
    forEachLine(*bytes, [&](std::string_view line, std::size_t number) {
        try {
            AuditRecord record = AuditRecord::decodeLine(line, lineName(fileURL_, number));
            // With now at 1000000 seconds and one day of retention the cutoff is 913600: a record
            // at 913600 stays, one at 913599.9 goes.
            if (record.timestampSeconds >= cutoff) {
                kept.emplace_back(std::move(record));
            } else {
                dropped = true;
            }
        } catch (const json::DecodeError& error) {
            // Keeping the line means that one damaged entry neither stops the pruning nor gets
            // deleted by it; the warning repeats on each prune that meets it.
            log()->warn("{}; the line is kept as it is", error.what());
            kept.emplace_back(line);
        }
    });
    // Pruning runs for each recorded generation, and mostly nothing has expired since the last
    // one; returning here leaves the file unwritten then.
    if (!dropped) return;

    // The rewrite also normalises the file: empty lines disappear, unknown keys of decoded records
    // are lost and the last line gets its line feed.
    std::string content;
    for (const auto& entry : kept) {
        if (const auto* record = std::get_if<AuditRecord>(&entry)) {
            content += record->encodeLine();
        } else {
            content += std::get<std::string_view>(entry);
            content += '\n';
        }
    }
    // No descriptor stays open between appends, so the next append opens the replaced file by its
    // path and does not write into the old one.
    files::writeFileAtomically(fileURL_, content, 0600);
}

std::vector<AuditRecord> AuditLogger::readAll() const {
    std::lock_guard lock(mutex_);
    return readAllLocked();
}

// The caller must hold the mutex. It is not recursive, so code already on the logger's turn has to
// call this and not readAll.
std::vector<AuditRecord> AuditLogger::readAllLocked() const {
    std::vector<AuditRecord> records;
    const std::optional<std::string> bytes = readIfPresent(fileURL_);
    if (!bytes) return records;
    forEachLine(*bytes, [&](std::string_view line, std::size_t number) {
        records.push_back(AuditRecord::decodeLine(line, lineName(fileURL_, number)));
    });
    return records;
}

std::string AuditLogger::exportJSONL(bool redact) const {
    std::lock_guard lock(mutex_);
    // Unredacted export does not decode anything, so damaged lines come out as stored; the
    // redacted path throws at the first of them, because it cannot strip the texts from a line it
    // cannot read.
    if (!redact) return readIfPresent(fileURL_).value_or(std::string());
    std::string out;
    for (AuditRecord& record : readAllLocked()) {
        record.prompt.reset();
        record.response.reset();
        out += record.encodeLine();
    }
    return out;
}

std::string AuditLogger::exportCSV() const {
    std::vector<AuditRecord> records;
    {
        // The turn ends once the records are loaded; formatting works on this private copy and
        // does not hold up appends.
        std::lock_guard lock(mutex_);
        records = readAllLocked();
    }
    std::string out(kAuditCSVHeader);
    for (const AuditRecord& record : records) {
        // The line feed goes before each record, so the header is separated from the first one and
        // none follows the last.
        out += '\n';
        // The texts need named storage because the fields below are only views; a view of a
        // temporary string would dangle.
        const std::string numbers[] = {std::to_string(record.promptTokens), std::to_string(record.completionTokens),
                                       std::to_string(record.totalTokens), std::to_string(record.latencyMs),
                                       std::to_string(record.status)};
        // The order must match kAuditCSVHeader column by column, since nothing checks it. An
        // absent optional gives an empty quoted field, so the column count stays the same.
        const std::string_view fields[] = {record.timestamp,
                                           record.method,
                                           record.endpoint,
                                           record.model,
                                           record.modelVersion,
                                           record.apiKeyLabel ? std::string_view(*record.apiKeyLabel) : "",
                                           record.clientIP ? std::string_view(*record.clientIP) : "",
                                           numbers[0],
                                           numbers[1],
                                           numbers[2],
                                           numbers[3],
                                           numbers[4],
                                           record.errorCode ? std::string_view(*record.errorCode) : ""};
        bool first = true;
        for (const std::string_view field : fields) {
            if (!first) out += ',';
            first = false;
            appendCSVField(out, field);
        }
    }
    return out;
}

}  // namespace brevon::audit
