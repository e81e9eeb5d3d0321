#pragma once

// The records of "state.json" and their JSON coding.
//
// Coding rules shared by every record: the JSON key of a field is its name; required fields must be present,
// non-null and of the right type; optional fields read missing or null as absent and are left out when
// written; unknown members are ignored on reading and not written back. Reading fails with json::DecodeError
// naming the key path and the value concerned. Timestamps are ISO-8601 texts in UTC with milliseconds
// ("2025-03-01T09:30:00.123Z"), carried as plain text.
//
// A default-constructed record holds the default value where one exists; a default-constructed
// ServerPersistentState is the default state of a new daemon.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrevonEval/updates/appcast.h"
#include "support/json/json.h"

namespace brevon::state {

using json::Json;

// What the audit log records.
enum class AuditLogMode { none, privacy, hash, audit };

// What a key may do; `inference` admits the generating routes.
enum class APIKeyScope { inference, readonly };

// The JSON text of a case ("none", "inference", ...).
std::string_view toString(AuditLogMode mode);
std::string_view toString(APIKeyScope scope);

// The case named by a JSON text, or std::nullopt for any other text (exact, case-sensitive).
std::optional<AuditLogMode> parseAuditLogMode(std::string_view text);
std::optional<APIKeyScope> parseAPIKeyScope(std::string_view text);

// Enumeration coding: a JSON string naming a case; any other value fails with DecodeError naming `key`.
Json toJson(AuditLogMode mode);
Json toJson(APIKeyScope scope);
AuditLogMode decodeAuditLogMode(const Json& value, std::string_view key);
APIKeyScope decodeAPIKeyScope(const Json& value, std::string_view key);
Json scopesToJson(const std::vector<APIKeyScope>& scopes);
std::vector<APIKeyScope> decodeScopes(const Json& value, std::string_view key);

// One release of the update feed, kept whole as the available update.
using updates::AppcastRelease;

// One API key. The plaintext key is never stored: only its salted hash and display prefix.
struct APIKeyRecord {
    std::string id;  // upper-case UUID text
    std::string label;
    std::string prefix;  // display prefix of the plaintext key
    std::string salt;
    std::string secretHash;  // lower-case hex SHA-256 of salt + ":" + plaintext key
    std::string createdAt;
    std::optional<std::string> lastRotatedAt;
    std::optional<std::string> revokedAt;  // present: revoked, never authenticates
    std::optional<std::string> lastUsedAt;
    std::optional<std::string> lastClientIP;
    std::int64_t totalRequests = 0;
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    // Absent and empty both mean the single scope `inference`; each is kept as it is in the file.
    std::optional<std::vector<APIKeyScope>> scopes;

    Json toJson() const;
    static APIKeyRecord fromJson(const Json& json);
    bool operator==(const APIKeyRecord&) const = default;
};

struct AuditLoggingSettings {
    AuditLogMode mode = AuditLogMode::none;
    std::int64_t retentionDays = 30;
    bool includePromptContentsInDiagnostics = false;

    Json toJson() const;
    static AuditLoggingSettings fromJson(const Json& json);
    bool operator==(const AuditLoggingSettings&) const = default;
};

// One staged copy of the model bundle.
struct ModelSnapshot {
    std::string id;
    std::string alias;
    std::string modelSha256;
    std::int64_t manifestPipelineVersion = 0;
    std::string sourceBundlePath;
    std::string stagedBundlePath;
    std::string importedAt;
    std::optional<std::string> sourceAppVersion;
    std::map<std::string, std::string> checksums;  // component name -> lower-case hex SHA-256

    Json toJson() const;
    static ModelSnapshot fromJson(const Json& json);
    bool operator==(const ModelSnapshot&) const = default;
};

struct ModelPinState {
    std::optional<ModelSnapshot> production;
    std::optional<ModelSnapshot> stagedUpdate;
    std::vector<ModelSnapshot> previous;  // newest first, at most kMaxPreviousSnapshots

    static constexpr std::size_t kMaxPreviousSnapshots = 5;

    Json toJson() const;
    static ModelPinState fromJson(const Json& json);
    bool operator==(const ModelPinState&) const = default;
};

struct NetworkPreferences {
    std::string bindHost = "127.0.0.1";
    std::int64_t bindPort = 11434;
    bool lanEnabled = false;
    std::optional<std::string> mdnsName;
    std::vector<std::string> corsAllowedOrigins;
    std::vector<std::string> ipAllowlist;

    Json toJson() const;
    static NetworkPreferences fromJson(const Json& json);
    bool operator==(const NetworkPreferences&) const = default;
};

struct UpdaterState {
    std::string channel = "stable";
    std::optional<std::string> lastCheckedAt;
    std::optional<std::string> lastError;
    std::optional<AppcastRelease> availableUpdate;
    std::optional<std::string> stagedDownloadPath;

    Json toJson() const;
    static UpdaterState fromJson(const Json& json);
    bool operator==(const UpdaterState&) const = default;
};

// The root object of "state.json".
struct ServerPersistentState {
    static constexpr std::int64_t kCurrentSchemaVersion = 2;

    std::int64_t schemaVersion = kCurrentSchemaVersion;
    std::vector<APIKeyRecord> apiKeys;  // stored order; new keys at the end
    AuditLoggingSettings logging;
    ModelPinState model;
    NetworkPreferences network;
    UpdaterState updater;
    std::optional<std::string> orgPreamble;

    Json toJson() const;
    static ServerPersistentState fromJson(const Json& json);
    bool operator==(const ServerPersistentState&) const = default;
};

}  // namespace brevon::state
