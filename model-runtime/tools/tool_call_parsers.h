#pragma once

// The parsers of the eight tool-call formats. Each reads at most one call from the text of one call, with
// or without its tags, never fails, and gives nothing for text it cannot read. A later argument with the
// same name replaces an earlier one.

#include <optional>
#include <string>
#include <string_view>

#include "model-runtime/tools/tool_call_format.h"

namespace brevon::tools {

// `json`: <tool_call>{"name": ..., "arguments": {...}}</tool_call>. Needs both tags; ignores the schemas.
class JSONToolCallParser : public ToolCallParser {
public:
    JSONToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
        : ToolCallParser(std::move(startTag), std::move(endTag)) {}
    std::optional<ToolCall> parse(std::string_view content, const ToolSchemas& tools) const override;
};

// `xmlFunction`: <function=NAME><parameter=KEY>VALUE</parameter>...</function>; values converted by the
// declared parameter types.
class XMLFunctionParser : public ToolCallParser {
public:
    XMLFunctionParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
        : ToolCallParser(std::move(startTag), std::move(endTag)) {}
    std::optional<ToolCall> parse(std::string_view content, const ToolSchemas& tools) const override;
};

// `glm4`: NAME<arg_key>KEY</arg_key><arg_value>VALUE</arg_value>...; needs at least one argument marker.
class GLM4ToolCallParser : public ToolCallParser {
public:
    GLM4ToolCallParser() : ToolCallParser("<tool_call>", "</tool_call>") {}
    std::optional<ToolCall> parse(std::string_view content, const ToolSchemas& tools) const override;
};

// `gemma`: call:NAME{key:<escape>text<escape>,key:value}; bare values end at the first comma.
class GemmaFunctionParser : public ToolCallParser {
public:
    GemmaFunctionParser() : ToolCallParser("<start_function_call>", "<end_function_call>") {}
    std::optional<ToolCall> parse(std::string_view content, const ToolSchemas& tools) const override;

private:
    std::string escapeMarker_ = "<escape>";
};

// `kimiK2`: a section holding <|tool_call_begin|>functions.NAME:N<|tool_call_argument_begin|>{...}
// <|tool_call_end|>. A section that holds two calls gives none.
class KimiK2ToolCallParser : public ToolCallParser {
public:
    KimiK2ToolCallParser() : ToolCallParser("<|tool_calls_section_begin|>", "<|tool_calls_section_end|>") {}
    std::optional<ToolCall> parse(std::string_view content, const ToolSchemas& tools) const override;
};

// `minimaxM2`: <invoke name="NAME"><parameter name="KEY">VALUE</parameter>...</invoke>; only the first invoke
// counts; values converted by the parameter schemas.
class MiniMaxM2ToolCallParser : public ToolCallParser {
public:
    MiniMaxM2ToolCallParser() : ToolCallParser("<minimax:tool_call>", "</minimax:tool_call>") {}
    std::optional<ToolCall> parse(std::string_view content, const ToolSchemas& tools) const override;
};

// `mistral`: [TOOL_CALLS]NAME[CALL_ID]ID[ARGS]{...}, no end tag; the identifier is optional and dropped.
class MistralToolCallParser : public ToolCallParser {
public:
    MistralToolCallParser() : ToolCallParser("[TOOL_CALLS]", std::nullopt) {}
    std::optional<ToolCall> parse(std::string_view content, const ToolSchemas& tools) const override;
};

// `lfm2`: [NAME(key="text", key=value)]; values converted by the declared parameter types.
class PythonicToolCallParser : public ToolCallParser {
public:
    explicit PythonicToolCallParser(std::optional<std::string> startTag = std::nullopt,
                                    std::optional<std::string> endTag = std::nullopt)
        : ToolCallParser(std::move(startTag), std::move(endTag)) {}
    std::optional<ToolCall> parse(std::string_view content, const ToolSchemas& tools) const override;

    // The keyword arguments of an argument text, each value unquoted and converted.
    static Json parseArguments(std::string_view text, std::string_view functionName, const ToolSchemas& tools);
};

}  // namespace brevon::tools
