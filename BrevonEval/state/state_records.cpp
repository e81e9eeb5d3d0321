/*
 * Defines how the persistent server state is written as JSON and read back, from the enumeration
 * texts up to the whole state. Encoding and decoding both descend the same tree: the state calls
 * its key records, settings and model pins, and those call their snapshots and enumerations.
 * Decoders check for an object first and throw on the first missing or malformed member, so no
 * partly read record is returned. The enumeration and scope helpers are also used by the admin
 * bodies, so a changed text here alters the stored state and the admin API together.
 */
#include "BrevonEval/state/state_records.h"

#include "BrevonEval/state/internal/coding.h"

namespace brevon::state {

using internal::optionalRecord;
using internal::requiredRecord;
using internal::requiredRecordArray;
using internal::requireObject;
using json::optional;
using json::required;
using json::setOptional;

namespace {

// Shared failure of the enumeration decoders. Being noreturn, it can stand as their last statement
// without a return after it. The value is dumped as JSON, so the text loud under the key mode
// reads: key 'mode': "loud" is not one of "none", "privacy", "hash", "audit".
[[noreturn]] void throwUnknownCase(std::string_view key, const Json& value, std::string_view cases) {
    throw json::DecodeError("key '" + std::string(key) + "': " + value.dump() + " is not one of " + std::string(cases));
}

}  // namespace

// ---- Enumerations

std::string_view toString(AuditLogMode mode) {
    // There is no default case, which lets a compiler warn when a new mode lacks its text.
    switch (mode) {
        case AuditLogMode::none:
            return "none";
        case AuditLogMode::privacy:
            return "privacy";
        case AuditLogMode::hash:
            return "hash";
        case AuditLogMode::audit:
            return "audit";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; it is then
    // written as "none".
    return "none";
}

std::string_view toString(APIKeyScope scope) {
    switch (scope) {
        case APIKeyScope::inference:
            return "inference";
        case APIKeyScope::readonly:
            return "readonly";
    }
    // The same fallback for scopes: a value outside the enumerators reads as "inference".
    return "inference";
}

std::optional<AuditLogMode> parseAuditLogMode(std::string_view text) {
    // Compares with the output of toString, so each text is spelled in one place and parsing
    // cannot drift from writing. The match is exact, letter case included: "Audit" gives no value.
    // A new mode must join this list, or it could be written but not read back.
    for (const AuditLogMode mode :
         {AuditLogMode::none, AuditLogMode::privacy, AuditLogMode::hash, AuditLogMode::audit}) {
        if (toString(mode) == text) return mode;
    }
    return std::nullopt;
}

std::optional<APIKeyScope> parseAPIKeyScope(std::string_view text) {
    // Works like parseAuditLogMode, and a new scope has to be added to this list as well.
    for (const APIKeyScope scope : {APIKeyScope::inference, APIKeyScope::readonly}) {
        if (toString(scope) == text) return scope;
    }
    return std::nullopt;
}

Json toJson(AuditLogMode mode) { return std::string(toString(mode)); }

Json toJson(APIKeyScope scope) { return std::string(toString(scope)); }

// A wrong type and an unknown text end in the same error, since both fall through to the throw.
// The string test has to come first because get_ref on another JSON type would raise the library's
// own error instead of a DecodeError. The list of texts in the message is written by hand and must
// follow the enumeration.
AuditLogMode decodeAuditLogMode(const Json& value, std::string_view key) {
    if (value.is_string()) {
        if (const auto mode = parseAuditLogMode(value.get_ref<const std::string&>())) return *mode;
    }
    throwUnknownCase(key, value, "\"none\", \"privacy\", \"hash\", \"audit\"");
}

APIKeyScope decodeAPIKeyScope(const Json& value, std::string_view key) {
    if (value.is_string()) {
        if (const auto scope = parseAPIKeyScope(value.get_ref<const std::string&>())) return *scope;
    }
    throwUnknownCase(key, value, "\"inference\", \"readonly\"");
}

// Keeps the order and the repeats of the vector; sorting and deduplication happen in
// effectiveScopes, not here.
Json scopesToJson(const std::vector<APIKeyScope>& scopes) {
    Json array = Json::array();
    for (const APIKeyScope scope : scopes) array.push_back(toJson(scope));
    return array;
}

std::vector<APIKeyScope> decodeScopes(const Json& value, std::string_view key) {
    // Checked before the loop, so a single text such as "inference" without brackets is refused as
    // a wrong type instead of being read as a list of one.
    if (!value.is_array()) {
        throw json::DecodeError("key '" + std::string(key) + "': expected an array, found " +
                                json::describeType(value));
    }
    std::vector<APIKeyScope> scopes;
    scopes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The index goes into the key, so for ["inference", "admin"] the error names scopes[1] and
        // points at the bad element.
        scopes.push_back(decodeAPIKeyScope(value[i], std::string(key) + "[" + std::to_string(i) + "]"));
    }
    return scopes;
}

// ---- APIKeyRecord

Json APIKeyRecord::toJson() const {
    // The storage form of a key, with salt and secretHash included. Answers to clients use
    // APIKeyPublic, which has neither.
    Json json = Json::object();
    json["id"] = id;
    json["label"] = label;
    json["prefix"] = prefix;
    json["salt"] = salt;
    json["secretHash"] = secretHash;
    json["createdAt"] = createdAt;
    setOptional(json, "lastRotatedAt", lastRotatedAt);
    setOptional(json, "revokedAt", revokedAt);
    setOptional(json, "lastUsedAt", lastUsedAt);
    setOptional(json, "lastClientIP", lastClientIP);
    json["totalRequests"] = totalRequests;
    json["promptTokens"] = promptTokens;
    json["completionTokens"] = completionTokens;
    // An absent list is left out and an empty one is written as [], so the record reads back as it
    // was, although effectiveScopes treats the two alike.
    if (scopes) json["scopes"] = scopesToJson(*scopes);
    return json;
}

APIKeyRecord APIKeyRecord::fromJson(const Json& json) {
    requireObject(json, "APIKeyRecord");
    APIKeyRecord record;
    record.id = required<std::string>(json, "id");
    record.label = required<std::string>(json, "label");
    record.prefix = required<std::string>(json, "prefix");
    record.salt = required<std::string>(json, "salt");
    record.secretHash = required<std::string>(json, "secretHash");
    record.createdAt = required<std::string>(json, "createdAt");
    record.lastRotatedAt = optional<std::string>(json, "lastRotatedAt");
    record.revokedAt = optional<std::string>(json, "revokedAt");
    record.lastUsedAt = optional<std::string>(json, "lastUsedAt");
    record.lastClientIP = optional<std::string>(json, "lastClientIP");
    record.totalRequests = required<std::int64_t>(json, "totalRequests");
    record.promptTokens = required<std::int64_t>(json, "promptTokens");
    record.completionTokens = required<std::int64_t>(json, "completionTokens");
    // A stored record without scopes still loads and keeps the field unset; effectiveScopes later
    // grants it inference.
    if (const auto scopes = optional<Json>(json, "scopes")) record.scopes = decodeScopes(*scopes, "scopes");
    return record;
}

// ---- AuditLoggingSettings

Json AuditLoggingSettings::toJson() const {
    Json json = Json::object();
    // Qualified because the member toJson would otherwise hide the namespace function that takes a
    // mode.
    json["mode"] = state::toJson(mode);
    json["retentionDays"] = retentionDays;
    json["includePromptContentsInDiagnostics"] = includePromptContentsInDiagnostics;
    return json;
}

AuditLoggingSettings AuditLoggingSettings::fromJson(const Json& json) {
    requireObject(json, "AuditLoggingSettings");
    AuditLoggingSettings settings;
    // Unlike the update request, where the mode may be left out, the stored settings must name
    // one; no default is filled in here.
    settings.mode = decodeAuditLogMode(required<Json>(json, "mode"), "mode");
    settings.retentionDays = required<std::int64_t>(json, "retentionDays");
    settings.includePromptContentsInDiagnostics = required<bool>(json, "includePromptContentsInDiagnostics");
    return settings;
}

// ---- ModelSnapshot

Json ModelSnapshot::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["alias"] = alias;
    json["modelSha256"] = modelSha256;
    json["manifestPipelineVersion"] = manifestPipelineVersion;
    json["sourceBundlePath"] = sourceBundlePath;
    json["stagedBundlePath"] = stagedBundlePath;
    json["importedAt"] = importedAt;
    setOptional(json, "sourceAppVersion", sourceAppVersion);
    // Built as an object even when there are no checksums, because fromJson requires the member:
    // an empty map is written as {}.
    Json map = Json::object();
    for (const auto& [component, digest] : checksums) map[component] = digest;
    json["checksums"] = std::move(map);
    return json;
}

