/*
 * Ties each tool-call format to its raw name, to the model types that use it and to a new parser,
 * and splits leftover text into calls when the output ends. The enum value doubles as an index
 * into the name table, so a format is looked up by position in both directions. JSON coding goes
 * through the same table.
 */
#include "model-runtime/tools/tool_call_format.h"

#include "model-runtime/tools/internal/json_support.h"
#include "model-runtime/tools/internal/text.h"
#include "model-runtime/tools/tool_call_parsers.h"

namespace brevon::tools {

namespace {

// Must follow the order of ToolCallFormat::Value, since rawValue() indexes by the enum and
// fromRawValue() casts the index back: "kimi_k2" at index 5 is kimiK2.
constexpr std::array<std::string_view, 8> kRawValues = {"json",  "lfm2",    "xml_function", "glm4",
                                                        "gemma", "kimi_k2", "minimax_m2",   "mistral"};

}  // namespace

std::vector<ToolCall> ToolCallParser::parseEOS(std::string_view text, const ToolSchemas& tools) const {
    std::vector<ToolCall> calls;
    // An empty tag has to take this path too: find() would match it at `pos` every time and the
    // loop below would never advance.
    if (!startTag_ || startTag_->empty()) {
        if (auto call = parse(text, tools)) calls.push_back(std::move(*call));
        return calls;
    }
    const std::string_view tag = *startTag_;
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(tag, pos);
        // For "<tool_call>A<tool_call>B" the hit at 0 gives an empty segment, which is skipped,
        // then pos 11 gives "A" and pos 23 gives "B". Text before the first tag is a segment as
        // well, and segments reach parse() without their start tag. One that gives no call does
        // not stop the later ones.
        const std::string_view segment = text.substr(pos, hit == std::string_view::npos ? hit : hit - pos);
        if (!segment.empty()) {
            if (auto call = parse(segment, tools)) calls.push_back(std::move(*call));
        }
        if (hit == std::string_view::npos) break;
        pos = hit + tag.size();
    }
    return calls;
}

std::string_view ToolCallFormat::rawValue() const { return kRawValues[value_]; }

std::optional<ToolCallFormat> ToolCallFormat::fromRawValue(std::string_view rawValue) {
    for (std::size_t i = 0; i < kRawValues.size(); ++i) {
        if (kRawValues[i] == rawValue) return ToolCallFormat(static_cast<Value>(i));
    }
    return std::nullopt;
}

const std::array<ToolCallFormat, 8>& ToolCallFormat::allCases() {
    static constexpr std::array<ToolCallFormat, 8> kAll = {json,  lfm2,   xmlFunction, glm4,
                                                           gemma, kimiK2, minimaxM2,   mistral};
    return kAll;
}

// Letter case is ignored and most entries match by prefix, so "glm4_moe" gives glm4, but gemma
// must match whole: "gemma3" gives nothing.
std::optional<ToolCallFormat> ToolCallFormat::infer(std::string_view modelType) {
    const std::string type = internal::asciiLower(modelType);
    if (type.starts_with("lfm2")) return lfm2;
    if (type.starts_with("glm4")) return glm4;
    if (type == "gemma") return gemma;
    if (type.starts_with("nemotron") || type.starts_with("qwen3_5")) return xmlFunction;
    if (type.starts_with("mistral3")) return mistral;
    return std::nullopt;
}

std::unique_ptr<ToolCallParser> ToolCallFormat::createParser() const {
    switch (value_) {
        case json:
            return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>");
        case lfm2:
            return std::make_unique<PythonicToolCallParser>("<|tool_call_start|>", "<|tool_call_end|>");
        case xmlFunction:
            // The tag pair is the same as for json and glm4, so the tags alone do not tell which
            // format a text is in.
            return std::make_unique<XMLFunctionParser>("<tool_call>", "</tool_call>");
        case glm4:
            return std::make_unique<GLM4ToolCallParser>();
        case gemma:
            return std::make_unique<GemmaFunctionParser>();
        case kimiK2:
            return std::make_unique<KimiK2ToolCallParser>();
        case minimaxM2:
            return std::make_unique<MiniMaxM2ToolCallParser>();
        case mistral:
            return std::make_unique<MistralToolCallParser>();
    }
    // Reached only when value_ holds a number outside the enumerators; such a value is read as
    // json. With no default case, compilers can warn when a new enumerator is not handled above.
    return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>");
}

void to_json(Json& json, const ToolCallFormat& format) { json = std::string(format.rawValue()); }

void from_json(const Json& json, ToolCallFormat& format) {
    // Has to come before get_ref, which throws the library's own type error, not DecodeError, on a
    // non-string.
    if (!json.is_string()) throw brevon::json::DecodeError("tool-call format: expected a string");
    const auto parsed = ToolCallFormat::fromRawValue(json.get_ref<const std::string&>());
    if (!parsed) {
        throw brevon::json::DecodeError("unknown tool-call format '" + json.get<std::string>() + "'");
    }
    format = *parsed;
}

}  // namespace brevon::tools
