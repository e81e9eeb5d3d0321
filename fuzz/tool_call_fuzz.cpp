// Tool calls in generated text: the streaming processor of each of the eight formats, fed the text in
// pieces of fuzzed sizes, and each format's parser on the text directly.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_support.h"
#include "model-runtime/tools/tool_call_processor.h"
#include "support/json/json.h"

// Draws a format, a schema switch and piece sizes from the input, streams the text through the
// processor and serializes the collected calls, then hands the input to the same format's parser.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brevon::tools;
    FuzzedDataProvider input(data, size);
    const auto& formats = ToolCallFormat::allCases();
    // The range includes both ends, hence size() - 1; it relies on at least one format existing.
    const ToolCallFormat format = formats[input.ConsumeIntegralInRange<std::size_t>(0, formats.size() - 1)];
    const bool withSchemas = input.ConsumeBool();
    ToolSchemas schemas;
    if (withSchemas) {
        schemas = std::vector<brevon::json::Json>{brevon::json::parse(
            R"({"type": "function", "function": {"name": "weather", "parameters": {"type": "object",
                "properties": {"city": {"type": "string"}, "days": {"type": "integer"},
                "hourly": {"type": "boolean"}, "where": {"type": "object"}}}}})",
            "schema")};
    }
    try {
        ToolCallProcessor processor(format, schemas);
        while (input.remaining_bytes() > 0) {
            // The size is drawn from the end of the data and the text from its front, so the last
            // piece can be shorter than asked, even empty.
            const auto piece = input.ConsumeIntegralInRange<std::size_t>(1, 16);
            (void)processor.processChunk(input.ConsumeBytesAsString(piece));
        }
        processor.processEOS();
        for (const auto& call : processor.toolCalls()) (void)brevon::json::writeCompact(call.toJson());
    } catch (const std::exception&) {
    }
    // Runs even when streaming threw.
    try {
        const auto text = brevon::fuzz::asText(data, size);
        (void)format.createParser()->parse(text, schemas);
    } catch (const std::exception&) {
    }
    return 0;
}
