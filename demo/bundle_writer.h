#pragma once

// Tiny model bundles with random weights, in the layout the composition reads: the model under
// "ModelResources", an adapter under "Adapters", the soft prompt under "SoftPromptResources", steering vectors
// under "SteeringResources", the system prompt and the two prebuilt system-prompt caches under
// "PromptResources", and "MANIFEST.json". Shared by the tests, the benchmarks and the demo bundle program.
// The weights are random: generated text is meaningless.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo/tiny_qwen3.h"

namespace brevon::demo {

struct TinyBundleOptions {
    // The served shape, scaled down: 18 decoder layers (the steering layer is 17), the real vocabulary so
    // that chat-template and placeholder tokens have rows, tied 4-bit weights to stay small.
    TinyQwen3Options model = servedTinyQwen3();

    // "MANIFEST.json" with this version and the components "adapter" and "steering"; absent: no manifest.
    std::optional<int> manifestVersion = 5;

    bool withAdapter = true;
    bool encryptAdapter = false;  // "adapters.safetensors.enc" instead of "adapters.safetensors"
    int adapterLayers = 4;        // the last layers, q_proj and v_proj

    bool withSoftPrompt = true;
    bool encryptSoftPrompt = false;  // "wellbeing_softprompt.safetensors.enc"
    int softPromptRows = 4;

    std::vector<std::string> steeringFeatures = {"revolutionary"};  // "<feature>_vector_layer17.safetensors"
    float caaNorm = 8.0f;

    // "PromptResources/system-prompt.txt"; absent: none.
    std::optional<std::string> systemPrompt = defaultSystemPrompt();
    bool encryptSystemPrompt = false;  // also "PromptResources/system-prompt.txt.enc"

    // "system-prompt-cache.safetensors" and "system-prompt-rag-cache.safetensors", prefilled by the composed
    // bundle (needs the system prompt).
    bool withPromptCaches = false;

    // Seals the bytes of an encrypted asset (required when one of the encrypt flags is set).
    std::function<std::string(std::string_view plaintext)> seal;

    std::uint64_t seed = 7;

    static TinyQwen3Options servedTinyQwen3();
    // A prompt whose text holds a run of four soft-prompt placeholder tokens.
    static std::string defaultSystemPrompt();
};

struct TinyBundle {
    std::filesystem::path bundlePath;
    std::filesystem::path modelDir;  // bundlePath / "ModelResources"
};

// Writes the bundle into `directory` (created if needed).
TinyBundle writeTinyBundle(const std::filesystem::path& directory, const TinyBundleOptions& options = {});

// Composes the bundle as the daemon does (every stage, no caches) and writes the key/value caches of the
// system turn ("PromptResources/system-prompt-cache.safetensors") and of the system turn with the retrieval
// addendum ("PromptResources/system-prompt-rag-cache.safetensors"). Throws the composition's errors.
void writePromptCaches(const std::filesystem::path& bundlePath);

// The demo bundle: the served tiny shape with the real vocabulary, every stage and both prompt caches.
TinyBundle writeDemoBundle(const std::filesystem::path& directory, const std::filesystem::path& tokenizerDirectory);

}  // namespace brevon::demo
