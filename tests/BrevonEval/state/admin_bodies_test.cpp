/*
 * Checks how the admin API's bodies are turned into JSON and back. Stored key records pass through
 * publicView, which must drop the salt and hash and tidy the scopes before anything is serialised.
 * Request bodies are decoded with checks on shape and type only, leaving odd but well-typed values
 * as they were sent. Responses omit optional members that are unset, and several types are decoded
 * again to show that the round trip loses nothing.
 */
#include "BrevonEval/state/admin_bodies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevon::state {
namespace {

Json parse(std::string_view text) { return json::parse(text, "test"); }

// Salt and hash hold recognisable text, "secret-salt" and a run of f's, so a leak can be found by
// searching the serialised view. Only the scopes vary between callers.
APIKeyRecord record(std::optional<std::vector<APIKeyScope>> scopes) {
    APIKeyRecord r;
    r.id = "ID-1";
    r.label = "Lab";
    r.prefix = "brvn_1234567";
    r.salt = "secret-salt";
    r.secretHash = std::string(64, 'f');
    r.createdAt = "2025-03-01T09:30:00.123Z";
    r.totalRequests = 3;
    r.scopes = std::move(scopes);
    return r;
}

TEST(AdminBodiesTest, PublicViewNormalisesScopesAndHidesTheHash) {
    using S = APIKeyScope;
    struct Case {
        const char* name;
        std::optional<std::vector<S>> stored;
        std::vector<S> shown;
    };
    // Absent and empty scopes both appear as inference. Otherwise duplicates go and the order
    // becomes fixed: readonly, inference, readonly is shown as inference, readonly.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, {S::inference}},
        {"empty", std::vector<S>{}, {S::inference}},
        {"duplicates and order", std::vector<S>{S::readonly, S::inference, S::readonly}, {S::inference, S::readonly}},
        {"readonly only", std::vector<S>{S::readonly}, {S::readonly}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const APIKeyPublic view = publicView(record(c.stored));
        EXPECT_EQ(view.scopes, c.shown);
        EXPECT_EQ(view.status, "active");
        // Searching the whole text finds a leaked secret under any member name, which checking for
        // particular members would not.
        const std::string text = json::writeCompact(view.toJson());
        EXPECT_EQ(text.find("secret-salt"), std::string::npos);
        EXPECT_EQ(text.find("ffff"), std::string::npos);
        EXPECT_EQ(APIKeyPublic::fromJson(view.toJson()), view);
    }

    // Setting revokedAt is enough to turn the status from active to revoked; the record built here
    // has no status of its own.
    APIKeyRecord revoked = record(std::nullopt);
    revoked.revokedAt = "2025-03-05T00:00:00.000Z";
    const Json json = publicView(revoked).toJson();
    EXPECT_EQ(json["status"], "revoked");
    EXPECT_EQ(json["revokedAt"], "2025-03-05T00:00:00.000Z");
    EXPECT_EQ(json["scopes"], parse(R"(["inference"])"));
    // An unset time is left out altogether instead of being written as null.
    EXPECT_FALSE(json.contains("lastUsedAt"));
}

TEST(AdminBodiesTest, EmptyRequestBodiesDecodeWithEverythingAbsent) {
    EXPECT_EQ(CreateAPIKeyRequest::fromJson(parse("{}")), CreateAPIKeyRequest{});
    EXPECT_EQ(UpdateLoggingSettingsRequest::fromJson(parse("{}")), UpdateLoggingSettingsRequest{});
    EXPECT_EQ(UpdateNetworkPreferencesRequest::fromJson(parse("{}")), UpdateNetworkPreferencesRequest{});
    EXPECT_EQ(UpdateOrgPreambleRequest::fromJson(parse("{}")), UpdateOrgPreambleRequest{});
}

TEST(AdminBodiesTest, RequestBodiesReadNullAsAbsentAndIgnoreUnknownMembers) {
    const auto network = UpdateNetworkPreferencesRequest::fromJson(
        parse(R"({"mdnsName": null, "bindPort": 8080, "ipAllowlist": ["not an address"], "extra": {"a": 1}})"));
    EXPECT_FALSE(network.mdnsName);
    EXPECT_EQ(network.bindPort, 8080);
    EXPECT_EQ(network.ipAllowlist, std::vector<std::string>{"not an address"});
    // Empty text is a value and is kept, unlike null, so a client can send a blank name distinct
    // from sending none.
    EXPECT_EQ(UpdateNetworkPreferencesRequest::fromJson(parse(R"({"mdnsName": ""})")).mdnsName, "");

    // Decoding does not judge ranges or tidy text: -5 days, the bad address above and the blanks
    // around " ops " all pass through, so whoever uses a decoded request must deal with them.
    const auto logging = UpdateLoggingSettingsRequest::fromJson(parse(R"({"mode": "audit", "retentionDays": -5})"));
    EXPECT_EQ(logging.mode, AuditLogMode::audit);
    EXPECT_EQ(logging.retentionDays, -5);

    const auto create = CreateAPIKeyRequest::fromJson(parse(R"({"label": " ops ", "scopes": ["readonly"]})"));
    EXPECT_EQ(create.label, " ops ");
    EXPECT_EQ(create.scopes, std::vector<APIKeyScope>{APIKeyScope::readonly});
}

TEST(AdminBodiesTest, MalformedRequestBodiesFail) {
    struct Case {
        const char* name;
        const char* body;
        // A plain function pointer suffices because the lambdas below capture nothing. Each uses
        // the comma operator to discard the decoded request and return true, since only the
        // exception matters.
        bool (*decodes)(const Json&);
    };
    const auto create = [](const Json& j) { return (CreateAPIKeyRequest::fromJson(j), true); };
    const auto logging = [](const Json& j) { return (UpdateLoggingSettingsRequest::fromJson(j), true); };
    const auto network = [](const Json& j) { return (UpdateNetworkPreferencesRequest::fromJson(j), true); };
    const auto preamble = [](const Json& j) { return (UpdateOrgPreambleRequest::fromJson(j), true); };
    // Every body is valid JSON, so the failure comes from decoding. A null member reads as absent,
    // but a null in place of the whole body is refused.
    const std::vector<Case> cases = {
        {"array body", "[]", create},
        {"unknown scope", R"({"scopes": ["admin"]})", create},
        {"label as number", R"({"label": 5})", create},
        {"unknown mode", R"({"mode": "verbose"})", logging},
        {"retention as text", R"({"retentionDays": "30"})", logging},
        {"port as text", R"({"bindPort": "80"})", network},
        {"allow-list of numbers", R"({"ipAllowlist": [1]})", network},
        {"preamble as object", R"({"preamble": {}})", preamble},
        {"null body", "null", preamble},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.decodes(parse(c.body)), json::DecodeError);
    }
}

