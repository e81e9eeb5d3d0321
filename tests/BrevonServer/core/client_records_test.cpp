// The app's mirror records against the daemon's real admin bodies (a brevon-server and a brevon-serve-fake
// run on 127.0.0.1) and hand-made variants of them.

#include "BrevonServer/core/client_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "BrevonServer/core/client_variant.h"
#include "tests/testing/fake_serve_host.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

// Checks that the app's mirror records decode the daemon's admin JSON, encode it again, compare,
// hash and convert to Qt variants. Two status bodies are fetched from running daemons, one without
// a model and one with a scripted model, and stay cached in function-local statics. Tests that
// need a changed body decode an edited copy, so the cached one keeps what the daemon sent. Keys
// and model snapshots come from JSON literals that small helpers complete. The last test carries
// decoded records on into QVariantMap and QVariantList.
constexpr const char* kAdminPassword = "admin-pw-records";

// Order-insensitive comparison of two JSON values.
nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

// The status body of a real daemon without a model, fetched once for the whole file.
const Json& recordedStatus() {
    // The lambda runs at the first call only. Later calls in the same process return the stored
    // body, after the daemon and its directory are gone.
    static const Json body = [] {
        testing::TempDir dir;
        // The secret has to be in the state directory before the daemon is constructed on it,
        // because the status call below passes the same text.
        testing::writeTextFile(dir / "state" / "admin.secret", kAdminPassword);
        // Declared after the directory, so it is destroyed first and does not outlive its state
        // files.
        testing::ServeDaemon daemon(dir / "state");
        const testing::CurlReply reply = daemon.call("GET", "/admin/status", std::string(kAdminPassword));
        EXPECT_EQ(reply.status, 200) << reply.body << daemon.errorLog();
        // A fatal ASSERT cannot be used in a lambda that returns a value. A failed fetch therefore
        // records a failure and caches an empty object, which callers have to notice themselves.
        return reply.status == 200 ? reply.json() : Json::object();
    }();
    return body;
}

// The status body of a daemon with a (scripted) model: stages and concurrency present.
const Json& recordedStatusWithModel() {
    static const Json body = [] {
        testing::TempDir dir;
        testing::FakeServeHost host(dir / "state", {}, {}, false);
        const testing::CurlReply reply = host.admin("GET", "/admin/status");
        EXPECT_EQ(reply.status, 200) << reply.body << host.errorLog();
        // On failure this too caches an empty object. The round-trip test stops at its check for
        // "stages" in that case.
        return reply.status == 200 ? reply.json() : Json::object();
    }();
    return body;
}

// A copy of `value` with an unknown member of every JSON type added to every object, at every level.
Json withExtraKeys(const Json& value) {
    // Arrays are walked so that objects inside them get the extra keys too. The array itself gains
    // no element, since that would change the list's meaning.
    if (value.is_array()) {
        Json copy = Json::array();
        for (const Json& element : value) copy.push_back(withExtraKeys(element));
        return copy;
    }
    // Texts, numbers, Booleans and null come back unchanged, which ends the recursion.
    if (!value.is_object()) return value;
    Json copy = Json::object();
    // The known members are copied first and the extras added afterwards, so the extras are not
    // extended in turn.
    for (auto it = value.begin(); it != value.end(); ++it) copy[it.key()] = withExtraKeys(it.value());
    // The nested "pid" carries a known key name with a wrong type. It must do no harm, because it
    // sits inside an object that the records do not know.
    copy["zzUnknownObject"] = Json::parse(R"({"pid": "not a number", "nested": [1, null, {"a": true}]})");
    copy["zzUnknownNull"] = nullptr;
    copy["zzUnknownNumber"] = 2.5;
    return copy;
}

