// Prompt-cache files: regrouping of names and metadata, every cache class's state and meta-state
// restore, and one further update of each restored cache, as a request that starts from it does.

#include "fuzz/fuzz_support.h"
#include "model-runtime/cache/prompt_cache.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "tensor/eval.h"
#include "tensor/ops.h"

namespace {

// One new position shaped like the cache's stored keys and values, when they look like [B, H, S, D].
void extend(brevon::runtime::KVCache& cache) {
    const auto state = cache.state();
    if (state.size() < 2) return;
    const auto& keys = state.front();
    const auto& values = state.size() == 2 ? state[1] : state[state.size() / 2];
    if (keys.ndim() != 4 || values.ndim() != 4) return;
    // Bounded: a file may name large shapes; the update itself is what is under test.
    if (static_cast<std::int64_t>(keys.shape(0)) * keys.shape(1) * keys.shape(3) > (1 << 16)) return;
    if (static_cast<std::int64_t>(values.shape(0)) * values.shape(1) * values.shape(3) > (1 << 16)) return;
    auto k = tensor::zeros({keys.shape(0), keys.shape(1), 1, keys.shape(3)}, tensor::float32);
    auto v = tensor::zeros({values.shape(0), values.shape(1), 1, values.shape(3)}, tensor::float32);
    if (auto* quantized = dynamic_cast<brevon::runtime::QuantizedKVCacheProtocol*>(&cache)) {
        (void)quantized;  // its packed arrays do not tell the head size
        return;
    }
    auto [allKeys, allValues] = cache.update(k, v);
    tensor::eval({allKeys, allValues});
    (void)cache.makeMask(1, std::nullopt, false);
    (void)cache.makeMask(3, std::nullopt, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = brevon::fuzz::writeScratchFile("cache.safetensors", brevon::fuzz::asText(data, size));
    try {
        auto [caches, metadata] = brevon::runtime::loadPromptCache(path);
        for (auto& cache : caches) {
            try {
                extend(*cache);
                (void)cache->trim(1);
                (void)cache->copy();
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
