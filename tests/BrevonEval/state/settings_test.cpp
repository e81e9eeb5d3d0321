/*
 * Drives a ServerStateStore through its settings, model pin, preamble and summary calls, and
 * checks the answer of a call, the store's memory and the state file on disk. Stores live in
 * temporary directories made by the test itself, so no state passes from one test to the next.
 * readStateFile parses the file afresh and so shows what was really saved, while state() and the
 * other getters show memory. expectRefused covers the rejected requests. Some tests prepare a
 * state through withState, whose edits reach the disk only if the callback saves them or a later
 * store call does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/state/state_store.h"
#include "tests/testing/test_support.h"

namespace brevon::state {
namespace {

using testing::readTextFile;
using testing::TempDir;

// Bypasses the store's memory and decodes the file again, so a change that was applied but not
// saved shows up as a difference. A missing or invalid file fails the calling test.
ServerPersistentState readStateFile(const ServerStateStore& store) {
    return ServerPersistentState::fromJson(json::parse(readTextFile(store.fileURL()), "state file"));
}

// Expects a 400 refusal with this code that leaves the file unchanged.
template <class Call>
void expectRefused(const ServerStateStore& store, Call&& call, const std::string& code, const std::string& message) {
    // Taken before the call, so the file must already exist; constructing the store has written
    // it.
    const std::string before = readTextFile(store.fileURL());
    try {
        call();
        // ADD_FAILURE records the failure without throwing, so the handler below does not see it
        // and the file comparison at the end still runs.
        ADD_FAILURE() << "no error for " << code;
    } catch (const gateway::OpenAIAbort& abort) {
        // Only OpenAIAbort is handled. Another exception type passes through and fails the whole
        // test.
        EXPECT_EQ(abort.status(), 400);
        EXPECT_EQ(abort.body().error.type, "invalid_request_error");
        EXPECT_EQ(abort.body().error.code, code);
        EXPECT_EQ(abort.body().error.message, message);
    }
    // Compares bytes, so a change in layout alone would show too. Memory is not covered here;
    // callers that care about it check state() or a getter themselves.
    EXPECT_EQ(readTextFile(store.fileURL()), before);
}

// Only the id differs between snapshots, along with the alias and paths built from it. Tests can
// therefore follow a snapshot through the pins by its id alone.
ModelSnapshot snapshot(const std::string& id) {
    ModelSnapshot s;
    s.id = id;
    s.alias = "brevon-p5-" + id;
    // 64 characters, the length of a SHA-256 digest in hex.
    s.modelSha256 = std::string(64, '0');
    s.manifestPipelineVersion = 5;
    s.sourceBundlePath = "/opt/bundles/" + id;
    s.stagedBundlePath = "/var/lib/brevon/Models/" + id;
    s.importedAt = "2025-03-01T09:30:00.123Z";
    return s;
}

// Keeps the order of the snapshots, so comparing the result checks the order of the history as
// well as its members.
std::vector<std::string> ids(const std::vector<ModelSnapshot>& snapshots) {
    std::vector<std::string> result;
    for (const ModelSnapshot& s : snapshots) result.push_back(s.id);
    return result;
}

TEST(SettingsTest, LoggingUpdates) {
    TempDir temp;
    ServerStateStore store(temp.path());
    // Zero is the nearest value outside the accepted range, and -5 stands for the negatives.
    for (const std::int64_t bad : {0, -5}) {
        UpdateLoggingSettingsRequest request;
        // A valid mode travels with the bad retention on purpose: a refusal must drop the whole
        // request, not just the wrong member.
        request.mode = AuditLogMode::audit;
        request.retentionDays = bad;
        expectRefused(
            store, [&] { store.updateLogging(request); }, "invalid_retention_days",
            "retentionDays must be a positive number of days.");
    }
    // Looks at memory, which expectRefused does not. Had the mode been assigned before
    // retentionDays was checked, this would read audit although the file was unchanged.
    EXPECT_EQ(store.state().logging.mode, AuditLogMode::none);

    UpdateLoggingSettingsRequest request;
    request.retentionDays = 400;
    request.mode = AuditLogMode::hash;
    const AuditLoggingSettings updated = store.updateLogging(request);
    // The third value stays false because the request left that member unset.
    EXPECT_EQ(updated, (AuditLoggingSettings{AuditLogMode::hash, 400, false}));
    EXPECT_EQ(readStateFile(store).logging, updated);

    // An empty request changes nothing and answers the stored settings.
    EXPECT_EQ(store.updateLogging({}), updated);
    request = {};
    request.includePromptContentsInDiagnostics = true;
    // Only the flag was sent; hash and 400 are carried over from the earlier update.
    EXPECT_EQ(store.updateLogging(request), (AuditLoggingSettings{AuditLogMode::hash, 400, true}));
}

TEST(SettingsTest, NetworkPreferenceUpdates) {
    struct Case {
        const char* name;
        std::string storedHost;
        UpdateNetworkPreferencesRequest request;
        std::string host;
        bool lan;
    };
    // An empty optional means the member is not in the request, which differs from sending false:
    // the first leaves the flag to be worked out, the second forces it.
    const auto req = [](std::optional<std::string> host, std::optional<bool> lan) {
        UpdateNetworkPreferencesRequest r;
        r.bindHost = std::move(host);
        r.lanEnabled = lan;
        return r;
    };
    const std::vector<Case> cases = {
        {"wildcard with spaces", "127.0.0.1", req(" \t0.0.0.0  ", std::nullopt), "0.0.0.0", true},
        {"ipv6 wildcard", "127.0.0.1", req("::", std::nullopt), "::", true},
        {"specific LAN address", "0.0.0.0", req("192.168.1.20", std::nullopt), "192.168.1.20", false},
        {"host name accepted", "127.0.0.1", req("studio.local", std::nullopt), "studio.local", false},
        {"line breaks are not trimmed", "127.0.0.1", req("\nhost ", std::nullopt), "\nhost", false},
        {"lan on from loopback", "127.0.0.1", req(std::nullopt, true), "0.0.0.0", true},
        {"lan on keeps a LAN address", "192.168.1.20", req(std::nullopt, true), "192.168.1.20", true},
        {"wildcard but lan off", "127.0.0.1", req("0.0.0.0", false), "127.0.0.1", false},
        {"lan off from ipv6 wildcard", "::", req(std::nullopt, false), "127.0.0.1", false},
        {"loopback with lan on", "192.168.1.20", req("127.0.0.1", true), "0.0.0.0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        ServerStateStore store(temp.path());
        // Sets the starting point in memory only, as the callback does not save. The update works
        // from that memory, and its own save is what the file check below reads.
        store.withState([&](ServerPersistentState& state, const std::filesystem::path&) {
            state.network.bindHost = c.storedHost;
            state.network.lanEnabled = c.storedHost == "0.0.0.0" || c.storedHost == "::";
        });
        const NetworkPreferences result = store.updateNetworkPreferences(c.request);
        EXPECT_EQ(result.bindHost, c.host);
        EXPECT_EQ(result.lanEnabled, c.lan);
        EXPECT_EQ(readStateFile(store).network, result);
        EXPECT_EQ(store.effectiveNetworkPreferences(), result);
    }
}

TEST(SettingsTest, NetworkPortListsAndName) {
    TempDir temp;
    ServerStateStore store(temp.path());
    // 0 and 65536 lie just outside the range on either side; the accepted values further down, 1
    // and 65535, lie just inside it.
    for (const std::int64_t bad : {0, 65536, -1}) {
        UpdateNetworkPreferencesRequest request;
        request.bindPort = bad;
        expectRefused(
            store, [&] { store.updateNetworkPreferences(request); }, "invalid_bind_port",
            "bindPort must be in the 1-65535 range.");
    }
    // The host is checked first; nothing is stored when any check fails.
    UpdateNetworkPreferencesRequest both;
    // Trimmed to nothing, so it is refused as empty. The port is wrong too, and the expected code
    // shows which check comes first.
    both.bindHost = " \t ";
    both.bindPort = 0;
    both.mdnsName = "never stored";
    expectRefused(
        store, [&] { store.updateNetworkPreferences(both); }, "invalid_bind_host", "bindHost must not be empty.");
    // With a valid host the same request gets as far as the port check.
    both.bindHost = "0.0.0.0";
    expectRefused(
        store, [&] { store.updateNetworkPreferences(both); }, "invalid_bind_port",
        "bindPort must be in the 1-65535 range.");
    // Compares memory with the defaults: neither the valid host nor the name of the refused
    // requests may have been kept.
    EXPECT_EQ(store.effectiveNetworkPreferences(), NetworkPreferences{});

    for (const std::int64_t good : {1, 65535}) {
        UpdateNetworkPreferencesRequest request;
        request.bindPort = good;
        EXPECT_EQ(store.updateNetworkPreferences(request).bindPort, good);
    }

    UpdateNetworkPreferencesRequest request;
    request.mdnsName = "office";
    request.corsAllowedOrigins = std::vector<std::string>{"http://localhost:3000"};
    // Entries of the allowlist are stored as given, without a check that they are addresses.
    request.ipAllowlist = std::vector<std::string>{"not an address", "10.0.0.0/8"};
    NetworkPreferences result = store.updateNetworkPreferences(request);
    EXPECT_EQ(result.mdnsName, "office");
    EXPECT_EQ(result.ipAllowlist, (std::vector<std::string>{"not an address", "10.0.0.0/8"}));

    // Absent members leave the stored values; an empty name removes the stored one; an empty list clears.
    EXPECT_EQ(store.updateNetworkPreferences({}), result);
    // Starts from an empty request again, so the allowlist is absent from it and must survive the
    // update.
    request = {};
    request.mdnsName = "";
    request.corsAllowedOrigins = std::vector<std::string>{};
    result = store.updateNetworkPreferences(request);
    EXPECT_FALSE(result.mdnsName);
    EXPECT_TRUE(result.corsAllowedOrigins.empty());
    // Still the two entries stored earlier, which tells an absent list from the empty list sent
    // for the origins.
    EXPECT_EQ(result.ipAllowlist.size(), 2u);
    // A removed name is left out of the JSON altogether rather than written as null.
    EXPECT_FALSE(result.toJson().contains("mdnsName"));
    EXPECT_EQ(readStateFile(store).network, result);
}

TEST(SettingsTest, ModelPins) {
    TempDir temp;
    ServerStateStore store(temp.path());
    // A new store has an empty history, so there is nothing to roll back to.
    expectRefused(
        store, [&] { store.rollbackPin(); }, "no_model_rollback", "No previous model is available for rollback.");

    // Seeding fills an empty production only; a second seed writes nothing.
    store.seedProductionPin(snapshot("P"));
    const std::string afterSeed = readTextFile(store.fileURL());
    store.seedProductionPin(snapshot("X"));
    EXPECT_EQ(readTextFile(store.fileURL()), afterSeed);
    EXPECT_EQ(store.state().model.production->id, "P");

    // Promotion pushes production onto the history, newest first, at most five, and clears the staged pin.
    store.setStagedUpdate(snapshot("S"));
    EXPECT_EQ(readStateFile(store).model.stagedUpdate->id, "S");
    // P is in production at first, so promoting A puts P in the history. After F the history would
    // be E, D, C, B, A, P; the limit of five drops P, the oldest.
    for (const char* id : {"A", "B", "C", "D", "E", "F"}) store.promoteSnapshot(snapshot(id));
    ModelPinState pins = readStateFile(store).model;
    EXPECT_EQ(pins.production->id, "F");
    EXPECT_EQ(ids(pins.previous), (std::vector<std::string>{"E", "D", "C", "B", "A"}));
    EXPECT_FALSE(pins.stagedUpdate);

    // Rollback swaps production with the front of the history; twice brings the original back.
    store.setStagedUpdate(snapshot("S"));
    // E leaves the front of the history and F takes its place, so the history keeps its length of
    // five.
    EXPECT_EQ(store.rollbackPin().id, "E");
    pins = readStateFile(store).model;
    EXPECT_EQ(pins.production->id, "E");
    EXPECT_EQ(ids(pins.previous), (std::vector<std::string>{"F", "D", "C", "B", "A"}));
    // Unlike promotion, rollback leaves the staged pin alone.
    EXPECT_EQ(pins.stagedUpdate->id, "S");
    EXPECT_EQ(store.rollbackPin().id, "F");
    EXPECT_EQ(ids(readStateFile(store).model.previous), (std::vector<std::string>{"E", "D", "C", "B", "A"}));

    store.setStagedUpdate(std::nullopt);
    EXPECT_FALSE(readStateFile(store).model.stagedUpdate);
}

// With nothing in production, neither rollback nor promotion has a snapshot to put into the
// history.
TEST(SettingsTest, PinsWithoutProduction) {
    TempDir temp;
    ServerStateStore store(temp.path());
    store.withState([](ServerPersistentState& state, const std::filesystem::path& fileURL) {
        state.model.previous = {snapshot("A"), snapshot("B")};
        saveState(state, fileURL);
    });
    EXPECT_EQ(store.rollbackPin().id, "A");
    // A moved to production and nothing replaced it, so the history shrinks from two entries to
    // one.
    EXPECT_EQ(ids(store.state().model.previous), std::vector<std::string>{"B"});

    TempDir other;
    ServerStateStore fresh(other.path());
    fresh.withState(
        [](ServerPersistentState& state, const std::filesystem::path&) { state.model.previous = {snapshot("A")}; });
    fresh.promoteSnapshot(snapshot("N"));
    // Promotion added no entry for the missing production, so A stays the only one.
    EXPECT_EQ(ids(fresh.state().model.previous), std::vector<std::string>{"A"});
    EXPECT_EQ(fresh.state().model.production->id, "N");
}

TEST(SettingsTest, OrganisationPreamble) {
    TempDir temp;
    ServerStateStore store(temp.path());
    EXPECT_FALSE(store.orgPreamble());

    // Counted in user-perceived characters after trimming: 2000 accented letters of two code points each.
    std::string longest;
    // Each letter is three bytes, an e and a combining accent. The text is 6000 bytes and 4000
    // code points but 2000 characters, so a limit counted in bytes or code points would refuse it.
    for (int i = 0; i < 2000; ++i) longest += "e\xCC\x81";
    // Line breaks are trimmed here, unlike in the bind host.
    EXPECT_EQ(store.updateOrgPreamble("\n\n" + longest + " \r\n"), longest);
    EXPECT_EQ(readStateFile(store).orgPreamble, longest);

    // One more letter makes 2001 characters, the first length that is refused.
    expectRefused(
        store, [&] { store.updateOrgPreamble(longest + "x"); }, "preamble_too_long",
        "Org preamble exceeds maximum length of 2000 characters.");
    EXPECT_EQ(store.orgPreamble(), longest);

    for (const std::optional<std::string>& clearing :
         {std::optional<std::string>("  \n\t"), std::optional<std::string>()}) {
        // Stored anew in each round so that clearing has something to remove. Blank text and an
        // absent value must both clear it.
        store.updateOrgPreamble("Something");
        EXPECT_FALSE(store.updateOrgPreamble(clearing));
        EXPECT_FALSE(readStateFile(store).orgPreamble);
        EXPECT_FALSE(store.orgPreamble());
    }

    // A preamble stored with surrounding spaces is trimmed for generation but shown as stored.
    store.withState(
        [](ServerPersistentState& state, const std::filesystem::path&) { state.orgPreamble = "  Cite sources.\n"; });
    EXPECT_EQ(store.orgPreamble(), "Cite sources.");
    EXPECT_EQ(store.summary().orgPreamble, "  Cite sources.\n");
    // Stored text that trims to nothing counts as no preamble.
    store.withState([](ServerPersistentState& state, const std::filesystem::path&) { state.orgPreamble = " \n"; });
    EXPECT_FALSE(store.orgPreamble());
}

TEST(SettingsTest, SummaryShowsViewsAndStoredRecords) {
    TempDir temp;
    ServerStateStore store(temp.path());
    const ServerStateSummary empty = store.summary();
    EXPECT_TRUE(empty.apiKeys.empty());
    EXPECT_FALSE(empty.toJson().contains("orgPreamble"));

    const auto first = store.createAPIKey(std::string("one"), std::nullopt);
    store.createAPIKey(std::string("two"), std::nullopt);
    // Revoking keeps the record, so both keys are still listed below, in the order of creation.
    store.revokeAPIKey(first.record.id);
    store.seedProductionPin(snapshot("P"));
    const ServerStateSummary summary = store.summary();
    // An assertion that stops the test, because the lines below index the list.
    ASSERT_EQ(summary.apiKeys.size(), 2u);
    EXPECT_EQ(summary.apiKeys[0].status, "revoked");
    EXPECT_EQ(summary.apiKeys[1].label, "two");
    EXPECT_EQ(summary.model, store.state().model);
    // Searches the whole written text, so a salt or hash that slipped into any member of the
    // summary would be found.
    const std::string text = json::writeCompact(summary.toJson());
    for (const APIKeyRecord& record : store.state().apiKeys) {
        EXPECT_EQ(text.find(record.salt), std::string::npos);
        EXPECT_EQ(text.find(record.secretHash), std::string::npos);
    }
}

}  // namespace
}  // namespace brevon::state