TEST(AdminBodiesTest, ResponsesLeaveAbsentMembersOut) {
    // The length limit is written even when there is no preamble.
    EXPECT_EQ(OrgPreambleResponse{}.toJson(), parse(R"({"maxLength": 2000})"));
    EXPECT_EQ((OrgPreambleResponse{"Hello", 2000}).toJson(), parse(R"({"preamble": "Hello", "maxLength": 2000})"));

    const Json summary = ServerStateSummary{}.toJson();
    // An empty key list is written as [], while unset optional members disappear; readers can rely
    // on apiKeys being there.
    EXPECT_EQ(summary["apiKeys"], Json::array());
    EXPECT_FALSE(summary.contains("orgPreamble"));
    EXPECT_FALSE(summary.contains("schemaVersion"));
    EXPECT_EQ(ServerStateSummary::fromJson(summary), ServerStateSummary{});

    const AuthenticatedAPIKey key{"ID-1", "Lab", "brvn_1234567", {APIKeyScope::readonly, APIKeyScope::inference}};
    EXPECT_EQ(AuthenticatedAPIKey::fromJson(key.toJson()), key);
    const CreatedAPIKeyResponse created{"brvn_secret", publicView(record(std::nullopt))};
    EXPECT_EQ(CreatedAPIKeyResponse::fromJson(created.toJson()), created);
}

}  // namespace
}  // namespace brevon::state
