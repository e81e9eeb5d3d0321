#pragma once

// Shared checks of the architecture tests: loading a model from a fixture directory the way the model
// factory does, and the consistency harness. The harness runs one model over a prompt in every way the
// runtime does and requires the logits to agree position by position:
//   (a) the whole prompt in one call, without a cache and with one;
//   (b) chunked prefill through prepare (window 3) followed by the remainder;
//   (c) token by token;
// for each cache list the model supports (newCache(), newCache with a maximum KV size, the 8-bit
// quantized cache through maybeQuantizeKVCache); plus (d) a batch of two different prompts equals each
// prompt alone, and (e) continuing from copy() of every cache after prefill equals continuing from the
// originals. Tolerances are relative to the spread (max − min) of the reference logits: 1e-4 for float
// caches, 5e-2 for the quantized cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model-loading/base_configuration.h"
#include "model-loading/decoding.h"
#include "model-loading/load_weights.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/language_model.h"
#include "tensor/kernels/internal/lowbit.h"
#include "tensor/ops.h"
#include "tests/testing/model_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::architectures::testing {

inline constexpr float kFloatCacheTolerance = 1e-4f;
inline constexpr float kQuantizedCacheTolerance = 5e-2f;

// The share of the logits' spread that rounding the activations of 4-bit products may move them by, for a
// check that would allow `share` where they round to int16: the byte activations of AVX2 (127 levels a
// group) move them by up to about 5e-3.
inline float fourBitShare(float share = 1e-3f) {
    return tensor::kernels::internal::lowBitByteActivations(tensor::kernels::activeIsa(), 4) ? 1.5e-2f : share;
}

// Decodes config.json of `directory` into C, builds M and loads the weights with full verification.
template <class C, class M>
std::shared_ptr<M> loadFixtureModel(const std::filesystem::path& directory) {
    const auto document =
        loading::parseConfigurationJSON(brevon::testing::readTextFile(directory / "config.json"), "config.json");
    auto model = std::make_shared<M>(loading::decodeDocument<C>(document));
    std::optional<loading::PerLayerQuantization> perLayer;
    if (document.contains("quantization")) {
        perLayer =
            loading::decodeDocument<loading::QuantizationContainer>(document["quantization"]).perLayerQuantization;
    }
    loading::loadWeights(directory, *model, std::nullopt, perLayer);
    return model;
}

// Writes the fixture into a temporary directory and loads it.
template <class C, class M>
std::shared_ptr<M> fixtureModel(const brevon::testing::ModelFixture& fixture) {
    brevon::testing::TempDir dir;
    brevon::testing::writeModelFixture(dir.path(), fixture);
    return loadFixtureModel<C, M>(dir.path());
}

// The decoding failure of a config.json object, or none when it decodes.
template <class C>
std::optional<loading::DecodingError> decodingFailure(const loading::Json& config) {
    try {
        loading::decodeDocument<C>(config);
    } catch (const loading::DecodingError& e) {
        return e;
    }
    return std::nullopt;
}

// Whether decoding fails with a missing key.
template <class C>
bool failsWithMissingKey(const loading::Json& config, const std::string& key) {
    auto failure = decodingFailure<C>(config);
    return failure && failure->kind() == loading::DecodingError::Kind::keyNotFound && failure->missingKey() == key;
}

inline tensor::Array tokenRow(const std::vector<int32_t>& ids) {
    return tensor::Array(ids, {1, static_cast<int>(ids.size())}, tensor::int32);
}

inline std::vector<float> floats(const tensor::Array& a) { return a.astype(tensor::float32).toVector<float>(); }

inline float spreadOf(const tensor::Array& a) {
    const auto v = floats(a);
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return v.empty() ? 0.0f : *hi - *lo;
}

// The largest absolute difference of two arrays of the same shape (infinite for different shapes).
inline float maxDifference(const tensor::Array& a, const tensor::Array& b) {
    if (a.shape() != b.shape()) return INFINITY;
    const auto x = floats(a);
    const auto y = floats(b);
    float worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(x[i] - y[i]));
    return worst;
}

// Positions [from, to) of logits [B, L, V].
inline tensor::Array positions(const tensor::Array& logits, int from, int to) {
    return tensor::slice(logits, {0, from, 0}, {logits.shape(0), to, logits.shape(2)});
}

struct ConsistencyOptions {
    // Also run through newCache with this maximum KV size (models whose newCache ignores it still pass).
    std::optional<int> maxKVSize = 64;
    bool quantizedCache = true;
    // The quantized cache's group size: a divisor of the head dimension.
    int kvGroupSize = 32;
    int prefillWindow = 3;
    // The reference is the whole prompt through newCache() instead of without a cache (models whose layers
    // compute differently without one, such as layers that share another layer's cache).
    bool referenceWithCache = false;
    // How far the paths of a float cache may differ, as a share of the logits' spread.
    float floatTolerance = kFloatCacheTolerance;
};

