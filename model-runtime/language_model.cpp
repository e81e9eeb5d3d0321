/*
 * Supplies the fallback behaviour of a language model as a chain in which each call rests on a
 * simpler one. Batched steps run the last-position forward, that runs the stateful forward, and
 * that runs the plain call on the tokens. A model that overrides just the plain call therefore
 * gets the other forward calls working, while cache creation additionally needs the per-layer head
 * counts.
 */
#include "model-runtime/language_model.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "support/check.h"

namespace brevon::runtime {

namespace {

std::string qualifiedName(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // The text is copied before the buffer is freed. A failed demangling leaves a null pointer, so
    // the raw type name is used and the free does nothing.
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

}  // namespace

LMInput::Text LMInput::Text::slice(const std::vector<tensor::Index>& indices, tensor::StreamOrDevice s) const {
    std::optional<Array> m;
    if (mask) m = tensor::index(*mask, indices, s);
    return Text(tensor::index(tokens, indices, s), std::move(m));
}

LMInput::Text LMInput::Text::sliceText(const std::vector<tensor::Index>& indices, tensor::StreamOrDevice s) const {
    return Text(tensor::index(tokens, indices, s), mask);
}

LMOutput LanguageModel::forward(const LMInput::Text& input, const KVCacheList& cache,
                                const std::optional<LMOutput::State>&) {
    return LMOutput((*this)(input.tokens, cache));
}

LMOutput LanguageModel::forwardLast(const LMInput::Text& input, const KVCacheList& cache,
                                    const std::optional<LMOutput::State>& state) {
    LMOutput output = forward(input, cache, state);
    // Slicing from -1 instead of indexing with -1 keeps the position axis: [2, 7, V] becomes [2,
    // 1, V].
    output.logits = tensor::index(output.logits, {tensor::Slice{}, tensor::Slice{-1, std::nullopt}});
    return output;
}

std::vector<LMOutput> LanguageModel::forwardSteps(const std::vector<StepInput>& steps) {
    std::vector<LMOutput> out;
    out.reserve(steps.size());
    for (const StepInput& step : steps) out.push_back(forwardLast(*step.input, *step.cache, *step.state));
    return out;
}

Array LanguageModel::operator()(const Array&, const KVCacheList&) {
    BREVON_FATAL("The plain forward call is not implemented for " + qualifiedName(typeid(*this)));
}

KVCacheList LanguageModel::newCache(const std::optional<GenerateParameters>& parameters) const {
    // A cross-cast: the two classes are unrelated, so it succeeds when the concrete model also
    // derives publicly from the provider.
    const auto* provider = dynamic_cast<const KVCacheDimensionProvider*>(this);
    if (!provider) {
        BREVON_FATAL("newCache is not implemented for " + qualifiedName(typeid(*this)));
    }
    return defaultNewCache(provider->kvHeads().size(), parameters);
}

WeightMap LanguageModel::sanitize(WeightMap weights, const MetadataMap&) const { return sanitize(std::move(weights)); }

KVCacheList defaultNewCache(size_t layerCount, const std::optional<GenerateParameters>& parameters) {
    KVCacheList caches;
    caches.reserve(layerCount);
    for (size_t i = 0; i < layerCount; ++i) {
        if (parameters && parameters->maxKVSize) {
            caches.push_back(std::make_shared<RotatingKVCache>(*parameters->maxKVSize, 4, 256));
        } else {
            // Built inside the loop so that no two layers share one mutable cache.
            caches.push_back(std::make_shared<KVCacheSimple>());
        }
    }
    return caches;
}

}  // namespace brevon::runtime
