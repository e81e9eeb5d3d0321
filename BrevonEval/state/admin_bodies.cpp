/*
 * Converts the admin API's request and answer bodies to JSON and back, and derives the outward
 * view of a key from its stored record. A record passes through publicView, which drops the
 * secrets and settles the scopes; the created-key answer and the state summary then nest that
 * view. Each decoder first insists on an object and then reads the members one by one, so a
 * failure throws before a half-filled body can be returned. Scope and mode texts go through the
 * shared coders of the state records, which keeps stored and admin JSON in the same spelling.
 */
#include "BrevonEval/state/admin_bodies.h"

#include "BrevonEval/state/internal/coding.h"

namespace brevon::state {

using internal::requiredRecord;
using internal::requiredRecordArray;
using internal::requireObject;
using json::optional;
using json::required;
using json::setOptional;

namespace {

// Works for a range of any type that has toJson. Starting from Json::array() makes an empty range
// come out as [], a present member that a decoder requiring an array can still read.
Json recordArray(const auto& records) {
    Json array = Json::array();
    for (const auto& record : records) array.push_back(record.toJson());
    return array;
}

}  // namespace

// Building a set drops repeats and sorts by enumerator value: a record listing readonly twice
// gives one readonly. An empty list gets the same default as an absent one, so a key never ends up
// with no scope at all.
std::set<APIKeyScope> effectiveScopes(const APIKeyRecord& record) {
    if (!record.scopes || record.scopes->empty()) return {APIKeyScope::inference};
    return {record.scopes->begin(), record.scopes->end()};
}

// Copies field by field on purpose of content: salt and secretHash have no place in the view. A
// field added to APIKeyRecord stays out of admin answers until a line is added here.
APIKeyPublic publicView(const APIKeyRecord& record) {
    APIKeyPublic view;
    view.id = record.id;
    view.label = record.label;
    view.prefix = record.prefix;
    view.createdAt = record.createdAt;
    view.lastRotatedAt = record.lastRotatedAt;
    view.revokedAt = record.revokedAt;
    view.lastUsedAt = record.lastUsedAt;
    view.lastClientIP = record.lastClientIP;
    view.totalRequests = record.totalRequests;
    view.promptTokens = record.promptTokens;
    view.completionTokens = record.completionTokens;
    // The presence of revokedAt alone decides; its text is not parsed or compared with the clock.
    view.status = record.revokedAt ? "revoked" : "active";
    // Going through the set is what gives the view its scopes once each and in ascending order.
    const std::set<APIKeyScope> scopes = effectiveScopes(record);
    view.scopes.assign(scopes.begin(), scopes.end());
    return view;
}

// ---- APIKeyPublic

Json APIKeyPublic::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["label"] = label;
    json["prefix"] = prefix;
    json["createdAt"] = createdAt;
    setOptional(json, "lastRotatedAt", lastRotatedAt);
    setOptional(json, "revokedAt", revokedAt);
    setOptional(json, "lastUsedAt", lastUsedAt);
    setOptional(json, "lastClientIP", lastClientIP);
    json["totalRequests"] = totalRequests;
    json["promptTokens"] = promptTokens;
    json["completionTokens"] = completionTokens;
    json["status"] = status;
    json["scopes"] = scopesToJson(scopes);
    return json;
}

// Rebuilds what toJson wrote, without deriving anything again: status is read as text and not
// recomputed from revokedAt, and decodeScopes keeps the order it finds. A view from publicView
// therefore compares equal after a round trip.
APIKeyPublic APIKeyPublic::fromJson(const Json& json) {
    requireObject(json, "APIKeyPublic");
    APIKeyPublic view;
    view.id = required<std::string>(json, "id");
    view.label = required<std::string>(json, "label");
    view.prefix = required<std::string>(json, "prefix");
    view.createdAt = required<std::string>(json, "createdAt");
    view.lastRotatedAt = optional<std::string>(json, "lastRotatedAt");
    view.revokedAt = optional<std::string>(json, "revokedAt");
    view.lastUsedAt = optional<std::string>(json, "lastUsedAt");
    view.lastClientIP = optional<std::string>(json, "lastClientIP");
    view.totalRequests = required<std::int64_t>(json, "totalRequests");
    view.promptTokens = required<std::int64_t>(json, "promptTokens");
    view.completionTokens = required<std::int64_t>(json, "completionTokens");
    view.status = required<std::string>(json, "status");
    view.scopes = decodeScopes(required<Json>(json, "scopes"), "scopes");
    return view;
}

