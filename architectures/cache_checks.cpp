/*
 * Rejects cache kinds that a self-updating attention cannot use, deciding by the cache's runtime
 * type.
 */
#include "architectures/cache_checks.h"

#include <string>

#include "model-runtime/cache/quantized_kv_cache.h"
#include "support/error.h"

namespace brevon::architectures {

void requireUnquantizedCache(const std::shared_ptr<runtime::KVCache>& cache, std::string_view modelType) {
    // A null cache passes, since attention may run without one.
    if (cache && std::dynamic_pointer_cast<runtime::QuantizedKVCacheProtocol>(cache)) {
        throw Error(ErrorKind::invalidInput, std::string(modelType) + " does not support a quantized key/value cache");
    }
}

}  // namespace brevon::architectures
