/*
 * Checks the audit log: how a record becomes one JSON line, which content fields the logging mode
 * lets through, and how the file is created, appended to, pruned and exported. Records are written
 * through an AuditLogger on a temporary directory and compared either decoded or byte for byte.
 * Where a cutoff matters, the fixed time kNow is passed to prune, while recordGeneration works
 * from the system clock. Mode and retention live in the state store that the logger is given.
 * Appending swallows errors, while reading, pruning and exporting throw them.
 */
#include "BrevonEval/audit/audit_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BrevonEval/state/state_store.h"
#include "support/crypto/crypto.h"
#include "support/files/files.h"
#include "tests/testing/test_support.h"

namespace brevon::audit {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;

// Returns just the permission bits, so the file type in st_mode does not disturb the comparison
// with 0600 or 0700.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

std::set<std::string> keysOf(const std::string& line) {
    std::set<std::string> keys;
    const Json object = json::parse(line, "line");
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

// Splits at line feeds without keeping them. A final line feed adds no empty entry, but an
// unfinished last line is returned: "a\nb" gives a and b, and "a\n" gives just a.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// 2026-05-28T20:26:40Z, the time the encoded lines below spell out. It is fixed, so cutoffs and
// expected texts do not depend on the day of the run.
const system_clock::time_point kNow = system_clock::time_point(seconds(1'780'000'000));

// A record written at `at`, whole seconds since 1970.
AuditRecord recordAt(system_clock::time_point at, const std::string& endpoint = "/admin/keys") {
    AuditRecord record;
    stampRecord(record, at);
    record.method = "POST";
    record.endpoint = endpoint;
    record.model = "admin";
    record.modelVersion = "-";
    record.apiKeyLabel = "admin";
    record.clientIP = "127.0.0.1";
    record.latencyMs = 3;
    record.status = 200;
    return record;
}

// One log on its own directory. dir and store come before logger because its constructor uses
// both; they also outlive it, as members are destroyed in reverse order.
struct Fixture {
    TempDir dir;
    state::ServerStateStore store{dir.path()};
    AuditLogger logger{dir.path(), store};

    std::string file() const { return readTextFile(logger.fileURL()); }
    // Changes the settings through the store the logger was given, so the new mode applies to the
    // next recordGeneration without a new logger.
    void setMode(state::AuditLogMode mode, std::int64_t retentionDays = 30) {
        state::UpdateLoggingSettingsRequest request;
        request.mode = mode;
        request.retentionDays = retentionDays;
        store.updateLogging(request);
    }
};

TEST(AuditLoggerTest, CreatesAnEmptyPrivateFileAndKeepsAnExistingOne) {
    TempDir dir;
    const auto stateDir = dir / "nested" / "state";
    state::ServerStateStore store(stateDir);
    {
        // The inner scope ends the first logger, so the second one opens an existing file as it
        // would after a restart.
        AuditLogger logger(stateDir, store);
        EXPECT_EQ(logger.fileURL(), stateDir / "audit.jsonl");
        EXPECT_EQ(readTextFile(logger.fileURL()), "");
        EXPECT_EQ(modeOf(logger.fileURL()), 0600u);
        EXPECT_EQ(modeOf(stateDir), 0700u);
    }
    writeTextFile(stateDir / "audit.jsonl", "kept as it is\n");
    AuditLogger again(stateDir, store);
    EXPECT_EQ(readTextFile(again.fileURL()), "kept as it is\n");
}

TEST(AuditLoggerTest, ADirectoryThatCannotBeCreatedFailsConstruction) {
    TempDir dir;
    state::ServerStateStore store(dir.path());
    // A regular file used as a parent directory makes creation fail for root too, which removed
    // permissions would not do.
    writeTextFile(dir / "plain-file", "x");
    EXPECT_THROW(AuditLogger(dir / "plain-file" / "state", store), files::FileError);
}

TEST(AuditRecordTest, LineIsCompactWithEscapedSlashesAndWithoutAbsentFields) {
    // The extra 120 ms has to appear as .120Z in the timestamp, and the two fields reset below
    // must be missing as keys, not written as null.
    AuditRecord record = recordAt(kNow + std::chrono::milliseconds(120), "/v1/chat/completions");
    record.apiKeyLabel.reset();
    record.clientIP.reset();
    const std::string line = record.encodeLine();

    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find(' '), std::string::npos);
    EXPECT_NE(line.find(R"("endpoint":"\/v1\/chat\/completions")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("timestamp":"2026-05-28T20:26:40.120Z")"), std::string::npos) << line;
    EXPECT_EQ(keysOf(line), (std::set<std::string>{"timestamp", "timestampSeconds", "requestID", "method", "endpoint",
                                                   "model", "modelVersion", "promptTokens", "completionTokens",
                                                   "totalTokens", "latencyMs", "status"}));
    EXPECT_EQ(record.requestID.size(), 36u);
    EXPECT_EQ(record.requestID.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << record.requestID;

    const AuditRecord decoded = AuditRecord::decodeLine(line.substr(0, line.size() - 1));
    EXPECT_EQ(decoded, record);
    EXPECT_FALSE(decoded.apiKeyID || decoded.clientIP || decoded.errorCode || decoded.prompt);

    // Plain slashes, null optionals and unknown keys read as well.
    std::string plain = line.substr(0, line.size() - 1);
    // Erasing one character at the match drops the backslash and leaves the slash, so \/ becomes
    // /. Each pass removes one match, which ends the loop.
    for (std::size_t at; (at = plain.find("\\/")) != std::string::npos;) plain.erase(at, 1);
    plain.insert(plain.size() - 1, R"(,"errorCode":null,"extra":[1,2])");
    EXPECT_EQ(AuditRecord::decodeLine(plain), record);
}

TEST(AuditLoggerTest, GenerationRecordCarriesTheModesContentFields) {
    const std::set<std::string> base = {"timestamp",    "timestampSeconds", "requestID",   "method",      "endpoint",
                                        "model",        "modelVersion",     "apiKeyID",    "apiKeyLabel", "clientIP",
                                        "promptTokens", "completionTokens", "totalTokens", "latencyMs",   "status"};
    const auto with = [&](std::initializer_list<const char*> extra) {
        std::set<std::string> keys = base;
        keys.insert(extra.begin(), extra.end());
        return keys;
    };
    struct Case {
        const char* name;
        state::AuditLogMode mode;
        bool failure;
        std::set<std::string> keys;  // empty: no line at all
    } cases[] = {
        {"none writes nothing", state::AuditLogMode::none, false, {}},
        {"privacy success", state::AuditLogMode::privacy, false, with({})},
        {"privacy failure", state::AuditLogMode::privacy, true, with({"errorCode"})},
        {"hash success", state::AuditLogMode::hash, false, with({"promptHash", "responseHash"})},
        {"hash failure", state::AuditLogMode::hash, true, with({"errorCode", "promptHash"})},
        {"audit success", state::AuditLogMode::audit, false, with({"prompt", "response"})},
        {"audit failure", state::AuditLogMode::audit, true, with({"errorCode", "prompt"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.setMode(c.mode);
        GenerationAuditEntry entry;
        entry.endpoint = "/v1/chat/completions";
        entry.model = "brevon";
        entry.modelVersion = "brevon-p5-abc";
        entry.apiKeyID = "KEY-1";
        entry.apiKeyLabel = "ci";
        entry.clientIP = "::1";
        // A start 1.5 s ago gives the measured latency a lower bound of 1500 ms; the upper bound
        // of one minute would catch a wrong unit.
        entry.startedAt = system_clock::now() - std::chrono::milliseconds(1500);
        entry.prompt = "user: hi";
        // A failed request has no token counts and no response, so its line lacks the response or
        // its hash in the audit and hash modes as well.
        if (c.failure) {
            entry.status = 503;
            entry.errorCode = "server_overloaded";
        } else {
            entry.promptTokens = 7;
            entry.completionTokens = 5;
            entry.response = "Hello/there";
        }
        f.logger.recordGeneration(entry);

        const std::string text = f.file();
        if (c.keys.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        ASSERT_EQ(linesOf(text).size(), 1u) << text;
        EXPECT_EQ(keysOf(linesOf(text)[0]), c.keys);
        const AuditRecord record = f.logger.readAll().at(0);
        EXPECT_EQ(record.endpoint, "/v1/chat/completions");
        EXPECT_EQ(record.totalTokens, c.failure ? 0 : 12);
        EXPECT_EQ(record.status, c.failure ? 503 : 200);
        EXPECT_GE(record.latencyMs, 1500);
        EXPECT_LT(record.latencyMs, 60'000);
        // An absent field falls back to the expected value and passes, so the same checks serve
        // each mode that writes a line. Whether the field should be there was settled by the key
        // comparison above.
        EXPECT_EQ(record.promptHash.value_or(crypto::sha256Hex("user: hi")), crypto::sha256Hex("user: hi"));
        EXPECT_EQ(record.responseHash.value_or(crypto::sha256Hex("Hello/there")), crypto::sha256Hex("Hello/there"));
        EXPECT_EQ(record.prompt.value_or("user: hi"), "user: hi");
        EXPECT_EQ(record.response.value_or("Hello/there"), "Hello/there");
    }
}

TEST(AuditLoggerTest, HashModeHashesAnEmptyPromptToo) {
    GenerationAuditEntry entry;
    entry.prompt = "";
    const AuditRecord record = makeGenerationRecord(entry, state::AuditLogMode::hash, kNow);
    EXPECT_EQ(record.promptHash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The entry was given no response, so there is nothing to hash and the field stays absent.
    EXPECT_FALSE(record.responseHash);
}

TEST(AuditLoggerTest, GenerationRecordsPruneFirstAndAdminLinesNeverPrune) {
    Fixture f;
    // 40 days is past the 30-day period set below, yet the line stays until a generation record is
    // written in a mode other than none.
    const auto old = system_clock::now() - std::chrono::hours(24 * 40);
    f.logger.append(recordAt(old));  // an admin line while the mode is "none"
    f.logger.append(recordAt(system_clock::now()));
    GenerationAuditEntry entry;
    entry.endpoint = "/api/chat";
    f.logger.recordGeneration(entry);  // mode "none": neither writes nor prunes
    EXPECT_EQ(f.logger.readAll().size(), 2u);

    f.setMode(state::AuditLogMode::privacy, 30);
    // This call prunes and then appends. The 40-day-old line goes, today's admin line stays and
    // the new one follows, so there are two records again, but not the same two.
    f.logger.recordGeneration(entry);
    const auto records = f.logger.readAll();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].endpoint, "/admin/keys");
    EXPECT_EQ(records[1].endpoint, "/api/chat");
}

TEST(AuditLoggerTest, PruneKeepsRecordsAtOrAfterTheCutoff) {
    const auto day = seconds(86400);
    // Timestamps relative to kNow; the file holds them in this order.
    const std::vector<system_clock::time_point> stamps = {
        system_clock::time_point(seconds(0)),  // 1970
        kNow - 30 * day - seconds(1),         kNow - 30 * day, kNow - day - seconds(1), kNow - day, kNow - seconds(5),
    };
    // For 30 days the cutoff is kNow minus 2,592,000 s: index 1 is one second older and goes,
    // index 2 is exactly on it and stays. For one day the same split falls between indexes 3 and
    // 4.
    struct Case {
        const char* name;
        std::int64_t retentionDays;
        std::vector<std::size_t> kept;  // indexes into stamps
    } cases[] = {
        {"0 days keeps everything", 0, {0, 1, 2, 3, 4, 5}},
        {"negative days keep everything", -3, {0, 1, 2, 3, 4, 5}},
        {"1 day", 1, {4, 5}},
        {"30 days", 30, {2, 3, 4, 5}},
        {"an overflowing period keeps everything", std::numeric_limits<std::int64_t>::max(), {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::vector<AuditRecord> written;
        for (const auto& at : stamps) {
            written.push_back(recordAt(at));
            f.logger.append(written.back());
        }
        const std::string before = f.file();
        // A period that is zero, negative or too long to express in seconds counts as no limit, so
        // even the record from 1970 stays.
        f.logger.prune(c.retentionDays, kNow);

        std::vector<AuditRecord> expected;
        for (const std::size_t index : c.kept) expected.push_back(written[index]);
        EXPECT_EQ(f.logger.readAll(), expected);
        if (c.kept.size() == stamps.size()) {
            EXPECT_EQ(f.file(), before);
        }
        EXPECT_EQ(modeOf(f.logger.fileURL()), 0600u);
    }
}

TEST(AuditLoggerTest, PruneWithNothingOlderLeavesTheBytesAlone) {
    Fixture f;
    // Plain slashes and spaces: a rewrite would change them.
    AuditRecord record = recordAt(kNow);
    std::string line = json::writeCompact(record.toJson());
    line.insert(1, " ");
    writeTextFile(f.logger.fileURL(), line + "\n\n");
    f.logger.prune(30, kNow);
    EXPECT_EQ(f.file(), line + "\n\n");
}

TEST(AuditLoggerTest, LinesThatDoNotDecodeSurvivePruneAndLaterRecordsStillAppend) {
    Fixture f;
    const AuditRecord old = recordAt(kNow - std::chrono::hours(24 * 90), "/old");
    const AuditRecord recent = recordAt(kNow, "/recent");
    std::string missingLatency = recent.encodeLine();
    // 14 is the length of "latencyMs":3, with its quotes and comma, so the rest stays valid JSON
    // and just a required field is missing.
    missingLatency.replace(missingLatency.find(R"("latencyMs":3,)"), 14, "");
    // Cut off after 40 characters, inside the object and without a line feed, like a write that
    // was interrupted.
    const std::string torn = recent.encodeLine().substr(0, 40);
    writeTextFile(f.logger.fileURL(), old.encodeLine() + missingLatency + recent.encodeLine() + torn);

    EXPECT_THROW(f.logger.readAll(), json::DecodeError);
    EXPECT_THROW(f.logger.exportCSV(), json::DecodeError);
    f.logger.prune(30, kNow);  // drops `old`, keeps the two undecodable lines where they were
    // Dropping old forces a rewrite, and that ends the torn line with a line feed.
    EXPECT_EQ(f.file(), missingLatency + recent.encodeLine() + torn + "\n");

    // A torn last line without its line feed does not swallow the next record.
    Fixture g;
    writeTextFile(g.logger.fileURL(), recent.encodeLine() + torn);
    g.logger.prune(30, kNow);
    // Nothing is older than 30 days here, so there is no rewrite and the torn line still lacks its
    // line feed; append then has to supply one before its own line.
    EXPECT_EQ(g.file(), recent.encodeLine() + torn);
    const AuditRecord next = recordAt(kNow, "/next");
    g.logger.append(next);
    const auto lines = linesOf(g.file());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], torn);
    EXPECT_EQ(AuditRecord::decodeLine(lines[2]), next);
}

TEST(AuditLoggerTest, AppendRecreatesARemovedFileAndNeverThrows) {
    Fixture f;
    std::filesystem::remove(f.logger.fileURL());
    const AuditRecord record = recordAt(kNow);
    f.logger.append(record);
    EXPECT_EQ(f.file(), record.encodeLine());
    EXPECT_EQ(modeOf(f.logger.fileURL()), 0600u);

    // Something that is not a file stands in its place: the line is lost, the caller sees nothing.
    std::filesystem::remove(f.logger.fileURL());
    std::filesystem::create_directory(f.logger.fileURL());
    EXPECT_NO_THROW(f.logger.append(record));
    // The record is built inside appendBuilt, so an exception from the builder is swallowed like a
    // failed write.
    EXPECT_NO_THROW(
        f.logger.appendBuilt([](system_clock::time_point) -> AuditRecord { throw std::runtime_error("x"); }));
    EXPECT_THROW(f.logger.readAll(), files::FileError);
    EXPECT_THROW(f.logger.prune(1, kNow), files::FileError);
}

TEST(AuditLoggerTest, ConcurrentAppendsNeverInterleave) {
    Fixture f;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&f, t] {
            for (int i = 0; i < kPerThread; ++i) {
                AuditRecord record = recordAt(kNow, "/thread/" + std::to_string(t));
                // Each thread uses its own letter, a for thread 0 up to h for thread 7. The 2000
                // characters make the lines long, which gives a mixed write more chance to show.
                record.response = std::string(2000, static_cast<char>('a' + t));
                f.logger.append(record);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // readAll throws on a line that does not decode, so getting 800 records back shows that no
    // lines were mixed.
    const auto records = f.logger.readAll();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::set<std::string> ids;
    for (const auto& record : records) ids.insert(record.requestID);
    EXPECT_EQ(ids.size(), records.size());
}

TEST(AuditLoggerTest, JSONLinesExport) {
    Fixture f;
    EXPECT_EQ(f.logger.exportJSONL(false), "");
    EXPECT_EQ(f.logger.exportJSONL(true), "");
    std::filesystem::remove(f.logger.fileURL());
    EXPECT_EQ(f.logger.exportJSONL(false), "");
    EXPECT_EQ(f.logger.exportJSONL(true), "");

    GenerationAuditEntry entry;
    entry.endpoint = "/v1/chat/completions";
    entry.prompt = "user: secret";
    entry.response = "answer";
    // makeGenerationRecord takes the mode as an argument, so lines of two modes can stand in one
    // file whatever the store says.
    const AuditRecord audited = makeGenerationRecord(entry, state::AuditLogMode::audit, kNow);
    const AuditRecord hashed = makeGenerationRecord(entry, state::AuditLogMode::hash, kNow);
    f.logger.append(audited);
    f.logger.append(hashed);
    const std::string stored = f.file();
    EXPECT_EQ(f.logger.exportJSONL(false), stored);

    const auto lines = linesOf(f.logger.exportJSONL(true));
    ASSERT_EQ(lines.size(), 2u);
    AuditRecord expectedAudited = audited;
    // Redaction takes out the prompt and the response but keeps the hashes, so the hash-mode line
    // passes through unchanged.
    expectedAudited.prompt.reset();
    expectedAudited.response.reset();
    EXPECT_EQ(lines[0] + "\n", expectedAudited.encodeLine());
    EXPECT_EQ(lines[1] + "\n", hashed.encodeLine());
    EXPECT_TRUE(AuditRecord::decodeLine(lines[1]).promptHash && AuditRecord::decodeLine(lines[1]).responseHash);

    // Unredacted passes even undecodable bytes on; redacted refuses them.
    writeTextFile(f.logger.fileURL(), stored + "{not json");
    EXPECT_EQ(f.logger.exportJSONL(false), stored + "{not json");
    EXPECT_THROW(f.logger.exportJSONL(true), json::DecodeError);
}

TEST(AuditLoggerTest, CSVExportQuotesEveryDataField) {
    Fixture f;
    // With no records the export is the bare header, without a line feed at its end; each row
    // brings its own line feed in front.
    EXPECT_EQ(f.logger.exportCSV(), std::string(kAuditCSVHeader));
    std::filesystem::remove(f.logger.fileURL());
    EXPECT_EQ(f.logger.exportCSV(), std::string(kAuditCSVHeader));

    AuditRecord first = recordAt(kNow);
    // The quote is doubled in the output, so a"b,c becomes "a""b,c"; the comma needs nothing more
    // than the quotes around the field.
    first.apiKeyLabel = "a\"b,c";
    first.clientIP.reset();
    AuditRecord second = recordAt(kNow + std::chrono::milliseconds(5), "/v1/chat/completions");
    // Stays a real line break inside the quotes, so the number of lines in the export can be
    // larger than the number of rows.
    second.model = "line\nbreak";
    second.apiKeyLabel.reset();
    second.apiKeyID = "not exported";
    second.promptTokens = 10;
    second.completionTokens = 2;
    second.totalTokens = 12;
    second.status = 503;
    second.errorCode = "server_overloaded";
    second.prompt = "not exported";
    f.logger.append(first);
    f.logger.append(second);

    // Absent fields come out as an empty pair of quotes, which keeps the columns aligned: the
    // label reset in second and the error code not set in first show it.
    EXPECT_EQ(f.logger.exportCSV(),
              std::string(kAuditCSVHeader) +
                  "\n\"2026-05-28T20:26:40.000Z\",\"POST\",\"/admin/keys\",\"admin\",\"-\",\"a\"\"b,c\",\"\",\"0\","
                  "\"0\",\"0\",\"3\",\"200\",\"\""
                  "\n\"2026-05-28T20:26:40.005Z\",\"POST\",\"/v1/chat/completions\",\"line\nbreak\",\"-\",\"\","
                  "\"127.0.0.1\",\"10\",\"2\",\"12\",\"3\",\"503\",\"server_overloaded\"");
}

}  // namespace
}  // namespace brevon::audit
