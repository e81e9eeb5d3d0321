/*
 * Checks diagnostic bundles, where a time-stamped folder of files is written under "Diagnostics"
 * and then packed into a zip archive beside it. The fixture gives the state store and the audit
 * logger one temporary directory and passes in a fixed time, so folder and archive names can be
 * predicted. The tests read both the folder and the archive back and compare them with their
 * sources and expected file modes. Others cover which process logs are copied, an archive that
 * cannot be written, the hardware text, and how a request body is decoded.
 */
#include "BrevonEval/admin/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BrevonEval/audit/audit_log.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/models/model_records.h"
#include "BrevonEval/state/state_store.h"
#include "support/platform/hardware_probe.h"
#include "support/time/time.h"
#include "tests/testing/test_support.h"

namespace brevon::admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses lstat so that a symbolic link would be judged itself and not its target. The mask drops the
// file type and keeps the permission, set-id and sticky bits. If the call fails, the zeroed struct
// gives mode 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Entry name -> content of every file in the archive, read back with libzip.
std::map<std::string, std::string> unpack(const fs::path& archive) {
    std::map<std::string, std::string> entries;
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (zip == nullptr) {
        ADD_FAILURE() << "cannot open " << archive << ": libzip error " << error;
        // An empty map lets the caller go on, and its comparison of names then fails as well.
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(zip, i, 0, &stat);
        // Sized beforehand because zip_fread fills a buffer it is given. A directory entry has
        // size 0 and ends up with empty content under its name with the trailing slash.
        std::string content(stat.size, '\0');
        if (zip_file_t* file = zip_fopen_index(zip, i, 0)) {
            zip_fread(file, content.data(), stat.size);
            zip_fclose(file);
        }
        entries[stat.name] = content;
    }
    // Closes the archive without writing anything back, which is all that reading needs.
    zip_discard(zip);
    return entries;
}

// Both prompt and response are filled, and the response repeats the prompt, so redaction has two
// members to remove.
audit::AuditRecord record(const std::string& prompt) {
    audit::AuditRecord r;
    r.timestamp = timefmt::nowISO8601WithFractionalSeconds();
    r.requestID = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
    r.method = "POST";
    r.endpoint = "/v1/chat/completions";
    r.model = "brevon";
    r.modelVersion = "brevon-p5-aaaaaaaa";
    r.status = 200;
    r.prompt = prompt;
    r.response = "answer to " + prompt;
    return r;
}

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<state::ServerStateStore>(dir.path());
        logger = std::make_unique<audit::AuditLogger>(dir.path(), *store);
    }

    // Takes the state summary at the time of the call and pairs it with a default model status.
    // Exceptions pass through, which the zip failure test needs.
    DiagnosticsResponse bundle(bool include, std::chrono::system_clock::time_point at) {
        return createDiagnosticBundle(dir.path(), store->summary(), models::ServerModelStatus{}, *logger, include, at);
    }

    testing::TempDir dir;
    std::shared_ptr<state::ServerStateStore> store;
    // Built from a reference to the store, so it is declared after it and destroyed before it.
    std::unique_ptr<audit::AuditLogger> logger;
    // In names the colons and the dot become hyphens: 09:30:05.120Z turns into 09-30-05-120Z.
    const std::chrono::system_clock::time_point at = *timefmt::parseISO8601("2026-03-01T09:30:05.120Z");
};

