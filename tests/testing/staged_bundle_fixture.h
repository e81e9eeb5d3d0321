#pragma once

// Model bundles for the model manager's tests: the files it stages, with small placeholder contents (nothing
// here is loaded as a model), in the two layouts an installed bundle may have, inside an app-like directory
// whose "Contents/Info.plist" sits beside the bundle "Contents/Resources".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brevon::testing {

struct StagedBundleOptions {
    // Weights and the other files under "ModelResources", "SteeringResources", "PromptResources" and
    // "SoftPromptResources"; false: every file directly in the bundle directory.
    bool resourceSubdirectories = true;
    std::string weights = "weights A";  // content of "model.safetensors"

    // "MANIFEST.json" with this pipeline version; absent: no manifest.
    std::optional<int> manifestVersion = 5;
    bool manifestUnderResources = false;  // "Resources/MANIFEST.json" instead

    // Where the adapter lies: "" (the bundle directory), "Adapters" or "ModelResources/Adapters".
    std::string adapterDirectory = "Adapters";
    std::string adapter = "adapter 1";  // content of "adapters.safetensors"

    // "Contents/Info.plist" of the app; absent: none.
    std::optional<std::string> infoPlist = infoPlistWithVersion("1.6.0");

    static std::string infoPlistWithVersion(const std::string& version);
};

struct StagedBundle {
    std::filesystem::path appPath;     // the app directory
    std::filesystem::path bundlePath;  // appPath / "Contents/Resources"
    std::filesystem::path weightsPath;
    std::filesystem::path adapterPath;
};

// Writes the bundle into `appPath` (created if needed), replacing files of an earlier call.
StagedBundle writeStagedBundle(const std::filesystem::path& appPath, const StagedBundleOptions& options = {});

// The paths, relative to a staged copy, of every file writeStagedBundle's bundle stages, sorted.
std::vector<std::string> expectedStagedFiles(const StagedBundleOptions& options = {});

}  // namespace brevon::testing