// ---- CreatedAPIKeyResponse

Json CreatedAPIKeyResponse::toJson() const {
    Json json = Json::object();
    json["key"] = key;
    json["record"] = record.toJson();
    return json;
}

CreatedAPIKeyResponse CreatedAPIKeyResponse::fromJson(const Json& json) {
    requireObject(json, "CreatedAPIKeyResponse");
    CreatedAPIKeyResponse response;
    response.key = required<std::string>(json, "key");
    response.record = requiredRecord<APIKeyPublic>(json, "record");
    return response;
}

// ---- CreateAPIKeyRequest

Json CreateAPIKeyRequest::toJson() const {
    Json json = Json::object();
    setOptional(json, "label", label);
    // Written only when set, so "no scopes given" (no member) and "an empty list given" ([])
    // remain two different requests on the wire.
    if (scopes) json["scopes"] = scopesToJson(*scopes);
    return json;
}

CreateAPIKeyRequest CreateAPIKeyRequest::fromJson(const Json& json) {
    requireObject(json, "CreateAPIKeyRequest");
    CreateAPIKeyRequest request;
    request.label = optional<std::string>(json, "label");
    // An absent member leaves request.scopes unset, while [] sets it to an empty vector. One
    // unknown scope text fails the whole request.
    if (const auto scopes = optional<Json>(json, "scopes")) request.scopes = decodeScopes(*scopes, "scopes");
    return request;
}

// ---- UpdateLoggingSettingsRequest

Json UpdateLoggingSettingsRequest::toJson() const {
    Json json = Json::object();
    // The state:: qualifier is needed: inside this member function a plain toJson would find the
    // member, which takes no argument, and hide the namespace function.
    if (mode) json["mode"] = state::toJson(*mode);
    setOptional(json, "retentionDays", retentionDays);
    setOptional(json, "includePromptContentsInDiagnostics", includePromptContentsInDiagnostics);
    return json;
}

UpdateLoggingSettingsRequest UpdateLoggingSettingsRequest::fromJson(const Json& json) {
    requireObject(json, "UpdateLoggingSettingsRequest");
    UpdateLoggingSettingsRequest request;
    // The mode is fetched as raw JSON first, so that decodeAuditLogMode can name the key and list
    // the accepted texts when it rejects the value.
    if (const auto mode = optional<Json>(json, "mode")) request.mode = decodeAuditLogMode(*mode, "mode");
    request.retentionDays = optional<std::int64_t>(json, "retentionDays");
    request.includePromptContentsInDiagnostics = optional<bool>(json, "includePromptContentsInDiagnostics");
    return request;
}

// ---- UpdateNetworkPreferencesRequest

Json UpdateNetworkPreferencesRequest::toJson() const {
    Json json = Json::object();
    setOptional(json, "bindHost", bindHost);
    setOptional(json, "bindPort", bindPort);
    setOptional(json, "lanEnabled", lanEnabled);
    setOptional(json, "mdnsName", mdnsName);
    setOptional(json, "corsAllowedOrigins", corsAllowedOrigins);
    setOptional(json, "ipAllowlist", ipAllowlist);
    return json;
}

UpdateNetworkPreferencesRequest UpdateNetworkPreferencesRequest::fromJson(const Json& json) {
    requireObject(json, "UpdateNetworkPreferencesRequest");
    UpdateNetworkPreferencesRequest request;
    request.bindHost = optional<std::string>(json, "bindHost");
    request.bindPort = optional<std::int64_t>(json, "bindPort");
    request.lanEnabled = optional<bool>(json, "lanEnabled");
    request.mdnsName = optional<std::string>(json, "mdnsName");
    // For both lists an unset field and an empty vector differ: leaving the member out gives no
    // value, whereas [] gives a list with no entries.
    request.corsAllowedOrigins = optional<std::vector<std::string>>(json, "corsAllowedOrigins");
    request.ipAllowlist = optional<std::vector<std::string>>(json, "ipAllowlist");
    return request;
}

