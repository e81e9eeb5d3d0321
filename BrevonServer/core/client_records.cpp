/*
 * Reads JSON bodies into typed records, writes them back and hashes them. Each fromJson checks
 * that it was given an object, fills a local record key by key and reaches nested records through
 * their own fromJson, so a DecodeError at any depth abandons the whole body. toJson walks the same
 * tree outwards, and hashValue folds the same fields through Hasher. The enumerations go through
 * two case tables and rawText, which decoding, encoding and hashing share. No call changes shared
 * state, so calls need no order. A new field must be added by hand to fromJson, toJson and
 * hashValue, while the defaulted equality picks it up by itself.
 */
#include "BrevonServer/core/client_records.h"

#include <array>

#include "support/json/records.h"

namespace brevon::app {

namespace {

using json::optional;
using json::optionalRecord;
using json::recordArray;
using json::required;
using json::requiredRecord;
using json::requiredRecordArray;
using json::requireObject;
using json::setOptional;

// The cases that decoding accepts, in the order that allClientAuditModes() hands out and error
// texts list. A new enumerator must be added here as well as in rawText; without the entry here
// its text would be refused on reading though it could still be written.
constexpr std::array kAuditModes{ClientAuditMode::none, ClientAuditMode::privacy, ClientAuditMode::hash,
                                 ClientAuditMode::audit};
// Plays the same part for scopes, and must likewise stay in declaration order.
constexpr std::array kScopes{ClientAPIKeyScope::inference, ClientAPIKeyScope::readonly};

// Finds the case whose rawText equals the JSON string exactly, so rawText is the one place where
// the texts are spelled. For key "mode", the value "Hash" matches nothing and throws: key 'mode':
// "Hash" is not one of "none", "privacy", "hash", "audit".
template <class Enum, std::size_t N>
Enum decodeCase(const Json& value, std::string_view key, const std::array<Enum, N>& cases) {
    // get_ref to a string needs a string value, so the type is tested first. A number or an object
    // skips the search and ends in the same error as an unknown text.
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        for (const Enum c : cases) {
            if (rawText(c) == text) return c;
        }
    }
    std::string names;
    // The separator is empty only while names is empty, so the list has no leading comma.
    for (const Enum c : cases) names += std::string(names.empty() ? "" : ", ") + "\"" + std::string(rawText(c)) + "\"";
    // dump() prints the value as JSON, which keeps the string "1" and the number 1 apart in the
    // message.
    throw json::DecodeError("key '" + std::string(key) + "': " + value.dump() + " is not one of " + names);
}

// Fetches the raw value first, so a missing or null mode fails in required() as a missing key, and
// decodeCase deals only with values that are there.
ClientAuditMode decodeAuditMode(const Json& object, std::string_view key) {
    return decodeCase(required<Json>(object, key), key, kAuditModes);
}

// Keeps three inputs apart: a missing or null key gives nothing, [] gives a present but empty
// list, and anything other than an array throws. toJson preserves the difference between the first
// two.
std::optional<std::vector<ClientAPIKeyScope>> optionalScopes(const Json& object, std::string_view key) {
    const std::optional<Json> value = optional<Json>(object, key);
    if (!value) return std::nullopt;
    if (!value->is_array()) {
        throw json::DecodeError("key '" + std::string(key) + "': expected an array, found " +
                                json::describeType(*value));
    }
    std::vector<ClientAPIKeyScope> scopes;
    for (std::size_t i = 0; i < value->size(); ++i) {
        // The index becomes part of the key, so in ["inference", "admin"] the second element fails
        // as 'scopes[1]'. The throw also drops the scopes gathered so far.
        scopes.push_back(decodeCase((*value)[i], std::string(key) + "[" + std::to_string(i) + "]", kScopes));
    }
    return scopes;
}

// Reads an object whose values are all strings. An empty object is accepted and gives an empty
// map; the key itself may not be missing.
std::map<std::string, std::string> requiredTextMap(const Json& object, std::string_view key) {
    const Json value = required<Json>(object, key);
    if (!value.is_object()) {
        throw json::DecodeError("key '" + std::string(key) + "': expected an object, found " +
                                json::describeType(value));
    }
    std::map<std::string, std::string> map;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.value().is_string()) {
            // Names the entry as well as the field: a number stored under "weights" in checksums
            // is reported as 'checksums.weights'.
            throw json::DecodeError("key '" + std::string(key) + "." + it.key() + "': expected a string, found " +
                                    json::describeType(it.value()));
        }
        map[it.key()] = it.value().get<std::string>();
    }
    return map;
}

// The counterpart of setOptional for nested records, which have to be turned into JSON by their
// own toJson. When the value is absent the key is not created at all.
template <class T>
void setOptionalRecord(Json& json, std::string_view key, const std::optional<T>& value) {
    if (value) json[std::string(key)] = value->toJson();
}

template <class T>
Json recordsToJson(const std::vector<T>& records) {
    // Starting from an array makes an empty vector come out as []. Left as a default Json it would
    // be null, which a required list does not accept when read back.
    Json array = Json::array();
    for (const T& record : records) array.push_back(record.toJson());
    return array;
}