ModelSnapshot ModelSnapshot::fromJson(const Json& json) {
    requireObject(json, "ModelSnapshot");
    ModelSnapshot snapshot;
    snapshot.id = required<std::string>(json, "id");
    snapshot.alias = required<std::string>(json, "alias");
    snapshot.modelSha256 = required<std::string>(json, "modelSha256");
    snapshot.manifestPipelineVersion = required<std::int64_t>(json, "manifestPipelineVersion");
    snapshot.sourceBundlePath = required<std::string>(json, "sourceBundlePath");
    snapshot.stagedBundlePath = required<std::string>(json, "stagedBundlePath");
    snapshot.importedAt = required<std::string>(json, "importedAt");
    snapshot.sourceAppVersion = optional<std::string>(json, "sourceAppVersion");
    // Kept in a named local so that the iterators of the loop below stay valid while it runs.
    const Json map = required<Json>(json, "checksums");
    // The loop calls it.key(), which works only on object iterators, so an array or a text must be
    // refused first.
    if (!map.is_object()) {
        throw json::DecodeError("key 'checksums': expected an object, found " + json::describeType(map));
    }
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Looks the value up again through required, so a digest that is not a text fails in the
        // same way as any other member of the wrong type.
        snapshot.checksums[it.key()] = required<std::string>(map, it.key());
    }
    return snapshot;
}

