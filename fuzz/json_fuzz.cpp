// JSON: the strict parser, and the writers on whatever it accepts.

#include "fuzz/fuzz_support.h"
#include "support/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = brevon::fuzz::asText(data, size);
    try {
        const auto value = brevon::json::parse(text, "input");
        (void)brevon::json::parse(brevon::json::writeCompact(value), "written");
        (void)brevon::json::writePretty(value);
        (void)brevon::json::writeCompactSorted(value);
    } catch (const std::exception&) {
    }
    return 0;
}
