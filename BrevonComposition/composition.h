#pragma once

// The composed model: what callers ask for (CompositionRequest and the stage sources), what compose()
// returns (Composition with its ActiveStages), and the operations that run on a composition while the
// model serves (the per-request soft-prompt switch, prompt-cache copies, clean-up).

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "BrevonComposition/steering.h"
#include "BrevonComposition/tokenizer_bridge.h"
#include "model-runtime/cache/kv_cache.h"
#include "support/async/task.h"
#include "support/error.h"
#include "support/json/json.h"
#include "tensor/array.h"

namespace brevon::loading {
class ModelContainer;
}

namespace brevon::composition {

// ---- Stage sources: where each stage's material comes from. ----

struct SystemPromptSource {
    struct File {
        std::filesystem::path url;  // a UTF-8 text file
        bool operator==(const File&) const = default;
    };
    struct Explicit {
        std::string text;
        bool operator==(const Explicit&) const = default;
    };
    struct Bundled {
        bool operator==(const Bundled&) const = default;
    };
    struct Disabled {
        bool operator==(const Disabled&) const = default;
    };
    std::variant<File, Explicit, Bundled, Disabled> value;

    static SystemPromptSource file(std::filesystem::path url) { return {File{std::move(url)}}; }
    static SystemPromptSource explicit_(std::string text) { return {Explicit{std::move(text)}}; }
    static SystemPromptSource bundled() { return {Bundled{}}; }
    static SystemPromptSource disabled() { return {Disabled{}}; }
    bool operator==(const SystemPromptSource&) const = default;
};

struct AdapterSource {
    struct Directory {
        std::filesystem::path url;  // a plain adapter directory
        bool operator==(const Directory&) const = default;
    };
    struct Bundled {
        bool operator==(const Bundled&) const = default;
    };
    struct Disabled {
        bool operator==(const Disabled&) const = default;
    };
    std::variant<Directory, Bundled, Disabled> value;

    static AdapterSource directory(std::filesystem::path url) { return {Directory{std::move(url)}}; }
    static AdapterSource bundled() { return {Bundled{}}; }
    static AdapterSource disabled() { return {Disabled{}}; }
    bool operator==(const AdapterSource&) const = default;
};

// A stage whose material is one file: the caller's file, the bundle's, or none. Tag keeps the stages apart.
template <class Tag>
struct FileStageSource {
    struct File {
        std::filesystem::path url;
        bool operator==(const File&) const = default;
    };
    struct Bundled {
        bool operator==(const Bundled&) const = default;
    };
    struct Disabled {
        bool operator==(const Disabled&) const = default;
    };
    std::variant<File, Bundled, Disabled> value;

    static FileStageSource file(std::filesystem::path url) { return {File{std::move(url)}}; }
    static FileStageSource bundled() { return {Bundled{}}; }
    static FileStageSource disabled() { return {Disabled{}}; }
    bool operator==(const FileStageSource&) const = default;
};

// A plain safetensors file holding "soft_prompt".
using SoftPromptSource = FileStageSource<struct SoftPromptStage>;
// A prompt-cache safetensors file.
using SystemPromptCacheSource = FileStageSource<struct SystemPromptCacheStage>;

// Which steering vector to install, how strongly and how.
struct SteeringRequest {
    class Mode {
    public:
        enum Value : std::uint8_t { additive, rotation };

        constexpr Mode(Value value) : value_(value) {}
        constexpr operator Value() const { return value_; }

        // "additive" or "rotation".
        std::string_view rawValue() const;
        // Exactly those two texts, letter case included.
        static std::optional<Mode> fromRawValue(std::string_view text);
        static const std::vector<Mode>& allCases();

    private:
        Value value_;
    };

    SteeringFeature feature;
    float alpha;  // 0 means no steering
    Mode mode;
    std::optional<std::filesystem::path> overrideFile;  // used instead of the bundle's vector file

    SteeringRequest(SteeringFeature feature, float alpha, Mode mode, std::optional<std::filesystem::path> overrideFile)
        : feature(feature), alpha(alpha), mode(mode), overrideFile(std::move(overrideFile)) {}

    // revolutionary, alpha 0, additive, no override file.
    static const SteeringRequest& disabled();
    // alpha ≠ 0 (-0.0 counts as 0).
    bool isActive() const { return alpha != 0.0f; }
    bool operator==(const SteeringRequest&) const = default;
};

// Where the model and the bundle are and where every stage's material comes from. Callers spell out every
// field (designated initializers, in this order); nothing is downloaded.
struct CompositionRequest {
    std::filesystem::path modelDir;    // config.json, model.safetensors, tokenizer files
    std::filesystem::path bundlePath;  // manifest, adapter, soft prompt, steering vectors, prompt resources
    std::string modelHubID;            // recorded in the model configuration
    std::int64_t cacheLimit;           // bytes of the tensor buffer cache, set before the model loads
    SystemPromptSource systemPrompt;
    AdapterSource adapter;
    SoftPromptSource softPrompt;
    SteeringRequest steering;
    SystemPromptCacheSource systemPromptCache;
    SystemPromptCacheSource ragSystemPromptCache;
};

// The soft-prompt rows composition loaded, shared by every copy of the composition; never changed.
class SoftPromptCache {
public:
    explicit SoftPromptCache(std::optional<tensor::Array> value) : value_(std::move(value)) {}
    const std::optional<tensor::Array>& value() const { return value_; }

private:
    std::optional<tensor::Array> value_;
};

// The failures of composition's own checks; what() is the description.
class CompositionError : public Error {
public:
    enum class Kind {
        modelDirMissing,
        modelFileMissing,
        unknownSteeringMode,
        systemPromptMissing,
        softPromptKeyMissing,
        steeringKeysMissing,
        modelNotQwen3,
        promptCacheMismatch,
    };