TEST(ClientServerStatusTest, RecordedDaemonBodiesDecodeAndEncodeBackToThemselves) {
    const Json& bare = recordedStatus();
    // Stops here with the body printed when the fetch failed, instead of letting the decoder throw
    // on an empty object.
    ASSERT_TRUE(bare.contains("hardware")) << bare.dump();
    const ClientServerStatus status = ClientServerStatus::fromJson(bare);
    EXPECT_FALSE(status.stages);
    EXPECT_FALSE(status.concurrency);
    EXPECT_EQ(status.bind.bindHost, "127.0.0.1");
    EXPECT_EQ(status.logging.mode, ClientAuditMode::none);
    // Both sides pass through plain(), where nlohmann::json sorts the members by key. Only members
    // and values count, not the order in which toJson writes them.
    EXPECT_EQ(plain(status.toJson()), plain(bare));

    const Json& withModel = recordedStatusWithModel();
    ASSERT_TRUE(withModel.contains("stages")) << withModel.dump();
    // Without this check the erase below could become a no-op, and the comparison would no longer
    // show that the key is dropped on the way through the record.
    ASSERT_TRUE(withModel["stages"].contains("systemPromptCacheLoaded"));
    const ClientServerStatus loaded = ClientServerStatus::fromJson(withModel);
    ASSERT_TRUE(loaded.stages);
    ASSERT_TRUE(loaded.concurrency);
    // Everything comes back but the one stage the app does not keep.
    Json expected = withModel;
    expected["stages"].erase("systemPromptCacheLoaded");
    EXPECT_EQ(plain(loaded.toJson()), plain(expected));
}

