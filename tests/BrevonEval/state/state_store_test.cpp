/*
 * Checks the life of the state file: creation, permissions, migration, refusal of unusable files,
 * failed saves and the bootstrap key, along with the helpers for hashing, tokens and the default
 * directory. Constructing a ServerStateStore loads or creates the file, so many tests prepare a
 * directory, start a store over it and compare its memory with the file. Restarts are played by
 * ending one store's scope before building another on the same directory. A refused file must stay
 * as it was, while a failed save leaves the old file and keeps the change in memory for the next
 * save.
 */
#include "BrevonEval/state/state_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "BrevonEval/gateway/openai_error.h"
#include "support/files/files.h"
#include "tests/testing/fault_injecting_file_calls.h"
#include "tests/testing/test_support.h"

namespace brevon::state {
namespace {

using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;

mode_t modeOf(const std::filesystem::path& path) {
    // Zeroed first, so a failed stat is reported and the function returns 0 instead of stray bits.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask removes the file type and keeps the permission bits with setuid, setgid and sticky,
    // so an unexpected special bit fails the comparison as well.
    return info.st_mode & 07777;
}

ServerPersistentState readStateFile(const std::filesystem::path& path) {
    return ServerPersistentState::fromJson(json::parse(readTextFile(path), path.string()));
}

// A layout-1 state file: no network or updater record, one key.
constexpr std::string_view kSchemaOneFile = R"({
  "schemaVersion": 1,
  "apiKeys": [{
    "id": "0C8F9F7E-3E1A-4C55-9E0F-7A1B2C3D4E5F", "label": "Old key", "prefix": "brvn_oldkey1",
    "salt": "s", "secretHash": "0000000000000000000000000000000000000000000000000000000000000000",
    "createdAt": "2024-01-01T00:00:00.000Z", "totalRequests": 4, "promptTokens": 40, "completionTokens": 80
  }],
  "logging": {"mode": "privacy", "retentionDays": 14, "includePromptContentsInDiagnostics": false},
  "model": {"previous": []},
  "orgPreamble": "We are a library."
})";

TEST(StateStoreTest, FreshStartCreatesPrivateDirectoryAndFileWithDefaultState) {
    TempDir temp;
    // Neither level exists yet, so the store has to create the parent as well.
    const auto directory = temp / "nested" / "home";
    ServerStateStore store(directory);

    EXPECT_EQ(store.fileURL(), directory / "state.json");
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(store.fileURL()), 0600u);
    EXPECT_EQ(readStateFile(store.fileURL()), ServerPersistentState{});
    EXPECT_EQ(store.state(), ServerPersistentState{});
    // Nothing but the state file is left behind in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);
}

TEST(StateStoreTest, WiderPermissionsAreNarrowedAtStartUp) {
    TempDir temp;
    const auto directory = temp / "home";
    { ServerStateStore first(directory); }
    ::chmod(directory.c_str(), 0755);
    ::chmod((directory / "state.json").c_str(), 0644);
    // This start finds a directory and file that already exist, made readable to others above, so
    // it must correct their modes and not only set them on creation.
    ServerStateStore store(directory);
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(store.fileURL()), 0600u);
}

TEST(StateStoreTest, SchemaOneFileMigratesKeepingEveryKeyAndIsWrittenBack) {
    TempDir temp;
    writeTextFile(temp / "state.json", kSchemaOneFile);
    ServerStateStore store(temp.path());

    const ServerPersistentState state = store.state();
    // The file says 1; filling in the missing network and updater records also raises the version.
    EXPECT_EQ(state.schemaVersion, 2);
    ASSERT_EQ(state.apiKeys.size(), 1u);
    EXPECT_EQ(state.apiKeys[0].label, "Old key");
    EXPECT_EQ(state.apiKeys[0].completionTokens, 80);
    EXPECT_EQ(state.logging.mode, AuditLogMode::privacy);
    // The file has no such record, so the defaults stand in for it.
    EXPECT_EQ(state.network, NetworkPreferences{});
    EXPECT_EQ(state.updater, UpdaterState{});
    EXPECT_EQ(state.orgPreamble, "We are a library.");
    // Loading alone must have saved the migrated state, since no store call has changed anything.
    EXPECT_EQ(readStateFile(store.fileURL()), state);
}