    static CompositionError modelDirMissing(const std::filesystem::path& url);
    static CompositionError modelFileMissing(const std::filesystem::path& url);
    static CompositionError unknownSteeringMode(const std::string& text);
    static CompositionError systemPromptMissing(const std::filesystem::path& url);
    static CompositionError softPromptKeyMissing();
    static CompositionError steeringKeysMissing();
    static CompositionError modelNotQwen3();
    // A prompt-cache file built for a model of another shape; `detail` says which count differs.
    static CompositionError promptCacheMismatch(const std::filesystem::path& url, const std::string& detail);

    Kind kind() const { return kind_; }
    // The location the case carries (empty for the others).
    const std::filesystem::path& url() const { return url_; }

private:
    CompositionError(Kind kind, const std::string& description, std::filesystem::path url = {})
        : Error(errorKindOf(kind), description), kind_(kind), url_(std::move(url)) {}
    static ErrorKind errorKindOf(Kind kind) {
        switch (kind) {
            case Kind::modelDirMissing:
            case Kind::modelFileMissing:
            case Kind::systemPromptMissing:
                return ErrorKind::notFound;
            case Kind::softPromptKeyMissing:
            case Kind::steeringKeysMissing:
            case Kind::promptCacheMismatch:
                return ErrorKind::corruptData;
            case Kind::unknownSteeringMode:
            case Kind::modelNotQwen3:
                return ErrorKind::invalidInput;
        }
        return ErrorKind::invalidInput;
    }
    Kind kind_;
    std::filesystem::path url_;
};

// What the caches of a prompt-cache file must have to serve the composed model: one cache per decoder
// layer, each with the model's key/value heads and head size.
struct PromptCacheShape {
    std::size_t layers = 0;
    int kvHeads = 0;
    int headDim = 0;
    bool operator==(const PromptCacheShape&) const = default;
};

// The prompt-cache files a composition has read, kept for its restores (shared by its copies).
class PromptCacheSnapshots;
std::shared_ptr<PromptCacheSnapshots> newPromptCacheSnapshots();

// A composed model. Copies share the container (one model), the tokenizer, the soft-prompt rows and the
// prompt-cache files read so far.
struct Composition {
    // What composition applied; JSON keys are the field names, absent optionals are left out.
    struct ActiveStages {
        bool adapterApplied;
        bool softPromptApplied;
        bool steeringApplied;
        std::optional<std::string> steeringMode;  // "additive" or "rotation" when steering was applied
        std::optional<float> steeringAlpha;       // the requested alpha, before scaling
        bool systemPromptApplied;
        std::optional<std::int64_t> systemPromptChars;  // user-perceived characters of the system prompt
        bool systemPromptCacheLoaded;

        json::Json toJson() const;
        // Requires the five Booleans; other keys are ignored. Throws json::DecodeError naming the key.
        static ActiveStages fromJson(const json::Json& json);
        bool operator==(const ActiveStages&) const = default;
    };

    std::shared_ptr<loading::ModelContainer> container;
    std::shared_ptr<const TokenizerBridge> tokenizer;
    std::optional<std::string> systemPrompt;
    ActiveStages stages;
    std::optional<std::filesystem::path> systemPromptCachePath;     // set only when the file existed
    std::optional<std::filesystem::path> ragSystemPromptCachePath;  // the same, for retrieval
    std::shared_ptr<const SoftPromptCache> softPromptCache;
    // Where the bundle's encrypted adapter was decrypted. Compose removes the directory once the adapter is
    // in memory, so it names a location that no longer exists; cleanup() stays harmless.
    std::optional<std::filesystem::path> adapterTempDir;
    // The shape loaded prompt caches are checked against (no check when absent).
    std::optional<PromptCacheShape> promptCacheShape;
    // A prompt-cache file is read once and restored from memory while its size, modification time and
    // identity stay the same; a replaced file is read again.
    std::shared_ptr<PromptCacheSnapshots> promptCacheSnapshots = newPromptCacheSnapshots();

    // Installs the loaded soft-prompt rows (true) or clears the hook (false) on the one shared model, inside
    // the container's exclusive section. Applies to every generation whose prompt is processed afterwards.
    // Throws CompositionError softPromptKeyMissing (switching on with nothing loaded; nothing changes) or
    // modelNotQwen3.
    async::Task<void> setSoftPromptActive(bool active) const;
    // Fresh caches read from the prebuilt system-prompt cache file: nothing when there is no path or the file
    // has gone since composition; the prompt-cache reader's failures otherwise, and CompositionError
    // promptCacheMismatch naming the file when its caches do not fit promptCacheShape.
    std::optional<runtime::KVCacheList> loadSystemPromptCacheCopy() const;
    std::optional<runtime::KVCacheList> loadRagSystemPromptCacheCopy() const;
    // Removes adapterTempDir with everything in it, ignoring failures.
    void cleanup() const noexcept;
};

using ActiveStages = Composition::ActiveStages;

}  // namespace brevon::composition
