#pragma once

// The option group of every command that loads the composed model (info, score, score-batch, chat, parity
// record/check, serve): where the bundle lies, which stages to apply, and the load that turns the parsed
// values into a composition. Also the default bundle discovery behind "--bundle-path".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "BrevonComposition/composition.h"
#include "support/async/task.h"

namespace CLI {
class App;
}

namespace brevon::cli {

// Where installed apps are looked for.
inline constexpr const char* kApplicationsRoot = "/Applications";
// The bundle identifier of the separately installed model app (not the companion app).
inline constexpr std::string_view kModelAppBundleIdentifier = "com.brevonai.vantrel";
inline constexpr std::int64_t kCompositionCacheLimit = 268435456;  // 256 MiB

// What bundle discovery reads; tests replace each part.
struct BundleDiscovery {
    // A variable's value, absent when unset. Empty: the process environment.
    std::function<std::optional<std::string>(const char* name)> environment;
    std::filesystem::path applicationsRoot = kApplicationsRoot;
    // Empty: the current directory.
    std::filesystem::path workingDirectory;
};

// The eleven options, in declaration order. Each long option is the field name in kebab case; the four stage
// switches have a "--no-" form and the last of the two on the command line wins.
struct CompositionOptions {
    std::string bundlePath = "../BrevonAI";  // set to resolveBundlePath() when the group is parsed
    bool systemPrompt = true;
    std::optional<std::string> systemPromptFile;
    bool adapter = true;
    std::optional<std::string> adapterDir;
    bool softPrompt = true;
    std::optional<std::string> softPromptFile;
    bool steering = true;
    float steeringAlpha = 0.5f;
    std::string steeringMode = "additive";
    std::optional<std::string> steeringFile;

    // One candidate of the installed-app scan.
    struct Found {
        std::string resources;
        std::string version;
    };

    // BREVON_BUNDLE_PATH when set and not empty; else the newest installed model app's resources; else the
    // first existing of "ios-native/BrevonAI", "../BrevonAI", "../../BrevonAI", "../ios-native/BrevonAI" under
    // the working directory (joined, not normalised); else the relative text "../BrevonAI". Never fails.
    static std::string resolveBundlePath(const BundleDiscovery& discovery = {});

    // The "Contents/Resources" of the "*.app" directly in `applicationsRoot` whose Info.plist names the model
    // app and whose resources hold "model.safetensors", the highest CFBundleShortVersionString ("0" when
    // missing) first, listing order among equals. Unreadable directories and lists are skipped silently.
    static std::optional<std::string> findInstalledAppResources(
        const std::filesystem::path& applicationsRoot = kApplicationsRoot);

    // -1, 0 or 1; the rule the updater uses (text::compareVersions).
    static int compareVersions(std::string_view first, std::string_view second);

    // The request the options ask for (sources, steering, the 256 MiB cache limit, the model identifier).
    // Throws composition::CompositionError unknownSteeringMode before anything else is looked at.
    composition::CompositionRequest compositionRequest() const;

    // compose() of compositionRequest(); its errors reach the caller unchanged. The caller owns the result,
    // including its temporary adapter directory. `checkpoint` runs between the load's phases (compose()).
    async::Task<composition::Composition> loadComposition(std::function<void()> checkpoint = {}) const;
};

// Declares the eleven options on `command`, stored into `options`. The bundle path's default is worked out
// with `discovery` when the command is parsed, before its arguments are applied. Declare the group first so
// that its options lead the command's help.
void addCompositionOptions(CLI::App& command, CompositionOptions& options, BundleDiscovery discovery = {});

}  // namespace brevon::cli
