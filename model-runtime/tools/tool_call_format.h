#pragma once

// Tool-call formats: the textual conventions in which models write tool calls, and the parser interface.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model-runtime/tools/json_value.h"
#include "model-runtime/tools/tool_call.h"

namespace brevon::tools {

// Tool schemas handed to the parsers: function-calling maps as built by makeToolSchema; absent when the
// caller offers no tools. They only steer the conversion of argument values.
using ToolSchemas = std::optional<std::vector<Json>>;

// Reads tool calls out of generated text. parse() never fails: text it cannot read gives nothing.
class ToolCallParser {
public:
    virtual ~ToolCallParser() = default;

    // The text that opens a call; absent for a parser that recognises calls without an opening marker.
    const std::optional<std::string>& startTag() const { return startTag_; }
    // The text that closes a call; absent when a call runs to the end of the output.
    const std::optional<std::string>& endTag() const { return endTag_; }

    // One call from the text of one call, with or without its tags.
    virtual std::optional<ToolCall> parse(std::string_view content, const ToolSchemas& tools) const = 0;

    // The calls in the text held when the output ends: with a start tag, the text is split at every start tag
    // and each non-empty segment parsed in order; without one, the whole text is parsed once.
    std::vector<ToolCall> parseEOS(std::string_view text, const ToolSchemas& tools) const;

protected:
    ToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
        : startTag_(std::move(startTag)), endTag_(std::move(endTag)) {}

private:
    std::optional<std::string> startTag_;
    std::optional<std::string> endTag_;
};

// A model's tool-call convention; JSON-coded as its raw value.
class ToolCallFormat {
public:
    enum Value : std::uint8_t { json, lfm2, xmlFunction, glm4, gemma, kimiK2, minimaxM2, mistral };

    // `json`, the format of generations whose model names none.
    constexpr ToolCallFormat() : value_(json) {}
    constexpr ToolCallFormat(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // "json", "lfm2", "xml_function", "glm4", "gemma", "kimi_k2", "minimax_m2", "mistral".
    std::string_view rawValue() const;
    // Exact match of a raw value, letter case included.
    static std::optional<ToolCallFormat> fromRawValue(std::string_view rawValue);
    static const std::array<ToolCallFormat, 8>& allCases();

    // The format that models of a "model_type" use, when known; "qwen3" gives nothing.
    static std::optional<ToolCallFormat> infer(std::string_view modelType);

    // A new parser of this format with its tags.
    std::unique_ptr<ToolCallParser> createParser() const;

private:
    Value value_;
};

// A raw value that is not one of the eight fails with json::DecodeError.
void to_json(Json& json, const ToolCallFormat& format);
void from_json(const Json& json, ToolCallFormat& format);

}  // namespace brevon::tools

template <>
struct std::hash<brevon::tools::ToolCallFormat> {
    std::size_t operator()(const brevon::tools::ToolCallFormat& format) const noexcept {
        return std::hash<std::string_view>{}(format.rawValue());
    }
};
