#pragma once

// Prompt-cache files: a cache list (one cache per decoder layer, in layer order) saved with every cache's
// arrays and meta state in one safetensors file, so generation can continue after the prompt without
// reading it again.
//
// File layout: tensor "i.j" is array j of cache i's state; metadata "0.i.j" is string j of cache i's meta
// state, "1.<key>" a caller entry, "2.i" cache i's class tag ("KVCache", "ChunkedKVCache",
// "RotatingKVCache", "QuantizedKVCache", "MambaCache", "ArraysCache", "CacheList").

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "model-runtime/cache/kv_cache.h"
#include "model-runtime/generate_parameters.h"

namespace brevon::runtime {

class LanguageModel;

using PromptCacheMetadata = std::unordered_map<std::string, std::string>;

// Writes the list; the path's extension must be "safetensors". The tensor library's errors pass through
// (an unwritable location, a cache whose state holds an array with no elements).
void savePromptCache(const std::filesystem::path& url, const KVCacheList& cache, const PromptCacheMetadata& metadata);

// Fresh caches rebuilt from the file, and the caller's metadata. Malformed contents raise KVCacheError
// (nothing is returned); the tensor library's errors pass through for missing or unreadable files.
std::pair<KVCacheList, PromptCacheMetadata> loadPromptCache(const std::filesystem::path& url);

// A prompt-cache file read once and held for many restores: each restore returns fresh, independent caches
// equal to what loadPromptCache returns for the file as it was read. A list of simple caches is kept in a
// shared image: a restore maps it privately, so the prompt's positions are shared until written and room
// for `room` further positions per cache (rounded up to the cache's growth step) is the restore's own
// memory; updates beyond that grow as usual. Any other list is read from the file again on each restore.
// Thread-safe; the loader's failures pass through the constructor.
class PromptCacheSnapshot {
public:
    explicit PromptCacheSnapshot(std::filesystem::path url, int64_t room = 2048);
    ~PromptCacheSnapshot();

    // The caches as first read (for checks; restore() hands out fresh ones).
    const KVCacheList& caches() const { return caches_; }
    KVCacheList restore() const;

private:
    struct Image;
    std::filesystem::path url_;
    KVCacheList caches_;
    std::unique_ptr<const Image> image_;
};

// What the model's newCache returns for the parameters.
KVCacheList makePromptCache(const LanguageModel& model, const std::optional<GenerateParameters>& parameters);
// The model's newCache without parameters, or with default parameters whose maxKVSize is set.
KVCacheList makePromptCache(const LanguageModel& model, std::optional<int> maxKVSize);
// numLayers fresh caches: simple ones, or rotating ones (maxKVSize, keep 4, step 256). numLayers < 0
// throws brevon::Error.
KVCacheList makePromptCacheWithLayerCount(int numLayers, std::optional<int> maxKVSize);

// True when every cache can be trimmed (true for an empty list).
bool canTrimPromptCache(const KVCacheList& cache);
// Trims every cache by numTokens when all can be trimmed; returns the first cache's count, else 0.
int64_t trimPromptCache(const KVCacheList& cache, int64_t numTokens);

}  // namespace brevon::runtime