TEST(ClientServerStatusTest, VariantsOfTheRecordedBody) {
    // One row of the table: change edits a fresh copy of the recorded body, decodes says whether
    // fromJson must accept the result, and check looks at the decoded record.
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool decodes;
        std::function<void(const ClientServerStatus&)> check;
    };
    // Fills the check column of the rows that must be refused. The loop calls check only after a
    // successful decode.
    const auto none = [](const ClientServerStatus&) {};
    const std::vector<Case> cases = {
        {"extra keys at every level", [](Json& b) { b = withExtraKeys(b); }, true,
         [](const ClientServerStatus& s) { EXPECT_EQ(s, ClientServerStatus::fromJson(recordedStatusWithModel())); }},
        {"stages, concurrency and orgPreamble missing",
         [](Json& b) {
             // Erasing a key that is not there does nothing, so the row holds whether or not the
             // recorded body has a preamble.
             b.erase("stages");
             b.erase("concurrency");
             b.erase("orgPreamble");
         },
         true,
         [](const ClientServerStatus& s) {
             EXPECT_FALSE(s.stages);
             EXPECT_FALSE(s.concurrency);
             EXPECT_FALSE(s.orgPreamble);
         }},
        {"stages, concurrency and orgPreamble null",
         [](Json& b) {
             // For an optional member null means the same as a missing key. The row "hardware
             // null" shows that a required member gets no such leniency.
             b["stages"] = nullptr;
             b["concurrency"] = nullptr;
             b["orgPreamble"] = nullptr;
         },
         true,
         [](const ClientServerStatus& s) {
             EXPECT_FALSE(s.stages);
             EXPECT_FALSE(s.concurrency);
             EXPECT_FALSE(s.orgPreamble);
         }},
        {"a preamble", [](Json& b) { b["orgPreamble"] = "Be brief."; }, true,
         [](const ClientServerStatus& s) { EXPECT_EQ(s.orgPreamble, "Be brief."); }},
        {"stages with every optional",
         [](Json& b) {
             b["stages"] = Json::parse(R"({"adapterApplied": true, "softPromptApplied": false,
                 "steeringApplied": true, "steeringMode": "rotation", "steeringAlpha": 0.35,
                 "systemPromptApplied": true, "systemPromptChars": 1234, "systemPromptCacheLoaded": true})");
         },
         true,
         [](const ClientServerStatus& s) {
             ASSERT_TRUE(s.stages);
             EXPECT_EQ(s.stages->steeringMode, "rotation");
             // The literal is a float on purpose: 0.35 rounded to float and widened again is not
             // equal to the double 0.35.
             EXPECT_EQ(s.stages->steeringAlpha, 0.35f);
             EXPECT_EQ(s.stages->systemPromptChars, 1234);
             EXPECT_FALSE(s.stages->toJson().contains("systemPromptCacheLoaded"));
         }},
        {"uptimeSeconds 42", [](Json& b) { b["uptimeSeconds"] = 42; }, true,
         [](const ClientServerStatus& s) { EXPECT_EQ(s.uptimeSeconds, 42.0); }},
        {"pid 5.0 (a whole number)", [](Json& b) { b["pid"] = 5.0; }, true,
         [](const ClientServerStatus& s) { EXPECT_EQ(s.pid, 5); }},
        {"any supportLevel text", [](Json& b) { b["hardware"]["supportLevel"] = "Sideways, maybe"; }, true,
         [](const ClientServerStatus& s) { EXPECT_EQ(s.hardware.supportLevel, "Sideways, maybe"); }},
        {"a model snapshot with checksums",
         [](Json& b) {
             // Replaces whatever the recorded body had in production. The literal has no
             // sourceAppVersion, so the optional must come out absent while the two checksums are
             // kept.
             b["model"]["pinState"]["production"] = Json::parse(R"({"id": "s1", "alias": "brevon-p5-aa",
                 "modelSha256": "aa", "manifestPipelineVersion": 5, "sourceBundlePath": "/src",
                 "stagedBundlePath": "/staged", "importedAt": "2026-01-01T00:00:00.000Z",
                 "checksums": {"model.safetensors": "aa", "adapters.safetensors": "bb"}})");
         },
         true,
         [](const ClientServerStatus& s) {
             ASSERT_TRUE(s.model.pinState.production);
             EXPECT_EQ(s.model.pinState.production->checksums.at("adapters.safetensors"), "bb");
             EXPECT_FALSE(s.model.pinState.production->sourceAppVersion);
         }},
        {"without hardware", [](Json& b) { b.erase("hardware"); }, false, none},
        {"hardware null", [](Json& b) { b["hardware"] = nullptr; }, false, none},
        {"without startedAt", [](Json& b) { b.erase("startedAt"); }, false, none},
        {"pid 2.5", [](Json& b) { b["pid"] = 2.5; }, false, none},
        {"pid beyond int64", [](Json& b) { b["pid"] = 1e19; }, false, none},
        {"pid as text", [](Json& b) { b["pid"] = "42"; }, false, none},
        {"a Boolean as a number", [](Json& b) { b["bind"]["lanEnabled"] = 0; }, false, none},
        {"uptimeSeconds true", [](Json& b) { b["uptimeSeconds"] = true; }, false, none},
        {"a nested required key missing", [](Json& b) { b["model"]["pinState"].erase("previous"); }, false, none},
        {"a checksum that is no text",
         [](Json& b) {
             // The snapshot has the same keys as the accepted one above. The number 7 in place of
             // a digest text is what makes the whole body fail, although it lies deep inside a
             // list.
             b["model"]["pinState"]["previous"] = Json::parse(R"([{"id": "s1", "alias": "a", "modelSha256": "aa",
                 "manifestPipelineVersion": 5, "sourceBundlePath": "/s", "stagedBundlePath": "/t",
                 "importedAt": "x", "checksums": {"model.safetensors": 7}}])");
         },
         false, none},
        {"mode verbose", [](Json& b) { b["logging"]["mode"] = "verbose"; }, false, none},
        {"mode Hash", [](Json& b) { b["logging"]["mode"] = "Hash"; }, false, none},
        {"an optional of the wrong type", [](Json& b) { b["orgPreamble"] = 3; }, false, none},
        {"a body that is an array", [](Json& b) { b = Json::array({b}); }, false, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied anew for each row, so that one row's edits do not carry over into the next.
        Json body = recordedStatusWithModel();
        c.change(body);
        if (c.decodes) {
            ClientServerStatus status;
            // A throw here ends the whole test, not just the row. The trace set above names the
            // row that caused it.
            ASSERT_NO_THROW(status = ClientServerStatus::fromJson(body));
            c.check(status);
        } else {
            EXPECT_THROW(ClientServerStatus::fromJson(body), json::DecodeError);
        }
    }
}

