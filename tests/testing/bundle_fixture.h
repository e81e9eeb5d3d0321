#pragma once

// Tiny model bundles for tests, in the layout the composition reads: the model under "ModelResources",
// an adapter under "Adapters", the soft prompt under "SoftPromptResources", steering vectors under
// "SteeringResources", the system prompt under "PromptResources", and "MANIFEST.json". Each of the adapter
// weights, the soft prompt and the system prompt can be stored encrypted with the test asset key.
// (Prompt-cache files need the composed model; the composition tests write them.)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/testing/qwen3_fixture.h"

namespace brevon::testing {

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

    std::uint64_t seed = 7;

    static TinyQwen3Options servedTinyQwen3();
    // A prompt whose text holds a run of four soft-prompt placeholder tokens.
    static std::string defaultSystemPrompt();
};

struct TinyBundle {
    std::filesystem::path bundlePath;
    std::filesystem::path modelDir;  // bundlePath / "ModelResources"
};

// Writes the bundle into `directory` (created if needed). Encrypted assets use testAssetKey().
TinyBundle writeTinyBundle(const std::filesystem::path& directory, const TinyBundleOptions& options = {});

}  // namespace brevon::testing