// ---- ModelPinState

Json ModelPinState::toJson() const {
    Json json = Json::object();
    // Unset pins leave no member behind, in contrast to previous, which is written as [] when
    // there is no history.
    if (production) json["production"] = production->toJson();
    if (stagedUpdate) json["stagedUpdate"] = stagedUpdate->toJson();
    Json history = Json::array();
    // Snapshots keep the order of the vector, so the sequence of the history survives saving and
    // loading.
    for (const ModelSnapshot& snapshot : previous) history.push_back(snapshot.toJson());
    json["previous"] = std::move(history);
    return json;
}

ModelPinState ModelPinState::fromJson(const Json& json) {
    requireObject(json, "ModelPinState");
    ModelPinState pins;
    // A missing production or staged snapshot is a normal state and leaves the field empty, but a
    // snapshot that is present must decode completely.
    pins.production = optionalRecord<ModelSnapshot>(json, "production");
    pins.stagedUpdate = optionalRecord<ModelSnapshot>(json, "stagedUpdate");
    pins.previous = requiredRecordArray<ModelSnapshot>(json, "previous");
    return pins;
}

// ---- NetworkPreferences

Json NetworkPreferences::toJson() const {
    Json json = Json::object();
    json["bindHost"] = bindHost;
    json["bindPort"] = bindPort;
    json["lanEnabled"] = lanEnabled;
    setOptional(json, "mdnsName", mdnsName);
    // Both lists are written even when empty, since reading them back requires the members; the
    // update request has them as optional fields instead.
    json["corsAllowedOrigins"] = corsAllowedOrigins;
    json["ipAllowlist"] = ipAllowlist;
    return json;
}

