#pragma once

// A tiny deterministic language model behind the LanguageModel interface. Its caches are real key/value
// caches whose keys carry the token ids they were fed, so a generation's history lives only in its
// caches; the scores of each position put the largest value on rule(history up to and including that
// position). The prefill runs full windows and leaves the rest for the first step, as the models of this
// system do.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/language_model.h"
#include "tensor/eval.h"
#include "tensor/ops.h"

namespace brevon::generation::testing {

using runtime::KVCacheList;

class TestModel : public runtime::LanguageModel {
public:
    using Rule = std::function<std::int64_t(const std::vector<std::int64_t>& history)>;
    static constexpr int kLayers = 2;
    static constexpr int kHeadDim = 64;

    TestModel(int vocabulary, Rule rule) : vocabulary_(vocabulary), rule_(std::move(rule)) {}

    // Next token = table[last token], or `otherwise`.
    static Rule chain(std::map<std::int64_t, std::int64_t> table, std::int64_t otherwise) {
        return [table = std::move(table), otherwise](const std::vector<std::int64_t>& history) {
            auto found = table.find(history.back());
            return found == table.end() ? otherwise : found->second;
        };
    }

    // The k-th generated position (after a prompt of promptLength tokens) gives script[k], then `end`.
    static Rule script(size_t promptLength, std::vector<std::int64_t> tokens, std::int64_t end) {
        return [promptLength, tokens = std::move(tokens), end](const std::vector<std::int64_t>& history) {
            const size_t k = history.size() - promptLength;
            return k < tokens.size() ? tokens[k] : end;
        };
    }

    runtime::PrepareResult prepare(const runtime::LMInput& input, const KVCacheList& cache,
                                   std::optional<int> windowSize) override {
        const int window = windowSize.value_or(512);
        Array tokens = input.text.tokens;
        while (static_cast<int>(tokens.size()) > window) {
            (*this)(tensor::expandDims(tensor::slice(tokens, {0}, {window}), 0), cache);
            tokens = tensor::slice(tokens, {window}, {static_cast<int>(tokens.size())});
            ++prefillWindows;
        }
        return runtime::PrepareResult::tokens(runtime::LMInput::Text(tokens));
    }

    Array operator()(const Array& inputs, const KVCacheList& cache) override {
        ++calls;
        const int n = inputs.shape(1);
        auto ids = inputs.astype(tensor::int64).toVector<std::int64_t>();
        std::vector<float> keyData(static_cast<size_t>(n) * kHeadDim, 0.0f);
        for (int i = 0; i < n; ++i) keyData[static_cast<size_t>(i) * kHeadDim] = static_cast<float>(ids[i]);
        Array keys = Array(keyData, {1, 1, n, kHeadDim});
        std::vector<std::int64_t> history;
        bool known = true;
        for (size_t layer = 0; layer < cache.size(); ++layer) {
            if (auto* quantized = dynamic_cast<runtime::QuantizedKVCacheProtocol*>(cache[layer].get())) {
                quantized->updateQuantized(keys, keys);
                known = false;
                continue;
            }
            auto [k, v] = cache[layer]->update(keys, keys);
            if (layer == 0) history = tensor::take(k, 0, 3).astype(tensor::int64).toVector<std::int64_t>();
        }
        if (cache.empty() || !known) history.assign(ids.begin(), ids.end());
        // history now ends with the n new tokens.
        std::vector<float> logits(static_cast<size_t>(n) * vocabulary_, 0.0f);
        const size_t before = history.size() - static_cast<size_t>(n);
        for (int i = 0; i < n; ++i) {
            std::vector<std::int64_t> prefix(history.begin(), history.begin() + static_cast<long>(before) + i + 1);
            const auto next = rule_(prefix);
            logits[static_cast<size_t>(i) * vocabulary_ + static_cast<size_t>(next)] = 10.0f;
        }
        return Array(logits, {1, n, vocabulary_});
    }

    KVCacheList newCache(const std::optional<runtime::GenerateParameters>& parameters) const override {
        return runtime::defaultNewCache(kLayers, parameters);
    }

    std::atomic<int> calls{0};
    std::atomic<int> prefillWindows{0};

private:
    int vocabulary_;
    Rule rule_;
};

// The token ids a cache list holds (layer 0), in order.
inline std::vector<std::int64_t> cachedTokens(const KVCacheList& cache) {
    auto state = cache.at(0)->state();
    if (state.empty()) return {};
    return tensor::take(state[0], 0, 3).astype(tensor::int64).toVector<std::int64_t>();
}

}  // namespace brevon::generation::testing