// Order-sensitive combination of field hashes; the text map folds its pairs in key order, which std::map
// keeps whatever order they arrived in.
class Hasher {
public:
    // Reads the state without ending the chain, so further add() calls would continue from it.
    std::size_t value() const { return state_; }

    // Each step mixes the incoming hash with shifted copies of the state, which is what makes
    // order count: folding a then b generally differs from b then a. The additive constant lets a
    // zero hash change the state too. The arithmetic is unsigned, so overflow wraps and is well
    // defined.
    Hasher& add(std::size_t h) {
        state_ ^= h + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2);
        return *this;
    }
    // Texts must arrive as std::string. A plain char pointer would convert to bool before it
    // converted to std::string, and would be folded as a flag.
    Hasher& add(const std::string& text) { return add(std::hash<std::string>{}(text)); }
    // The explicit std::size_t selects the mixing overload above. A bare unsigned int would
    // convert equally well to several of the overloads and the call would be ambiguous.
    Hasher& add(bool flag) { return add(std::size_t{flag ? 1U : 2U}); }
    Hasher& add(std::int64_t number) { return add(std::hash<std::int64_t>{}(number)); }
    // 0.0 and -0.0 compare equal and so hash equal; a NaN equals nothing, so any hash will do.
    Hasher& add(double number) { return add(number == 0 ? std::size_t{0} : std::hash<double>{}(number)); }
    // Widening float to double is exact, so equal floats stay equal, and both zeros reach the zero
    // test of the double overload.
    Hasher& add(float number) { return add(static_cast<double>(number)); }
    // Hashes the raw text rather than the underlying number, so reordering the enumerators leaves
    // the hashes as they are.
    template <class E>
    requires std::is_enum_v<E> Hasher& add(E value) { return add(std::hash<std::string_view>{}(rawText(value))); }
    // Takes any type with a hashValue overload, hashes it with its own fresh Hasher and folds the
    // single result. Enumerations have hashValue too, but that function calls back into add(), so
    // they are kept out of this overload and go to the one above.
    template <class T>
    requires requires(const T& t) { hashValue(t); } &&(!std::is_enum_v<T>)Hasher& add(const T& record) {
        return add(hashValue(record));
    }
    template <class T>
    Hasher& add(const std::optional<T>& value) {
        // The presence flag is folded before the value so that neighbouring optional fields cannot
        // trade places unnoticed. Absent then "x" folds 2, 1, hash("x"), while "x" then absent
        // folds 1, hash("x"), 2.
        add(value.has_value());
        if (value) add(*value);
        return *this;
    }
    template <class T>
    Hasher& add(const std::vector<T>& values) {
        // The length marks where the list begins and ends. With two lists in a row, ["a"] and []
        // fold 1, hash("a"), 0, whereas [] and ["a"] fold 0, 1, hash("a"); without the lengths
        // both would fold just hash("a").
        add(static_cast<std::int64_t>(values.size()));
        for (const T& v : values) add(v);
        return *this;
    }
    Hasher& add(const std::map<std::string, std::string>& map) {
        // The entry count serves as the boundary here, as it does for lists; each pair then adds
        // its key before its text, so swapping the two changes the result.
        add(static_cast<std::int64_t>(map.size()));
        for (const auto& [key, text] : map) add(key).add(text);
        return *this;
    }

private:
    // Every hasher starts from this same state, which equal records need in order to end with
    // equal hashes.
    std::size_t state_ = 0x5bd1e995;
};

}  // namespace

// ---- Enumerations

