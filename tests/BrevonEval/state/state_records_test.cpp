/*
 * Checks how the state records turn into JSON and back, without a store or a disk. The sample
 * builders feed fullState, which the round trip compares by value and by bytes and which the
 * failure table damages one member at a time. The other tests start from a default state, to fix
 * which members are always written and how null, missing, empty and unknown members are read.
 * Failures are expected as json::DecodeError with a text that points at the cause.
 */
#include "BrevonEval/state/state_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevon::state {
namespace {

Json parse(std::string_view text) { return json::parse(text, "test"); }

// Member order carries no meaning: compare canonical texts.
std::string canonical(const Json& value) { return json::writeCompactSorted(value); }

// Sets no optional field. The tests use this to get a key without scopes or dates, so setting one
// here would change what they prove.
APIKeyRecord sampleKey() {
    APIKeyRecord key;
    key.id = "6F1C2B0A-4B7E-4F0D-9C3A-1D2E3F405162";
    key.label = "CI";
    key.prefix = "brvn_abcdefg";
    key.salt = "c2FsdHNhbHRzYWx0c2FsdA";
    key.secretHash = std::string(64, 'a');
    key.createdAt = "2025-03-01T09:30:00.123Z";
    return key;
}

ModelSnapshot sampleSnapshot(std::string id) {
    ModelSnapshot snapshot;
    snapshot.id = std::move(id);
    snapshot.alias = "brevon-p5-0123abcd";
    snapshot.modelSha256 = "0123abcd" + std::string(56, '0');
    snapshot.manifestPipelineVersion = 5;
    snapshot.sourceBundlePath = "/Applications/Brevon.app/Contents/Resources/bundle";
    // Reads the id from the record, because the parameter was moved from above and no longer holds
    // a known value.
    snapshot.stagedBundlePath = "/var/lib/brevon/Models/" + snapshot.id;
    snapshot.importedAt = "2025-03-01T09:30:00.123Z";
    // The dot in the file name has no meaning in a JSON pointer, which splits only at slashes, so
    // a pointer can address this entry by its plain name.
    snapshot.checksums = {{"model.safetensors", std::string(64, 'b')}};
    return snapshot;
}

// A complete state with every optional field set, for round trips.
ServerPersistentState fullState() {
    ServerPersistentState state;
    APIKeyRecord key = sampleKey();
    key.lastRotatedAt = "2025-03-02T09:30:00.000Z";
    key.revokedAt = "2025-03-03T09:30:00.000Z";
    key.lastUsedAt = "2025-03-02T10:00:00.000Z";
    key.lastClientIP = "192.168.1.20";
    // Too large for 32 bits, so a counter narrowed anywhere on the way would break the round trip.
    key.totalRequests = 9'000'000'000;
    key.promptTokens = 12;
    key.completionTokens = 34;
    key.scopes = std::vector<APIKeyScope>{APIKeyScope::readonly, APIKeyScope::inference};
    // One key with its optional fields set and one without, so a single round trip covers both
    // forms.
    state.apiKeys = {key, sampleKey()};
    state.logging = {AuditLogMode::hash, 7, true};
    ModelSnapshot production = sampleSnapshot("P");
    // Only the production snapshot has this optional value; the staged and previous ones go
    // through without it.
    production.sourceAppVersion = "1.4.0";
    state.model.production = production;
    state.model.stagedUpdate = sampleSnapshot("S");
    state.model.previous = {sampleSnapshot("A"), sampleSnapshot("B")};
    state.network.bindHost = "0.0.0.0";
    state.network.lanEnabled = true;
    state.network.mdnsName = "office";
    state.network.corsAllowedOrigins = {"http://localhost:3000"};
    state.network.ipAllowlist = {"10.0.0.0/8"};
    state.updater.lastCheckedAt = "2025-03-01T00:00:00.000Z";
    state.updater.lastError = "feed unreachable";
    // The values are matched to the members by position, so they must follow the order in which
    // AppcastRelease declares them.
    state.updater.availableUpdate = AppcastRelease{"1.5.0",
                                                   "2025-02-28T00:00:00Z",
                                                   "1.4.0",
                                                   "https://updates.example/brevon-1.5.0.pkg",
                                                   std::string(64, 'c'),
                                                   123456,
                                                   "https://updates.example/notes",
                                                   "Fixes",
                                                   "sig=="};
    state.updater.stagedDownloadPath = "/tmp/brevon-1.5.0.pkg";
    // The surrounding spaces must survive, as the records store text as it is and do not trim it.
    state.orgPreamble = "  Be brief.  ";
    return state;
}

TEST(StateRecordsTest, DefaultStateWritesOnlyTheRequiredMembers) {
    const Json json = ServerPersistentState{}.toJson();
    const std::string written = json::writePretty(json);
    // Parses the written text again, so the checks below apply to what a reader of the file would
    // get.
    const Json reread = parse(written);

    std::vector<std::string> keys;
    for (auto it = reread.begin(); it != reread.end(); ++it) keys.push_back(it.key());
    // The comparison includes order, so the names must be exactly these and come out
    // alphabetically. orgPreamble is unset and must not appear.
    EXPECT_EQ(keys, (std::vector<std::string>{"apiKeys", "logging", "model", "network", "schemaVersion", "updater"}));
    EXPECT_EQ(reread["schemaVersion"], 2);
    // The empty history is written, while the unset production and staged pins are left out.
    EXPECT_EQ(reread["model"], parse(R"({"previous": []})"));
    EXPECT_EQ(reread["updater"], parse(R"({"channel": "stable"})"));
    // Compared through sorted text because the literal lists its members in another order than the
    // sorted one.
    EXPECT_EQ(canonical(reread["logging"]), canonical(parse(R"({"mode": "none", "retentionDays": 30,
                                          "includePromptContentsInDiagnostics": false})")));
    EXPECT_EQ(canonical(reread["network"]),
              canonical(parse(R"({"bindHost": "127.0.0.1", "bindPort": 11434, "lanEnabled": false,
                                          "corsAllowedOrigins": [], "ipAllowlist": []})")));
}

TEST(StateRecordsTest, FullStateRoundTripsAndWritesTheSameBytesTwice) {
    const ServerPersistentState state = fullState();
    const std::string first = json::writePretty(state.toJson());
    const ServerPersistentState reread = ServerPersistentState::fromJson(parse(first));
    // Equal values show that nothing was lost on the way; equal bytes in the next check show that
    // writing the state again gives the same file.
    EXPECT_EQ(reread, state);
    EXPECT_EQ(json::writePretty(reread.toJson()), first);
    // Paths and URLs are written as they are.
    EXPECT_NE(first.find("\"/var/lib/brevon/Models/P\""), std::string::npos);
    EXPECT_NE(first.find("\"https://updates.example/notes\""), std::string::npos);
    // An escaped slash would be valid JSON and would pass the round trip, so it needs a check of
    // its own.
    EXPECT_EQ(first.find("\\/"), std::string::npos);
}

TEST(StateRecordsTest, OptionalMembersNullOrMissingReadAsAbsentAndAreNotWritten) {
    Json json = ServerPersistentState{}.toJson();
    json["orgPreamble"] = nullptr;
    Json withoutScopes = sampleKey().toJson();
    // Explicit null, where the scopes of the same key are missing altogether. Both must read as
    // absent.
    withoutScopes["lastUsedAt"] = nullptr;
    Json emptyScopes = sampleKey().toJson();
    // An empty list is a value of its own: it must not collapse into the absent form on reading or
    // writing.
    emptyScopes["scopes"] = Json::array();
    json["apiKeys"] = Json::array({withoutScopes, emptyScopes});
    json["model"]["production"] = sampleSnapshot("P").toJson();
    // Like the empty list of scopes, an empty object must be written again and not dropped.
    json["model"]["production"]["checksums"] = Json::object();
    // An unknown member does not fail the read, but it is not kept either: the next write loses
    // it.
    json["unknownMember"] = "dropped";

    const ServerPersistentState state = ServerPersistentState::fromJson(json);
    EXPECT_FALSE(state.orgPreamble);
    EXPECT_FALSE(state.apiKeys[0].scopes);
    EXPECT_FALSE(state.apiKeys[0].lastUsedAt);
    // Must hold before the next line looks inside the optional.
    ASSERT_TRUE(state.apiKeys[1].scopes);
    EXPECT_TRUE(state.apiKeys[1].scopes->empty());

    const Json written = state.toJson();
    EXPECT_FALSE(written.contains("orgPreamble"));
    EXPECT_FALSE(written.contains("unknownMember"));
    EXPECT_FALSE(written["apiKeys"][0].contains("scopes"));
    EXPECT_FALSE(written["apiKeys"][0].contains("lastUsedAt"));
    EXPECT_EQ(written["apiKeys"][1]["scopes"], Json::array());
    EXPECT_FALSE(written["model"]["production"].contains("sourceAppVersion"));
    EXPECT_EQ(written["model"]["production"]["checksums"], Json::object());
}

// Each case changes one member of an otherwise valid state; the whole read must fail and name the member.
TEST(StateRecordsTest, InvalidMembersFailTheWholeRead) {
    struct Case {
        const char* name;
        const char* pointer;  // JSON pointer of the member to change
        Json value;           // the new value; discarded (null) means "remove the member"
        const char* mentioned;
    };
    // A marker that cannot be mistaken for data. JSON null would not do, because "null secretHash"
    // sets a real null as the new value.
    const Json removed = Json(Json::value_t::discarded);
    // The last column is the text the error must contain: usually the member's name, but the bad
    // value itself for an unknown mode or scope. 18446744073709551615 is the largest unsigned
    // 64-bit number, about twice what a signed counter can hold, so it must be refused rather than
    // wrap to a negative count.
    const std::vector<Case> cases = {
        {"logging without includePromptContentsInDiagnostics", "/logging/includePromptContentsInDiagnostics", removed,
         "includePromptContentsInDiagnostics"},
        {"network without ipAllowlist", "/network/ipAllowlist", removed, "ipAllowlist"},
        {"model without previous", "/model/previous", removed, "previous"},
        {"unknown audit mode", "/logging/mode", "verbose", "verbose"},
        {"unknown scope", "/apiKeys/0/scopes/0", "admin", "admin"},
        {"key without salt", "/apiKeys/0/salt", removed, "salt"},
        {"null secretHash", "/apiKeys/0/secretHash", nullptr, "secretHash"},
        {"counter as text", "/apiKeys/0/totalRequests", "3", "totalRequests"},
        {"counter beyond 64 bits", "/apiKeys/0/promptTokens", Json(18446744073709551615ULL), "promptTokens"},
        {"fractional counter", "/apiKeys/0/completionTokens", 1.5, "completionTokens"},
        {"port as text", "/network/bindPort", "11434", "bindPort"},
        {"checksum that is a number", "/model/previous/0/checksums/model.safetensors", 7, "model.safetensors"},
        {"release without signature", "/updater/availableUpdate/signature", removed, "signature"},
        {"schemaVersion missing", "/schemaVersion", removed, "schemaVersion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built again for each case, so one damaged member cannot hide the effect of the next.
        ServerPersistentState state = fullState();
        // Leaves a single scope, so the case that overwrites entry 0 makes the only scope unknown.
        state.apiKeys[0].scopes = std::vector<APIKeyScope>{APIKeyScope::inference};
        Json json = state.toJson();
        const Json::json_pointer pointer(c.pointer);
        if (c.value.is_discarded()) {
            // Erases by name from the parent, which works because the removed members all belong
            // to objects; an array element would need an index.
            json[pointer.parent_pointer()].erase(pointer.back());
        } else {
            // Writing through a pointer would create a missing member, so a misspelt pointer would
            // add an unknown one and show up as "read succeeded".
            json[pointer] = c.value;
        }
        try {
            ServerPersistentState::fromJson(json);
            ADD_FAILURE() << "read succeeded";
        } catch (const json::DecodeError& error) {
            // Checks the message too, so a read that fails for an unrelated reason does not pass.
            EXPECT_NE(std::string(error.what()).find(c.mentioned), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace brevon::state
