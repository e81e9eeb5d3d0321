/*
 * Collects server facts into a private, time-stamped folder and packs that folder into a zip
 * archive beside it. The bundle function writes the generated files first, then copies the process
 * logs, and zips last, since the archive holds only what is in the folder by then. Failures are
 * treated in two ways: a log that cannot be copied is skipped, while a failed write or zip step
 * throws and ends the bundle. One time value serves both the folder name and the system
 * description.
 */
#include "BrevonEval/admin/diagnostics.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "BrevonEval/audit/audit_log.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/models/model_records.h"
#include "BrevonEval/state/admin_bodies.h"
#include "BrevonEval/state/state_store.h"
#include "support/files/files.h"
#include "support/handles.h"
#include "support/logging/log.h"
#include "support/platform/hardware_probe.h"
#include "support/time/time.h"

namespace brevon::admin {

namespace fs = std::filesystem;

namespace {

using ZipArchivePtr = CHandle<zip_t, zip_discard>;

constexpr std::string_view kIncludedMessage =
    "Diagnostic bundle created with prompt/response contents included by explicit request.";
constexpr std::string_view kRedactedMessage = "Diagnostic bundle created with prompt/response contents redacted.";

std::shared_ptr<spdlog::logger> diagnosticsLogger() { return logging::logger("com.brevonai.server", "diagnostics"); }

// Sends the detailed reason to the log only; the client gets a general message. Being noreturn, it
// lets callers use the handle they just checked without a further branch. The reason may point
// into the open archive, which is still alive here because the caller's handle is released only as
// the exception unwinds.
[[noreturn]] void zipFailed(const fs::path& archive, std::string_view reason) {
    diagnosticsLogger()->error("Cannot write the diagnostics archive '{}': {}", archive.string(), reason);
    throw gateway::OpenAIAbort(500, "Failed to create diagnostic zip archive.", "server_error",
                               "diagnostics_zip_failed");
}

// Closes a descriptor on scope exit.
struct Descriptor {
    // Negative after a failed open, in which case the destructor has nothing to close.
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Loops because write may accept only part of the data: if 65536 bytes are asked for and 40000 are
// taken, the next round asks for the remaining 25536. An interrupted call is repeated; any other
// error, or a write of zero bytes, gives false with part of the data possibly written.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::optional<DiagnosticsRequest> DiagnosticsRequest::decode(std::string_view body) {
    try {
        const json::Json json = json::parse(body, "request body");
        if (!json.is_object()) return std::nullopt;
        // An object without the key still yields a request, with the field absent; that differs
        // from no request at all.
        return DiagnosticsRequest{json::optional<bool>(json, "includePromptContents")};
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

json::Json DiagnosticsResponse::toJson() const {
    json::Json json = json::Json::object();
    json["bundlePath"] = bundlePath;
    json["promptContentsIncluded"] = promptContentsIncluded;
    json["message"] = message;
    return json;
}

// Reads the same three keys that toJson writes, and all are required, so a renamed key must change
// in both places.
DiagnosticsResponse DiagnosticsResponse::fromJson(const json::Json& json) {
    return DiagnosticsResponse{json::required<std::string>(json, "bundlePath"),
                               json::required<bool>(json, "promptContentsIncluded"),
                               json::required<std::string>(json, "message")};
}

std::string systemInfoText(const platform::HardwareFacts& facts, std::chrono::system_clock::time_point now) {
    // A total of zero stands for a size that could not be read.
    const std::string memory = facts.totalMemoryBytes > 0 ? std::to_string(facts.totalMemoryBytes) : "unknown";
    return "Generated: " + timefmt::iso8601WithFractionalSeconds(now) + "\n" +
           "OS: " + facts.osPrettyName.value_or("unknown") + "\n" +
           "Kernel: " + facts.kernelRelease.value_or("unknown") + "\n" +
           "CPU: " + facts.cpuModelName.value_or("unknown") + "\n" + "Memory bytes: " + memory + "\n";
}

void copyProcessLog(const fs::path& source, const fs::path& destination) noexcept {
    try {
        const auto skip = [&](const std::string& reason) {
            diagnosticsLogger()->warn("Skipping process log '{}' in the diagnostics bundle: {}", source.string(),
                                      reason);
        };
        // O_NONBLOCK: a FIFO planted at the path must not hang the request.
        Descriptor input{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (input.fd < 0) {
            // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic
            // link, hence the special wording.
            if (errno != ENOENT) skip(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
            return;
        }
        struct stat info {};
        // Checks the opened descriptor, not the path, so the file examined is the very one read
        // below even if the path is replaced in between.
        if (::fstat(input.fd, &info) != 0) return skip(std::strerror(errno));
        if (!S_ISREG(info.st_mode)) return skip("it is not a regular file");
        if (info.st_uid != ::geteuid()) return skip("it belongs to another user");

        // The mode given to open counts only for a new file and is narrowed by the umask; the
        // fchmod that follows also sets 0600 on a file that already existed.
        Descriptor output{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (output.fd < 0) return skip(std::strerror(errno));
        ::fchmod(output.fd, 0600);
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t got = ::read(input.fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got == 0) return;
            if (got < 0 || !writeAll(output.fd, buffer.data(), static_cast<std::size_t>(got))) {
                // The reason is saved first because removing the file can change errno. The
                // partial copy is deleted so that the bundle does not present a cut-off log as a
                // whole one.
                const std::string reason = std::strerror(errno);
                std::error_code ignored;
                fs::remove(destination, ignored);
                return skip(reason);
            }
        }
    } catch (const std::exception&) {
        // A failure to log or to allocate only loses the copy.
    }
}

void zipDirectory(const fs::path& folder, const fs::path& archive) {
    // The folder must be given without a trailing slash, since filename() would then be empty and
    // the entries would lose their top-level name.
    const std::string top = folder.filename().string();
    std::vector<fs::path> entries;
    std::error_code error;
    // The error_code forms do not throw; a failure ends the loop and is reported once after it, so
    // a half-read tree is not zipped.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    if (error) zipFailed(archive, error.message());
    // Directory iteration has no set order. Sorting gives a stable one and places a directory
    // before its contents.
    std::sort(entries.begin(), entries.end());

    int code = 0;
    ZipArchivePtr zip(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!zip) {
        // No archive handle exists when zip_open fails, so the text is made from the bare code. It
        // is copied into a string before zip_error_fini frees what it points to.
        zip_error_t zipError;
        zip_error_init_with_code(&zipError, code);
        const std::string reason = zip_error_strerror(&zipError);
        zip_error_fini(&zipError);
        zipFailed(archive, reason);
    }
    if (zip_dir_add(zip.get(), (top + "/").c_str(), ZIP_FL_ENC_UTF_8) < 0) zipFailed(archive, zip_strerror(zip.get()));
    for (const fs::path& entry : entries) {
        // Entry names are relative to the folder: hardware.txt in a folder named b becomes
        // "b/hardware.txt", and a directory gets a closing slash.
        const std::string name = top + "/" + fs::relative(entry, folder).generic_string();
        if (fs::is_directory(fs::symlink_status(entry))) {
            if (zip_dir_add(zip.get(), (name + "/").c_str(), ZIP_FL_ENC_UTF_8) < 0) {
                zipFailed(archive, zip_strerror(zip.get()));
            }
            continue;
        }
        // Length -1 means up to the end of the file. libzip reads the data only in zip_close, so
        // the files must stay in place until then.
        zip_source_t* source = zip_source_file(zip.get(), entry.c_str(), 0, -1);
        if (source == nullptr) zipFailed(archive, zip_strerror(zip.get()));
        if (zip_file_add(zip.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            // A successful zip_file_add takes ownership of the source; after a failure it is still
            // ours to free.
            zip_source_free(source);
            zipFailed(archive, zip_strerror(zip.get()));
        }
    }
    // The archive is written here. If this fails the handle stays valid, and its owner discards it
    // during unwinding.
    if (zip_close(zip.get()) != 0) zipFailed(archive, zip_strerror(zip.get()));
    // Without the release, the owner would call zip_discard on a handle that is already freed.
    static_cast<void>(zip.release());  // zip_close freed the archive handle
    ::chmod(archive.c_str(), 0600);
}

DiagnosticsResponse createDiagnosticBundle(const fs::path& stateDirectory, const state::ServerStateSummary& summary,
                                           const models::ServerModelStatus& modelStatus,
                                           const audit::AuditLogger& auditLogger, bool includePromptContents) {
    return createDiagnosticBundle(stateDirectory, summary, modelStatus, auditLogger, includePromptContents,
                                  std::chrono::system_clock::now());
}

DiagnosticsResponse createDiagnosticBundle(const fs::path& stateDirectory, const state::ServerStateSummary& summary,
                                           const models::ServerModelStatus& modelStatus,
                                           const audit::AuditLogger& auditLogger, bool includePromptContents,
                                           std::chrono::system_clock::time_point now) {
    // Made absolute here because the returned bundle path is derived from it.
    const fs::path diagnostics = fs::absolute(stateDirectory / kDiagnosticsDirectoryName);
    state::ensurePrivateDirectory(diagnostics);

    std::string stamp = timefmt::iso8601WithFractionalSeconds(now);
    // Colons and dots are replaced for use in a file name: a time part 03:04:05.678 becomes
    // 03-04-05-678.
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    std::replace(stamp.begin(), stamp.end(), '.', '-');
    const std::string name = "brevon-diagnostics-" + stamp;
    const fs::path folder = diagnostics / name;
    state::ensurePrivateDirectory(folder);

    const json::JSONEncoder encoder = json::makeJSONEncoder();
    files::writeFileAtomically(folder / "state-summary.json", encoder.encode(summary.toJson()), 0600);
    files::writeFileAtomically(folder / "model-status.json", encoder.encode(modelStatus.toJson()), 0600);
    files::writeFileAtomically(folder / "hardware.txt", systemInfoText(platform::HardwareProbe::facts(), now), 0600);
    files::writeFileAtomically(folder / "usage.csv", auditLogger.exportCSV(), 0600);
    // The argument means redact, so including prompt contents passes false.
    files::writeFileAtomically(folder / "audit.jsonl", auditLogger.exportJSONL(!includePromptContents), 0600);
    const fs::path logs = stateDirectory / kProcessLogsDirectoryName;
    // copyProcessLog never throws, so a missing or unreadable log does not stop the bundle.
    for (std::string_view log : kProcessLogNames) copyProcessLog(logs / log, folder / log);

    // Lies beside the folder, not in it, so the archive does not pack itself. The extension is
    // added to the name as text, leaving the stamp whole.
    const fs::path archive = diagnostics / (name + ".zip");
    std::error_code ignored;
    // Clears an archive of the same name; a failure here can be ignored because zipDirectory opens
    // with ZIP_TRUNCATE.
    fs::remove(archive, ignored);
    zipDirectory(folder, archive);

    return DiagnosticsResponse{archive.string(), includePromptContents,
                               std::string(includePromptContents ? kIncludedMessage : kRedactedMessage)};
}

}  // namespace brevon::admin
