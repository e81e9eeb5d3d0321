/*
 * Implements the values a composition is requested and described with, and the operations a
 * composed model offers while it serves. The errors pair a kind with a message and, where a file
 * is involved, its path. Switching the soft prompt runs inside the model container, whereas prompt
 * caches are loaded through PromptCacheSnapshots, which keeps files it has read and reads them
 * again when they change on disk. With a known model shape, a cache file is checked against it
 * when it is read, before its contents are handed out. The snapshots' mutex protects the table of
 * held files.
 */
#include "BrevonComposition/composition.h"

#include "BrevonComposition/adapter_crypto.h"
#include "architectures/qwen3.h"
#include "model-loading/model_container.h"
#include "model-runtime/cache/prompt_cache.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "support/files/files.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

namespace brevon::composition {

// ---- SteeringRequest ----

std::string_view SteeringRequest::Mode::rawValue() const { return value_ == rotation ? "rotation" : "additive"; }

// The match is exact and case-sensitive, and the spellings must stay those of rawValue, or a mode
// written out could not be read back. Unknown text gives nullopt, leaving the error to the caller.
std::optional<SteeringRequest::Mode> SteeringRequest::Mode::fromRawValue(std::string_view text) {
    if (text == "additive") return Mode(additive);
    if (text == "rotation") return Mode(rotation);
    return std::nullopt;
}

// Built on the first call and shared afterwards; initialization of a function-local static is
// thread-safe, so the returned reference stays valid for later callers.
const std::vector<SteeringRequest::Mode>& SteeringRequest::Mode::allCases() {
    static const std::vector<Mode> cases{additive, rotation};
    return cases;
}

// The strength is 0, the value for which compose looks up no steering vector; the feature and mode
// beside it only fill the remaining fields.
const SteeringRequest& SteeringRequest::disabled() {
    static const SteeringRequest value(SteeringFeature::revolutionary, 0.0f, Mode::additive, std::nullopt);
    return value;
}

// ---- CompositionError ----

CompositionError CompositionError::modelDirMissing(const std::filesystem::path& url) {
    return {Kind::modelDirMissing, "Model directory not found: " + url.string(), url};
}

CompositionError CompositionError::modelFileMissing(const std::filesystem::path& url) {
    return {Kind::modelFileMissing, "model.safetensors missing at " + url.string(), url};
}

CompositionError CompositionError::unknownSteeringMode(const std::string& text) {
    // The message spells out the accepted modes by hand, so a new mode has to be added here as
    // well as in fromRawValue.
    return {Kind::unknownSteeringMode, "Unknown steering mode '" + text + "' (expected 'additive' or 'rotation')"};
}

CompositionError CompositionError::systemPromptMissing(const std::filesystem::path& url) {
    return {Kind::systemPromptMissing, "system-prompt.txt not found at " + url.string(), url};
}

CompositionError CompositionError::softPromptKeyMissing() {
    return {Kind::softPromptKeyMissing, "Soft prompt safetensors missing 'soft_prompt' key"};
}

CompositionError CompositionError::steeringKeysMissing() {
    return {Kind::steeringKeysMissing, "Steering safetensors missing 'steering_vector' or 'caa_norm'"};
}

CompositionError CompositionError::promptCacheMismatch(const std::filesystem::path& url, const std::string& detail) {
    return {Kind::promptCacheMismatch, "The prompt cache '" + url.string() + "' does not fit the model: " + detail,
            url};
}

CompositionError CompositionError::modelNotQwen3() {
    return {Kind::modelNotQwen3, "Loaded model is not Qwen3 \u2014 soft prompt and steering hooks are Qwen3-specific"};
}

// ---- ActiveStages ----

json::Json Composition::ActiveStages::toJson() const {
    json::Json object = json::Json::object();
    object["adapterApplied"] = adapterApplied;
    object["softPromptApplied"] = softPromptApplied;
    object["steeringApplied"] = steeringApplied;
    json::setOptional(object, "steeringMode", steeringMode);
    // Written only when a strength was recorded, which compose does together with the mode once
    // steering is installed.
    if (steeringAlpha) object["steeringAlpha"] = json::jsonFloat(*steeringAlpha);
    object["systemPromptApplied"] = systemPromptApplied;
    json::setOptional(object, "systemPromptChars", systemPromptChars);
    object["systemPromptCacheLoaded"] = systemPromptCacheLoaded;
    return object;
}

// Reads back the keys toJson writes, so the names must change in both. The five flags are
// required, while the mode, strength and character count are optional because they exist only for
// a stage that ran.
Composition::ActiveStages Composition::ActiveStages::fromJson(const json::Json& json) {
    return ActiveStages{
        .adapterApplied = json::required<bool>(json, "adapterApplied"),
        .softPromptApplied = json::required<bool>(json, "softPromptApplied"),
        .steeringApplied = json::required<bool>(json, "steeringApplied"),
        .steeringMode = json::optional<std::string>(json, "steeringMode"),
        .steeringAlpha = json::optional<float>(json, "steeringAlpha"),
        .systemPromptApplied = json::required<bool>(json, "systemPromptApplied"),
        .systemPromptChars = json::optional<std::int64_t>(json, "systemPromptChars"),
        .systemPromptCacheLoaded = json::required<bool>(json, "systemPromptCacheLoaded"),
    };
}

// ---- Operations while serving ----

async::Task<void> Composition::setSoftPromptActive(bool active) const {
    // Left empty when switching off: the same install step then hands the model an empty value,
    // which takes the soft prompt out.
    std::optional<tensor::Array> value;
    if (active) {
        // Checked before the container is entered, so a composition without a soft prompt fails
        // here and the model stays as it was.
        if (!softPromptCache || !softPromptCache->value()) throw CompositionError::softPromptKeyMissing();
        value = softPromptCache->value();
    }
    // Capturing by reference works because value lives in the coroutine frame, which is kept until
    // the awaited perform has finished.
    auto install = [&value](loading::ModelContext context) {
        auto model = std::dynamic_pointer_cast<architectures::Qwen3Model>(context.model);
        if (!model) throw CompositionError::modelNotQwen3();
        // The hook swaps the array handle under its own lock: a forward call sees the old or the new value.
        model->model()->setSoftPrompt(value);
    };
    co_await container->perform(std::move(install));
}

namespace {

// A cache built for another model would reach the forward pass with the wrong number of layers, or with
// keys the attention cannot combine with the model's own.
void requireFits(const runtime::KVCacheList& caches, const PromptCacheShape& shape, const std::filesystem::path& path) {
    // Always throws, so each check below can rely on the ones before it having passed.
    auto refuse = [&](const std::string& detail) { throw CompositionError::promptCacheMismatch(path, detail); };
    // Comes first because the loop only walks the layers the file has: a file with 20 layers for a
    // model of 28 could pass every later check.
    if (caches.size() != shape.layers) {
        refuse("it holds " + std::to_string(caches.size()) + " layers, the model has " + std::to_string(shape.layers));
    }
    for (std::size_t layer = 0; layer < caches.size(); ++layer) {
        // Packed quantized arrays have another last axis; their heads still count.
        const bool quantized = std::dynamic_pointer_cast<runtime::QuantizedKVCache>(caches[layer]) != nullptr;
        // A layer without arrays passes, as there is nothing to compare.
        for (const auto& array : caches[layer]->state()) {
            const std::string where = "layer " + std::to_string(layer);
            // Guards the axis lookups below, which need axes 1 and 3 to exist.
            if (array.ndim() != 4) {
                refuse(where + " holds an array of shape " + tensor::shapeToString(array.shape()) +
                       ", expected [batch, heads, positions, head size]");
            }
            // For a shape of [1, 8, 120, 128], 8 is compared here and 128 below. Batch and
            // positions are not compared, since the number of positions depends on the length of
            // the cached prompt.
            if (array.shape(1) != shape.kvHeads) {
                refuse(where + " has " + std::to_string(array.shape(1)) + " key/value heads, the model has " +
                       std::to_string(shape.kvHeads));
            }
            if (!quantized && array.shape(3) != shape.headDim) {
                refuse(where + " has head size " + std::to_string(array.shape(3)) + ", the model has " +
                       std::to_string(shape.headDim));
            }
        }
    }
}

}  // namespace

// Keeps the latest snapshot read for each path, so repeated requests share one read of an
// unchanged file. A held snapshot is returned without another shape check, so one instance should
// serve a single model shape.
class PromptCacheSnapshots {
public:
    // Nothing when no file is there; the snapshot of the file as it is now otherwise (read and checked
    // when it is new or has changed since it was read).
    std::shared_ptr<const runtime::PromptCacheSnapshot> get(const std::filesystem::path& path,
                                                            const std::optional<PromptCacheShape>& shape) {
        struct stat now {};
        // stat follows symbolic links, so a link pointed at another file counts as a change.
        if (::stat(path.c_str(), &now) != 0) {
            // The reader reports a file that exists but cannot be examined.
            if (!files::entryExists(path)) return nullptr;
            // Without stat data there is no identity to compare later, so this result is not held.
            return read(path, shape);
        }
        // Taken before the file is read. If the file changes in between, the snapshot is filed
        // under the older identity, and the next call sees a difference and reads again.
        const Identity identity{now.st_dev, now.st_ino, now.st_size, now.st_mtim.tv_sec, now.st_mtim.tv_nsec};
        // Held during the read as well, so simultaneous requests for a new file cause one read.
        // The price is that requests for other paths wait too.
        std::lock_guard lock(mutex_);
        auto it = held_.find(path);
        if (it != held_.end() && it->second.identity == identity) return it->second.snapshot;
        auto snapshot = read(path, shape);
        // Reached only when the read and check succeeded; after a throw the previous entry
        // remains, and its identity no longer matches, so the next call tries again. Replacing an
        // entry does not disturb callers still holding the old snapshot, since ownership is
        // shared.
        held_[path] = {identity, snapshot};
        return snapshot;
    }

private:
    // Replacing a file by renaming another over it normally shows in the inode, and rewriting it
    // in place shows in the size or time. The nanoseconds separate writes within the same second
    // where the file system records them.
    struct Identity {
        dev_t device;
        ino_t inode;
        off_t size;
        time_t seconds;
        long nanoseconds;
        bool operator==(const Identity&) const = default;
    };
    struct Held {
        Identity identity;
        std::shared_ptr<const runtime::PromptCacheSnapshot> snapshot;
    };

