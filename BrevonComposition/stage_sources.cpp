/*
 * Each resolver first looks at which kind of source it was given. A file named by the caller is
 * used on its own and never falls back to the bundle, while a bundled source tries fixed relative
 * names under the bundle directory in order. A bundle without a soft prompt, prompt text or cache
 * gives an empty optional, but a bundle without the requested steering vector is an error. The
 * functions keep no state between calls, so they may run in any order.
 */
#include "BrevonComposition/stage_sources.h"

#include <stdexcept>
#include <system_error>

#include "BrevonComposition/adapter_crypto.h"
#include "BrevonComposition/pipeline.h"
#include "support/crypto/crypto.h"
#include "support/files/files.h"
#include "support/text/utf8.h"
#include "tensor/io/safetensors.h"

namespace brevon::composition {

namespace {

namespace fs = std::filesystem;

// Loads onto the CPU device and picks out the one array stored under the soft-prompt key; other
// arrays in the file are ignored.
tensor::Array softPromptOf(const fs::path& file) {
    auto loaded = tensor::io::loadSafetensors(file.string(), tensor::Device{tensor::Device::Type::cpu});
    auto found = loaded.arrays.find(std::string(BrevonPipeline::softPromptKey));
    if (found == loaded.arrays.end()) throw CompositionError::softPromptKeyMissing();
    return found->second;
}

// Removes the file when the scope ends, whatever happened.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // this destructor would end the process.
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

std::string readUTF8File(const fs::path& path) {
    auto text = files::readFile(path);
    if (!text::isValidUTF8(text)) throw Error(ErrorKind::invalidInput, "'" + path.string() + "' is not UTF-8 text");
    return text;
}

// The order of the names is their precedence: a later name is tested only when the earlier ones do
// not exist.
std::optional<fs::path> firstExisting(const fs::path& bundlePath, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        auto candidate = bundlePath / name;
        if (files::entryExists(candidate)) return candidate;
    }
    return std::nullopt;
}

// Shared by both cache resolvers, which differ only in the bundled names they pass. A source that
// is neither a file nor bundled gives nothing.
std::optional<fs::path> resolveCache(const SystemPromptCacheSource& source, const fs::path& bundlePath,
                                     const char* first, const char* second) {
    if (const auto* file = std::get_if<SystemPromptCacheSource::File>(&source.value)) {
        if (files::entryExists(file->url)) return file->url;
        return std::nullopt;
    }
    if (std::holds_alternative<SystemPromptCacheSource::Bundled>(source.value)) {
        return firstExisting(bundlePath, {first, second});
    }
    return std::nullopt;
}

}  // namespace

std::optional<tensor::Array> loadSoftPrompt(const SoftPromptSource& source, const fs::path& bundlePath) {
    if (std::holds_alternative<SoftPromptSource::Disabled>(source.value)) return std::nullopt;
    if (const auto* file = std::get_if<SoftPromptSource::File>(&source.value)) return softPromptOf(file->url);

    // The encrypted soft prompt takes precedence. The plain file below is consulted only when
    // decryption returns nothing; an exception from it ends the call instead.
    if (auto plaintext = AdapterCrypto::decryptSoftPrompt(bundlePath)) {
        const auto path = fs::temp_directory_path() / ("brevon-sp-" + crypto::uuidV4() + ".safetensors");
        files::writeNewFile(path, *plaintext);
        // Declared before the load so that the file is removed once the result has been built, and
        // also when the load throws, for example because the key is missing.
        RemoveOnExit remove{path};
        // The loaded arrays map the file; the mapping outlives the name, so removing it right away is safe.
        return softPromptOf(path);
    }
    const auto plain = bundlePath / "SoftPromptResources" / "wellbeing_softprompt.safetensors";
    if (!files::entryExists(plain)) return std::nullopt;
    return softPromptOf(plain);
}

SteeringVector loadSteeringVector(const SteeringRequest& request, const fs::path& bundlePath) {
    // With an override, the requested feature and the bundle play no part.
    if (request.overrideFile) return SteeringLoader::loadVector(*request.overrideFile);
    auto file = SteeringLoader::findVectorFile(bundlePath, request.feature, BrevonPipeline::steeringLayer);
    if (!file) throw CompositionError::steeringKeysMissing();
    return SteeringLoader::loadVector(*file);
}

std::optional<std::string> resolveSystemPromptSource(const SystemPromptSource& source, const fs::path& bundlePath) {
    return std::visit(
        [&](const auto& value) -> std::optional<std::string> {
            using T = std::decay_t<decltype(value)>;
            // No existence test here, so a missing named file fails in the read, whereas a missing
            // bundled prompt gives nothing.
            if constexpr (std::is_same_v<T, SystemPromptSource::File>) {
                return readUTF8File(value.url);
            } else if constexpr (std::is_same_v<T, SystemPromptSource::Explicit>) {
                return value.text;
            } else if constexpr (std::is_same_v<T, SystemPromptSource::Bundled>) {
                auto file = firstExisting(bundlePath, {"PromptResources/system-prompt.txt", "system-prompt.txt"});
                if (!file) return std::nullopt;
                return readUTF8File(*file);
            } else {
                // Catches every alternative not listed above, so a newly added kind of source
                // would resolve to nothing without a compile error.
                return std::nullopt;
            }
        },
        source.value);
}

std::optional<fs::path> resolveSystemPromptCache(const SystemPromptCacheSource& source, const fs::path& bundlePath) {
    return resolveCache(source, bundlePath, "PromptResources/system-prompt-cache.safetensors",
                        "system-prompt-cache.safetensors");
}

// For a file source this returns the same path as resolveSystemPromptCache; only the bundled names
// keep the two caches apart.
std::optional<fs::path> resolveRAGSystemPromptCache(const SystemPromptCacheSource& source, const fs::path& bundlePath) {
    return resolveCache(source, bundlePath, "PromptResources/system-prompt-rag-cache.safetensors",
                        "system-prompt-rag-cache.safetensors");
}

}  // namespace brevon::composition