std::string_view rawText(ClientAuditMode mode) {
    // There is no default case, so a compiler can warn when a new enumerator has no text. The
    // views returned point at string literals and stay valid for the whole run.
    switch (mode) {
        case ClientAuditMode::none:
            return "none";
        case ClientAuditMode::privacy:
            return "privacy";
        case ClientAuditMode::hash:
            return "hash";
        case ClientAuditMode::audit:
            return "audit";
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast.
    return "none";
}

std::string_view rawText(ClientAPIKeyScope scope) {
    // Tests for readonly alone, so every other value reads as "inference". A third scope would
    // need a branch of its own here before it could be written or matched.
    return scope == ClientAPIKeyScope::readonly ? "readonly" : "inference";
}

std::optional<ClientAuditMode> clientAuditMode(std::string_view text) {
    // The same exact search as decodeCase, but an unknown text gives nothing instead of throwing.
    // Case counts: "Audit" is not found.
    for (const ClientAuditMode mode : kAuditModes) {
        if (rawText(mode) == text) return mode;
    }
    return std::nullopt;
}

std::optional<ClientAPIKeyScope> clientAPIKeyScope(std::string_view text) {
    for (const ClientAPIKeyScope scope : kScopes) {
        if (rawText(scope) == text) return scope;
    }
    return std::nullopt;
}

// The spans look into the constant tables, which have static storage, so callers may keep them
// without copying.
std::span<const ClientAuditMode> allClientAuditModes() { return kAuditModes; }
std::span<const ClientAPIKeyScope> allClientAPIKeyScopes() { return kScopes; }

// ---- ClientNetworkPreferences

ClientNetworkPreferences ClientNetworkPreferences::fromJson(const Json& json) {
    // Checked before any key is looked up. The fields are then read in the order written, so when
    // several are wrong the error names the first one in this order.
    requireObject(json, "ClientNetworkPreferences");
    ClientNetworkPreferences r;
    r.bindHost = required<std::string>(json, "bindHost");
    // Taken as any int64 whole number; this record applies no port range, so 70000 decodes as it
    // stands.
    r.bindPort = required<std::int64_t>(json, "bindPort");
    r.lanEnabled = required<bool>(json, "lanEnabled");
    r.mdnsName = optional<std::string>(json, "mdnsName");
    r.corsAllowedOrigins = required<std::vector<std::string>>(json, "corsAllowedOrigins");
    r.ipAllowlist = required<std::vector<std::string>>(json, "ipAllowlist");
    return r;
}

Json ClientNetworkPreferences::toJson() const {
    Json json = Json::object();
    json["bindHost"] = bindHost;
    json["bindPort"] = bindPort;
    json["lanEnabled"] = lanEnabled;
    // Left out when absent, which optional() reads back as absent, so writing and reading again
    // gives an equal record.
    setOptional(json, "mdnsName", mdnsName);
    json["corsAllowedOrigins"] = corsAllowedOrigins;
    json["ipAllowlist"] = ipAllowlist;
    return json;
}

// Uses the same fields as operator==. Leaving one out would still keep equal records on equal
// hashes, but records differing only in that field would collide; folding something that equality
// ignores would break the agreement.
std::size_t hashValue(const ClientNetworkPreferences& v) {
    return Hasher()
        .add(v.bindHost)
        .add(v.bindPort)
        .add(v.lanEnabled)
        .add(v.mdnsName)
        .add(v.corsAllowedOrigins)
        .add(v.ipAllowlist)
        .value();
}

// ---- ClientModelMetadata

ClientModelMetadata ClientModelMetadata::fromJson(const Json& json) {
    requireObject(json, "ClientModelMetadata");
    ClientModelMetadata r;
    r.id = required<std::string>(json, "id");
    // Both alias fields are read independently: productionAlias is not checked against this list,
    // and the list may be empty.
    r.aliases = required<std::vector<std::string>>(json, "aliases");
    r.productionAlias = required<std::string>(json, "productionAlias");
    r.modelSha256 = required<std::string>(json, "modelSha256");
    r.manifestPipelineVersion = required<std::int64_t>(json, "manifestPipelineVersion");
    r.sourceAppVersion = optional<std::string>(json, "sourceAppVersion");
    r.stagedBundlePath = required<std::string>(json, "stagedBundlePath");
    // Kept, compared and hashed as text, so two spellings of the same instant count as different
    // values.
    r.importedAt = required<std::string>(json, "importedAt");
    return r;
}

Json ClientModelMetadata::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["aliases"] = aliases;
    json["productionAlias"] = productionAlias;
    json["modelSha256"] = modelSha256;
    json["manifestPipelineVersion"] = manifestPipelineVersion;
    setOptional(json, "sourceAppVersion", sourceAppVersion);
    json["stagedBundlePath"] = stagedBundlePath;
    json["importedAt"] = importedAt;
    return json;
}

std::size_t hashValue(const ClientModelMetadata& v) {
    return Hasher()
        .add(v.id)
        .add(v.aliases)
        .add(v.productionAlias)
        .add(v.modelSha256)
        .add(v.manifestPipelineVersion)
        .add(v.sourceAppVersion)
        .add(v.stagedBundlePath)
        .add(v.importedAt)
        .value();
}

// ---- ClientModelSnapshot

ClientModelSnapshot ClientModelSnapshot::fromJson(const Json& json) {
    // Close to ClientModelMetadata but not interchangeable with it: this record needs a single
    // "alias", a "sourceBundlePath" and "checksums". A metadata body without them fails at
    // "alias", the first of these to be read.
    requireObject(json, "ClientModelSnapshot");
    ClientModelSnapshot r;
    r.id = required<std::string>(json, "id");
    r.alias = required<std::string>(json, "alias");
    r.modelSha256 = required<std::string>(json, "modelSha256");
    r.manifestPipelineVersion = required<std::int64_t>(json, "manifestPipelineVersion");
    r.sourceBundlePath = required<std::string>(json, "sourceBundlePath");
    r.stagedBundlePath = required<std::string>(json, "stagedBundlePath");
    r.importedAt = required<std::string>(json, "importedAt");
    r.sourceAppVersion = optional<std::string>(json, "sourceAppVersion");
    r.checksums = requiredTextMap(json, "checksums");
    return r;
}

