/*
 * Finds the default resource directory and turns the parsed option values into a composition
 * request. Discovery fills in the bundle path before the command's own arguments are applied, so
 * an explicit path replaces it. After parsing, compositionRequest() maps each stage's switch and
 * override to a disabled, bundled or explicit source, and loadComposition() hands the result to
 * compose(). The parser writes straight into the options object, which therefore has to stay at
 * the same address until parsing is over.
 */
#include "BrevonEval/cli/composition_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "BrevonComposition/compose.h"
#include "BrevonComposition/pipeline.h"
#include "BrevonEval/models/model_manager.h"
#include "support/platform/property_list.h"
#include "support/text/case.h"
#include "support/text/version.h"

namespace brevon::cli {

namespace {

std::optional<std::string> processEnvironment(const char* name) {
    // A null pointer means unset, which differs from set but empty. The value is copied because a
    // later change to the environment may invalidate the pointer.
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The length test has to come first: for "app" and ".app" the unsigned 3 - 4 would wrap, and
    // substr() would throw for a position past the end.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool existsAt(const std::filesystem::path& path) {
    // With an error code the check does not throw on a file system error; a path that cannot be
    // examined counts as absent.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

std::string CompositionOptions::resolveBundlePath(const BundleDiscovery& discovery) {
    // The branches differ in type, so the conditional yields a temporary std::function, which the
    // const reference keeps alive until the function returns.
    const auto& environment = discovery.environment ? discovery.environment : processEnvironment;
    // A non-empty variable is returned as it stands, without checking that the directory exists,
    // and ends the search before any disk access.
    if (auto value = environment("BREVON_BUNDLE_PATH"); value && !value->empty()) return *value;
    if (auto resources = findInstalledAppResources(discovery.applicationsRoot)) return *resources;

    std::string workingDirectory = discovery.workingDirectory.string();
    if (workingDirectory.empty()) {
        std::error_code error;
        // On failure this gives an empty path, which skips the candidates below and leads to the
        // fixed fallback.
        workingDirectory = std::filesystem::current_path(error).string();
    }
    if (!workingDirectory.empty()) {
        for (const char* relative :
             {"ios-native/BrevonAI", "../BrevonAI", "../../BrevonAI", "../ios-native/BrevonAI"}) {
            // Appended as text: the result is reported as joined, never normalised.
            std::string candidate = workingDirectory;
            // back() needs a non-empty string, which the enclosing test ensures. "/work" becomes
            // "/work/../BrevonAI", while "/" gets no second slash.
            if (candidate.back() != '/') candidate += '/';
            candidate += relative;
            if (existsAt(candidate)) return candidate;
        }
    }
    return "../BrevonAI";
}

// Filters the directory entries by name, identifier and weights file, then ranks what is left by
// version. A root that cannot be opened gives the same empty result as one without a match.
std::optional<std::string> CompositionOptions::findInstalledAppResources(
    const std::filesystem::path& applicationsRoot) {
    std::vector<Found> candidates;
    std::error_code error;
    std::filesystem::directory_iterator entries(applicationsRoot, error);
    if (error) return std::nullopt;
    const std::string root = applicationsRoot.string();
    // increment() with an error code replaces ++, which could throw. If the listing fails part
    // way, the loop ends and the candidates found so far are still ranked.
    for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries); it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        if (!endsWith(name, ".app")) continue;
        // A separator is added only where the root lacks one, so "/Applications" and
        // "/Applications/" give the same app path.
        const std::string app = root + (root.empty() || root.back() != '/' ? "/" : "") + name;
        auto info = platform::readPropertyListStrings(app + "/Contents/Info.plist");
        if (!info) continue;
        auto identifier = info->find(std::string(platform::kBundleIdentifierKey));
        if (identifier == info->end() || identifier->second != kModelAppBundleIdentifier) continue;
        std::string resources = app + "/Contents/Resources";
        // Checked before ranking, so a newer install without weights cannot hide an older one that
        // has them.
        if (!existsAt(resources + "/" + std::string(models::kWeightsFileName))) continue;
        auto version = info->find(std::string(platform::kBundleShortVersionKey));
        candidates.push_back({std::move(resources), version != info->end() ? version->second : "0"});
    }
    // Testing for 1 puts higher versions first and makes equal versions compare false both ways,
    // as the sort requires. The stable sort then leaves equals in listing order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Found& a, const Found& b) { return compareVersions(a.version, b.version) == 1; });
    if (candidates.empty()) return std::nullopt;
    return candidates.front().resources;
}

int CompositionOptions::compareVersions(std::string_view first, std::string_view second) {
    return text::compareVersions(first, second);
}

composition::CompositionRequest CompositionOptions::compositionRequest() const {
    using namespace composition;
    // Checked before the steering flag: an unknown mode fails even with steering off.
    const std::string mode = text::toLower(steeringMode, text::InvalidBytes::keep);
    std::optional<SteeringRequest::Mode> steeringModeValue = SteeringRequest::Mode::fromRawValue(mode);
    // The lookup used the lower-cased text, so "ADDITIVE" is looked up as "additive"; the error
    // receives the spelling as typed.
    if (!steeringModeValue) throw CompositionError::unknownSteeringMode(steeringMode);

    // Relative paths are taken from the current directory at the time of this call, and the target
    // need not exist.
    const std::filesystem::path bundle = std::filesystem::absolute(bundlePath);
    const auto location = [](const std::string& path) { return std::filesystem::absolute(path); };

    // The override file is tested before the switch, so a given file is used even together with
    // --no-system-prompt.
    SystemPromptSource systemPromptSource = systemPromptFile ? SystemPromptSource::file(location(*systemPromptFile))
                                            : systemPrompt   ? SystemPromptSource::bundled()
                                                             : SystemPromptSource::disabled();
    // Here the switch is tested first, the reverse of the system prompt: --no-adapter disables the
    // stage even when --adapter-dir is given.
    AdapterSource adapterSource = !adapter     ? AdapterSource::disabled()
                                  : adapterDir ? AdapterSource::directory(location(*adapterDir))
                                               : AdapterSource::bundled();
    // Same precedence as the system prompt: a soft prompt file wins over --no-soft-prompt.
    SoftPromptSource softPromptSource = softPromptFile ? SoftPromptSource::file(location(*softPromptFile))
                                        : softPrompt   ? SoftPromptSource::bundled()
                                                       : SoftPromptSource::disabled();
    // With steering off, the alpha and any steering file are ignored; only the mode has already
    // been checked.
    SteeringRequest steeringRequest =
        steering ? SteeringRequest(SteeringFeature::revolutionary, steeringAlpha, *steeringModeValue,
                                   steeringFile ? std::optional(location(*steeringFile)) : std::nullopt)
                 : SteeringRequest::disabled();

    // Both prompt caches are requested as bundled whatever the switches say, and the model
    // directory is derived from the absolute bundle path.
    return CompositionRequest{
        .modelDir = models::modelDirectory(bundle),
        .bundlePath = bundle,
        .modelHubID = std::string(BrevonPipeline::modelHubID),
        .cacheLimit = kCompositionCacheLimit,
        .systemPrompt = std::move(systemPromptSource),
        .adapter = std::move(adapterSource),
        .softPrompt = std::move(softPromptSource),
        .steering = std::move(steeringRequest),
        .systemPromptCache = SystemPromptCacheSource::bundled(),
        .ragSystemPromptCache = SystemPromptCacheSource::bundled(),
    };
}

// The coroutine holds `this` as a pointer, not a copy of the options, so the object has to live at
// least until the request has been built.
async::Task<composition::Composition> CompositionOptions::loadComposition(std::function<void()> checkpoint) const {
    // Built inside the coroutine body, so an unknown steering mode reaches the caller through the
    // task, like the errors of compose().
    composition::CompositionRequest request = compositionRequest();
    co_return co_await composition::compose(std::move(request), std::move(checkpoint));
}

void addCompositionOptions(CLI::App& command, CompositionOptions& options, BundleDiscovery discovery) {
    // The default is worked out when this command is chosen, before its arguments are applied.
    command.preparse_callback([&options, discovery = std::move(discovery)](std::size_t) {
        // Discovery runs even when -b is given; the parsed value then overwrites its result.
        options.bundlePath = CompositionOptions::resolveBundlePath(discovery);
    });
    command.add_option("-b,--bundle-path", options.bundlePath,
                       "Path to the BrevonAI/ resource directory (contains ModelResources/, SteeringResources/, "
                       "SoftPromptResources/, PromptResources/, Adapters/).");
    // The "!" makes the second name store false, so both names write one field. The other stage
    // switches are declared the same way.
    command.add_flag("--system-prompt,!--no-system-prompt", options.systemPrompt,
                     "Include the bundled system prompt (default: true).");
    command.add_option("--system-prompt-file", options.systemPromptFile,
                       "Override the system prompt with the contents of this file. Implies --system-prompt.");
    command.add_flag("--adapter,!--no-adapter", options.adapter, "Apply the QLoRA adapter (default: true).");
    command.add_option("--adapter-dir", options.adapterDir,
                       "Override the adapter directory (must contain adapters.safetensors and adapter_config.json). "
                       "If absent, uses the bundled encrypted adapter.");
    command.add_flag("--soft-prompt,!--no-soft-prompt", options.softPrompt,
                     "Apply the wellbeing soft prompt (default: true; v6 soft prompt bundled from 1.6.0).");
    command.add_option("--soft-prompt-file", options.softPromptFile,
                       "Override the soft prompt with this safetensors file (key 'soft_prompt'). Implies "
                       "--soft-prompt.");
    command.add_flag("--steering,!--no-steering", options.steering,
                     "Apply the revolutionary CAA steering vector at layer 17 (default: true).");
    command.add_option("--steering-alpha", options.steeringAlpha,
                       "Steering alpha (radicalismLevel \u00d7 2.5). Default 0.5 (matches iOS default radicalismLevel "
                       "= 0.2).");
    command.add_option("--steering-mode", options.steeringMode,
                       "Steering mode: 'additive' (production) or 'rotation'. Default additive.");
    command.add_option("--steering-file", options.steeringFile,
                       "Steering vector file (overrides bundled). Must contain keys 'steering_vector' and 'caa_norm'.");
}

}  // namespace brevon::cli