TEST(StateStoreTest, CompleteFileKeepsItsSchemaVersion) {
    TempDir temp;
    ServerPersistentState old;
    // Version 1, but written from a full record, so network and updater are both present. Nothing
    // needs filling in, and the version stays 1: the number alone does not cause a migration.
    old.schemaVersion = 1;
    old.network.bindPort = 9000;
    writeTextFile(temp / "state.json", json::writePretty(old.toJson()));
    ServerStateStore store(temp.path());
    EXPECT_EQ(store.state(), old);
    EXPECT_EQ(readStateFile(store.fileURL()).schemaVersion, 1);
}

TEST(StateStoreTest, MigrationKeepsAPresentButUnusableNetworkMember) {
    // Migration fills in only what is missing. Treating the 5 as missing would quietly replace the
    // operator's network settings with defaults, so the load must fail.
    EXPECT_THROW(loadState(R"({"schemaVersion": 1, "apiKeys": [], "network": 5,
                               "logging": {"mode": "none", "retentionDays": 30,
                                           "includePromptContentsInDiagnostics": false},
                               "model": {"previous": []}})"),
                 json::DecodeError);
}

// A file that cannot be used must stop the start-up and stay exactly as it was.
TEST(StateStoreTest, UnusableFilesAreRefusedAndLeftUntouched) {
    std::string malformedKey(kSchemaOneFile);
    // 13 is the length of the searched text, including the space after the comma, so what remains
    // is valid JSON that lacks just this member.
    malformedKey.replace(malformedKey.find("\"salt\": \"s\", "), 13, "");
    std::string unknownMode(kSchemaOneFile);
    // Nine characters with the quotes, so only the value changes.
    unknownMode.replace(unknownMode.find("\"privacy\""), 9, "\"loud\"");
    const std::string truncated(kSchemaOneFile.substr(0, kSchemaOneFile.size() / 2));
    struct Case {
        const char* name;
        std::string content;
        const char* mentioned;
    };
    // The last column is text the error must contain. Broken JSON is reported with the file's
    // name, a wrong top-level type in words, and a bad record by its member or value. The last
    // case has an empty logging object too, yet the error must name apiKeys.
    const std::vector<Case> cases = {
        {"truncated JSON", truncated, "state.json"},
        {"empty file", "", "state.json"},
        {"array", "[]", "not a JSON object"},
        {"null", "null", "not a JSON object"},
        {"number", "2", "not a JSON object"},
        {"key record without salt", malformedKey, "salt"},
        {"unknown audit mode", unknownMode, "loud"},
        {"missing apiKeys", R"({"schemaVersion": 2, "logging": {}, "model": {"previous": []}})", "apiKeys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const auto file = temp / "state.json";
        writeTextFile(file, c.content);
        ::chmod(file.c_str(), 0644);
        try {
            // The secret gives start-up a key to add and save, so this also shows that a refused
            // file is not overwritten on that path.
            ServerStateStore store(temp.path(), std::string("brvn_bootstrap-secret-value"));
            ADD_FAILURE() << "start-up succeeded";
        } catch (const json::DecodeError& error) {
            EXPECT_NE(std::string(error.what()).find(c.mentioned), std::string::npos) << error.what();
        }
        EXPECT_EQ(readTextFile(file), c.content);
        // Permissions are part of staying untouched: the narrowing to 0600 must not happen before
        // the content has been accepted.
        EXPECT_EQ(modeOf(file), 0644u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 1);
    }
}

TEST(StateStoreTest, StartUpFailsWhenTheDirectoryCannotBeCreated) {
    TempDir temp;
    writeTextFile(temp / "file", "x");
    // The parent is a regular file, so no directory can be made below it.
    EXPECT_THROW(ServerStateStore(temp / "file" / "home"), files::FileError);
}

TEST(StateStoreTest, FailedSaveKeepsThePreviousFileAndTheChangeInMemory) {
    TempDir temp;
    ServerStateStore store(temp.path());
    // Created before the faults begin, because the authentication case needs a key that exists.
    const std::string secret = store.createAPIKey(std::nullopt, std::nullopt).key;
    const std::string before = readTextFile(store.fileURL());

    using Call = files::FaultInjectingFileSystemCalls::Call;
    struct Case {
        const char* name;
        Call call;
        std::function<void()> operation;
    };
    // The cases build on each other. Each one fails to save but leaves its change in memory, so
    // after the loop the preamble, the client address and a second key are all waiting, while the
    // file still equals the text read before the loop.
    const std::vector<Case> cases = {
        {"preamble update, short write fails", Call::write, [&] { store.updateOrgPreamble("Be kind."); }},
        {"authentication, rename fails", Call::rename, [&] { store.authenticate(secret, std::string("10.1.1.1")); }},
        {"key creation, fsync fails", Call::fsync, [&] { store.createAPIKey(std::string("lost"), std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ENOSPC is the error of a full disk.
        files::FaultInjectingFileSystemCalls faults(c.call, 1, ENOSPC);
        faults.maxWriteSize = 16;
        // Ends with each round of the loop, so the save after the loop works normally. Declared
        // after faults, it is destroyed first and does not outlive the object it was given.
        files::ScopedFileSystemCalls scoped(faults);
        EXPECT_THROW(c.operation(), files::FileError);
        EXPECT_EQ(readTextFile(store.fileURL()), before);
        // Still one entry, so a failed save also removes its temporary file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 1);
    }
    // The changes stay in memory...
    const ServerPersistentState inMemory = store.state();
    EXPECT_EQ(inMemory.orgPreamble, "Be kind.");
    EXPECT_EQ(inMemory.apiKeys.at(0).lastClientIP, "10.1.1.1");
    // The key whose creation threw is there as well, beside the first one.
    EXPECT_EQ(inMemory.apiKeys.size(), 2u);
    // ...and the next successful save writes them.
    store.updateLogging({});
    EXPECT_EQ(readStateFile(store.fileURL()), inMemory);
}

TEST(StateStoreTest, BootstrapKeyIsAddedOnceAndNeverStoredInClear) {
    TempDir temp;
    const std::string secret = "brvn_bootstrap-secret-value";
    {
        // Limited to this block, so the store below is a second start that finds the key already
        // in the file.
        ServerStateStore store(temp.path(), secret);
        ASSERT_EQ(store.state().apiKeys.size(), 1u);
    }
    ServerStateStore store(temp.path(), secret);
    const ServerPersistentState state = store.state();
    ASSERT_EQ(state.apiKeys.size(), 1u);
    const APIKeyRecord& key = state.apiKeys[0];
    EXPECT_EQ(key.label, "Bootstrap key");
    // The first twelve characters of the secret, the part that is kept for display.
    EXPECT_EQ(key.prefix, "brvn_bootstr");
    // 16 random bytes in unpadded base64: 128 bits at 6 bits a character need 22 characters.
    EXPECT_EQ(key.salt.size(), 22u);
    // The salt is random, so the expected hash has to be computed from the stored one.
    EXPECT_EQ(key.secretHash, hashAPIKey(secret, key.salt));
    EXPECT_EQ(key.scopes, std::vector<APIKeyScope>{APIKeyScope::inference});
    EXPECT_EQ(readTextFile(store.fileURL()).find(secret), std::string::npos);
    EXPECT_EQ(store.authenticate(secret, std::nullopt).id, key.id);
}

TEST(StateStoreTest, BootstrapKeyRevokedStaysRevokedAndRotatedIsAddedAgain) {
    TempDir temp;
    const std::string secret = "bootstrap-1234567890";
    std::string id;
    {
        ServerStateStore store(temp.path(), secret);
        id = store.state().apiKeys[0].id;
        // The revoked record keeps its hash, so the next start still recognises the secret and
        // does not bring it back as a new key.
        store.revokeAPIKey(id);
    }
    {
        ServerStateStore store(temp.path(), secret);
        ASSERT_EQ(store.state().apiKeys.size(), 1u);
        EXPECT_TRUE(store.state().apiKeys[0].revokedAt);
        // Rotation gives the record a new secret, so the bootstrap secret no longer matches any
        // record and the next start adds it again.
        store.rotateAPIKey(id);
    }
    ServerStateStore store(temp.path(), secret);
    const auto keys = store.state().apiKeys;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].label, "Bootstrap key");
    // A new record with its own id, not the rotated one changed back.
    EXPECT_NE(keys[1].id, id);
}

TEST(StateStoreTest, BootstrapSecretAbsentOrEmptyAddsNothing) {
    ServerPersistentState state;
    // Called directly on a bare state, so no store or file is involved. Absent and empty secrets
    // must behave alike.
    ensureBootstrapKey(std::nullopt, state);
    ensureBootstrapKey(std::string(), state);
    EXPECT_TRUE(state.apiKeys.empty());
}

TEST(StateStoreTest, KeyPrimitives) {
    // salt + ":" + secret, hex SHA-256.
    EXPECT_EQ(hashAPIKey("abc", ""), crypto::sha256Hex(":abc"));
    // The secret is the first argument but comes second in the hashed text; swapping the arguments
    // would hash "secret:salt" and match no stored key.
    EXPECT_EQ(hashAPIKey("secret", "salt"), crypto::sha256Hex("salt:secret"));
    EXPECT_EQ(sha256HexDigest(crypto::sha256("salt:secret")), crypto::sha256Hex("salt:secret"));

    struct Case {
        const char* secret;
        const char* prefix;
    };
    // A secret of more than twelve characters shows its first twelve; a shorter one shows at most
    // four and three dots, so 13 letters give 12 and 12 letters give "abcd...". The thumbs-up with
    // its skin tone counts as one character, leaving room for abc. The literals are split because
    // a hex escape would otherwise swallow the following letters b to f as digits.
    const std::vector<Case> cases = {
        {"abcdefghijklm", "abcdefghijkl"},
        {"abcdefghijkl", "abcd..."},
        {"abc", "abc..."},
        {"", "..."},
        // User-perceived characters: an accented letter made of two code points counts once.
        {"e\xCC\x81"
         "bcdefghijklmn",
         "e\xCC\x81"
         "bcdefghijkl"},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
         "abcd",
         "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
         "abc..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(displayPrefix(c.secret), c.prefix) << c.secret;
    }

    // The length is the number of bits divided by 6, rounded up: 16 bytes are 128 bits and give
    // 22, 32 bytes are 256 bits and give 43.
    for (const auto& [bytes, length] : {std::pair{16, 22}, std::pair{32, 43}}) {
        const std::string token = randomToken(bytes);
        EXPECT_EQ(token.size(), static_cast<std::size_t>(length));
        // The URL form of the base64 alphabet, with - and _ in place of + and /. The padding sign
        // = is not in it, so padding would fail here.
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
}

TEST(StateStoreTest, StateDirectoryRules) {
    TempDir temp;
    ::setenv("BREVON_SERVER_HOME", "/srv/brevon home ", 1);
    ::setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
    // An explicit directory wins over both variables set above.
    EXPECT_EQ(defaultStateDirectory(std::string("/explicit")), "/explicit");
    // An empty explicit value counts as absent, so the variable decides. Its text is used as it
    // is, including the trailing space.
    EXPECT_EQ(defaultStateDirectory(std::string()), "/srv/brevon home ");
    EXPECT_EQ(defaultStateDirectory(std::nullopt), "/srv/brevon home ");
    ::setenv("BREVON_SERVER_HOME", "", 1);
    // An empty variable counts as unset too. The data directory is shared between programs, so a
    // folder of the server's own is added, which the server's own variable does not get.
    EXPECT_EQ(defaultStateDirectory(std::nullopt), temp / "Brevon Server");
    ::unsetenv("BREVON_SERVER_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", temp.path().c_str(), 1);
    // With both variables gone, the path is built from HOME.
    EXPECT_EQ(defaultStateDirectory(std::nullopt), temp / ".local" / "share" / "Brevon Server");
}

TEST(StateStoreTest, WithStateRunsOnTheStoresTurnAndSavesThroughSaveState) {
    TempDir temp;
    ServerStateStore store(temp.path());
    // The callback gets the live state and the file's path. Its edits stay in memory after it
    // returns, and writing them is its own task, through saveState.
    store.withState([](ServerPersistentState& state, const std::filesystem::path& fileURL) {
        state.updater.channel = "beta";
        state.updater.lastError = "feed unreachable";
        saveState(state, fileURL);
    });
    EXPECT_EQ(store.state().updater.channel, "beta");
    // Memory and file are checked on different members, both set in the same callback.
    EXPECT_EQ(readStateFile(store.fileURL()).updater.lastError, "feed unreachable");
}

}  // namespace
}  // namespace brevon::state