Json ClientModelSnapshot::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["alias"] = alias;
    json["modelSha256"] = modelSha256;
    json["manifestPipelineVersion"] = manifestPipelineVersion;
    json["sourceBundlePath"] = sourceBundlePath;
    json["stagedBundlePath"] = stagedBundlePath;
    json["importedAt"] = importedAt;
    setOptional(json, "sourceAppVersion", sourceAppVersion);
    // Begins as an object so that a record without checksums writes {}, which requiredTextMap
    // accepts. A null in its place would fail on reading.
    Json map = Json::object();
    for (const auto& [name, digest] : checksums) map[name] = digest;
    json["checksums"] = std::move(map);
    return json;
}

std::size_t hashValue(const ClientModelSnapshot& v) {
    return Hasher()
        .add(v.id)
        .add(v.alias)
        .add(v.modelSha256)
        .add(v.manifestPipelineVersion)
        .add(v.sourceBundlePath)
        .add(v.stagedBundlePath)
        .add(v.importedAt)
        .add(v.sourceAppVersion)
        .add(v.checksums)
        .value();
}

// ---- ClientModelPinState

ClientModelPinState ClientModelPinState::fromJson(const Json& json) {
    requireObject(json, "ClientModelPinState");
    ClientModelPinState r;
    // Absence is allowed but damage is not: a missing or null production gives nothing, while an
    // object lacking, say, its "id" fails the whole pin state.
    r.production = optionalRecord<ClientModelSnapshot>(json, "production");
    r.stagedUpdate = optionalRecord<ClientModelSnapshot>(json, "stagedUpdate");
    // The key must be present even when there is no history, as []. The order is kept as received,
    // since nothing here sorts it, and both equality and hash depend on it.
    r.previous = requiredRecordArray<ClientModelSnapshot>(json, "previous");
    return r;
}

Json ClientModelPinState::toJson() const {
    Json json = Json::object();
    setOptionalRecord(json, "production", production);
    setOptionalRecord(json, "stagedUpdate", stagedUpdate);
    json["previous"] = recordsToJson(previous);
    return json;
}

std::size_t hashValue(const ClientModelPinState& v) {
    // production and stagedUpdate have the same type; their fixed places in the chain and their
    // presence flags tell a snapshot in one from the same snapshot in the other.
    return Hasher().add(v.production).add(v.stagedUpdate).add(v.previous).value();
}

// ---- ClientModelStatus

ClientModelStatus ClientModelStatus::fromJson(const Json& json) {
    requireObject(json, "ClientModelStatus");
    ClientModelStatus r;
    r.running = optionalRecord<ClientModelMetadata>(json, "running");
    r.detectedSource = optionalRecord<ClientModelMetadata>(json, "detectedSource");
    // Required although its own snapshots may be absent; the smallest body it accepts is
    // {"previous": []}.
    r.pinState = requiredRecord<ClientModelPinState>(json, "pinState");
    // Both flags are read as sent, not worked out from the records above, so updateAvailable can
    // be true while detectedSource is absent.
    r.updateAvailable = required<bool>(json, "updateAvailable");
    r.restartRequired = required<bool>(json, "restartRequired");
    return r;
}

Json ClientModelStatus::toJson() const {
    Json json = Json::object();
    setOptionalRecord(json, "running", running);
    setOptionalRecord(json, "detectedSource", detectedSource);
    json["pinState"] = pinState.toJson();
    json["updateAvailable"] = updateAvailable;
    json["restartRequired"] = restartRequired;
    return json;
}

std::size_t hashValue(const ClientModelStatus& v) {
    return Hasher()
        .add(v.running)
        .add(v.detectedSource)
        .add(v.pinState)
        .add(v.updateAvailable)
        .add(v.restartRequired)
        .value();
}

// ---- ClientCompositionStages

ClientCompositionStages ClientCompositionStages::fromJson(const Json& json) {
    requireObject(json, "ClientCompositionStages");
    ClientCompositionStages r;
    r.adapterApplied = required<bool>(json, "adapterApplied");
    r.softPromptApplied = required<bool>(json, "softPromptApplied");
    // The applied flags and the optional details beside them are independent here: steeringApplied
    // may be true with no steeringMode, and the reverse also decodes.
    r.steeringApplied = required<bool>(json, "steeringApplied");
    r.steeringMode = optional<std::string>(json, "steeringMode");
    r.steeringAlpha = optional<float>(json, "steeringAlpha");
    r.systemPromptApplied = required<bool>(json, "systemPromptApplied");
    r.systemPromptChars = optional<std::int64_t>(json, "systemPromptChars");
    return r;
}

Json ClientCompositionStages::toJson() const {
    Json json = Json::object();
    json["adapterApplied"] = adapterApplied;
    json["softPromptApplied"] = softPromptApplied;
    json["steeringApplied"] = steeringApplied;
    setOptional(json, "steeringMode", steeringMode);
    // Goes through jsonFloat instead of setOptional because the field is a float. Plain widening
    // to double would turn 0.1f into 0.10000000149011612 in the output.
    if (steeringAlpha) json["steeringAlpha"] = json::jsonFloat(*steeringAlpha);
    json["systemPromptApplied"] = systemPromptApplied;
    setOptional(json, "systemPromptChars", systemPromptChars);
    return json;
}

