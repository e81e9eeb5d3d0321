/*
 * Resolves where the daemon's state lives, reads and writes it as JSON, and supplies the hashing
 * and token helpers that the key operations build on. Construction runs in a fixed order: create
 * the directory, load an existing file or keep the defaults, add the bootstrap key, then save.
 * From then on the in-memory state is the working copy, and save() writes the whole of it. Both
 * save() and the state given to withState() rely on the caller holding the store's mutex.
 */
#include "BrevonEval/state/state_store.h"

#include <cstdlib>
#include <system_error>

#include "support/files/files.h"
#include "support/http/openai_error.h"
#include "support/platform/user_directories.h"
#include "support/text/graphemes.h"
#include "support/time/time.h"

namespace brevon::state {

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the caller falls through to the next choice instead of
    // using an empty path.
    if (value == nullptr || *value == '\0') return std::nullopt;
    // Copied at once, because the buffer behind getenv may change when the environment is modified
    // later.
    return std::string(value);
}

}  // namespace

// ---- State directory and file

std::filesystem::path defaultStateDirectory(const std::optional<std::string>& path) {
    if (path && !path->empty()) return *path;
    // The constant is a string_view, which does not promise a terminating null, so a temporary
    // string supplies one for getenv.
    if (auto home = environment(std::string(kStateDirectoryEnvironmentVariable).c_str())) return *home;
    return platform::defaultStateDirectory();
}

void ensurePrivateDirectory(const std::filesystem::path& directory) { files::createPrivateDirectory(directory); }

ServerPersistentState loadState(std::string_view bytes, std::string_view what) {
    // Parsed outside the try blocks, so text that is not JSON is reported directly and never
    // reaches the migration.
    Json json = json::parse(bytes, what);
    const auto fail = [&](const std::string& reason) -> json::DecodeError {
        return json::DecodeError(std::string(what) + ": " + reason);
    };
    try {
        return ServerPersistentState::fromJson(json);
    } catch (const json::DecodeError&) {
        // Fall through to the migration below; its own failure is the one reported.
    }
    // Anything but an object cannot be migrated; it is refused rather than replaced by the default state,
    // which would lose every key and pin.
    if (!json.is_object()) {
        throw fail("holds " + json::describeType(json) + ", not a JSON object");
    }
    // Defaults go in only where the key is missing. A "network" value that is present but
    // malformed stays as it is, so the second decode reports it rather than silently replacing the
    // user's settings.
    if (!json.contains("network")) json["network"] = NetworkPreferences{}.toJson();
    if (!json.contains("updater")) json["updater"] = UpdaterState{}.toJson();
    json["schemaVersion"] = ServerPersistentState::kCurrentSchemaVersion;
    try {
        return ServerPersistentState::fromJson(json);
    } catch (const json::DecodeError& error) {
        throw fail(error.what());
    }
}

void saveState(const ServerPersistentState& state, const std::filesystem::path& fileURL) {
    // The atomic write creates the temporary file 0600 from the start; a file that had wider permissions is
    // replaced by it.
    files::writeFileAtomically(fileURL, json::writePretty(state.toJson()) + "\n", 0600);
    std::error_code ignored;
    std::filesystem::permissions(fileURL, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
}

namespace {

// The salt differs per record, so a secret has to be hashed again for each record it is tested
// against.
bool matchesSecret(const APIKeyRecord& record, std::string_view secret) {
    return crypto::constantTimeBytesEqual(hashAPIKey(secret, record.salt), record.secretHash);
}

}  // namespace

void ensureBootstrapKey(const std::optional<std::string>& secret, ServerPersistentState& state) {
    if (!secret || secret->empty()) return;
    // The loop does not look at revokedAt, so restarting with the secret of a revoked key neither
    // adds a working duplicate nor revives the old record.
    for (const APIKeyRecord& record : state.apiKeys) {
        if (matchesSecret(record, *secret)) return;
    }
    APIKeyRecord record;
    record.id = crypto::uuidV4();
    record.label = std::string(kBootstrapKeyLabel);
    record.prefix = displayPrefix(*secret);
    try {
        record.salt = crypto::randomToken(16);
    } catch (const crypto::RandomError&) {
        // A salt needs to be distinct rather than secret, so UUID text can replace it when the
        // random generator fails.
        record.salt = crypto::uuidV4();
    }
    record.secretHash = hashAPIKey(*secret, record.salt);
    record.createdAt = timefmt::nowISO8601WithFractionalSeconds();
    record.scopes = std::vector<APIKeyScope>{APIKeyScope::inference};
    state.apiKeys.push_back(std::move(record));
}

// ---- Key primitives

std::string randomToken(std::size_t byteCount) {
    try {
        return crypto::randomToken(byteCount);
    } catch (const crypto::RandomError&) {
        throw http::OpenAIAbort(500, "Failed to generate secure random bytes.", "server_error");
    }
}

std::string hashAPIKey(std::string_view secret, std::string_view salt) {
    std::string material;
    material.reserve(salt.size() + 1 + secret.size());
    // Salt "ab" and secret "k" hash as "ab:k". Changing the order or the separator would stop
    // every stored hash from matching.
    material.append(salt).append(":").append(secret);
    return crypto::sha256Hex(material);
}

std::string sha256HexDigest(const crypto::Sha256Digest& digest) { return crypto::hexEncode(digest); }

std::string displayPrefix(std::string_view secret) {
    // A 13-character secret shows its first 12; a 12-character one shows only 4 and "...", so that
    // a short secret is not displayed whole.
    if (text::characterCount(secret) > 12) return std::string(text::leadingCharacters(secret, 12));
    return std::string(text::leadingCharacters(secret, 4)) + "...";
}

// ---- The store

ServerStateStore::ServerStateStore(const std::filesystem::path& stateDirectory,
                                   const std::optional<std::string>& bootstrapAPIKey)
    : fileURL_(stateDirectory / std::string(kStateFileName)) {
    ensurePrivateDirectory(stateDirectory);
    if (std::filesystem::exists(fileURL_)) {
        // A read or decode failure leaves the constructor here, before save() could overwrite the
        // file.
        state_ = loadState(files::readFile(fileURL_), fileURL_.string());
    }
    ensureBootstrapKey(bootstrapAPIKey, state_);
    save();
}

ServerPersistentState ServerStateStore::state() const {
    std::lock_guard lock(mutex_);
    // The returned copy is complete before the lock is released, so it cannot mix two operations'
    // changes.
    return state_;
}

// Takes no lock: its callers already hold mutex_, which is not recursive. The constructor calls it
// before the object can be shared.
void ServerStateStore::save() { saveState(state_, fileURL_); }

}  // namespace brevon::state
