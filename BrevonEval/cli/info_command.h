#pragma once

// "info": which bundle the tools would use and what is in it — the digests and sizes of its five fixed
// artifacts, the digest and length of its system prompt and, unless --no-load, the stages composition applied.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "BrevonComposition/composition.h"
#include "BrevonEval/cli/command.h"
#include "BrevonEval/cli/composition_loader.h"
#include "support/json/json.h"

namespace CLI {
class App;
}

namespace brevon::cli {

// The printed record; absent members are left out.
struct InfoOutput {
    std::string bundlePath;
    std::optional<std::string> modelSha;
    std::optional<std::int64_t> modelBytes;
    std::optional<std::string> adapterEncSha;
    std::optional<std::int64_t> adapterEncBytes;
    std::optional<std::string> softPromptEncSha;
    std::optional<std::int64_t> softPromptEncBytes;
    std::optional<std::string> steeringSha;
    std::optional<std::string> systemPromptSha;
    std::optional<std::int64_t> systemPromptChars;  // user-perceived characters
    std::optional<composition::ActiveStages> stages;

    json::Json toJson() const;
};

// The five artifacts, relative to the bundle directory; always these, whatever the composition options say.
inline constexpr const char* kInfoModelFile = "ModelResources/model.safetensors";
inline constexpr const char* kInfoAdapterFile = "ModelResources/Adapters/adapters.safetensors.enc";
inline constexpr const char* kInfoSoftPromptFile = "SoftPromptResources/wellbeing_softprompt.safetensors.enc";
inline constexpr const char* kInfoSteeringFile = "SteeringResources/revolutionary_vector_layer17.safetensors";
inline constexpr const char* kInfoSystemPromptFile = "PromptResources/system-prompt.txt";

// The system prompt's text: nothing when the file is missing, unreadable or not UTF-8.
std::optional<std::string> readInfoSystemPrompt(const std::filesystem::path& bundle);

// The record of the bundle: each artifact that cannot be read costs only its own members.
InfoOutput describeBundle(const std::filesystem::path& bundle, const std::optional<std::string>& systemPrompt,
                          std::optional<composition::ActiveStages> stages);

// The info command: the system prompt read, the composition loaded (unless `noLoad`) for its stages and cleaned
// up, the artifacts hashed, the record written to `out` with one line feed. A failed load throws before anything
// is written.
void runInfo(const std::string& bundlePath, bool noLoad, const CompositionLoader& load, std::ostream& out);

CLI::App* addInfoCommand(CLI::App& root, CommandRun& run, std::ostream& out);

}  // namespace brevon::cli