std::size_t hashValue(const ClientCompositionStages& v) {
    return Hasher()
        .add(v.adapterApplied)
        .add(v.softPromptApplied)
        .add(v.steeringApplied)
        .add(v.steeringMode)
        .add(v.steeringAlpha)
        .add(v.systemPromptApplied)
        .add(v.systemPromptChars)
        .value();
}

// ---- ClientAuditLoggingSettings

ClientAuditLoggingSettings ClientAuditLoggingSettings::fromJson(const Json& json) {
    requireObject(json, "ClientAuditLoggingSettings");
    ClientAuditLoggingSettings r;
    // An unknown mode text fails this record and with it any ClientServerStatus that contains it.
    // A mode the daemon is to send must therefore be known to kAuditModes first.
    r.mode = decodeAuditMode(json, "mode");
    r.retentionDays = required<std::int64_t>(json, "retentionDays");
    r.includePromptContentsInDiagnostics = required<bool>(json, "includePromptContentsInDiagnostics");
    return r;
}

Json ClientAuditLoggingSettings::toJson() const {
    Json json = Json::object();
    // The inverse of decodeAuditMode: the text goes out, never the enumerator's number.
    json["mode"] = std::string(rawText(mode));
    json["retentionDays"] = retentionDays;
    json["includePromptContentsInDiagnostics"] = includePromptContentsInDiagnostics;
    return json;
}

std::size_t hashValue(const ClientAuditLoggingSettings& v) {
    return Hasher().add(v.mode).add(v.retentionDays).add(v.includePromptContentsInDiagnostics).value();
}

// ---- ClientAppcastRelease

ClientAppcastRelease ClientAppcastRelease::fromJson(const Json& json) {
    requireObject(json, "ClientAppcastRelease");
    ClientAppcastRelease r;
    r.version = required<std::string>(json, "version");
    r.publishedAt = required<std::string>(json, "publishedAt");
    r.minimumServerVersion = optional<std::string>(json, "minimumServerVersion");
    r.pkgURL = required<std::string>(json, "pkgURL");
    // The digest and the signature are carried as received; decoding checks only that they are
    // strings.
    r.pkgSha256 = required<std::string>(json, "pkgSha256");
    // Absent means that no size was given, which stays distinct from a size of 0 in equality, hash
    // and output.
    r.pkgSize = optional<std::int64_t>(json, "pkgSize");
    r.releaseNotesURL = optional<std::string>(json, "releaseNotesURL");
    r.releaseNotes = optional<std::string>(json, "releaseNotes");
    r.signature = required<std::string>(json, "signature");
    return r;
}

Json ClientAppcastRelease::toJson() const {
    Json json = Json::object();
    json["version"] = version;
    json["publishedAt"] = publishedAt;
    setOptional(json, "minimumServerVersion", minimumServerVersion);
    json["pkgURL"] = pkgURL;
    json["pkgSha256"] = pkgSha256;
    setOptional(json, "pkgSize", pkgSize);
    setOptional(json, "releaseNotesURL", releaseNotesURL);
    setOptional(json, "releaseNotes", releaseNotes);
    json["signature"] = signature;
    return json;
}

std::size_t hashValue(const ClientAppcastRelease& v) {
    return Hasher()
        .add(v.version)
        .add(v.publishedAt)
        .add(v.minimumServerVersion)
        .add(v.pkgURL)
        .add(v.pkgSha256)
        .add(v.pkgSize)
        .add(v.releaseNotesURL)
        .add(v.releaseNotes)
        .add(v.signature)
        .value();
}

// ---- ClientUpdaterStatus

ClientUpdaterStatus ClientUpdaterStatus::fromJson(const Json& json) {
    requireObject(json, "ClientUpdaterStatus");
    ClientUpdaterStatus r;
    r.enabled = required<bool>(json, "enabled");
    r.channel = required<std::string>(json, "channel");
    r.current = required<std::string>(json, "current");
    r.lastCheckedAt = optional<std::string>(json, "lastCheckedAt");
    // An error reported as data: a body with lastError set decodes normally and throws nothing.
    r.lastError = optional<std::string>(json, "lastError");
    // A release that is present must be complete, so one without its "signature" makes the whole
    // updater status fail.
    r.availableUpdate = optionalRecord<ClientAppcastRelease>(json, "availableUpdate");
    r.stagedDownloadPath = optional<std::string>(json, "stagedDownloadPath");
    return r;
}

Json ClientUpdaterStatus::toJson() const {
    Json json = Json::object();
    json["enabled"] = enabled;
    json["channel"] = channel;
    json["current"] = current;
    setOptional(json, "lastCheckedAt", lastCheckedAt);
    setOptional(json, "lastError", lastError);
    setOptionalRecord(json, "availableUpdate", availableUpdate);
    setOptional(json, "stagedDownloadPath", stagedDownloadPath);
    return json;
}

std::size_t hashValue(const ClientUpdaterStatus& v) {
    return Hasher()
        .add(v.enabled)
        .add(v.channel)
        .add(v.current)
        .add(v.lastCheckedAt)
        .add(v.lastError)
        .add(v.availableUpdate)
        .add(v.stagedDownloadPath)
        .value();
}