// `prompt` and `other` are different prompts of the same length (at least 5 tokens).
inline void expectConsistent(runtime::LanguageModel& model, const std::vector<int32_t>& prompt,
                             const std::vector<int32_t>& other, const ConsistencyOptions& options = {}) {
    using runtime::KVCacheList;
    const int length = static_cast<int>(prompt.size());
    const tensor::Array reference = options.referenceWithCache ? model(tokenRow(prompt), model.newCache(std::nullopt))
                                                               : model(tokenRow(prompt), {});
    const float spread = spreadOf(reference);
    ASSERT_GT(spread, 0.0f);

    struct Kind {
        std::string name;
        std::optional<runtime::GenerateParameters> parameters;
        bool quantize;
    };
    std::vector<Kind> kinds = {{"newCache()", std::nullopt, false}};
    if (options.maxKVSize) {
        runtime::GenerateParameters p;
        p.maxKVSize = options.maxKVSize;
        kinds.push_back({"newCache(maxKVSize)", p, false});
    }
    if (options.quantizedCache) kinds.push_back({"quantized cache", std::nullopt, true});

    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const float tolerance = (kind.quantize ? kQuantizedCacheTolerance : options.floatTolerance) * spread;
        const auto quantize = [&](KVCacheList& cache) {
            if (kind.quantize) runtime::maybeQuantizeKVCache(cache, 8, options.kvGroupSize, 0);
        };

        {  // (a) the whole prompt through a cache
            KVCacheList cache = model.newCache(kind.parameters);
            EXPECT_LE(maxDifference(model(tokenRow(prompt), cache), reference), options.floatTolerance * spread)
                << "whole prompt with a cache";
        }
        {  // (b) chunked prefill, then the remainder
            KVCacheList cache = model.newCache(kind.parameters);
            const auto prepared = model.prepare(runtime::LMInput(tensor::Array(prompt, {length}, tensor::int32)), cache,
                                                options.prefillWindow);
            ASSERT_TRUE(prepared.isTokens());
            quantize(cache);
            const tensor::Array remainder = prepared.remainder().tokens;
            const int rest = static_cast<int>(remainder.size());
            ASSERT_GT(rest, 0);
            const tensor::Array logits = model(tensor::reshape(remainder, {1, rest}), cache);
            EXPECT_LE(maxDifference(logits, positions(reference, length - rest, length)), tolerance)
                << "chunked prefill";
        }
        {  // (c) token by token
            KVCacheList cache = model.newCache(kind.parameters);
            float worst = 0;
            for (int i = 0; i < length; ++i) {
                const tensor::Array logits = model(tokenRow({prompt[static_cast<size_t>(i)]}), cache);
                quantize(cache);
                worst = std::max(worst, maxDifference(logits, positions(reference, i, i + 1)));
            }
            EXPECT_LE(worst, tolerance) << "token by token";
        }
        {  // (e) continuing from copies of the caches
            KVCacheList cache = model.newCache(kind.parameters);
            model(tokenRow(prompt), cache);
            quantize(cache);
            KVCacheList copies;
            for (const auto& c : cache) copies.push_back(c ? c->copy() : nullptr);
            const std::vector<int32_t> next = {other[0], other[1]};
            const tensor::Array fromCopies = model(tokenRow(next), copies);
            const tensor::Array fromOriginals = model(tokenRow(next), cache);
            EXPECT_LE(maxDifference(fromCopies, fromOriginals), options.floatTolerance * spread) << "cache copies";
        }
    }

    // (d) a batch of two prompts equals each alone.
    ASSERT_EQ(prompt.size(), other.size());
    std::vector<int32_t> both = prompt;
    both.insert(both.end(), other.begin(), other.end());
    const tensor::Array batch = model(tensor::Array(both, {2, length}, tensor::int32), {});
    const tensor::Array first = options.referenceWithCache ? model(tokenRow(prompt), {}) : reference;
    const tensor::Array second = model(tokenRow(other), {});
    const int vocabulary = reference.shape(2);
    EXPECT_LE(maxDifference(tensor::slice(batch, {0, 0, 0}, {1, length, vocabulary}), first),
              options.floatTolerance * spread)
        << "batch row 0";
    EXPECT_LE(maxDifference(tensor::slice(batch, {1, 0, 0}, {2, length, vocabulary}), second),
              options.floatTolerance * spread)
        << "batch row 1";
}

}  // namespace brevon::architectures::testing