// ---- UpdateOrgPreambleRequest

Json UpdateOrgPreambleRequest::toJson() const {
    Json json = Json::object();
    setOptional(json, "preamble", preamble);
    return json;
}

UpdateOrgPreambleRequest UpdateOrgPreambleRequest::fromJson(const Json& json) {
    requireObject(json, "UpdateOrgPreambleRequest");
    // Aggregate initialization fills members by position, so a member added ahead of preamble
    // would change what this value lands in.
    return {optional<std::string>(json, "preamble")};
}

// ---- OrgPreambleResponse

Json OrgPreambleResponse::toJson() const {
    Json json = Json::object();
    setOptional(json, "preamble", preamble);
    json["maxLength"] = maxLength;
    return json;
}

OrgPreambleResponse OrgPreambleResponse::fromJson(const Json& json) {
    requireObject(json, "OrgPreambleResponse");
    OrgPreambleResponse response;
    response.preamble = optional<std::string>(json, "preamble");
    // Taken from the body rather than from kMaxLength, so a reader sees the limit that the sender
    // stated.
    response.maxLength = required<std::int64_t>(json, "maxLength");
    return response;
}

// ---- ServerStateSummary

Json ServerStateSummary::toJson() const {
    Json json = Json::object();
    // The elements are APIKeyPublic, not APIKeyRecord, so neither salts nor hashes reach this
    // array.
    json["apiKeys"] = recordArray(apiKeys);
    json["logging"] = logging.toJson();
    json["model"] = model.toJson();
    json["network"] = network.toJson();
    json["updater"] = updater.toJson();
    setOptional(json, "orgPreamble", orgPreamble);
    return json;
}

ServerStateSummary ServerStateSummary::fromJson(const Json& json) {
    requireObject(json, "ServerStateSummary");
    ServerStateSummary summary;
    // The nested records run their own fromJson, so one bad member deep inside a key or snapshot
    // fails the whole summary.
    summary.apiKeys = requiredRecordArray<APIKeyPublic>(json, "apiKeys");
    summary.logging = requiredRecord<AuditLoggingSettings>(json, "logging");
    summary.model = requiredRecord<ModelPinState>(json, "model");
    summary.network = requiredRecord<NetworkPreferences>(json, "network");
    summary.updater = requiredRecord<UpdaterState>(json, "updater");
    summary.orgPreamble = optional<std::string>(json, "orgPreamble");
    return summary;
}

// ---- AuthenticatedAPIKey

Json AuthenticatedAPIKey::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["label"] = label;
    json["prefix"] = prefix;
    // scopesToJson takes a vector, so the set is copied into a temporary one; its ascending order
    // carries over to the JSON array.
    json["scopes"] = scopesToJson({scopes.begin(), scopes.end()});
    return json;
}

AuthenticatedAPIKey AuthenticatedAPIKey::fromJson(const Json& json) {
    requireObject(json, "AuthenticatedAPIKey");
    AuthenticatedAPIKey key;
    key.id = required<std::string>(json, "id");
    key.label = required<std::string>(json, "label");
    key.prefix = required<std::string>(json, "prefix");
    // Held in a named vector because begin() and end() on the next line must come from the same
    // container; two separate decode calls would give iterators into different ones.
    const std::vector<APIKeyScope> scopes = decodeScopes(required<Json>(json, "scopes"), "scopes");
    // Repeats collapse here: ["inference", "inference"] becomes a set of one. An empty array stays
    // an empty set, as the {inference} default belongs to effectiveScopes, which works on records.
    key.scopes = {scopes.begin(), scopes.end()};
    return key;
}

}  // namespace brevon::state
