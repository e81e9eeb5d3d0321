#pragma once

// Diagnostics bundles: one new folder under "Diagnostics" in the state directory with the state summary, the
// model status, a short system description, the audit log as CSV and JSON lines and the two process logs of
// the companion app, zipped beside it. Prompt and response texts go in only when the caller says so.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/json.h"
#include "support/platform/user_directories.h"

namespace brevon::state {
struct ServerStateSummary;
}

namespace brevon::models {
struct ServerModelStatus;
}

namespace brevon::audit {
class AuditLogger;
}

namespace brevon::platform {
struct HardwareFacts;
}

namespace brevon::admin {

inline constexpr std::string_view kDiagnosticsDirectoryName = "Diagnostics";
// Where the companion app writes the daemon's output when it runs it as its child: "logs" in the state
// directory.
inline constexpr std::string_view kProcessLogsDirectoryName = platform::kDaemonLogsDirectoryName;
inline constexpr std::string_view kProcessLogNames[] = {platform::kDaemonOutputLogName, platform::kDaemonErrorLogName};

// The optional body of POST /admin/diagnostics.
struct DiagnosticsRequest {
    std::optional<bool> includePromptContents;

    // The request a body holds; absent for an empty body, one that is not JSON or not an object, or one whose
    // `includePromptContents` is not a boolean.
    static std::optional<DiagnosticsRequest> decode(std::string_view body);
};

struct DiagnosticsResponse {
    std::string bundlePath;  // absolute path of the archive
    bool promptContentsIncluded = false;
    std::string message;

    json::Json toJson() const;
    static DiagnosticsResponse fromJson(const json::Json& json);
    bool operator==(const DiagnosticsResponse&) const = default;
};

// The five lines of "hardware.txt": generation time, OS, kernel, CPU, memory in bytes; "unknown" for a fact
// that could not be read.
std::string systemInfoText(const platform::HardwareFacts& facts, std::chrono::system_clock::time_point now);

// Copies the process log at `source` to `destination` (0600) when it is a regular file owned by this process's
// user; it is opened without following a symbolic link. A missing log is skipped quietly; anything else that is
// not copied (a link, a directory, another owner's file, a read error) is skipped and logged. Never throws.
void copyProcessLog(const std::filesystem::path& source, const std::filesystem::path& destination) noexcept;

// Writes `folder` with everything in it into a new zip archive at `archive`, the folder's name as the top-level
// entry. Throws gateway::OpenAIAbort 500 "diagnostics_zip_failed" when the archive cannot be made; the folder
// is left as it is.
void zipDirectory(const std::filesystem::path& folder, const std::filesystem::path& archive);

// Builds the bundle "brevon-diagnostics-<time stamp>" (the ISO-8601 time with ":" and "." made "-") and its
// archive. Folders are 0700 and files 0600. Throws files::FileError, json::EncodeError, the audit exports'
// errors, and zipDirectory's abort; what was written stays.
DiagnosticsResponse createDiagnosticBundle(const std::filesystem::path& stateDirectory,
                                           const state::ServerStateSummary& summary,
                                           const models::ServerModelStatus& modelStatus,
                                           const audit::AuditLogger& auditLogger, bool includePromptContents);
DiagnosticsResponse createDiagnosticBundle(const std::filesystem::path& stateDirectory,
                                           const state::ServerStateSummary& summary,
                                           const models::ServerModelStatus& modelStatus,
                                           const audit::AuditLogger& auditLogger, bool includePromptContents,
                                           std::chrono::system_clock::time_point now);

}  // namespace brevon::admin
