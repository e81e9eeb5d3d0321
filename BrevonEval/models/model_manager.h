#pragma once

// The model the daemon serves: private staged copies of the installed model bundle, one per SHA-256 of its
// weights file, under "Models" in the state directory, and the production / staged-update / previous pins
// kept in the state store. Promotion and rollback change the pins only; the model that runs changes at the
// next start.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrevonEval/models/model_records.h"
#include "BrevonEval/state/state_records.h"

namespace brevon::state {
class ServerStateStore;
}

namespace brevon::models {

inline constexpr std::string_view kModelsDirectoryName = "Models";
inline constexpr std::string_view kWeightsFileName = "model.safetensors";

// ---- Bundle lookups (existence tests only)

// "ModelResources" of the bundle when it holds "model.safetensors", else the bundle itself.
std::filesystem::path modelDirectory(const std::filesystem::path& bundle);
// The first existing of "MANIFEST.json" and "Resources/MANIFEST.json" in the bundle.
std::optional<std::filesystem::path> manifestURL(const std::filesystem::path& bundle);
// The first existing of "PromptResources/system-prompt.txt" and "system-prompt.txt" in the bundle.
std::optional<std::filesystem::path> systemPromptURL(const std::filesystem::path& bundle);
// "CFBundleShortVersionString" of the first existing of "Info.plist" beside the bundle (an app's
// "Contents/Info.plist" for its "Contents/Resources") and "Info.plist" in it. Absent for a missing or
// unreadable file, a binary or malformed list, a missing key or a value that is not a string.
std::optional<std::string> bundleAppVersion(const std::filesystem::path& bundle);

// ---- Placing files

// Replaces whatever is at `to` with a hard link to `from` (a symbolic link at `from` is followed), or with a
// copy when linking fails; then sets `to` to 0600 (best effort; a link shares the mode with `from`). Throws
// files::FileError.
void installFile(const std::filesystem::path& from, const std::filesystem::path& to);

// For each name, the first of `sources` that holds it is placed into `destination` with installFile; names no
// source holds are skipped. `destination` is created just before its first file. Throws files::FileError.
void copyFirstFound(const std::vector<std::string>& names, const std::vector<std::filesystem::path>& sources,
                    const std::filesystem::path& destination);

// ---- The manager

// Thread safety: one mutex serialises the operations (detection, staging and their calls on the store run in
// one turn). runningSnapshot() is set once, by prepareModel() at start-up, before requests are served.
//
// Detection hashes the weights and up to four further files. The hashes are kept per path with the file's
// identity (device, inode, size, modification time in nanoseconds); a file is hashed again only when its
// identity changes, so the status polled every few seconds does not read gigabytes each time.
class ServerModelManager {
public:
    // Creates "Models" (0700) in the state directory and removes staging directories a crash left there.
    // Throws files::FileError when "Models" cannot be created.
    ServerModelManager(std::filesystem::path sourceBundlePath, const std::filesystem::path& stateDirectory,
                       std::shared_ptr<state::ServerStateStore> stateStore);

    ServerModelManager(const ServerModelManager&) = delete;
    ServerModelManager& operator=(const ServerModelManager&) = delete;

    const std::filesystem::path& sourceBundlePath() const { return sourceBundlePath_; }
    const std::filesystem::path& modelsDirectory() const { return modelsDirectory_; }

    // Once per process, at start-up: detects the installed bundle, stages and pins it as the start-up rules
    // say, records the running snapshot and returns the staged directory to load. Throws the detection and
    // staging errors, the store's save errors, and gateway::OpenAIAbort 503 "pinned_model_missing" when the
    // production copy is gone and the installed bundle has other weights.
    std::filesystem::path prepareModel();

    // Running, detected (absent when detection fails) and pinned snapshots. Never fails on detection.
    ServerModelStatus modelStatus();

    // Detects and stages the installed bundle and makes it production. Throws detection, staging and save
    // errors; the pins change only after staging succeeded.
    ModelActionResponse promoteDetected();

    // Makes the newest previous snapshot production. Throws gateway::OpenAIAbort 400 "no_model_rollback".
    ModelActionResponse rollbackModel();

    // A fresh snapshot of the installed bundle (new id and import time). Writes nothing. Throws
    // composition::BundleManifestError (a pipeline version other than 5), composition::CompositionError
    // (no weights file) or files::FileError (the weights cannot be read).
    state::ModelSnapshot detectBundleSnapshot();

    // Builds the staged copy of `snapshot` unless something is already at its staged path, and returns the
    // snapshot. The copy is assembled in a ".staging-<UUID>" directory beside the target and renamed into
    // place, so a failed staging leaves neither a partial target nor the temporary directory behind. Throws
    // files::FileError.
    state::ModelSnapshot stageSnapshot(const state::ModelSnapshot& snapshot);

    std::optional<state::ModelSnapshot> runningSnapshot() const;

    bool softPromptActive() const { return softPromptActive_.load(); }
    void setSoftPromptActive(bool active) { softPromptActive_.store(active); }

    // Files hashed since creation (detections that found a file's identity unchanged hash nothing).
    std::uint64_t filesHashed() const;

private:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    struct CachedHash {
        FileIdentity identity;
        std::string sha256;
    };

    state::ModelSnapshot detectLocked();
    state::ModelSnapshot stageLocked(const state::ModelSnapshot& snapshot);
    std::string hashLocked(const std::filesystem::path& file);
    void setRunningLocked(const state::ModelSnapshot& snapshot);
    bool restartRequiredFor(const std::optional<state::ModelSnapshot>& production) const;

    const std::filesystem::path sourceBundlePath_;
    const std::filesystem::path modelsDirectory_;
    const std::shared_ptr<state::ServerStateStore> stateStore_;

    mutable std::mutex mutex_;  // the manager's turn
    // Written in the turn, once; read in the turn or under runningMutex_, so that request handlers never wait
    // for a detection or a staging.
    mutable std::mutex runningMutex_;
    std::optional<state::ModelSnapshot> runningSnapshot_;
    bool prepared_ = false;
    std::map<std::string, CachedHash> hashes_;  // by file path
    std::uint64_t filesHashed_ = 0;
    std::atomic<bool> softPromptActive_{false};
};

}  // namespace brevon::models
