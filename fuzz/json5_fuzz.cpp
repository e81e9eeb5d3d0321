// JSON5: the configuration reader of model directories.

#include "fuzz/fuzz_support.h"
#include "support/json/json.h"
#include "support/json/json5.h"

// Parses arbitrary bytes and serializes whatever value was accepted; a std::exception is an
// ordinary refusal, while any other failure ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = brevon::fuzz::asText(data, size);
    try {
        const auto value = brevon::json::parseJSON5(text, "input");
        (void)brevon::json::writeCompact(value);
    } catch (const std::exception&) {
    }
    return 0;
}
