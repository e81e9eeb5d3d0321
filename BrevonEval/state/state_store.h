#pragma once

// The daemon's one owner of "state.json": API keys, settings, model pins and the organisation preamble.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrevonEval/state/admin_bodies.h"
#include "BrevonEval/state/state_records.h"
#include "support/crypto/crypto.h"
#include "support/platform/user_directories.h"

namespace brevon::state {

inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kStateDirectoryEnvironmentVariable = "BREVON_SERVER_HOME";
inline constexpr std::string_view kDefaultStateDirectoryName = platform::kStateDirectoryName;
inline constexpr std::string_view kAPIKeyPrefix = "brvn_";
inline constexpr std::string_view kBootstrapKeyLabel = "Bootstrap key";
inline constexpr std::string_view kUnnamedKeyLabel = "Unnamed key";

// ---- State directory and file

// The state directory: `path` when given and not empty, else $BREVON_SERVER_HOME when set and not empty,
// else "Brevon Server" in the user's data directory (${XDG_DATA_HOME:-$HOME/.local/share}). Never fails.
std::filesystem::path defaultStateDirectory(const std::optional<std::string>& path);

// Creates the directory with its missing parents and sets it to 0700 (best effort). Throws files::FileError.
void ensurePrivateDirectory(const std::filesystem::path& directory);

// Reads the bytes of a state file, migrating a file from before the network and updater records (they get
// their defaults and the schema version becomes 2). Throws json::DecodeError naming `what` when the bytes are
// not JSON, are JSON but not an object, or do not decode even after migration.
ServerPersistentState loadState(std::string_view bytes, std::string_view what = kStateFileName);

// Writes the whole state (pretty-printed, sorted keys, "/" unescaped) atomically with mode 0600.
// Throws files::FileError or json::EncodeError; the file then keeps its previous content.
void saveState(const ServerPersistentState& state, const std::filesystem::path& fileURL);

// Appends a "Bootstrap key" record for `secret` unless it is absent, empty, or already matches a stored
// record (revoked ones included). Does not save.
void ensureBootstrapKey(const std::optional<std::string>& secret, ServerPersistentState& state);

// ---- Key primitives

// Unpadded base64url of `byteCount` secure random bytes. Throws http::OpenAIAbort (500) when the
// generator fails.
std::string randomToken(std::size_t byteCount);

// Lower-case hex SHA-256 of salt + ":" + secret.
std::string hashAPIKey(std::string_view secret, std::string_view salt);

// Lower-case hex of a digest.
std::string sha256HexDigest(const crypto::Sha256Digest& digest);

// The part of a secret shown to recognise it: its first 12 characters when it is longer than 12, otherwise
// its first 4 (or all) followed by "...". Characters are user-perceived characters.
std::string displayPrefix(std::string_view secret);

// ---- The store

// Thread safety: one mutex serialises every operation (the store's turn). Each operation checks its
// request, changes the in-memory state and saves the whole file before it returns and before the next
// operation starts; readers get copies. A refused request (http::OpenAIAbort) changes nothing. A failed
// save is thrown to the caller and the change stays in memory, to be written by the next successful save.
class ServerStateStore {
public:
    // Creates the state directory (0700), loads "state.json" or starts from the default state, adds the
    // bootstrap key, and saves, so the file exists afterwards. Throws files::FileError or json::DecodeError;
    // a file that cannot be read or decoded is left untouched.
    ServerStateStore(const std::filesystem::path& stateDirectory,
                     const std::optional<std::string>& bootstrapAPIKey = std::nullopt);

    ServerStateStore(const ServerStateStore&) = delete;
    ServerStateStore& operator=(const ServerStateStore&) = delete;

    // The state directory with "state.json" appended; fixed at creation.
    const std::filesystem::path& fileURL() const { return fileURL_; }

    // A copy of the whole state, taken on the store's turn.
    ServerPersistentState state() const;

    // Runs `body(state, fileURL)` on the store's turn with the live state, for the model manager and the
    // updater: they change their records and call saveState(state, fileURL) before returning. The body must
    // not call the store's other operations (the turn is not re-entrant).
    template <class Body>
    decltype(auto) withState(Body&& body) {
        std::lock_guard lock(mutex_);
        return std::forward<Body>(body)(state_, static_cast<const std::filesystem::path&>(fileURL_));
    }

    // ---- API keys

    std::vector<APIKeyPublic> listAPIKeys() const;
    // A new key "brvn_" + 43 random characters; label trimmed ("Unnamed key" when blank), scopes
    // ["inference"] when absent or empty.
    CreatedAPIKeyResponse createAPIKey(const std::optional<std::string>& label,
                                       const std::optional<std::vector<APIKeyScope>>& scopes);
    // 404 "API key not found." when no record has the id.
    APIKeyPublic revokeAPIKey(std::string_view id);
    // New secret, salt and prefix; clears `revokedAt`. 404 when no record has the id.
    CreatedAPIKeyResponse rotateAPIKey(std::string_view id);
    // Removes every record with the id. 404 when there is none.
    void deleteAPIKey(std::string_view id);
    // The first active record whose salted hash matches; stamps its last use and client address and saves.
    // 401 "api_keys_not_configured" with no records at all, 401 "invalid_api_key" without a match.
    AuthenticatedAPIKey authenticate(std::string_view secret, const std::optional<std::string>& clientIP);
    // Counts one request and its tokens for the key; an absent or unknown id does nothing.
    void recordUsage(const std::optional<std::string>& keyID, std::int64_t promptTokens, std::int64_t completionTokens);

    // ---- Settings, pins and preamble

    // 400 "invalid_retention_days" when retentionDays is below 1.
    AuditLoggingSettings updateLogging(const UpdateLoggingSettingsRequest& request);
    NetworkPreferences effectiveNetworkPreferences() const;
    // 400 "invalid_bind_host" for a blank host, "invalid_bind_port" for a port outside 1-65535.
    NetworkPreferences updateNetworkPreferences(const UpdateNetworkPreferencesRequest& request);
    // Sets production when there is none (and saves); otherwise does nothing.
    void seedProductionPin(const ModelSnapshot& snapshot);
    // The old production goes to the front of `previous` (at most 5 kept); clears stagedUpdate.
    void promoteSnapshot(const ModelSnapshot& snapshot);
    // Swaps production with the front of `previous` and returns the new production.
    // 400 "no_model_rollback" when `previous` is empty.
    ModelSnapshot rollbackPin();
    // Sets or clears stagedUpdate and saves, also when nothing changes.
    void setStagedUpdate(const std::optional<ModelSnapshot>& snapshot);
    // The stored preamble trimmed; std::nullopt when absent or blank.
    std::optional<std::string> orgPreamble() const;
    // Trims; blank or absent clears. 400 "preamble_too_long" above 2000 characters. Returns what is stored.
    std::optional<std::string> updateOrgPreamble(const std::optional<std::string>& preamble);
    ServerStateSummary summary() const;

private:
    void save();  // on the store's turn

    mutable std::mutex mutex_;
    const std::filesystem::path fileURL_;
    ServerPersistentState state_;
};

}  // namespace brevon::state
