#pragma once

// The resolvers that turn a stage's source and the bundle path into the material compose installs. They
// only look at files and read them; none touches the model.

#include <filesystem>
#include <optional>
#include <string>

#include "BrevonComposition/composition.h"
#include "BrevonComposition/steering.h"
#include "tensor/array.h"

namespace brevon::composition {

// The "soft_prompt" array of the source's safetensors file, as stored; nothing when disabled or when the
// bundle carries no soft prompt. A decrypted soft prompt passes through a private temporary file that is
// removed before this returns. Throws CompositionError softPromptKeyMissing, the safetensors loader's and
// the decryption's failures.
std::optional<tensor::Array> loadSoftPrompt(const SoftPromptSource& source, const std::filesystem::path& bundlePath);

// The override file's vector, else the bundle's file for the feature at the steering layer. Throws
// CompositionError steeringKeysMissing when the bundle has none, the steering loader's failures otherwise.
SteeringVector loadSteeringVector(const SteeringRequest& request, const std::filesystem::path& bundlePath);

// The system-prompt text; nothing when disabled or when the bundle has none. Throws files::FileError when a
// file cannot be read, std::runtime_error naming the file when it is not UTF-8.
std::optional<std::string> resolveSystemPromptSource(const SystemPromptSource& source,
                                                     const std::filesystem::path& bundlePath);

// The location of an existing prebuilt cache file, or nothing. Never fails; the file is not opened.
std::optional<std::filesystem::path> resolveSystemPromptCache(const SystemPromptCacheSource& source,
                                                              const std::filesystem::path& bundlePath);
std::optional<std::filesystem::path> resolveRAGSystemPromptCache(const SystemPromptCacheSource& source,
                                                                 const std::filesystem::path& bundlePath);

}  // namespace brevon::composition