// ---- ClientUpdateCheckResponse

ClientUpdateCheckResponse ClientUpdateCheckResponse::fromJson(const Json& json) {
    requireObject(json, "ClientUpdateCheckResponse");
    ClientUpdateCheckResponse r;
    // The status is required even when error is set, so a failed check still has to bring a full
    // updater status along with its message.
    r.status = requiredRecord<ClientUpdaterStatus>(json, "status");
    r.error = optional<std::string>(json, "error");
    return r;
}

Json ClientUpdateCheckResponse::toJson() const {
    Json json = Json::object();
    json["status"] = status.toJson();
    setOptional(json, "error", error);
    return json;
}

std::size_t hashValue(const ClientUpdateCheckResponse& v) { return Hasher().add(v.status).add(v.error).value(); }

// ---- ClientUpdateDownloadResponse

ClientUpdateDownloadResponse ClientUpdateDownloadResponse::fromJson(const Json& json) {
    requireObject(json, "ClientUpdateDownloadResponse");
    ClientUpdateDownloadResponse r;
    r.stagedDownloadPath = required<std::string>(json, "stagedDownloadPath");
    r.version = required<std::string>(json, "version");
    r.pkgSha256 = required<std::string>(json, "pkgSha256");
    // false is an ordinary value here and decodes without an error, so callers have to look at the
    // flag themselves.
    r.verified = required<bool>(json, "verified");
    r.message = required<std::string>(json, "message");
    return r;
}

Json ClientUpdateDownloadResponse::toJson() const {
    Json json = Json::object();
    json["stagedDownloadPath"] = stagedDownloadPath;
    json["version"] = version;
    json["pkgSha256"] = pkgSha256;
    json["verified"] = verified;
    json["message"] = message;
    return json;
}

std::size_t hashValue(const ClientUpdateDownloadResponse& v) {
    return Hasher().add(v.stagedDownloadPath).add(v.version).add(v.pkgSha256).add(v.verified).add(v.message).value();
}

// ---- ClientHardwareReport

ClientHardwareReport ClientHardwareReport::fromJson(const Json& json) {
    requireObject(json, "ClientHardwareReport");
    ClientHardwareReport r;
    r.macOSVersion = required<std::string>(json, "macOSVersion");
    r.macOSBuild = required<std::string>(json, "macOSBuild");
    r.cpuBrand = required<std::string>(json, "cpuBrand");
    r.cpuCores = required<std::int64_t>(json, "cpuCores");
    r.totalMemoryBytes = required<std::int64_t>(json, "totalMemoryBytes");
    // Read separately from totalMemoryBytes, with no check that the two agree. Being a double it
    // accepts 16 as well as 16.5, whereas a byte count of 16.5 would fail.
    r.totalMemoryGB = required<double>(json, "totalMemoryGB");
    r.freeDiskBytes = optional<std::int64_t>(json, "freeDiskBytes");
    r.isAppleSilicon = required<bool>(json, "isAppleSilicon");
    r.hostname = required<std::string>(json, "hostname");
    // Not tied to isAppleSilicon: either may be set without the other.
    r.appleSiliconChip = optional<std::string>(json, "appleSiliconChip");
    r.chipTier = required<std::string>(json, "chipTier");
    r.supportLevel = required<std::string>(json, "supportLevel");
    r.supportNotes = required<std::vector<std::string>>(json, "supportNotes");
    r.recommendedConcurrency = required<std::int64_t>(json, "recommendedConcurrency");
    r.recommendedMaxQueueDepth = required<std::int64_t>(json, "recommendedMaxQueueDepth");
    return r;
}

Json ClientHardwareReport::toJson() const {
    Json json = Json::object();
    json["macOSVersion"] = macOSVersion;
    json["macOSBuild"] = macOSBuild;
    json["cpuBrand"] = cpuBrand;
    json["cpuCores"] = cpuCores;
    json["totalMemoryBytes"] = totalMemoryBytes;
    json["totalMemoryGB"] = totalMemoryGB;
    setOptional(json, "freeDiskBytes", freeDiskBytes);
    json["isAppleSilicon"] = isAppleSilicon;
    json["hostname"] = hostname;
    setOptional(json, "appleSiliconChip", appleSiliconChip);
    json["chipTier"] = chipTier;
    json["supportLevel"] = supportLevel;
    json["supportNotes"] = supportNotes;
    json["recommendedConcurrency"] = recommendedConcurrency;
    json["recommendedMaxQueueDepth"] = recommendedMaxQueueDepth;
    return json;
}

std::size_t hashValue(const ClientHardwareReport& v) {
    // totalMemoryGB takes the double overload of add(), the other numbers the int64 one;
    // freeDiskBytes also folds its presence flag.
    return Hasher()
        .add(v.macOSVersion)
        .add(v.macOSBuild)
        .add(v.cpuBrand)
        .add(v.cpuCores)
        .add(v.totalMemoryBytes)
        .add(v.totalMemoryGB)
        .add(v.freeDiskBytes)
        .add(v.isAppleSilicon)
        .add(v.hostname)
        .add(v.appleSiliconChip)
        .add(v.chipTier)
        .add(v.supportLevel)
        .add(v.supportNotes)
        .add(v.recommendedConcurrency)
        .add(v.recommendedMaxQueueDepth)
        .value();
}

