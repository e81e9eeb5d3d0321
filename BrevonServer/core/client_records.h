#pragma once

// The app's own records of the admin API's JSON bodies. Each mirrors one daemon body field for field, under
// the same JSON keys; the two programs share the JSON only, never these types.
//
// Coding rules shared by every record:
// - decoding: required keys must be present, non-null and of the right JSON type; optional keys may be
//   missing or null (both give absent); keys a record does not name are skipped at every level; integers
//   must be whole numbers within int64 (2.5 fails, 42.0 reads as 42); double and float fields take any
//   number; enumerations match their texts exactly; one failing list element fails the whole body. A failure
//   throws json::DecodeError naming the key path; no partial record comes out.
// - encoding: every required field is written, an absent optional field is left out (never null).
// - equality is memberwise in field order (a NaN equals nothing; `checksums` compares as a map, whatever
//   order the daemon wrote it in); hashValue() agrees with equality.
// Timestamps are the daemon's texts, kept unchanged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/json.h"

namespace brevon::app {

using json::Json;

// ---- Enumerations, carried as their raw texts

enum class ClientAuditMode { none, privacy, hash, audit };
enum class ClientAPIKeyScope { inference, readonly };

std::string_view rawText(ClientAuditMode mode);
std::string_view rawText(ClientAPIKeyScope scope);
// The case with exactly this raw text, or nothing.
std::optional<ClientAuditMode> clientAuditMode(std::string_view text);
std::optional<ClientAPIKeyScope> clientAPIKeyScope(std::string_view text);
// Every case, in declaration order.
std::span<const ClientAuditMode> allClientAuditModes();
std::span<const ClientAPIKeyScope> allClientAPIKeyScopes();

// ---- Records

struct ClientNetworkPreferences {
    std::string bindHost;
    std::int64_t bindPort = 0;
    bool lanEnabled = false;
    std::optional<std::string> mdnsName;
    std::vector<std::string> corsAllowedOrigins;
    std::vector<std::string> ipAllowlist;

    static ClientNetworkPreferences fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientNetworkPreferences&) const = default;
};

struct ClientModelMetadata {
    std::string id;
    std::vector<std::string> aliases;
    std::string productionAlias;
    std::string modelSha256;
    std::int64_t manifestPipelineVersion = 0;
    std::optional<std::string> sourceAppVersion;
    std::string stagedBundlePath;
    std::string importedAt;

    static ClientModelMetadata fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientModelMetadata&) const = default;
};

struct ClientModelSnapshot {
    std::string id;
    std::string alias;
    std::string modelSha256;
    std::int64_t manifestPipelineVersion = 0;
    std::string sourceBundlePath;
    std::string stagedBundlePath;
    std::string importedAt;
    std::optional<std::string> sourceAppVersion;
    std::map<std::string, std::string> checksums;

    static ClientModelSnapshot fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientModelSnapshot&) const = default;
};

struct ClientModelPinState {
    std::optional<ClientModelSnapshot> production;
    std::optional<ClientModelSnapshot> stagedUpdate;
    std::vector<ClientModelSnapshot> previous;  // most recent first

    static ClientModelPinState fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientModelPinState&) const = default;
};

struct ClientModelStatus {
    std::optional<ClientModelMetadata> running;
    std::optional<ClientModelMetadata> detectedSource;
    ClientModelPinState pinState;
    bool updateAvailable = false;
    bool restartRequired = false;

    static ClientModelStatus fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientModelStatus&) const = default;
};

// The daemon's active stages without `systemPromptCacheLoaded`, which is skipped when read and never written.
struct ClientCompositionStages {
    bool adapterApplied = false;
    bool softPromptApplied = false;
    bool steeringApplied = false;
    std::optional<std::string> steeringMode;
    std::optional<float> steeringAlpha;
    bool systemPromptApplied = false;
    std::optional<std::int64_t> systemPromptChars;

    static ClientCompositionStages fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientCompositionStages&) const = default;
};

struct ClientAuditLoggingSettings {
    ClientAuditMode mode = ClientAuditMode::none;
    std::int64_t retentionDays = 0;
    bool includePromptContentsInDiagnostics = false;

    static ClientAuditLoggingSettings fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientAuditLoggingSettings&) const = default;
};

struct ClientAppcastRelease {
    std::string version;
    std::string publishedAt;
    std::optional<std::string> minimumServerVersion;
    std::string pkgURL;
    std::string pkgSha256;
    std::optional<std::int64_t> pkgSize;
    std::optional<std::string> releaseNotesURL;
    std::optional<std::string> releaseNotes;
    std::string signature;

    static ClientAppcastRelease fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientAppcastRelease&) const = default;
};

struct ClientUpdaterStatus {
    bool enabled = false;
    std::string channel;
    std::string current;
    std::optional<std::string> lastCheckedAt;
    std::optional<std::string> lastError;
    std::optional<ClientAppcastRelease> availableUpdate;
    std::optional<std::string> stagedDownloadPath;

    static ClientUpdaterStatus fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientUpdaterStatus&) const = default;
};

struct ClientUpdateCheckResponse {
    ClientUpdaterStatus status;
    std::optional<std::string> error;