NetworkPreferences NetworkPreferences::fromJson(const Json& json) {
    requireObject(json, "NetworkPreferences");
    NetworkPreferences preferences;
    // Every field but mdnsName must be present: stored preferences are a complete set, not a patch
    // over earlier ones.
    preferences.bindHost = required<std::string>(json, "bindHost");
    preferences.bindPort = required<std::int64_t>(json, "bindPort");
    preferences.lanEnabled = required<bool>(json, "lanEnabled");
    preferences.mdnsName = optional<std::string>(json, "mdnsName");
    preferences.corsAllowedOrigins = required<std::vector<std::string>>(json, "corsAllowedOrigins");
    preferences.ipAllowlist = required<std::vector<std::string>>(json, "ipAllowlist");
    return preferences;
}

// ---- UpdaterState

Json UpdaterState::toJson() const {
    Json json = Json::object();
    json["channel"] = channel;
    setOptional(json, "lastCheckedAt", lastCheckedAt);
    setOptional(json, "lastError", lastError);
    // The release is a nested record with its own coding, so it is tested by hand and encoded
    // through its toJson.
    if (availableUpdate) json["availableUpdate"] = availableUpdate->toJson();
    setOptional(json, "stagedDownloadPath", stagedDownloadPath);
    return json;
}

UpdaterState UpdaterState::fromJson(const Json& json) {
    requireObject(json, "UpdaterState");
    UpdaterState updater;
    updater.channel = required<std::string>(json, "channel");
    updater.lastCheckedAt = optional<std::string>(json, "lastCheckedAt");
    updater.lastError = optional<std::string>(json, "lastError");
    // No available update is an ordinary state and leaves the field unset; only the channel is
    // required of the updater.
    updater.availableUpdate = optionalRecord<AppcastRelease>(json, "availableUpdate");
    updater.stagedDownloadPath = optional<std::string>(json, "stagedDownloadPath");
    return updater;
}

// ---- ServerPersistentState

Json ServerPersistentState::toJson() const {
    Json json = Json::object();
    json["schemaVersion"] = schemaVersion;
    Json keys = Json::array();
    // Uses the full records and not the public views, because salt and hash are required when the
    // state is loaded again.
    for (const APIKeyRecord& record : apiKeys) keys.push_back(record.toJson());
    json["apiKeys"] = std::move(keys);
    json["logging"] = logging.toJson();
    json["model"] = model.toJson();
    json["network"] = network.toJson();
    json["updater"] = updater.toJson();
    setOptional(json, "orgPreamble", orgPreamble);
    return json;
}

ServerPersistentState ServerPersistentState::fromJson(const Json& json) {
    // The name passed here is a plain phrase instead of the type's name, as this is the outermost
    // value of the state.
    requireObject(json, "the state");
    ServerPersistentState state;
    // The version is carried along as a number; the members below are read in the same way
    // whatever it says.
    state.schemaVersion = required<std::int64_t>(json, "schemaVersion");
    // A single key record that fails to decode fails the whole load; records are not skipped one
    // by one.
    state.apiKeys = requiredRecordArray<APIKeyRecord>(json, "apiKeys");
    state.logging = requiredRecord<AuditLoggingSettings>(json, "logging");
    state.model = requiredRecord<ModelPinState>(json, "model");
    state.network = requiredRecord<NetworkPreferences>(json, "network");
    state.updater = requiredRecord<UpdaterState>(json, "updater");
    // The preamble is taken as stored, without trimming, and may be missing.
    state.orgPreamble = optional<std::string>(json, "orgPreamble");
    return state;
}

}  // namespace brevon::state