TEST(ClientRecordsTest, DecodeErrorsNameTheKeyPath) {
    Json body = recordedStatusWithModel();
    body["model"]["pinState"].erase("previous");
    try {
        ClientServerStatus::fromJson(body);
        // Reached only when the decode succeeds. FAIL returns from the test and does not pass
        // through the handler below.
        FAIL() << "decoded";
    } catch (const json::DecodeError& error) {
        // Each level that the error leaves puts its own key in front, so the text reads from the
        // outermost object inward: model, then pinState, then the missing key.
        EXPECT_STREQ(error.what(), "in 'model': in 'pinState': key 'previous': missing");
    }
}

// The object is left open on purpose and is not valid JSON alone; keyWith adds the remaining
// members and the closing brace.
const char* kKey = R"({"id": "5C6A", "label": "Wizard", "prefix": "brv_ab", "createdAt": "2026-01-01T00:00:00.000Z",
    "totalRequests": 3, "promptTokens": 10, "completionTokens": 20, "status": "active")";

// The rest must be empty or begin with a comma, because it is appended directly after the status
// member.
Json keyWith(const std::string& rest) { return Json::parse(std::string(kKey) + rest + "}"); }

TEST(ClientAPIKeyTest, ScopesAndKeyLists) {
    const ClientAPIKeyPublic bare = ClientAPIKeyPublic::fromJson(keyWith(""));
    EXPECT_FALSE(bare.scopes);
    EXPECT_FALSE(bare.toJson().contains("scopes"));
    const ClientAPIKeyPublic both = ClientAPIKeyPublic::fromJson(keyWith(R"(, "scopes": ["readonly", "inference"])"));
    // The scopes keep the order of the JSON text, readonly first, and are not sorted into the
    // order of the enumeration.
    EXPECT_EQ(both.scopes, (std::vector{ClientAPIKeyScope::readonly, ClientAPIKeyScope::inference}));
    // The text now holds "status" twice, "active" from the shared part and "revoked" from the
    // rest. The parser keeps the later value. Null scopes are accepted like missing ones.
    EXPECT_EQ(ClientAPIKeyPublic::fromJson(keyWith(R"(, "scopes": null, "status": "revoked")")).status, "revoked");

    const Json good = keyWith(R"(, "scopes": ["inference"])");
    EXPECT_EQ(decodeAPIKeyList(Json::array({good, keyWith("")})).size(), 2U);
    EXPECT_TRUE(decodeAPIKeyList(Json::array()).empty());
    // An unknown name, a known name in the wrong case and an empty text are all refused.
    for (const char* scope : {"admin", "Inference", ""}) {
        SCOPED_TRACE(scope);
        // The bad key stands behind a good one, so the test shows that one undecodable entry fails
        // the whole list instead of being skipped.
        const Json list = Json::array({good, keyWith(std::string(R"(, "scopes": [")") + scope + "\"]")});
        EXPECT_THROW(decodeAPIKeyList(list), json::DecodeError);
    }
    EXPECT_THROW(decodeAPIKeyList(Json::array({good, nullptr})), json::DecodeError);
    // A single key object is not taken as a list of one.
    EXPECT_THROW(decodeAPIKeyList(good), json::DecodeError);

    // Created keys: the plaintext and the record, both required.
    const Json created = Json{{"key", "brv_secret"}, {"record", good}};
    EXPECT_EQ(ClientCreatedAPIKey::fromJson(created).record.id, "5C6A");
    EXPECT_THROW(ClientCreatedAPIKey::fromJson(Json{{"record", good}}), json::DecodeError);
}

