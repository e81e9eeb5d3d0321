#pragma once

// The bodies that the state store's operations take and return, coded as JSON by the rules of the state
// records (state_records.h). Request bodies: every field optional, null counts as absent, unknown members
// ignored; only a non-object, a wrong type or an unknown enumeration text fails (json::DecodeError).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BrevonEval/state/state_records.h"

namespace brevon::state {

// The public view of one key; never carries the salt or the hash.
struct APIKeyPublic {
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
    std::string status;               // "active" or "revoked"
    std::vector<APIKeyScope> scopes;  // each once, ascending

    Json toJson() const;
    static APIKeyPublic fromJson(const Json& json);
    bool operator==(const APIKeyPublic&) const = default;
};

// The answer to key creation and rotation: the only body that ever carries a plaintext key.
struct CreatedAPIKeyResponse {
    std::string key;
    APIKeyPublic record;

    Json toJson() const;
    static CreatedAPIKeyResponse fromJson(const Json& json);
    bool operator==(const CreatedAPIKeyResponse&) const = default;
};

struct CreateAPIKeyRequest {
    std::optional<std::string> label;
    std::optional<std::vector<APIKeyScope>> scopes;

    Json toJson() const;
    static CreateAPIKeyRequest fromJson(const Json& json);
    bool operator==(const CreateAPIKeyRequest&) const = default;
};

struct UpdateLoggingSettingsRequest {
    std::optional<AuditLogMode> mode;
    std::optional<std::int64_t> retentionDays;
    std::optional<bool> includePromptContentsInDiagnostics;

    Json toJson() const;
    static UpdateLoggingSettingsRequest fromJson(const Json& json);
    bool operator==(const UpdateLoggingSettingsRequest&) const = default;
};

struct UpdateNetworkPreferencesRequest {
    std::optional<std::string> bindHost;
    std::optional<std::int64_t> bindPort;
    std::optional<bool> lanEnabled;
    std::optional<std::string> mdnsName;  // an empty text removes the stored name
    std::optional<std::vector<std::string>> corsAllowedOrigins;
    std::optional<std::vector<std::string>> ipAllowlist;

    Json toJson() const;
    static UpdateNetworkPreferencesRequest fromJson(const Json& json);
    bool operator==(const UpdateNetworkPreferencesRequest&) const = default;
};

struct UpdateOrgPreambleRequest {
    std::optional<std::string> preamble;  // absent, null or blank removes the stored preamble

    Json toJson() const;
    static UpdateOrgPreambleRequest fromJson(const Json& json);
    bool operator==(const UpdateOrgPreambleRequest&) const = default;
};

struct OrgPreambleResponse {
    static constexpr std::int64_t kMaxLength = 2000;  // user-perceived characters

    std::optional<std::string> preamble;  // trimmed; absent when none or blank
    std::int64_t maxLength = kMaxLength;

    Json toJson() const;
    static OrgPreambleResponse fromJson(const Json& json);
    bool operator==(const OrgPreambleResponse&) const = default;
};

// The whole state as the admin API shows it: no schema version, key views in place of key records.
struct ServerStateSummary {
    std::vector<APIKeyPublic> apiKeys;
    AuditLoggingSettings logging;
    ModelPinState model;
    NetworkPreferences network;
    UpdaterState updater;
    std::optional<std::string> orgPreamble;  // as stored, not trimmed

    Json toJson() const;
    static ServerStateSummary fromJson(const Json& json);
    bool operator==(const ServerStateSummary&) const = default;
};

// The identity of the key that authenticated a request, kept with the request by the gateway.
struct AuthenticatedAPIKey {
    std::string id;
    std::string label;
    std::string prefix;
    std::set<APIKeyScope> scopes;  // {inference} when the record has none

    Json toJson() const;
    static AuthenticatedAPIKey fromJson(const Json& json);
    bool operator==(const AuthenticatedAPIKey&) const = default;
};

// The view of a record: counters and times copied, status from `revokedAt`, scopes deduplicated and sorted
// (["inference"] when absent or empty).
APIKeyPublic publicView(const APIKeyRecord& record);

// The scopes a record has in effect: its own, or {inference} when absent or empty.
std::set<APIKeyScope> effectiveScopes(const APIKeyRecord& record);

}  // namespace brevon::state
