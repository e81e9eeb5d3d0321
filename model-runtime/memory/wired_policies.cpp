/*
 * Turns a baseline and the sizes of active tickets into a wired-memory limit, and measures what a
 * prefill really takes. The sum and budget policies compute one total and pass it to capped() for
 * the limit or to fits() for admission; both ask bound(), so the two answers share one ceiling.
 * The tune overloads end in measure(), which runs a prefill on fresh caches, evaluates the results
 * and then splits the observed peak into weights, cache and workspace. That order matters, because
 * the peak counter is read after the work it should cover.
 */
#include "model-runtime/memory/wired_policies.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/generation/message_generator.h"
#include "tensor/eval.h"
#include "tensor/memory.h"
#include "tensor/ops.h"

namespace brevon::memory {

namespace {

Bytes sumOf(const std::vector<Bytes>& sizes) { return std::accumulate(sizes.begin(), sizes.end(), Bytes{0}); }
Bytes maxOf(const std::vector<Bytes>& sizes) {
    return sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
}

// The cap, else the device's recommended working set when it reports one.
std::optional<Bytes> bound(std::optional<Bytes> cap) {
    // A negative cap acts as 0, so no positive total fits under it.
    if (cap) return std::max<Bytes>(0, *cap);
    // The minimum is taken in size_t, before the cast, so a huge device figure cannot wrap to a
    // negative Bytes.
    const auto recommended = static_cast<Bytes>(
        std::min<std::size_t>(tensor::deviceInfo().maxRecommendedWorkingSetSize, std::numeric_limits<Bytes>::max()));
    // A reported 0 counts as no report, and the empty result means unbounded to capped() and
    // fits().
    if (recommended >= 1) return recommended;
    return std::nullopt;
}

// With a cap of 8, a total of 9 becomes 8 and a total of 7 stays 7. A bound below the baseline
// pulls the limit under the baseline too.
Bytes capped(Bytes value, std::optional<Bytes> cap) {
    auto b = bound(cap);
    return b ? std::min(value, *b) : value;
}

// A total equal to the bound still fits.
bool fits(Bytes value, std::optional<Bytes> cap) {
    auto b = bound(cap);
    return !b || value <= *b;
}

}  // namespace

Bytes WiredSumPolicy::limit(Bytes baseline, const std::vector<Bytes>& activeSizes) const {
    return capped(baseline + sumOf(activeSizes), cap_);
}

bool WiredSumPolicy::canAdmit(Bytes baseline, const std::vector<Bytes>& activeSizes, Bytes newSize) const {
    // A negative newcomer counts as 0, so it cannot make room for itself.
    return fits(baseline + sumOf(activeSizes) + std::max<Bytes>(0, newSize), cap_);
}

std::string WiredSumPolicy::identity() const {
    // The text uses the cap as given, not as clamped by bound(): caps of -5 and 0 limit alike but
    // form different groups.
    return cap_ ? "WiredSumPolicy:" + std::to_string(*cap_) : std::string("WiredSumPolicy:none");
}

Bytes WiredMaxPolicy::limit(Bytes baseline, const std::vector<Bytes>& activeSizes) const {
    // With no active sizes maxOf() gives 0, so a baseline of 0 or more comes back unchanged.
    return std::max(baseline, maxOf(activeSizes));
}

WiredBudgetPolicy::WiredBudgetPolicy(Bytes baseBytes, std::optional<Bytes> cap, Uuid id)
    : identifier_(std::move(id)), baseBytes_(std::max<Bytes>(0, baseBytes)), cap_(cap) {}

Bytes WiredBudgetPolicy::limit(Bytes baseline, const std::vector<Bytes>& activeSizes) const {
    return capped(baseline + baseBytes_ + sumOf(activeSizes), cap_);
}

bool WiredBudgetPolicy::canAdmit(Bytes baseline, const std::vector<Bytes>& activeSizes, Bytes newSize) const {
    // With baseline 1, base 2, active sizes summing to 3 and a newcomer of 4, the total is 10:
    // admitted under a cap of 10, refused under 9.
    return fits(baseline + baseBytes_ + sumOf(activeSizes) + std::max<Bytes>(0, newSize), cap_);
}

Bytes WiredMemoryMeasurement::totalBytes() const {
    // Each part is clamped by itself, so a negative one cannot offset the others: 5, -2 and 1 give
    // 6, not 4.
    return std::max<Bytes>(0, weightBytes) + std::max<Bytes>(0, kvBytes) + std::max<Bytes>(0, workspaceBytes);
}

namespace WiredMemoryUtils {

std::vector<generation::TokenId> syntheticPrompt(const generation::Tokenizer& tokenizer, int tokenCount,
                                                 const std::string& seedText) {
    if (tokenCount < 1) return {};
    const auto filler = tokenizer.eosTokenId().value_or(tokenizer.unknownTokenId().value_or(0));
    std::string text = seedText;
    std::vector<generation::TokenId> tokens;
    // If the seed encodes to 3 tokens and the doubled seed to 6, a request for 8 collects 3, then
    // 9, and is cut to 8.
    while (static_cast<int>(tokens.size()) < tokenCount) {
        auto encoded = tokenizer.encode(text);
        if (encoded.empty()) {
            // One filler per pass keeps the loop advancing when the tokenizer returns nothing.
            tokens.push_back(filler);
        } else {
            tokens.insert(tokens.end(), encoded.begin(), encoded.end());
        }
        if (static_cast<int>(tokens.size()) < tokenCount) text += seedText;
    }
    tokens.resize(static_cast<size_t>(tokenCount));
    return tokens;
}

namespace {

Bytes weightBytesOf(const runtime::LanguageModel& model) {
    Bytes total = 0;
    for (const auto& [name, array] : model.parameters()) total += static_cast<Bytes>(array.nbytes());
    return total;
}

WiredMemoryMeasurement measure(const runtime::LMInput& input, const generation::ChatModelParts& context,
                               const runtime::GenerateParameters& parameters, bool resetPeakMemory, Bytes weightBytes,
                               Bytes tokenCount) {
    // Taken before the caches exist, this serves below as a floor for the peak.
    const auto activeBefore = static_cast<Bytes>(tensor::activeMemory());
    if (resetPeakMemory) tensor::resetPeakMemory();
    runtime::KVCacheList caches = context.model->newCache(parameters);
    auto result = context.model->prepare(input, caches, parameters.prefillStepSize);
    if (result.isTokens()) {
        const auto& rest = result.remainder();
        static const runtime::KVCacheList kNoCache;
        // The remaining tokens gain a leading batch axis of 1 for the forward call.
        runtime::LMInput::Text batched(tensor::expandDims(rest.tokens, 0), rest.mask);
        auto output = context.model->forward(batched, caches.empty() ? kNoCache : caches, std::nullopt);
        runtime::maybeQuantizeKVCache(caches, parameters.kvBits, parameters.kvGroupSize, parameters.quantizedKVStart);
        tensor::eval(output.logits);
    } else {
        runtime::maybeQuantizeKVCache(caches, parameters.kvBits, parameters.kvGroupSize, parameters.quantizedKVStart);
        tensor::eval(result.output().logits);
    }
    std::vector<tensor::Array> states;
    for (const auto& cache : caches) {
        for (auto& array : cache->state()) states.push_back(array);
    }
    // Caches converted after the forward pass are not inputs of its logits, so their states are
    // evaluated separately.
    if (!states.empty()) tensor::eval(states);
    WiredMemoryMeasurement m;
    m.weightBytes = weightBytes;
    for (const auto& array : states) m.kvBytes += static_cast<Bytes>(array.nbytes());
    // Without a reset, the peak may stem from work done before this call.
    m.peakActiveBytes = std::max(static_cast<Bytes>(tensor::peakMemory()), activeBefore);
    // A peak of 1000 with weights of 700 and caches of 200 leaves 100. If the parts exceed the
    // peak, the workspace is 0.
    m.workspaceBytes = std::max<Bytes>(0, m.peakActiveBytes - m.weightBytes - m.kvBytes);
    m.tokenCount = tokenCount;
    m.prefillStepSize = parameters.prefillStepSize;
    return m;
}

}  // namespace

WiredMemoryMeasurement tune(const generation::ChatModelParts& context, int tokenCount,
                            const runtime::GenerateParameters& parameters, const std::string& seedText,
                            bool resetPeakMemory) {
    const Bytes weights = weightBytesOf(*context.model);
    runtime::LMInput input(generation::tokenArray(syntheticPrompt(*context.tokenizer, tokenCount, seedText)));
    return measure(input, context, parameters, resetPeakMemory, weights, tokenCount);
}

WiredMemoryMeasurement tune(const runtime::LMInput& input, const generation::ChatModelParts& context,
                            const runtime::GenerateParameters& parameters, bool resetPeakMemory) {
    return measure(input, context, parameters, resetPeakMemory, weightBytesOf(*context.model),
                   static_cast<Bytes>(input.text.tokens.size()));
}

WiredMemoryMeasurement tune(const generation::UserInput& userInput, const generation::ChatModelParts& context,
                            const runtime::GenerateParameters& parameters, bool resetPeakMemory) {
    return tune(context.processor->prepare(userInput), context, parameters, resetPeakMemory);
}

}  // namespace WiredMemoryUtils

}  // namespace brevon::memory
