// The parsers of the formats that wrap each call in <tool_call> and </tool_call>: json, xmlFunction, glm4.

#include "model-runtime/tools/argument_conversion.h"
#include "model-runtime/tools/internal/json_support.h"
#include "model-runtime/tools/internal/text.h"
#include "model-runtime/tools/tool_call_parsers.h"

namespace brevon::tools {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Without one leading and then one trailing "\n".
std::string_view dropOneLineBreakEachSide(std::string_view value) {
    // The second test sees the already shortened view, so a lone "\n" becomes empty. Further line
    // breaks stay: "\n\nx\n" gives "\nx".
    if (value.starts_with('\n')) value.remove_prefix(1);
    if (value.ends_with('\n')) value.remove_suffix(1);
    return value;
}

}  // namespace

// Both tags must be configured for this parser, yet neither has to occur in the text: a missing
// one leaves that side uncut, so bare JSON is read as well.
std::optional<ToolCall> JSONToolCallParser::parse(std::string_view content, const ToolSchemas&) const {
    if (!startTag() || !endTag()) return std::nullopt;
    std::string_view text = content;
    if (const auto start = text.find(*startTag()); start != npos) text.remove_prefix(start + startTag()->size());
    if (const auto end = text.find(*endTag()); end != npos) text = text.substr(0, end);
    const auto json = internal::readJson(internal::trimWhitespaceAndNewlines(text));
    if (!json) return std::nullopt;
    // fromJson reports JSON that does not describe a call by throwing; here that becomes the same
    // empty result as unreadable JSON.
    try {
        return ToolCall(ToolCall::Function::fromJson(*json));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Works from the function and parameter tags alone and does not consult the start or end tag, so
// text around the function block is ignored. A block without parameters still gives a call, with
// an empty argument object.
std::optional<ToolCall> XMLFunctionParser::parse(std::string_view content, const ToolSchemas& tools) const {
    static constexpr std::string_view kOpen = "<function=";
    static constexpr std::string_view kClose = "</function>";
    static constexpr std::string_view kParameter = "<parameter=";
    static constexpr std::string_view kParameterEnd = "</parameter>";

    // The shortest text from the first "<function=" to the next "</function>".
    const auto open = content.find(kOpen);
    if (open == npos) return std::nullopt;
    const auto close = content.find(kClose, open + kOpen.size());
    if (close == npos) return std::nullopt;
    const std::string_view match = content.substr(open, close + kClose.size() - open);

    const auto nameEnd = match.find('>', kOpen.size());
    if (nameEnd == npos) return std::nullopt;
    const std::string name(match.substr(kOpen.size(), nameEnd - kOpen.size()));
    const std::string_view body = match.substr(nameEnd + 1);

    Json arguments = Json::object();
    // Each round takes one complete parameter and resumes after its end tag. The first incomplete
    // one ends the loop, and the arguments read before it are kept.
    for (std::size_t pos = 0;;) {
        const auto parameter = body.find(kParameter, pos);
        if (parameter == npos) break;
        const auto keyEnd = body.find('>', parameter + kParameter.size());
        if (keyEnd == npos) break;
        const auto valueEnd = body.find(kParameterEnd, keyEnd + 1);
        if (valueEnd == npos) break;
        const std::string key(body.substr(parameter + kParameter.size(), keyEnd - parameter - kParameter.size()));
        // Only the line breaks next to the tags belong to the format. Indentation and inner blank
        // lines are part of the value, which matters for arguments such as source code, so no full
        // trim is done.
        const auto value = dropOneLineBreakEachSide(body.substr(keyEnd + 1, valueEnd - keyEnd - 1));
        arguments[key] = convertValue(value, key, name, tools);
        pos = valueEnd + kParameterEnd.size();
    }
    return ToolCall(ToolCall::Function(name, arguments));
}

// Reads a name followed by pairs of arg_key and arg_value elements. With a key city and a value
// Paris after the name get_weather, the result is that function with city set to "Paris".
std::optional<ToolCall> GLM4ToolCallParser::parse(std::string_view content, const ToolSchemas& tools) const {
    static constexpr std::string_view kKey = "<arg_key>";
    static constexpr std::string_view kKeyEnd = "</arg_key>";
    static constexpr std::string_view kValue = "<arg_value>";
    static constexpr std::string_view kValueEnd = "</arg_value>";

    // A copy is needed because the tags are removed wherever they occur. `text` is a view into
    // this string, so it must stay alive and unchanged until the end of the method.
    std::string stripped(content);
    if (startTag()) stripped = internal::removeAll(stripped, *startTag());
    if (endTag()) stripped = internal::removeAll(stripped, *endTag());
    const std::string_view text = internal::trimWhitespaceAndNewlines(stripped);

    // The first key tag is also what ends the name, so text without one is not taken as a call.
    const auto firstKey = text.find(kKey);
    if (firstKey == npos) return std::nullopt;
    const std::string name(internal::trimWhitespaceAndNewlines(text.substr(0, firstKey)));
    if (name.empty()) return std::nullopt;

    Json arguments = Json::object();
    // Each search starts where the previous one ended, so whitespace between a key and its value
    // is skipped. A pair that lacks one of its tags ends the loop; earlier pairs stay.
    for (std::size_t pos = 0;;) {
        const auto key = text.find(kKey, pos);
        if (key == npos) break;
        const auto keyEnd = text.find(kKeyEnd, key + kKey.size());
        if (keyEnd == npos) break;
        const auto value = text.find(kValue, keyEnd + kKeyEnd.size());
        if (value == npos) break;
        const auto valueEnd = text.find(kValueEnd, value + kValue.size());
        if (valueEnd == npos) break;
        const std::string keyText(
            internal::trimWhitespaceAndNewlines(text.substr(key + kKey.size(), keyEnd - key - kKey.size())));
        const auto valueText =
            internal::trimWhitespaceAndNewlines(text.substr(value + kValue.size(), valueEnd - value - kValue.size()));
        const auto type = parameterType(name, keyText, tools);
        std::optional<Json> structured;
        // A parameter declared as a string is kept as written, so 00501 or 42 stays text. For
        // another type the text is tried as JSON, making 42 a number, and falls back to a string
        // when it does not parse.
        if (type != "string") structured = parseJSON(valueText);
        arguments[keyText] = structured ? std::move(*structured) : Json(std::string(valueText));
        pos = valueEnd + kValueEnd.size();
    }
    return ToolCall(ToolCall::Function(name, arguments));
}

}  // namespace brevon::tools
