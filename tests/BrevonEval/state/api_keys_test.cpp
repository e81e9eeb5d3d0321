/*
 * Exercises the life of API keys in ServerStateStore: creation, authentication, usage counting,
 * rotation, revocation and deletion. Each test gives the store its own temporary directory and,
 * after an operation, usually reads the state file back, so that what was saved is checked and not
 * just what was returned. The plain secret appears only in the result of creating or rotating a
 * key, so tests hold on to it to authenticate later. Refusals are checked through shared helpers
 * that compare status, code and message. The last test runs many threads against one store.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include <string>
#include <thread>
#include <vector>

#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/state/state_store.h"
#include "support/time/time.h"
#include "tests/testing/test_support.h"

namespace brevon::state {
namespace {

using testing::readTextFile;
using testing::TempDir;

// Parses the file afresh instead of asking the store, so a change kept only in memory is noticed.
ServerPersistentState readStateFile(const ServerStateStore& store) {
    return ServerPersistentState::fromJson(json::parse(readTextFile(store.fileURL()), "state file"));
}

// Runs `call`, expecting an OpenAIAbort with this status and code.
template <class Call>
void expectAbort(Call&& call, int status, const std::string& code, const std::string& message) {
    // A call that returns normally reaches ADD_FAILURE. An exception of another type is not caught
    // here and fails the test through GoogleTest.
    try {
        call();
        ADD_FAILURE() << "no error for " << code;
    } catch (const gateway::OpenAIAbort& abort) {
        EXPECT_EQ(abort.status(), status);
        EXPECT_EQ(abort.body().error.code, code);
        EXPECT_EQ(abort.body().error.message, message);
        // Every refusal tested here shares this type and carries no retry delay.
        EXPECT_EQ(abort.body().error.type, "invalid_request_error");
        EXPECT_FALSE(abort.retryAfterSeconds());
    }
}

// Wrong, revoked, rotated-out and deleted secrets must all give this same answer, so the reply
// does not tell a caller which of them applied.
void expectInvalidKey(ServerStateStore& store, const std::string& secret) {
    expectAbort([&] { store.authenticate(secret, std::nullopt); }, 401, "invalid_api_key", "Invalid API key.");
}

TEST(APIKeysTest, CreateStoresOnlyTheSaltedHashAndAuthenticatesTheSecret) {
    TempDir temp;
    ServerStateStore store(temp.path());
    const CreatedAPIKeyResponse created = store.createAPIKey(std::string("  \n Build server\t "), std::nullopt);

    // The 48 characters are the five of "brvn_" and 43 more, and those 43 must come from the
    // URL-safe alphabet checked below.
    EXPECT_EQ(created.key.size(), 48u);
    EXPECT_TRUE(created.key.starts_with("brvn_"));
    EXPECT_EQ(
        created.key.substr(5).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(created.record.label, "Build server");
    // The visible prefix is the first 12 characters: "brvn_" and seven characters of the secret
    // part.
    EXPECT_EQ(created.record.prefix, created.key.substr(0, 12));
    EXPECT_EQ(created.record.status, "active");
    EXPECT_EQ(created.record.scopes, std::vector<APIKeyScope>{APIKeyScope::inference});

    const ServerPersistentState onDisk = readStateFile(store);
    ASSERT_EQ(onDisk.apiKeys.size(), 1u);
    const APIKeyRecord& record = onDisk.apiKeys[0];
    EXPECT_EQ(record.id, created.record.id);
    EXPECT_EQ(record.id.find_first_of("abcdef"), std::string::npos) << "ids are upper-case UUIDs";
    EXPECT_EQ(record.salt.size(), 22u);
    // The file holds no secret, so the hash is worked out again from the returned key and the
    // stored salt.
    EXPECT_EQ(record.secretHash, hashAPIKey(created.key, record.salt));
    EXPECT_EQ(record.scopes, std::vector<APIKeyScope>{APIKeyScope::inference});
    EXPECT_EQ(readTextFile(store.fileURL()).find(created.key), std::string::npos);
    // The first 12 characters are stored openly as the prefix, so the rest is searched for
    // separately; finding it would reveal the whole key even though the full text is absent.
    EXPECT_EQ(readTextFile(store.fileURL()).find(created.key.substr(12)), std::string::npos);

    const AuthenticatedAPIKey key = store.authenticate(created.key, std::string("10.0.0.7"));
    EXPECT_EQ(key.id, record.id);
    EXPECT_EQ(key.label, "Build server");
    EXPECT_EQ(key.prefix, record.prefix);
    EXPECT_EQ(key.scopes, std::set<APIKeyScope>{APIKeyScope::inference});
}

TEST(APIKeysTest, CreateLabelsAndScopes) {
    using S = APIKeyScope;
    struct Case {
        const char* name;
        std::optional<std::string> label;
        std::optional<std::vector<S>> scopes;
        std::string storedLabel;
        std::vector<S> storedScopes;
        std::vector<S> shownScopes;
    };
    // A missing or blank label becomes "Unnamed key", and missing or empty scopes are stored as
    // inference. Given scopes are stored untouched, duplicates included, and tidied only in the
    // returned view. Trimming covers Unicode spaces and separators at both ends but leaves the
    // space inside "Lab key".
    const std::vector<Case> cases = {
        {"nothing given", std::nullopt, std::nullopt, "Unnamed key", {S::inference}, {S::inference}},
        {"blank label", std::string(" \t\n "), std::vector<S>{}, "Unnamed key", {S::inference}, {S::inference}},
        {"scopes kept as given",
         std::string("ro"),
         std::vector<S>{S::readonly, S::inference, S::readonly},
         "ro",
         {S::readonly, S::inference, S::readonly},
         {S::inference, S::readonly}},
        {"readonly", std::string("x"), std::vector<S>{S::readonly}, "x", {S::readonly}, {S::readonly}},
        {"unicode spaces and separators trimmed",
         std::string("\u00A0\u3000Lab key\u2028\u0085"),
         std::nullopt,
         "Lab key",
         {S::inference},
         {S::inference}},
    };
    TempDir temp;
    ServerStateStore store(temp.path());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const CreatedAPIKeyResponse created = store.createAPIKey(c.label, c.scopes);
        EXPECT_EQ(created.record.label, c.storedLabel);
        EXPECT_EQ(created.record.scopes, c.shownScopes);
        // All rows share one store, so the key of row i is at index i. Using at() makes a missing
        // record throw instead of reading past the end.
        const APIKeyRecord stored = readStateFile(store).apiKeys.at(i);
        EXPECT_EQ(stored.label, c.storedLabel);
        EXPECT_EQ(stored.scopes, c.storedScopes);
    }
    // New keys are appended in order.
    const auto listed = store.listAPIKeys();
    ASSERT_EQ(listed.size(), cases.size());
    EXPECT_EQ(listed[2].label, "ro");
}

TEST(APIKeysTest, AuthenticationRefusals) {
    TempDir temp;
    ServerStateStore store(temp.path());
    // An empty store has its own code, which separates "nothing set up yet" from a wrong key.
    expectAbort([&] { store.authenticate("brvn_anything", std::nullopt); }, 401, "api_keys_not_configured",
                "No API keys are configured. Create one from the admin UI or POST /admin/keys.");

    const std::string secret = store.createAPIKey(std::nullopt, std::nullopt).key;
    const std::string before = readTextFile(store.fileURL());

    std::string sameLength = secret;
    // Choosing between A and B guarantees that the last character really changes, whatever it was.
    sameLength.back() = sameLength.back() == 'A' ? 'B' : 'A';
    std::string otherCase = secret;
    // Digits, hyphens and underscores stay as they are, but "brvn_" becomes "BRVN_", so the result
    // always differs from the secret.
    for (char& c : otherCase)
        c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
    // Besides the two altered keys, this tries one with a trailing space, one cut from 48 to 47
    // characters and an empty one. The secret is matched exactly, without the trimming that labels
    // get.
    for (const std::string& wrong : {sameLength, otherCase, secret + " ", secret.substr(0, 47), std::string()}) {
        SCOPED_TRACE(wrong);
        expectInvalidKey(store, wrong);
    }
    // A refused authentication saves nothing.
    EXPECT_EQ(readTextFile(store.fileURL()), before);
    // The copy in memory must be as unchanged as the file.
    EXPECT_FALSE(store.state().apiKeys[0].lastUsedAt);
}

TEST(APIKeysTest, AuthenticationStampsLastUseAndClientAddress) {
    TempDir temp;
    ServerStateStore store(temp.path());
    const std::string secret = store.createAPIKey(std::nullopt, std::nullopt).key;

    store.authenticate(secret, std::string("192.168.1.9"));
    APIKeyRecord stored = readStateFile(store).apiKeys[0];
    ASSERT_TRUE(stored.lastUsedAt);
    EXPECT_TRUE(timefmt::parseISO8601(*stored.lastUsedAt));
    // Equal length shows that the time is written with milliseconds and a closing Z, 24 characters
    // in all. The fixed width matters because times are compared as text elsewhere.
    EXPECT_EQ(stored.lastUsedAt->size(), std::string("2025-03-01T09:30:00.123Z").size());
    EXPECT_EQ(stored.lastClientIP, "192.168.1.9");

    // Without a client address the earlier one is removed.
    store.authenticate(secret, std::nullopt);
    stored = readStateFile(store).apiKeys[0];
    EXPECT_FALSE(stored.lastClientIP);
    // The address is gone, but the time of last use is still set and is passed on unchanged by
    // publicView.
    EXPECT_EQ(publicView(stored).lastUsedAt, stored.lastUsedAt);
}

TEST(APIKeysTest, RevokeRotateAndDelete) {
    TempDir temp;
    ServerStateStore store(temp.path());
    const CreatedAPIKeyResponse first = store.createAPIKey(std::string("first"), std::nullopt);
    const CreatedAPIKeyResponse second = store.createAPIKey(std::string("second"), std::nullopt);
    const std::string id = first.record.id;

    // Revoked: still listed and configured, never authenticates.
    const APIKeyPublic revoked = store.revokeAPIKey(id);
    EXPECT_EQ(revoked.status, "revoked");
    ASSERT_TRUE(revoked.revokedAt);
    EXPECT_EQ(readStateFile(store).apiKeys[0].revokedAt, revoked.revokedAt);
    expectInvalidKey(store, first.key);
    // Revoking one key must not affect its neighbour.
    EXPECT_EQ(store.authenticate(second.key, std::nullopt).id, second.record.id);

    // Rotation of the revoked key: a new secret that works, the old one refused, identity kept.
    store.recordUsage(id, 5, 6);
    const CreatedAPIKeyResponse rotated = store.rotateAPIKey(id);
    EXPECT_NE(rotated.key, first.key);
    EXPECT_EQ(rotated.record.id, id);
    EXPECT_EQ(rotated.record.label, "first");
    EXPECT_EQ(rotated.record.createdAt, first.record.createdAt);
    EXPECT_EQ(rotated.record.status, "active");
    EXPECT_FALSE(rotated.record.revokedAt);
    EXPECT_TRUE(rotated.record.lastRotatedAt);
    EXPECT_EQ(rotated.record.prefix, rotated.key.substr(0, 12));
    // The counters belong to the record and not to the secret, so rotation keeps them.
    EXPECT_EQ(rotated.record.totalRequests, 1);
    const APIKeyRecord stored = readStateFile(store).apiKeys[0];
    // Uses whatever salt is in the file now, so the check holds whether or not rotation replaced
    // it.
    EXPECT_EQ(stored.secretHash, hashAPIKey(rotated.key, stored.salt));
    EXPECT_EQ(readTextFile(store.fileURL()).find(rotated.key), std::string::npos);
    expectInvalidKey(store, first.key);
    EXPECT_EQ(store.authenticate(rotated.key, std::nullopt).id, id);

    // Rotation of an active key also invalidates its old secret at once.
    const CreatedAPIKeyResponse again = store.rotateAPIKey(id);
    expectInvalidKey(store, rotated.key);
    EXPECT_EQ(store.authenticate(again.key, std::nullopt).id, id);

    store.deleteAPIKey(id);
    // The answer is still "invalid" and not "not configured", because the second key remains in
    // the store.
    expectInvalidKey(store, again.key);
    ASSERT_EQ(readStateFile(store).apiKeys.size(), 1u);
    // Deletion removes the record itself, unlike revocation, so the second key moves up to index
    // 0.
    EXPECT_EQ(readStateFile(store).apiKeys[0].id, second.record.id);

    // Unknown ids (compared case-sensitively) give 404 and leave the file untouched.
    const std::string before = readTextFile(store.fileURL());
    std::string lowerId = second.record.id;
    for (char& c : lowerId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // One id belonged to the deleted key; the other is the surviving key's id in lower case, which
    // must not match the upper-case original.
    for (const std::string& unknown : {id, lowerId}) {
        SCOPED_TRACE(unknown);
        expectAbort([&] { store.revokeAPIKey(unknown); }, 404, "api_key_not_found", "API key not found.");
        expectAbort([&] { store.rotateAPIKey(unknown); }, 404, "api_key_not_found", "API key not found.");
        expectAbort([&] { store.deleteAPIKey(unknown); }, 404, "api_key_not_found", "API key not found.");
    }
    EXPECT_EQ(readTextFile(store.fileURL()), before);
}

TEST(APIKeysTest, OnlyRevokedKeysRefuseAsInvalidNotUnconfigured) {
    TempDir temp;
    ServerStateStore store(temp.path());
    const CreatedAPIKeyResponse created = store.createAPIKey(std::nullopt, std::nullopt);
    store.revokeAPIKey(created.record.id);
    const std::string firstRevocation = *store.state().apiKeys[0].revokedAt;
    // A revoked record still counts as a configured key, even when no usable one is left.
    expectInvalidKey(store, created.key);
    // Revoking again moves the time (or keeps it when within the same millisecond), never fails.
    const APIKeyPublic again = store.revokeAPIKey(created.record.id);
    // Comparing the times as text is valid because this fixed-width ISO format sorts in time
    // order.
    EXPECT_GE(*again.revokedAt, firstRevocation);
}

TEST(APIKeysTest, UsageIsCountedPerKeyAndUnknownKeysAreIgnored) {
    TempDir temp;
    ServerStateStore store(temp.path());
    const std::string id = store.createAPIKey(std::nullopt, std::nullopt).record.id;
    store.recordUsage(id, 10, 20);
    store.recordUsage(id, 1, 2);
    // Taken after the two counted calls, so equality below shows that a missing or unknown id
    // writes nothing.
    const std::string before = readTextFile(store.fileURL());
    store.recordUsage(std::nullopt, 100, 100);
    store.recordUsage(std::string("NO-SUCH-KEY"), 100, 100);
    EXPECT_EQ(readTextFile(store.fileURL()), before);

    const APIKeyRecord stored = readStateFile(store).apiKeys[0];
    // Two calls make two requests, and the tokens add up separately: 10 + 1 = 11 for the prompt
    // and 20 + 2 = 22 for the completion.
    EXPECT_EQ(stored.totalRequests, 2);
    EXPECT_EQ(stored.promptTokens, 11);
    EXPECT_EQ(stored.completionTokens, 22);
}

// Covers a record whose scopes are absent, which createAPIKey does not produce, since it stores
// inference when none are given. The record is therefore built by hand.
TEST(APIKeysTest, RecordWithoutScopesFromTheFileAuthenticatesAsInference) {
    TempDir temp;
    const std::string secret = "brvn_handwritten-secret-for-a-test-000000000000";
    ServerPersistentState state;
    APIKeyRecord record;
    record.id = "A1B2C3D4-0000-4000-8000-000000000001";
    record.label = "old";
    record.prefix = displayPrefix(secret);
    record.salt = "salt";
    record.secretHash = hashAPIKey(secret, "salt");
    record.createdAt = "2024-01-01T00:00:00.000Z";
    state.apiKeys = {record};
    // Saved before the store is constructed on the same directory, so the record reaches it
    // through state.json.
    saveState(state, temp / "state.json");

    ServerStateStore store(temp.path());
    EXPECT_EQ(store.authenticate(secret, std::nullopt).scopes, std::set<APIKeyScope>{APIKeyScope::inference});
    EXPECT_EQ(store.listAPIKeys()[0].scopes, std::vector<APIKeyScope>{APIKeyScope::inference});
    // The default is applied when the record is read and is not written back, even though
    // authenticating has saved the file again with the time of last use.
    EXPECT_FALSE(readStateFile(store).apiKeys[0].scopes);
}

TEST(APIKeysTest, ConcurrentAuthenticationAndCreationKeepEveryKey) {
    TempDir temp;
    ServerStateStore store(temp.path());
    const std::string secret = store.createAPIKey(std::string("shared"), std::nullopt).key;
    const std::string sharedId = store.state().apiKeys[0].id;

    constexpr int kThreads = 16;
    constexpr int kRounds = 20;
    // Each thread writes only to its own slot, and neither outer vector is resized while threads
    // run, so the test's own bookkeeping needs no lock.
    std::vector<std::vector<std::string>> createdIds(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                try {
                    // Even rounds create a key, odd rounds use the shared one, giving each thread
                    // ten of each. Creation and stamping thus compete to save the same file.
                    if (round % 2 == 0) {
                        createdIds[t].push_back(store.createAPIKey("t" + std::to_string(t), std::nullopt).record.id);
                    } else {
                        if (store.authenticate(secret, "10.0.0." + std::to_string(t)).id != sharedId) ++failures[t];
                        store.recordUsage(sharedId, 1, 1);
                    }
                } catch (...) {
                    ++failures[t];
                }
            }
        });
    }
    // The results may be read only after every thread has finished.
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    const ServerPersistentState onDisk = readStateFile(store);
    // Saves must reach the disk in the same order as the changes in memory; an older snapshot
    // written last would make the two differ.
    EXPECT_EQ(onDisk, store.state());
    // One shared key plus 16 * 20 / 2 = 160 created ones gives 161 records.
    ASSERT_EQ(onDisk.apiKeys.size(), 1u + kThreads * kRounds / 2);
    std::set<std::string> ids;
    for (const APIKeyRecord& record : onDisk.apiKeys) ids.insert(record.id);
    for (const auto& perThread : createdIds) {
        for (const std::string& id : perThread) EXPECT_TRUE(ids.contains(id)) << id;
    }
    // The set drops repeats, so equal sizes mean that no id was issued twice.
    EXPECT_EQ(ids.size(), onDisk.apiKeys.size());
    // 160 odd rounds each authenticate and record once, so a total of 160 shows that no update was
    // lost and that authenticating does not itself count as a request.
    EXPECT_EQ(onDisk.apiKeys[0].totalRequests, kThreads * kRounds / 2);
}

}  // namespace
}  // namespace brevon::state