TEST(ClientEnumerationTest, RawTextsAreExactAndCasesInOrder) {
    std::vector<std::string> modes;
    for (const ClientAuditMode mode : allClientAuditModes()) modes.emplace_back(rawText(mode));
    // Comparing whole vectors fixes the order as well as the spelling, so inserting or moving a
    // mode fails here.
    EXPECT_EQ(modes, (std::vector<std::string>{"none", "privacy", "hash", "audit"}));
    std::vector<std::string> scopes;
    for (const ClientAPIKeyScope scope : allClientAPIKeyScopes()) scopes.emplace_back(rawText(scope));
    EXPECT_EQ(scopes, (std::vector<std::string>{"inference", "readonly"}));
    EXPECT_EQ(clientAuditMode("hash"), ClientAuditMode::hash);
    // Unknown names and names in another case give an empty optional, not an exception and not a
    // fallback mode.
    EXPECT_FALSE(clientAuditMode("verbose"));
    EXPECT_FALSE(clientAuditMode("Audit"));
    EXPECT_EQ(clientAPIKeyScope("readonly"), ClientAPIKeyScope::readonly);
    EXPECT_FALSE(clientAPIKeyScope("READONLY"));

    const auto logging = ClientAuditLoggingSettings::fromJson(
        Json::parse(R"({"mode": "hash", "retentionDays": 30, "includePromptContentsInDiagnostics": false})"));
    EXPECT_EQ(logging.mode, ClientAuditMode::hash);
}

TEST(ClientNetworkPreferencesTest, EncodesFiveKeysWithoutMdnsNameAndSixWithIt) {
    // The nullopt stands in the place of mdnsName. It has to be left out of the JSON and not
    // written as null, which makes five keys from six fields.
    ClientNetworkPreferences preferences{"0.0.0.0", 11434, true, std::nullopt, {"http://a.example"}, {"10.0.0.0/8"}};
    Json json = preferences.toJson();
    EXPECT_EQ(json.size(), 5U);
    EXPECT_FALSE(json.contains("mdnsName"));
    EXPECT_EQ(ClientNetworkPreferences::fromJson(json), preferences);
    preferences.mdnsName = "brevon";
    json = preferences.toJson();
    EXPECT_EQ(json.size(), 6U);
    EXPECT_EQ(json["mdnsName"], "brevon");
    EXPECT_EQ(plain(json), plain(Json::parse(R"({"bindHost": "0.0.0.0", "bindPort": 11434, "lanEnabled": true,
        "mdnsName": "brevon", "corsAllowedOrigins": ["http://a.example"], "ipAllowlist": ["10.0.0.0/8"]})")));
}

ClientModelSnapshot snapshot(std::vector<std::pair<std::string, std::string>> checksums) {
    Json json = Json::parse(R"({"id": "s", "alias": "a", "modelSha256": "aa", "manifestPipelineVersion": 5,
        "sourceBundlePath": "/s", "stagedBundlePath": "/t", "importedAt": "x"})");
    Json map = Json::object();
    // Members are inserted in the caller's order, which lets the equality test build the same
    // pairs in two orders.
    for (const auto& [name, digest] : checksums) map[name] = digest;
    json["checksums"] = map;
    return ClientModelSnapshot::fromJson(json);
}

