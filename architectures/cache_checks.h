#pragma once

// Checks of the attentions that update their caches themselves (through the plain `update`) instead of
// going through runtime::attentionWithCacheUpdate.

#include <memory>
#include <string_view>

#include "model-runtime/cache/kv_cache.h"

namespace brevon::architectures {

// Refuses a quantized cache (generation swaps one in when key/value quantization is asked for): its
// plain update is not supported, and such an attention has no quantized path. Throws brevon::Error
// (invalid input) "<modelType> does not support a quantized key/value cache"; the generation ends with it
// and the model keeps serving.
void requireUnquantizedCache(const std::shared_ptr<runtime::KVCache>& cache, std::string_view modelType);

}  // namespace brevon::architectures