// ---- ClientConcurrencyStats

ClientConcurrencyStats ClientConcurrencyStats::fromJson(const Json& json) {
    requireObject(json, "ClientConcurrencyStats");
    ClientConcurrencyStats r;
    // The counters are taken as sent, with no check that inFlight stays within maxConcurrency or
    // queued within maxQueueDepth.
    r.maxConcurrency = required<std::int64_t>(json, "maxConcurrency");
    r.maxQueueDepth = required<std::int64_t>(json, "maxQueueDepth");
    r.inFlight = required<std::int64_t>(json, "inFlight");
    r.queued = required<std::int64_t>(json, "queued");
    r.totalCompleted = required<std::int64_t>(json, "totalCompleted");
    r.totalRejected = required<std::int64_t>(json, "totalRejected");
    return r;
}

Json ClientConcurrencyStats::toJson() const {
    Json json = Json::object();
    json["maxConcurrency"] = maxConcurrency;
    json["maxQueueDepth"] = maxQueueDepth;
    json["inFlight"] = inFlight;
    json["queued"] = queued;
    json["totalCompleted"] = totalCompleted;
    json["totalRejected"] = totalRejected;
    return json;
}

std::size_t hashValue(const ClientConcurrencyStats& v) {
    return Hasher()
        .add(v.maxConcurrency)
        .add(v.maxQueueDepth)
        .add(v.inFlight)
        .add(v.queued)
        .add(v.totalCompleted)
        .add(v.totalRejected)
        .value();
}

// ---- ClientServerStatus

ClientServerStatus ClientServerStatus::fromJson(const Json& json) {
    requireObject(json, "ClientServerStatus");
    ClientServerStatus r;
    r.serverVersion = required<std::string>(json, "serverVersion");
    r.stateDirectory = required<std::string>(json, "stateDirectory");
    r.pid = required<std::int64_t>(json, "pid");
    r.startedAt = required<std::string>(json, "startedAt");
    // Nested records decode here in turn, and the first failure ends the whole status. Of the
    // records directly inside it only stages and concurrency may be missing; the rest must be
    // present and complete.
    r.bind = requiredRecord<ClientNetworkPreferences>(json, "bind");
    r.uptimeSeconds = required<double>(json, "uptimeSeconds");
    r.model = requiredRecord<ClientModelStatus>(json, "model");
    r.stages = optionalRecord<ClientCompositionStages>(json, "stages");
    r.logging = requiredRecord<ClientAuditLoggingSettings>(json, "logging");
    r.updater = requiredRecord<ClientUpdaterStatus>(json, "updater");
    r.hardware = requiredRecord<ClientHardwareReport>(json, "hardware");
    r.concurrency = optionalRecord<ClientConcurrencyStats>(json, "concurrency");
    r.orgPreamble = optional<std::string>(json, "orgPreamble");
    return r;
}

Json ClientServerStatus::toJson() const {
    Json json = Json::object();
    json["serverVersion"] = serverVersion;
    json["stateDirectory"] = stateDirectory;
    json["pid"] = pid;
    json["startedAt"] = startedAt;
    json["bind"] = bind.toJson();
    json["uptimeSeconds"] = uptimeSeconds;
    json["model"] = model.toJson();
    // An absent record leaves its key out, matching the optionalRecord call that reads it; the
    // plain toJson calls around it write their keys unconditionally.
    setOptionalRecord(json, "stages", stages);
    json["logging"] = logging.toJson();
    json["updater"] = updater.toJson();
    json["hardware"] = hardware.toJson();
    setOptionalRecord(json, "concurrency", concurrency);
    setOptional(json, "orgPreamble", orgPreamble);
    return json;
}

std::size_t hashValue(const ClientServerStatus& v) {
    // uptimeSeconds takes part in the hash as it does in equality, so two statuses of an otherwise
    // unchanged server are unequal once it has moved. Compare the parts of interest to detect a
    // real change.
    return Hasher()
        .add(v.serverVersion)
        .add(v.stateDirectory)
        .add(v.pid)
        .add(v.startedAt)
        .add(v.bind)
        .add(v.uptimeSeconds)
        .add(v.model)
        .add(v.stages)
        .add(v.logging)
        .add(v.updater)
        .add(v.hardware)
        .add(v.concurrency)
        .add(v.orgPreamble)
        .value();
}

// ---- ClientAPIKeyPublic