    static ClientUpdateCheckResponse fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientUpdateCheckResponse&) const = default;
};

struct ClientUpdateDownloadResponse {
    std::string stagedDownloadPath;
    std::string version;
    std::string pkgSha256;
    bool verified = false;
    std::string message;

    static ClientUpdateDownloadResponse fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientUpdateDownloadResponse&) const = default;
};

// `supportLevel` is free text: the app keeps whatever the daemon (or the local probe) says.
struct ClientHardwareReport {
    std::string macOSVersion;
    std::string macOSBuild;
    std::string cpuBrand;
    std::int64_t cpuCores = 0;
    std::int64_t totalMemoryBytes = 0;
    double totalMemoryGB = 0;
    std::optional<std::int64_t> freeDiskBytes;
    bool isAppleSilicon = false;
    std::string hostname;
    std::optional<std::string> appleSiliconChip;
    std::string chipTier;
    std::string supportLevel;
    std::vector<std::string> supportNotes;
    std::int64_t recommendedConcurrency = 0;
    std::int64_t recommendedMaxQueueDepth = 0;

    static ClientHardwareReport fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientHardwareReport&) const = default;
};

struct ClientConcurrencyStats {
    std::int64_t maxConcurrency = 0;
    std::int64_t maxQueueDepth = 0;
    std::int64_t inFlight = 0;
    std::int64_t queued = 0;
    std::int64_t totalCompleted = 0;
    std::int64_t totalRejected = 0;

    static ClientConcurrencyStats fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientConcurrencyStats&) const = default;
};

struct ClientServerStatus {
    std::string serverVersion;
    std::string stateDirectory;
    std::int64_t pid = 0;
    std::string startedAt;
    ClientNetworkPreferences bind;
    double uptimeSeconds = 0;
    ClientModelStatus model;
    std::optional<ClientCompositionStages> stages;
    ClientAuditLoggingSettings logging;
    ClientUpdaterStatus updater;
    ClientHardwareReport hardware;
    std::optional<ClientConcurrencyStats> concurrency;
    std::optional<std::string> orgPreamble;

    static ClientServerStatus fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientServerStatus&) const = default;
};

// One API key as the admin API lists it; identified by `id`. `scopes` may be missing in a body.
struct ClientAPIKeyPublic {
    std::string id;
    std::string label;
    std::string prefix;
    std::string createdAt;
    std::optional<std::string> lastRotatedAt;
    std::optional<std::string> revokedAt;
    std::optional<std::string> lastUsedAt;
    std::optional<std::string> lastClientIP;
    std::int64_t totalRequests = 0;
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    std::string status;  // "active" or "revoked" as the daemon words it; any text is kept
    std::optional<std::vector<ClientAPIKeyScope>> scopes;

    static ClientAPIKeyPublic fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientAPIKeyPublic&) const = default;
};

// A new or rotated key: the plaintext `key`, which no later answer repeats, and its record.
struct ClientCreatedAPIKey {
    std::string key;
    ClientAPIKeyPublic record;

    static ClientCreatedAPIKey fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientCreatedAPIKey&) const = default;
};

struct ClientOrgPreambleResponse {
    std::optional<std::string> preamble;
    std::int64_t maxLength = 0;

    static ClientOrgPreambleResponse fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientOrgPreambleResponse&) const = default;
};

struct ClientDiagnosticsResponse {
    std::string bundlePath;
    bool promptContentsIncluded = false;
    std::string message;

    static ClientDiagnosticsResponse fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const ClientDiagnosticsResponse&) const = default;
};

// A key list body: a JSON array of keys.
std::vector<ClientAPIKeyPublic> decodeAPIKeyList(const Json& json);

// ---- Hashing, in agreement with operator==

std::size_t hashValue(ClientAuditMode value);
std::size_t hashValue(ClientAPIKeyScope value);
std::size_t hashValue(const ClientNetworkPreferences& value);
std::size_t hashValue(const ClientModelMetadata& value);
std::size_t hashValue(const ClientModelSnapshot& value);
std::size_t hashValue(const ClientModelPinState& value);
std::size_t hashValue(const ClientModelStatus& value);
std::size_t hashValue(const ClientCompositionStages& value);
std::size_t hashValue(const ClientAuditLoggingSettings& value);
std::size_t hashValue(const ClientAppcastRelease& value);
std::size_t hashValue(const ClientUpdaterStatus& value);
std::size_t hashValue(const ClientUpdateCheckResponse& value);
std::size_t hashValue(const ClientUpdateDownloadResponse& value);
std::size_t hashValue(const ClientHardwareReport& value);
std::size_t hashValue(const ClientConcurrencyStats& value);
std::size_t hashValue(const ClientServerStatus& value);
std::size_t hashValue(const ClientAPIKeyPublic& value);
std::size_t hashValue(const ClientCreatedAPIKey& value);
std::size_t hashValue(const ClientOrgPreambleResponse& value);
std::size_t hashValue(const ClientDiagnosticsResponse& value);

// A hasher for unordered containers of any of the records.
struct ClientRecordHash {
    template <class T>
    std::size_t operator()(const T& value) const {
        return hashValue(value);
    }
};

}  // namespace brevon::app
