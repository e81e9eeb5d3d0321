/*
 * Turns the updater's results into JSON bodies and its failures into HTTP errors. Each failure is
 * built by a factory that fixes its kind and wording; the kind then determines both the HTTP
 * status, set once at construction, and the error code, looked up when asked for. A new kind
 * therefore needs an entry in both switches as well as a factory.
 */
#include "BrevonEval/updates/updater_types.h"

namespace brevon::updates {

using json::setOptional;

namespace {

// Failures of the feed or the transfer answer as a bad gateway, and content that arrived but did
// not verify as unprocessable. The switch has no default, so compilers can warn about a kind left
// out; the 500 after it serves only a value outside the enum.
int statusOf(UpdaterError::Kind kind) {
    switch (kind) {
        case UpdaterError::Kind::feedFetchFailed:
        case UpdaterError::Kind::feedDecodeFailed:
        case UpdaterError::Kind::downloadFailed:
            return 502;
        case UpdaterError::Kind::signatureMismatch:
        case UpdaterError::Kind::checksumMismatch:
            return 422;
        case UpdaterError::Kind::noUpdateAvailable:
            return 404;
        case UpdaterError::Kind::publicKeyMisconfigured:
            return 503;
    }
    return 500;
}

}  // namespace

Json UpdaterStatus::toJson() const {
    Json json = Json::object();
    json["enabled"] = enabled;
    json["channel"] = channel;
    json["current"] = current;
    setOptional(json, "lastCheckedAt", lastCheckedAt);
    setOptional(json, "lastError", lastError);
    // The release is an object with its own toJson, so it is converted here, and the key is absent
    // when no update is known.
    if (availableUpdate) json["availableUpdate"] = availableUpdate->toJson();
    setOptional(json, "stagedDownloadPath", stagedDownloadPath);
    return json;
}

Json UpdateCheckResponse::toJson() const {
    Json json = Json::object();
    json["status"] = status.toJson();
    setOptional(json, "error", error);
    return json;
}

Json UpdateDownloadResponse::toJson() const {
    Json json = Json::object();
    json["stagedDownloadPath"] = stagedDownloadPath;
    json["version"] = version;
    json["pkgSha256"] = pkgSha256;
    json["verified"] = verified;
    json["message"] = message;
    return json;
}

// The status is computed from the parameter, not from kind_, because the base class is initialised
// before the members and kind_ has no value yet.
UpdaterError::UpdaterError(Kind kind, std::string message)
    : http::AbortError(statusOf(kind), std::move(message)), kind_(kind) {}

// The reason completes the sentence and brings its own full stop, as in "Could not fetch update
// feed: the feed is ... ."; the same holds for the other factories that take a reason.
UpdaterError UpdaterError::feedFetchFailed(const std::string& reason) {
    return UpdaterError(Kind::feedFetchFailed, "Could not fetch update feed: " + reason);
}

UpdaterError UpdaterError::feedDecodeFailed(const std::string& reason) {
    return UpdaterError(Kind::feedDecodeFailed, "Could not parse update feed: " + reason);
}

UpdaterError UpdaterError::signatureMismatch(const std::string& version) {
    return UpdaterError(Kind::signatureMismatch, "Signature for update " + version + " is invalid. Refusing to stage.");
}

// The digests go in as expected, then got, but the text names the computed one first. Both are
// strings, so swapped arguments would compile and only mislead the reader.
UpdaterError UpdaterError::checksumMismatch(const std::string& expected, const std::string& got) {
    return UpdaterError(Kind::checksumMismatch,
                        "Downloaded update sha256 " + got + " does not match feed value " + expected + ".");
}

UpdaterError UpdaterError::downloadFailed(const std::string& reason) {
    return UpdaterError(Kind::downloadFailed, "Update download failed: " + reason);
}

UpdaterError UpdaterError::noUpdateAvailable() {
    return UpdaterError(Kind::noUpdateAvailable, "No update is currently available.");
}

UpdaterError UpdaterError::publicKeyMisconfigured() {
    return UpdaterError(Kind::publicKeyMisconfigured,
                        "Update signing public key is not configured in this server build.");
}

// These codes are spelled out apart from the enum names, and some differ: signatureMismatch gives
// "update_signature_invalid". Renaming a kind therefore leaves the code clients receive unchanged.
std::string UpdaterError::openAIErrorCode() const {
    switch (kind_) {
        case Kind::feedFetchFailed:
            return "update_feed_fetch_failed";
        case Kind::feedDecodeFailed:
            return "update_feed_decode_failed";
        case Kind::signatureMismatch:
            return "update_signature_invalid";
        case Kind::checksumMismatch:
            return "update_checksum_mismatch";
        case Kind::downloadFailed:
            return "update_download_failed";
        case Kind::noUpdateAvailable:
            return "update_none_available";
        case Kind::publicKeyMisconfigured:
            return "update_public_key_missing";
    }
    return "internal_error";
}

}  // namespace brevon::updates
