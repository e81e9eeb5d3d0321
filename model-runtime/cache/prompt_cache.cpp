/*
 * Turns a list of per-layer caches into one safetensors file and back, and builds or trims such
 * lists. Saving asks each cache for its arrays and meta strings and files them under dotted names.
 * Loading splits those names, groups the entries by layer, makes an empty cache from each class
 * tag, then hands it the arrays first and the meta strings second. The snapshot loads a file once
 * and, when the whole list consists of plain simple caches, lays their arrays out in a shared
 * image that each restore instantiates; otherwise a restore goes back to the file.
 */
#include "model-runtime/cache/prompt_cache.h"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/cache_list.h"
#include "model-runtime/cache/chunked_kv_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/internal/cache_util.h"
#include "model-runtime/language_model.h"
#include "support/error.h"
#include "tensor/io/safetensors.h"
#include "tensor/shared_image.h"

namespace brevon::runtime {

namespace {

// Meta states hold a handful of strings; a position beyond this in a file is malformed, and honouring it
// would allocate without bound.
constexpr int64_t kMaxMetaStatePosition = 1 << 16;

// The first matching cast wins, so a class must be tested before its base: a chunked cache is also
// a KVCacheSimple and would be tagged "KVCache" if the first two lines were swapped. A new
// subclass needs its test above that of its parent, and a matching branch in freshCache. A type
// that matches nothing is tagged as a simple cache.
std::string classTag(const KVCache& cache) {
    if (dynamic_cast<const ChunkedKVCache*>(&cache)) return "ChunkedKVCache";
    if (dynamic_cast<const KVCacheSimple*>(&cache)) return "KVCache";
    if (dynamic_cast<const RotatingKVCache*>(&cache)) return "RotatingKVCache";
    if (dynamic_cast<const QuantizedKVCache*>(&cache)) return "QuantizedKVCache";
    if (dynamic_cast<const MambaCache*>(&cache)) return "MambaCache";
    if (dynamic_cast<const ArraysCache*>(&cache)) return "ArraysCache";
    if (dynamic_cast<const CacheList*>(&cache)) return "CacheList";
    return "KVCache";
}

// The dot-separated segments of a name, empty ones dropped.
std::vector<std::string> segments(const std::string& name) {
    // "0.12.3" gives {"0", "12", "3"} and "a..b" gives {"a", "b"}. The last segment ends at
    // name.size(), which moves start one past the end and stops the loop.
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        if (dot > start) out.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
    return out;
}

// A layer or position: a decimal integer that is not negative.
std::optional<int64_t> indexOf(const std::string& text) {
    // Text that does not parse and negative numbers give the same empty result, which the loader
    // treats as a name to skip, not as an error.
    auto v = internal::parseDecimal(text);
    if (!v || *v < 0) return std::nullopt;
    return v;
}

// One more than the highest layer index, not the number of entries: layers 0 and 2 count as 3. It
// relies on the map being sorted, so that rbegin() is the highest key.
template <class Map>
int64_t countOf(const Map& layers) {
    return layers.empty() ? 0 : layers.rbegin()->first + 1;
}

// Builds an empty cache of the tagged class, with just the parameters its constructor needs; the
// caller fills in arrays and meta state afterwards. Both names of the simple cache are accepted,
// although classTag writes only "KVCache".
std::shared_ptr<KVCache> freshCache(const std::string& tag, const std::vector<std::string>& meta) {
    if (tag == "KVCache" || tag == "KVCacheSimple") {
        return std::make_shared<KVCacheSimple>();
    }
    if (tag == "RotatingKVCache") {
        // The maximum size has to be known at construction, so it is taken from string 1 here,
        // before setMetaState sees the same list. The length check comes first because meta[1] is
        // read without a further test.
        if (meta.size() < 5) {
            throw KVCacheError("Invalid RotatingKVCache metaState - expected 5 values");
        }
        if (meta[1] == "None") {
            throw KVCacheError(
                "RotatingKVCache with maxSize=None is not supported. This cache was created with invalid parameters.");
        }
        auto maxSize = internal::parseDecimal(meta[1]);
        if (!maxSize) {
            throw KVCacheError("Failed to parse RotatingKVCache maxSize from: " + meta[1]);
        }
        return std::make_shared<RotatingKVCache>(*maxSize, 0, 256);
    }
    if (tag == "QuantizedKVCache") {
        // The saved group size and bits, so that the packed arrays are read as they were written.
        int groupSize = 64;
        int bits = 8;
        // Strings 2 and 3 are the group size and bits in the order QuantizedKVCache::metaState
        // writes them. They are taken as a pair: if either fails to parse or is out of range, both
        // stay at 64 and 8.
        if (meta.size() == 4) {
            auto g = internal::parseDecimal(meta[2]);
            auto b = internal::parseDecimal(meta[3]);
            if (g && b && *g > 0 && *g <= 1024 && *b > 0 && *b <= 8) {
                groupSize = static_cast<int>(*g);
                bits = static_cast<int>(*b);
            }
        }
        return std::make_shared<QuantizedKVCache>(groupSize, bits, QuantizationMode::affine);
    }
    if (tag == "ChunkedKVCache") {
        return std::make_shared<ChunkedKVCache>();
    }
    if (tag == "MambaCache") {
        return std::make_shared<MambaCache>();
    }
    if (tag == "ArraysCache") {
        return std::make_shared<ArraysCache>(0);
    }
    if (tag == "CacheList") {
        std::printf("Warning: CacheList loading may not preserve sub-cache structure correctly\n");
        std::fflush(stdout);
        return std::make_shared<CacheList>();
    }
    // Also reached by the empty tag the loader passes for a layer that has none, so a gap in the
    // tags ends the load.
    throw KVCacheError("Unknown cache class: " + tag);
}

}  // namespace

void savePromptCache(const std::filesystem::path& url, const KVCacheList& cache, const PromptCacheMetadata& metadata) {
    tensor::io::ArrayMap arrays;
    tensor::io::Metadata meta;
    // Cache 2 with two arrays yields tensors "2.0" and "2.1", and its meta strings become "0.2.0",
    // "0.2.1" and so on. A cache with an empty state adds no tensor, but still gets its class tag
    // below.
    for (size_t i = 0; i < cache.size(); ++i) {
        const std::vector<Array> state = cache[i]->state();
        for (size_t j = 0; j < state.size(); ++j) {
            arrays.emplace(std::to_string(i) + "." + std::to_string(j), state[j]);
        }
        const std::vector<std::string> metaState = cache[i]->metaState();
        for (size_t j = 0; j < metaState.size(); ++j) {
            meta["0." + std::to_string(i) + "." + std::to_string(j)] = metaState[j];
        }
    }
    for (const auto& [key, value] : metadata) {
        meta["1." + key] = value;
    }
    for (size_t i = 0; i < cache.size(); ++i) {
        meta["2." + std::to_string(i)] = classTag(*cache[i]);
    }
    tensor::io::saveSafetensors(url.string(), arrays, meta);
}

std::pair<KVCacheList, PromptCacheMetadata> loadPromptCache(const std::filesystem::path& url) {
    // The arrays are read onto the CPU device, whatever device they were on when saved.
    tensor::io::Safetensors file = tensor::io::loadSafetensors(url.string(), tensor::Device{tensor::Device::Type::cpu});

    // Sparse per-layer groupings; missing layers and positions close up or stay empty.
    std::map<int64_t, std::map<int64_t, Array>> arrays;
    // Names with fewer than two segments or without two valid indexes are skipped, so unrelated
    // tensors in the file do no harm. The inner map sorts by position, which puts the arrays back
    // in the order state() gave them, whatever order the file lists them in.
    for (const auto& [name, array] : file.arrays) {
        const auto parts = segments(name);
        if (parts.size() < 2) continue;
        const auto layer = indexOf(parts[0]);
        const auto position = indexOf(parts[1]);
        if (!layer || !position) continue;
        arrays[*layer][*position] = array;
    }
    std::map<int64_t, std::vector<std::string>> metaStates;
    std::map<int64_t, std::string> classTags;
    PromptCacheMetadata callerMetadata;
    for (const auto& [key, value] : file.metadata) {
        const auto parts = segments(key);
        if (parts.size() < 2) continue;
        if (parts[0] == "0") {
            if (parts.size() < 3) continue;
            const auto layer = indexOf(parts[1]);
            const auto position = indexOf(parts[2]);
            if (!layer || !position) continue;
            // Tested before the resize below, since the position alone decides how much is
            // allocated. The highest position accepted is 65535.
            if (*position >= kMaxMetaStatePosition) {
                throw KVCacheError("Invalid meta-state key '" + key + "' in prompt cache " + url.string());
            }
            auto& strings = metaStates[*layer];
            // Strings can arrive in any order, so the list grows to fit the highest position seen;
            // positions that never turn up stay as empty strings.
            if (strings.size() <= static_cast<size_t>(*position)) strings.resize(static_cast<size_t>(*position) + 1);
            strings[static_cast<size_t>(*position)] = value;
        } else if (parts[0] == "1") {
            // A caller's key may itself contain dots and was split with the rest of the name:
            // "1.model.name" is joined again to "model.name".
            std::string callerKey = parts[1];
            for (size_t i = 2; i < parts.size(); ++i) callerKey += "." + parts[i];
            callerMetadata[callerKey] = value;
        } else if (parts[0] == "2") {
            const auto layer = indexOf(parts[1]);
            if (!layer) continue;
            classTags[*layer] = value;
        }
    }

    // The three groups must end at the same layer, which is checked before any cache is built.
    // Only the highest index counts: a gap below it passes here and is dealt with layer by layer
    // in the loop.
    const int64_t layerCount = countOf(arrays);
    if (layerCount != countOf(metaStates) || layerCount != countOf(classTags)) {
        throw KVCacheError("Mismatch in cache counts");
    }
    KVCacheList caches;
    for (int64_t i = 0; i < layerCount; ++i) {
        // A layer without a class tag has the empty tag, which no class has.
        auto tag = classTags.find(i);
        auto metaIt = metaStates.find(i);
        const std::vector<std::string> meta = metaIt == metaStates.end() ? std::vector<std::string>{} : metaIt->second;
        auto cache = freshCache(tag == classTags.end() ? std::string() : tag->second, meta);
        std::vector<Array> state;
        if (auto it = arrays.find(i); it != arrays.end()) {
            for (const auto& [position, array] : it->second) state.push_back(array);
        }
        // The arrays must go in before the meta state. QuantizedKVCache checks its offset against
        // the positions it holds, so with the calls swapped any offset above 0 would throw.
        cache->setState(state);
        cache->setMetaState(meta);
        caches.push_back(std::move(cache));
    }
    return {std::move(caches), std::move(callerMetadata)};
}

// Per layer: the offset and meta state of a simple cache, and where its two arrays sit in the image (none
// for a cache that held nothing).
struct PromptCacheSnapshot::Image {
    struct Layer {
        int64_t offset = 0;
        int step = 256;
        std::vector<std::string> meta;
        // Index of the keys among the image's entries, with the values right after. It has to be
        // stored because empty layers add no entries: for a filled, an empty and a filled layer it
        // is 0, none and 2.
        std::optional<size_t> first;
    };
    std::vector<Layer> layers;
    std::unique_ptr<tensor::SharedImage> arrays;
};

// The image is built in a local and moved into image_ only at the end. Each early return therefore
// leaves image_ null, which is how restore() knows to read the file, and one layer that does not
// qualify decides this for the whole list.
PromptCacheSnapshot::PromptCacheSnapshot(std::filesystem::path url, int64_t room) : url_(std::move(url)) {
    caches_ = loadPromptCache(url_).first;
    auto image = std::make_unique<Image>();
    std::vector<tensor::SharedImage::Entry> entries;
    for (const auto& cache : caches_) {
        // Subclasses (chunked caches) keep more than the two arrays: they are read from the file instead.
        const auto* simple = dynamic_cast<const KVCacheSimple*>(cache.get());
        if (!simple || typeid(*simple) != typeid(KVCacheSimple)) return;
        Image::Layer layer{simple->offset(), simple->step(), simple->metaState(), std::nullopt};
        const std::vector<Array> state = simple->state();
        if (!state.empty()) {
            // restore() puts the saved offset back onto these arrays, so they must be
            // 4-dimensional and hold exactly that many positions on axis 2.
            if (state.size() != 2 || state[0].ndim() != 4 || state[1].ndim() != 4 ||
                state[0].shape(2) != layer.offset || state[1].shape(2) != layer.offset)
                return;
            // Prompt plus room, rounded up to a multiple of the step. With offset 300, room 2048
            // and step 256 this is 2603 / 256 = 10 steps, or 2560 positions.
            const int64_t extent = (layer.offset + room + layer.step - 1) / layer.step * layer.step;
            layer.first = entries.size();
            entries.push_back({state[0], 2, extent});
            entries.push_back({state[1], 2, extent});
        }
        image->layers.push_back(std::move(layer));
    }
    image->arrays = std::make_unique<tensor::SharedImage>(entries);
    image_ = std::move(image);
}

// Defined here, where Image is complete; the header only declares it, and unique_ptr needs the
// full type to delete it.
PromptCacheSnapshot::~PromptCacheSnapshot() = default;

KVCacheList PromptCacheSnapshot::restore() const {
    if (!image_) return loadPromptCache(url_).first;
    // Instantiated anew on each call, so the arrays can be moved into the caches below without
    // affecting a later restore.
    std::vector<Array> arrays = image_->arrays->instantiate();
    KVCacheList out;
    out.reserve(image_->layers.size());
    for (const Image::Layer& layer : image_->layers) {
        auto cache = std::make_shared<KVCacheSimple>();
        cache->setStep(layer.step);
        if (layer.first) {
            // The arrays hold the prompt and the room after it; reads are cut to the offset.
            cache->setKeys(std::move(arrays[*layer.first]));
            cache->setValues(std::move(arrays[*layer.first + 1]));
            // The offset is set by hand because the arrays are longer than the prompt. setState
            // would take the keys' full length instead, 2560 rather than 300 in the constructor's
            // example, and count the spare room as content.
            cache->setOffset(layer.offset);
        }
        cache->setMetaState(layer.meta);
        out.push_back(std::move(cache));
    }
    return out;
}

KVCacheList makePromptCache(const LanguageModel& model, const std::optional<GenerateParameters>& parameters) {
    return model.newCache(parameters);
}

KVCacheList makePromptCache(const LanguageModel& model, std::optional<int> maxKVSize) {
    // No limit means no parameters at all, not default parameters with maxKVSize left unset.
    if (!maxKVSize) {
        return model.newCache(std::nullopt);
    }
    GenerateParameters parameters;
    parameters.maxKVSize = maxKVSize;
    return model.newCache(parameters);
}

KVCacheList makePromptCacheWithLayerCount(int numLayers, std::optional<int> maxKVSize) {
    // Checked before the cast to size_t below, which would turn -1 into a huge layer count.
    if (numLayers < 0) {
        throw Error(ErrorKind::internal,
                    "makePromptCacheWithLayerCount: negative layer count " + std::to_string(numLayers));
    }
    std::optional<GenerateParameters> parameters;
    if (maxKVSize) {
        parameters = GenerateParameters{};
        parameters->maxKVSize = maxKVSize;
    }
    return defaultNewCache(static_cast<size_t>(numLayers), parameters);
}

bool canTrimPromptCache(const KVCacheList& cache) {
    for (const auto& c : cache) {
        if (!c->isTrimmable()) return false;
    }
    return true;
}

int64_t trimPromptCache(const KVCacheList& cache, int64_t numTokens) {
    // All caches are checked before the first is trimmed, so one that cannot be trimmed never
    // leaves the list with layers of different lengths.
    if (cache.empty() || !canTrimPromptCache(cache)) {
        return 0;
    }
    int64_t first = 0;
    for (size_t i = 0; i < cache.size(); ++i) {
        const int64_t removed = cache[i]->trim(numTokens);
        if (i == 0) first = removed;
    }
    return first;
}

}  // namespace brevon::runtime
