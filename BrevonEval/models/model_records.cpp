/*
 * Builds the public view of a snapshot and turns the admin answers into JSON and back.
 * ServerModelMetadata is the shared part: the status nests it up to twice and the action answer
 * once, each through its own toJson() and fromJson(). The two directions spell their keys
 * separately, so a renamed key has to change in both.
 */
#include "BrevonEval/models/model_records.h"

#include "BrevonEval/gateway/model_aliases.h"
#include "BrevonEval/state/internal/coding.h"

namespace brevon::models {

using json::optional;
using json::required;
using json::setOptional;
using state::internal::optionalRecord;
using state::internal::requiredRecord;
using state::internal::requireObject;

// Leaves out the snapshot's own id, checksums and source path; the id of the view keeps its
// default.
ServerModelMetadata ServerModelMetadata::of(const state::ModelSnapshot& snapshot) {
    ServerModelMetadata metadata;
    // The same function supplies the names that validateRequestedModel() accepts, so for the
    // running model this list shows what a request may ask for.
    metadata.aliases = gateway::modelAliases(snapshot);
    metadata.productionAlias = snapshot.alias;
    metadata.modelSha256 = snapshot.modelSha256;
    metadata.manifestPipelineVersion = snapshot.manifestPipelineVersion;
    metadata.sourceAppVersion = snapshot.sourceAppVersion;
    metadata.stagedBundlePath = snapshot.stagedBundlePath;
    metadata.importedAt = snapshot.importedAt;
    return metadata;
}

Json ServerModelMetadata::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["aliases"] = aliases;
    json["productionAlias"] = productionAlias;
    json["modelSha256"] = modelSha256;
    json["manifestPipelineVersion"] = manifestPipelineVersion;
    // The only key that may be missing; the other seven are written even when their value is
    // empty.
    setOptional(json, "sourceAppVersion", sourceAppVersion);
    json["stagedBundlePath"] = stagedBundlePath;
    json["importedAt"] = importedAt;
    return json;
}

// The default of id serves of() alone: here "id" is read as required, like the other fields
// toJson() always writes.
ServerModelMetadata ServerModelMetadata::fromJson(const Json& json) {
    requireObject(json, "ServerModelMetadata");
    ServerModelMetadata metadata;
    metadata.id = required<std::string>(json, "id");
    metadata.aliases = required<std::vector<std::string>>(json, "aliases");
    metadata.productionAlias = required<std::string>(json, "productionAlias");
    metadata.modelSha256 = required<std::string>(json, "modelSha256");
    metadata.manifestPipelineVersion = required<std::int64_t>(json, "manifestPipelineVersion");
    metadata.sourceAppVersion = optional<std::string>(json, "sourceAppVersion");
    metadata.stagedBundlePath = required<std::string>(json, "stagedBundlePath");
    metadata.importedAt = required<std::string>(json, "importedAt");
    return metadata;
}

// A model that is not running or not detected shows as a missing key, not as null.
Json ServerModelStatus::toJson() const {
    Json json = Json::object();
    if (running) json["running"] = running->toJson();
    if (detectedSource) json["detectedSource"] = detectedSource->toJson();
    json["pinState"] = pinState.toJson();
    json["updateAvailable"] = updateAvailable;
    json["restartRequired"] = restartRequired;
    return json;
}

ServerModelStatus ServerModelStatus::fromJson(const Json& json) {
    requireObject(json, "ServerModelStatus");
    ServerModelStatus status;
    status.running = optionalRecord<ServerModelMetadata>(json, "running");
    status.detectedSource = optionalRecord<ServerModelMetadata>(json, "detectedSource");
    // Required even when no model is pinned, because toJson() always writes it.
    status.pinState = requiredRecord<state::ModelPinState>(json, "pinState");
    // Both flags are taken as sent, not worked out again from the snapshots.
    status.updateAvailable = required<bool>(json, "updateAvailable");
    status.restartRequired = required<bool>(json, "restartRequired");
    return status;
}

Json ModelActionResponse::toJson() const {
    Json json = Json::object();
    json["model"] = model.toJson();
    json["restartRequired"] = restartRequired;
    json["message"] = message;
    return json;
}

// All three keys are required, matching toJson(), which leaves none out.
ModelActionResponse ModelActionResponse::fromJson(const Json& json) {
    requireObject(json, "ModelActionResponse");
    ModelActionResponse response;
    response.model = requiredRecord<ServerModelMetadata>(json, "model");
    response.restartRequired = required<bool>(json, "restartRequired");
    response.message = required<std::string>(json, "message");
    return response;
}

}  // namespace brevon::models