ClientAPIKeyPublic ClientAPIKeyPublic::fromJson(const Json& json) {
    requireObject(json, "ClientAPIKeyPublic");
    ClientAPIKeyPublic r;
    r.id = required<std::string>(json, "id");
    r.label = required<std::string>(json, "label");
    r.prefix = required<std::string>(json, "prefix");
    r.createdAt = required<std::string>(json, "createdAt");
    r.lastRotatedAt = optional<std::string>(json, "lastRotatedAt");
    r.revokedAt = optional<std::string>(json, "revokedAt");
    r.lastUsedAt = optional<std::string>(json, "lastUsedAt");
    r.lastClientIP = optional<std::string>(json, "lastClientIP");
    r.totalRequests = required<std::int64_t>(json, "totalRequests");
    r.promptTokens = required<std::int64_t>(json, "promptTokens");
    r.completionTokens = required<std::int64_t>(json, "completionTokens");
    // Free text, not checked against revokedAt, so the two can disagree in a decoded record.
    r.status = required<std::string>(json, "status");
    r.scopes = optionalScopes(json, "scopes");
    return r;
}

Json ClientAPIKeyPublic::toJson() const {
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
    // Tests presence, not emptiness: a present but empty list is written as [], so it does not
    // turn into an absent one when read back.
    if (scopes) {
        Json array = Json::array();
        for (const ClientAPIKeyScope scope : *scopes) array.push_back(std::string(rawText(scope)));
        json["scopes"] = std::move(array);
    }
    return json;
}

std::size_t hashValue(const ClientAPIKeyPublic& v) {
    // Covers the usage counters and lastUsedAt too, so a key that has been used since is a
    // different value with the same id. Code that follows one key across lists should match on id.
    return Hasher()
        .add(v.id)
        .add(v.label)
        .add(v.prefix)
        .add(v.createdAt)
        .add(v.lastRotatedAt)
        .add(v.revokedAt)
        .add(v.lastUsedAt)
        .add(v.lastClientIP)
        .add(v.totalRequests)
        .add(v.promptTokens)
        .add(v.completionTokens)
        .add(v.status)
        .add(v.scopes)
        .value();
}

std::vector<ClientAPIKeyPublic> decodeAPIKeyList(const Json& json) {
    // The array is the body itself, so "keys" is not a member to look up, unlike "previous" in the
    // pin state. One bad key fails the whole list, and an empty array gives an empty vector.
    return recordArray<ClientAPIKeyPublic>(json, "keys");
}

// ---- ClientCreatedAPIKey

ClientCreatedAPIKey ClientCreatedAPIKey::fromJson(const Json& json) {
    requireObject(json, "ClientCreatedAPIKey");
    ClientCreatedAPIKey r;
    // Holds the plaintext, and toJson writes it out again, so the JSON made from this record is as
    // sensitive as the record itself.
    r.key = required<std::string>(json, "key");
    r.record = requiredRecord<ClientAPIKeyPublic>(json, "record");
    return r;
}

Json ClientCreatedAPIKey::toJson() const {
    Json json = Json::object();
    json["key"] = key;
    json["record"] = record.toJson();
    return json;
}

// The plaintext key counts as well as the record, so two answers with the same record but
// different keys are unequal.
std::size_t hashValue(const ClientCreatedAPIKey& v) { return Hasher().add(v.key).add(v.record).value(); }

// ---- ClientOrgPreambleResponse

ClientOrgPreambleResponse ClientOrgPreambleResponse::fromJson(const Json& json) {
    requireObject(json, "ClientOrgPreambleResponse");
    ClientOrgPreambleResponse r;
    r.preamble = optional<std::string>(json, "preamble");
    // Required even when there is no preamble. It is only carried along: the length of preamble is
    // not compared with it here.
    r.maxLength = required<std::int64_t>(json, "maxLength");
    return r;
}

Json ClientOrgPreambleResponse::toJson() const {
    Json json = Json::object();
    setOptional(json, "preamble", preamble);
    json["maxLength"] = maxLength;
    return json;
}

std::size_t hashValue(const ClientOrgPreambleResponse& v) { return Hasher().add(v.preamble).add(v.maxLength).value(); }

// ---- ClientDiagnosticsResponse

ClientDiagnosticsResponse ClientDiagnosticsResponse::fromJson(const Json& json) {
    requireObject(json, "ClientDiagnosticsResponse");
    ClientDiagnosticsResponse r;
    r.bundlePath = required<std::string>(json, "bundlePath");
    // Reports what the answer says about this bundle; it is a separate value from
    // includePromptContentsInDiagnostics in the logging settings, and nothing here links them.
    r.promptContentsIncluded = required<bool>(json, "promptContentsIncluded");
    r.message = required<std::string>(json, "message");
    return r;
}

Json ClientDiagnosticsResponse::toJson() const {
    Json json = Json::object();
    json["bundlePath"] = bundlePath;
    json["promptContentsIncluded"] = promptContentsIncluded;
    json["message"] = message;
    return json;
}

std::size_t hashValue(const ClientDiagnosticsResponse& v) {
    return Hasher().add(v.bundlePath).add(v.promptContentsIncluded).add(v.message).value();
}

// These let ClientRecordHash take the enumerations too. They start a new Hasher and fold the raw
// text; inside a record, Hasher folds that text straight into the running state instead of calling
// them.
std::size_t hashValue(ClientAuditMode value) { return Hasher().add(value).value(); }
std::size_t hashValue(ClientAPIKeyScope value) { return Hasher().add(value).value(); }

}  // namespace brevon::app