TEST_F(DiagnosticsTest, TheArchiveHoldsOneFolderWithTheBundleFiles) {
    logger->append(record("first question"));
    logger->append(record("second \"quoted\" question"));

    DiagnosticsResponse redacted = bundle(false, at);
    const fs::path diagnostics = dir / "Diagnostics";
    const fs::path folder = diagnostics / "brevon-diagnostics-2026-03-01T09-30-05-120Z";
    EXPECT_EQ(redacted.bundlePath, (diagnostics / "brevon-diagnostics-2026-03-01T09-30-05-120Z.zip").string());
    EXPECT_FALSE(redacted.promptContentsIncluded);
    EXPECT_EQ(redacted.message, "Diagnostic bundle created with prompt/response contents redacted.");

    const std::vector<std::string> files = {"audit.jsonl", "hardware.txt", "model-status.json", "state-summary.json",
                                            "usage.csv"};
    std::map<std::string, std::string> entries = unpack(redacted.bundlePath);
    std::vector<std::string> names;
    for (const auto& [name, content] : entries) names.push_back(name);
    // The folder has an entry of its own in the archive, ending in a slash, besides the five
    // files.
    std::vector<std::string> expected = {"brevon-diagnostics-2026-03-01T09-30-05-120Z/"};
    for (const auto& file : files) expected.push_back("brevon-diagnostics-2026-03-01T09-30-05-120Z/" + file);
    // The names come out of a std::map in sorted order, so the expected list is sorted to match;
    // the order inside the archive is not checked.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const auto& file : files) {
        EXPECT_EQ(entries["brevon-diagnostics-2026-03-01T09-30-05-120Z/" + file], testing::readTextFile(folder / file))
            << file;
        EXPECT_EQ(modeOf(folder / file), 0600u) << file;
    }
    EXPECT_EQ(modeOf(diagnostics), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(redacted.bundlePath), 0600u);

    // Redaction removes the members altogether instead of blanking them, so their quoted names are
    // searched for. Finding "requestID" shows that the records themselves are still there.
    const std::string audit = testing::readTextFile(folder / "audit.jsonl");
    EXPECT_EQ(audit.find("\"prompt\""), std::string::npos);
    EXPECT_EQ(audit.find("\"response\""), std::string::npos);
    EXPECT_NE(audit.find("\"requestID\""), std::string::npos);
    EXPECT_EQ(testing::readTextFile(folder / "state-summary.json"), json::writePretty(store->summary().toJson()));
    EXPECT_EQ(testing::readTextFile(folder / "model-status.json"),
              json::writePretty(models::ServerModelStatus{}.toJson()));
    EXPECT_TRUE(
        testing::readTextFile(folder / "hardware.txt").starts_with("Generated: 2026-03-01T09:30:05.120Z\nOS: "));

    // With contents, a moment later: the audit log byte for byte, and the first bundle stays.
    DiagnosticsResponse included = bundle(true, at + 1ms);
    EXPECT_TRUE(included.promptContentsIncluded);
    EXPECT_EQ(included.message,
              "Diagnostic bundle created with prompt/response contents included by explicit request.");
    EXPECT_EQ(testing::readTextFile(diagnostics / "brevon-diagnostics-2026-03-01T09-30-05-121Z/audit.jsonl"),
              testing::readTextFile(dir / "audit.jsonl"));
    EXPECT_TRUE(fs::exists(redacted.bundlePath));
    EXPECT_TRUE(fs::exists(folder / "usage.csv"));
}

TEST_F(DiagnosticsTest, AnEmptyLogGivesTheHeaderAndAnEmptyJSONLines) {
    DiagnosticsResponse response = bundle(true, at);
    // Without an argument replace_extension() drops ".zip", and the folder has exactly the name
    // that is left.
    const fs::path folder = fs::path(response.bundlePath).replace_extension();
    EXPECT_EQ(testing::readTextFile(folder / "usage.csv"), audit::kAuditCSVHeader);
    EXPECT_EQ(testing::readTextFile(folder / "audit.jsonl"), "");
    // A second bundle in the same millisecond writes into the same folder and replaces the archive.
    EXPECT_EQ(bundle(false, at).bundlePath, response.bundlePath);
}

TEST_F(DiagnosticsTest, OnlyRegularProcessLogsOfOurOwnAreCopied) {
    const fs::path logs = dir / "logs";
    testing::writeTextFile(logs / "brevon-server.out.log", "started\n");
    // Lies outside the logs directory and is the target of the link planted below; following that
    // link would carry its text into the bundle.
    testing::writeTextFile(dir / "secret.txt", "not for support");
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> plant;  // at the error log's path
    };
    const Row rows[] = {
        {"symbolic link", [&](const fs::path& p) { fs::create_symlink(dir / "secret.txt", p); }},
        {"directory", [](const fs::path& p) { fs::create_directories(p / "inner"); }},
        {"another owner's file",
         [](const fs::path& p) {
             // Only root can give a file away, so for other users the file stays their own and the
             // loop skips the row. A failed ASSERT leaves just this lambda, not the test.
             testing::writeTextFile(p, "theirs");
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             }
         }},
    };
    // Gives each row its own millisecond and so its own folder, 121Z for the first. A log copied
    // for one row cannot be mistaken for that of another.
    int offset = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path planted = logs / "brevon-server.err.log";
        // The row before may have left a link or a directory with contents here. For a link,
        // remove_all deletes the link and not its target.
        fs::remove_all(planted);
        row.plant(planted);
        if (std::string(row.name) == "another owner's file" && ::geteuid() != 0) continue;  // cannot give it away
        const fs::path folder =
            fs::path(bundle(false, at + std::chrono::milliseconds(++offset)).bundlePath).replace_extension();
        // The ordinary log must still be copied: an entry that is refused does not stop the one
        // beside it.
        EXPECT_EQ(testing::readTextFile(folder / "brevon-server.out.log"), "started\n");
        EXPECT_EQ(modeOf(folder / "brevon-server.out.log"), 0600u);
        // symlink_status does not follow links, so a link copied as a link would count as present
        // even if its target were missing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "brevon-server.err.log")));
    }
    // Without the logs the bundle has its five files.
    fs::remove_all(logs);
    // The offsets began at 1, so the plain time has not been used yet and the folder is new.
    const fs::path folder = fs::path(bundle(false, at).bundlePath).replace_extension();
    EXPECT_EQ(testing::entriesWithPrefix(folder, "brevon-server").size(), 0u);
}

