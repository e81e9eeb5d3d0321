#pragma once

// The updater's admin bodies and errors.

#include <optional>
#include <string>

#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/updates/appcast.h"
#include "support/http/abort_error.h"
#include "support/json/json.h"

namespace brevon::updates {

// GET /admin/updates and the `updater` member of the admin status.
struct UpdaterStatus {
    bool enabled = false;  // the updater has a usable signing key and feed address
    std::string channel;
    std::string current;  // the running server's version
    std::optional<std::string> lastCheckedAt;
    std::optional<std::string> lastError;
    std::optional<AppcastRelease> availableUpdate;
    std::optional<std::string> stagedDownloadPath;

    Json toJson() const;
    bool operator==(const UpdaterStatus&) const = default;
};

// POST /admin/updates/check. `error` is set exactly when the check failed (the text stored as lastError).
struct UpdateCheckResponse {
    UpdaterStatus status;
    std::optional<std::string> error;

    Json toJson() const;
    bool operator==(const UpdateCheckResponse&) const = default;
};

// POST /admin/updates/download.
struct UpdateDownloadResponse {
    std::string stagedDownloadPath;  // absolute
    std::string version;
    std::string pkgSha256;  // as the feed gives it
    bool verified = true;
    std::string message;

    Json toJson() const;
    bool operator==(const UpdateDownloadResponse&) const = default;
};

// The updater's failures. Each is an HTTP abort error with its status and message (no extra headers) and
// carries its OpenAI error code; the message is also its description.
class UpdaterError : public http::AbortError, public gateway::OpenAIErrorCoded {
public:
    enum class Kind {
        feedFetchFailed,         // 502 "update_feed_fetch_failed"
        feedDecodeFailed,        // 502 "update_feed_decode_failed"
        signatureMismatch,       // 422 "update_signature_invalid"
        checksumMismatch,        // 422 "update_checksum_mismatch"
        downloadFailed,          // 502 "update_download_failed"
        noUpdateAvailable,       // 404 "update_none_available"
        publicKeyMisconfigured,  // 503 "update_public_key_missing"
    };

    static UpdaterError feedFetchFailed(const std::string& reason);
    static UpdaterError feedDecodeFailed(const std::string& reason);
    static UpdaterError signatureMismatch(const std::string& version);
    static UpdaterError checksumMismatch(const std::string& expected, const std::string& got);
    static UpdaterError downloadFailed(const std::string& reason);
    static UpdaterError noUpdateAvailable();
    static UpdaterError publicKeyMisconfigured();

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return reason(); }
    std::string openAIErrorCode() const override;

private:
    UpdaterError(Kind kind, std::string message);

    Kind kind_;
};

}  // namespace brevon::updates
