// The daemon's state file: decoding, schema migration and the re-encoding a save does.

#include "BrevonEval/state/state_store.h"
#include "fuzz/fuzz_support.h"
#include "support/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto state = brevon::state::loadState(brevon::fuzz::asText(data, size));
        (void)brevon::json::writeCompact(state.toJson());
    } catch (const std::exception&) {
    }
    return 0;
}