TEST_F(DiagnosticsTest, AnArchiveThatCannotBeWrittenIsAZipFailureAndLeavesTheFolder) {
    const fs::path diagnostics = dir / "Diagnostics";
    // Something that cannot be removed or replaced stands where the archive goes.
    fs::create_directories(diagnostics / "brevon-diagnostics-2026-03-01T09-30-05-120Z.zip/taken");
    try {
        bundle(false, at);
        // Reached only when nothing was thrown; without it the test would pass in that case.
        ADD_FAILURE() << "the bundle was made";
    } catch (const gateway::OpenAIAbort& error) {
        EXPECT_EQ(error.status(), 500);
        EXPECT_EQ(error.body().error.code, "diagnostics_zip_failed");
        EXPECT_EQ(error.body().error.type, "server_error");
        EXPECT_EQ(error.body().error.message, "Failed to create diagnostic zip archive.");
    }
    // The empty prefix matches every entry. The five files are written before the archive is
    // attempted, and they stay when it fails.
    EXPECT_EQ(testing::entriesWithPrefix(diagnostics / "brevon-diagnostics-2026-03-01T09-30-05-120Z", "").size(), 5u);
}

TEST(SystemInfoTextTest, FiveLinesWithUnknownForWhatCouldNotBeRead) {
    const auto at = *timefmt::parseISO8601("2026-03-01T09:30:05.120Z");
    platform::HardwareFacts facts;
    facts.osPrettyName = "Debian GNU/Linux 12 (bookworm)";
    facts.kernelRelease = "6.1.0-28-amd64";
    facts.cpuModelName = "AMD EPYC 7B13";
    // 16 GiB, that is 16 * 1024 * 1024 * 1024, printed as the plain byte count without a unit
    // conversion.
    facts.totalMemoryBytes = 17179869184;
    EXPECT_EQ(systemInfoText(facts, at),
              "Generated: 2026-03-01T09:30:05.120Z\nOS: Debian GNU/Linux 12 (bookworm)\nKernel: 6.1.0-28-amd64\n"
              "CPU: AMD EPYC 7B13\nMemory bytes: 17179869184\n");
    // Facts left unset keep their line and read "unknown", so the text has five lines in both
    // cases.
    EXPECT_EQ(
        systemInfoText(platform::HardwareFacts{}, at),
        "Generated: 2026-03-01T09:30:05.120Z\nOS: unknown\nKernel: unknown\nCPU: unknown\nMemory bytes: unknown\n");
}

TEST(DiagnosticsRequestTest, AnyBodyThatDoesNotDecodeCountsAsAbsent) {
    // Two levels of optional are told apart here: the request decodes in each of these rows, while
    // the flag inside may be absent. A null counts as absent, and an unknown member is ignored.
    const std::pair<const char*, std::optional<bool>> decoded[] = {
        {R"({"includePromptContents":true})", true},
        {R"({"includePromptContents":false,"other":1})", false},
        {"{}", std::nullopt},
        {R"({"includePromptContents":null})", std::nullopt},
    };
    for (const auto& [body, include] : decoded) {
        auto request = DiagnosticsRequest::decode(body);
        ASSERT_TRUE(request) << body;
        EXPECT_EQ(request->includePromptContents, include) << body;
    }
    // Here the outer optional is empty: no text, no JSON, an array instead of an object, and a
    // string that is not converted to a boolean.
    for (const char* body : {"", "not json", "[true]", R"({"includePromptContents":"yes"})"}) {
        EXPECT_FALSE(DiagnosticsRequest::decode(body)) << body;
    }
}

}  // namespace
}  // namespace brevon::admin
