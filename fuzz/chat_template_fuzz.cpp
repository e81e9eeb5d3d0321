// Chat templates (tokenizer_config.json, chat_template.jinja): parsing, and rendering with a fixed
// conversation that uses every message role, tool calls and a tool list.

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "support/jinja/template.h"

namespace {

// Parsed on first use and then shared read-only, so each input renders against the same
// conversation. The ordered JSON type keeps keys in the order written here, which fixes the order
// in which a template sees them.
const nlohmann::ordered_json& context() {
    static const auto value = nlohmann::ordered_json::parse(R"({
        "messages": [
            {"role": "system", "content": "You are terse."},
            {"role": "user", "content": "What is the weather in Paris?"},
            {"role": "assistant", "content": "", "tool_calls": [
                {"type": "function", "function": {"name": "weather", "arguments": {"city": "Paris"}}}]},
            {"role": "tool", "content": "{\"sky\": \"clear\"}"},
            {"role": "assistant", "content": "<think>ok</think>Clear."}
        ],
        "tools": [{"type": "function", "function": {"name": "weather", "description": "Weather of a city",
            "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}],
        "add_generation_prompt": true,
        "bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>", "pad_token": "<pad>",
        "enable_thinking": false
    })");
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A template that fails to parse never reaches rendering. Both stages may throw standard
    // exceptions; anything else escapes to the fuzzer.
    try {
        // The text is a view of the fuzzer's buffer, and the template is destroyed before this
        // call returns the buffer.
        const brevon::jinja::Template parsed(brevon::fuzz::asText(data, size));
        (void)parsed.render(context());
    } catch (const std::exception&) {
    }
    return 0;
}
