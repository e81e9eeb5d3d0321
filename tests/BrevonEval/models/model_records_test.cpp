/*
 * Checks the JSON bodies built from model records: which snapshot fields the public metadata shows
 * or withholds, how absent members are written and read, and that bodies come back equal from a
 * round trip.
 */
#include "BrevonEval/models/model_records.h"

#include <gtest/gtest.h>

namespace brevon::models {
namespace {

state::ModelSnapshot snapshot(const std::string& alias, std::optional<std::string> appVersion) {
    state::ModelSnapshot s;
    // A fixed id, so two calls with the same arguments give equal snapshots and a check can build
    // its expected value anew.
    s.id = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
    s.alias = alias;
    s.modelSha256 = std::string(64, 'a');
    s.manifestPipelineVersion = 5;
    s.sourceBundlePath = "/Applications/BrevonAI.app/Contents/Resources";
    s.stagedBundlePath = "/state/Models/" + s.modelSha256;
    s.importedAt = "2026-03-01T09:30:05.120Z";
    s.sourceAppVersion = std::move(appVersion);
    s.checksums["model.safetensors"] = s.modelSha256;
    return s;
}

TEST(ModelRecordsTest, MetadataShowsThePublicNameAndLeavesOutTheSnapshotsOwnFields) {
    Json json = ServerModelMetadata::of(snapshot("brevon-p5-aaaaaaaa", "1.6.0")).toJson();
    // The public name stands here in place of the snapshot's UUID; the snapshot's alias moves to
    // "productionAlias".
    EXPECT_EQ(json["id"], "brevon");
    EXPECT_EQ(json["productionAlias"], "brevon-p5-aaaaaaaa");
    EXPECT_EQ(json["aliases"].size(), 8u);
    EXPECT_EQ(json["sourceAppVersion"], "1.6.0");
    for (const char* key : {"sourceBundlePath", "checksums", "alias"}) EXPECT_FALSE(json.contains(key)) << key;
    EXPECT_EQ(ServerModelMetadata::fromJson(json), ServerModelMetadata::of(snapshot("brevon-p5-aaaaaaaa", "1.6.0")));

    EXPECT_FALSE(
        ServerModelMetadata::of(snapshot("brevon-p5-aaaaaaaa", std::nullopt)).toJson().contains("sourceAppVersion"));
}

TEST(ModelRecordsTest, StatusAndActionBodiesLeaveAbsentMembersOut) {
    ServerModelStatus empty;
    // Compared as text, so the order of the members is fixed along with the absence of the unset
    // ones.
    EXPECT_EQ(empty.toJson().dump(), R"({"pinState":{"previous":[]},"updateAvailable":false,"restartRequired":false})");
    // An explicit null has to read the same as a missing member.
    EXPECT_EQ(ServerModelStatus::fromJson(Json::parse(R"({"running":null,"pinState":{"previous":[]},)"
                                                      R"("updateAvailable":true,"restartRequired":true})")),
              (ServerModelStatus{std::nullopt, std::nullopt, {}, true, true}));

    // The running model has no app version and the detected one has, so the round trip covers both
    // forms in one body.
    ServerModelStatus full{ServerModelMetadata::of(snapshot("brevon-p5-aaaaaaaa", std::nullopt)),
                           ServerModelMetadata::of(snapshot("brevon-p5-bbbbbbbb", "2.0")),
                           {snapshot("brevon-p5-aaaaaaaa", std::nullopt), std::nullopt, {}},
                           true,
                           false};
    EXPECT_EQ(ServerModelStatus::fromJson(full.toJson()), full);

    ModelActionResponse action{full.running.value(), true, "Model promoted."};
    Json actionJson = action.toJson();
    EXPECT_EQ(actionJson["restartRequired"], true);
    EXPECT_EQ(ModelActionResponse::fromJson(actionJson), action);
    // An empty "model" object is refused instead of being filled with defaults.
    EXPECT_THROW(ModelActionResponse::fromJson(Json::parse(R"({"model":{},"restartRequired":true,"message":""})")),
                 json::DecodeError);
}

}  // namespace
}  // namespace brevon::models
