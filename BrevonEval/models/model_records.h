#pragma once

// The model manager's admin bodies, coded as JSON by the rules of the state records (state_records.h): the
// key of a field is its name, absent optionals are left out and read missing or null as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BrevonEval/state/state_records.h"

namespace brevon::models {

using json::Json;

// The public view of one snapshot.
struct ServerModelMetadata {
    std::string id = "brevon";  // the public model name, not the snapshot's id
    std::vector<std::string> aliases;
    std::string productionAlias;
    std::string modelSha256;
    std::int64_t manifestPipelineVersion = 0;
    std::optional<std::string> sourceAppVersion;
    std::string stagedBundlePath;
    std::string importedAt;

    // The view of `snapshot`: its aliases, alias, hash, version, app version, staged path and import time.
    static ServerModelMetadata of(const state::ModelSnapshot& snapshot);

    Json toJson() const;
    static ServerModelMetadata fromJson(const Json& json);
    bool operator==(const ServerModelMetadata&) const = default;
};

// What runs, what is installed and what is pinned.
struct ServerModelStatus {
    std::optional<ServerModelMetadata> running;
    std::optional<ServerModelMetadata> detectedSource;
    state::ModelPinState pinState;
    bool updateAvailable = false;
    bool restartRequired = false;

    Json toJson() const;
    static ServerModelStatus fromJson(const Json& json);
    bool operator==(const ServerModelStatus&) const = default;
};

// The answer to a promotion or a rollback.
struct ModelActionResponse {
    ServerModelMetadata model;
    bool restartRequired = false;
    std::string message;

    Json toJson() const;
    static ModelActionResponse fromJson(const Json& json);
    bool operator==(const ModelActionResponse&) const = default;
};

}  // namespace brevon::models