TEST(ClientRecordsTest, EqualityAndHashing) {
    const ClientServerStatus status = ClientServerStatus::fromJson(recordedStatusWithModel());
    ClientServerStatus later = status;
    later.uptimeSeconds += 0.5;
    EXPECT_NE(status, later);
    EXPECT_EQ(status, ClientServerStatus(status));
    EXPECT_EQ(hashValue(status), hashValue(ClientServerStatus(status)));
    ClientServerStatus nan = status;
    // NaN is unequal to itself, and the record's comparison keeps that rule: a record with a NaN
    // uptime does not even equal itself.
    nan.uptimeSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(nan, nan);

    // The text map compares as a map: the same pairs in another order are one value.
    const ClientModelSnapshot ab = snapshot({{"a", "1"}, {"b", "2"}});
    const ClientModelSnapshot ba = snapshot({{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(ab, ba);
    // Equal records must hash alike, so the hash may not depend on the order in which the
    // checksums were inserted.
    EXPECT_EQ(hashValue(ab), hashValue(ba));
    EXPECT_NE(ab, snapshot({{"a", "1"}, {"b", "3"}}));

    // Lists keep their order.
    const auto ir = ClientAPIKeyPublic::fromJson(keyWith(R"(, "scopes": ["inference", "readonly"])"));
    const auto ri = ClientAPIKeyPublic::fromJson(keyWith(R"(, "scopes": ["readonly", "inference"])"));
    EXPECT_NE(ir, ri);

    // An absent optional text is not the empty text.
    ClientAPIKeyPublic absent = ir;
    ClientAPIKeyPublic empty = ir;
    // The shared key text has no lastUsedAt, so the other copy keeps an absent value and the two
    // differ in this field alone.
    empty.lastUsedAt = "";
    EXPECT_NE(absent, empty);
    // Containers would tolerate a collision here, but the test demands that the hash tells an
    // absent text from an empty one.
    EXPECT_NE(hashValue(absent), hashValue(empty));

    std::unordered_set<ClientModelSnapshot, ClientRecordHash> set{ab, ba, snapshot({})};
    // Three insertions leave two elements: ab and ba are equal and share one, and the snapshot
    // without checksums is the other.
    EXPECT_EQ(set.size(), 2U);
}

TEST(ClientVariantTest, AbsentOptionalsAreMissingKeys) {
    const ClientServerStatus status = ClientServerStatus::fromJson(recordedStatus());
    const QVariantMap map = toVariantMap(status);
    EXPECT_FALSE(map.contains("stages"));
    EXPECT_FALSE(map.contains("concurrency"));
    EXPECT_FALSE(map.contains("orgPreamble"));
    EXPECT_EQ(map.value("pid").toLongLong(), status.pid);
    EXPECT_EQ(map.value("uptimeSeconds").toDouble(), status.uptimeSeconds);
    const QVariantMap bind = map.value("bind").toMap();
    EXPECT_EQ(bind.value("bindHost").toString().toStdString(), "127.0.0.1");
    EXPECT_FALSE(bind.contains("mdnsName"));
    EXPECT_EQ(map.value("logging").toMap().value("mode").toString().toStdString(), "none");
    // Asks for the type and not the content, so the value must be a list even when there are no
    // notes.
    EXPECT_EQ(map.value("hardware").toMap().value("supportNotes").typeId(), QMetaType::QVariantList);
    // An absent optional must not appear as a null value either. The loop looks at the top level
    // of the map only.
    for (auto it = map.begin(); it != map.end(); ++it) {
        EXPECT_FALSE(it.value().isNull()) << it.key().toStdString();
    }

    const auto key = ClientAPIKeyPublic::fromJson(keyWith(R"(, "scopes": ["readonly"])"));
    const QVariantList keys = toVariantList(std::vector{key, ClientAPIKeyPublic::fromJson(keyWith(""))});
    ASSERT_EQ(keys.size(), 2);
    EXPECT_EQ(keys[0].toMap().value("scopes").toList().value(0).toString().toStdString(), "readonly");
    EXPECT_FALSE(keys[1].toMap().contains("scopes"));
    EXPECT_FALSE(keys[1].toMap().contains("lastUsedAt"));
    EXPECT_EQ(keys[1].toMap().value("totalRequests").toLongLong(), 3);

    ClientCompositionStages stages;
    stages.steeringAlpha = 0.7f;
    // Widening 0.7f directly would give about 0.69999999, so the conversion has to arrive at the
    // double nearest to 0.7.
    EXPECT_EQ(toVariantMap(stages).value("steeringAlpha").toDouble(), 0.7);
}

}  // namespace
}  // namespace brevon::app