    static std::shared_ptr<const runtime::PromptCacheSnapshot> read(const std::filesystem::path& path,
                                                                    const std::optional<PromptCacheShape>& shape) {
        auto snapshot = std::make_shared<const runtime::PromptCacheSnapshot>(path);
        // A misfit throws before the snapshot is returned, so get never stores it. Without a
        // shape, as for a model that is not Qwen3, the check is skipped.
        if (shape) requireFits(snapshot->caches(), *shape, path);
        return snapshot;
    }

    // Guards held_, which requests on several threads may reach at once.
    std::mutex mutex_;
    std::map<std::filesystem::path, Held> held_;
};

std::shared_ptr<PromptCacheSnapshots> newPromptCacheSnapshots() { return std::make_shared<PromptCacheSnapshots>(); }

namespace {

// Gives nullopt when no path is configured or no file is there, so the caller can go on without a
// prebuilt cache. An existing file that does not fit the model is an error instead.
std::optional<runtime::KVCacheList> loadCacheCopy(const std::shared_ptr<PromptCacheSnapshots>& snapshots,
                                                  const std::optional<std::filesystem::path>& path,
                                                  const std::optional<PromptCacheShape>& shape) {
    if (!path) return std::nullopt;
    // Without a snapshot store the file is read and checked on every call.
    if (!snapshots) {
        if (!files::entryExists(*path)) return std::nullopt;
        auto caches = runtime::loadPromptCache(*path).first;
        if (shape) requireFits(caches, *shape, *path);
        return caches;
    }
    auto snapshot = snapshots->get(*path, shape);
    if (!snapshot) return std::nullopt;
    // The caller receives the list from restore(), while the const snapshot stays in the store for
    // later requests.
    return snapshot->restore();
}

}  // namespace

std::optional<runtime::KVCacheList> Composition::loadSystemPromptCacheCopy() const {
    return loadCacheCopy(promptCacheSnapshots, systemPromptCachePath, promptCacheShape);
}

std::optional<runtime::KVCacheList> Composition::loadRagSystemPromptCacheCopy() const {
    return loadCacheCopy(promptCacheSnapshots, ragSystemPromptCachePath, promptCacheShape);
}

// May be called repeatedly: the path stays set, and removing a missing directory is ignored. After
// compose the directory is normally gone already, because its guard removes it once the adapter is
// loaded.
void Composition::cleanup() const noexcept {
    if (adapterTempDir) AdapterCrypto::cleanup(*adapterTempDir);
}

}  // namespace brevon::composition
