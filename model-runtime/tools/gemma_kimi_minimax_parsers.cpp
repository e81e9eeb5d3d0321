// The parsers of the formats with tags of their own: gemma, kimiK2, minimaxM2.

#include "model-runtime/tools/argument_conversion.h"
#include "model-runtime/tools/internal/text.h"
#include "model-runtime/tools/tool_call_parsers.h"

namespace brevon::tools {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Removes every occurrence of the parser's tags, not just those at the ends, and skips a tag the
// parser does not define.
std::string withoutTags(std::string_view content, const ToolCallParser& parser) {
    std::string text(content);
    if (parser.startTag()) text = internal::removeAll(text, *parser.startTag());
    if (parser.endTag()) text = internal::removeAll(text, *parser.endTag());
    return text;
}

}  // namespace

// Reads call:name{key:value,...}, where a value is either wrapped in the escape marker or bare.
// For call:f{a:1,b:x} the name is f and the arguments are the strings "1" and "x". The schemas are
// not consulted.
std::optional<ToolCall> GemmaFunctionParser::parse(std::string_view content, const ToolSchemas&) const {
    const std::string text = withoutTags(content, *this);
    const auto call = text.find("call:");
    if (call == npos) return std::nullopt;
    const std::string_view rest = std::string_view(text).substr(call + 5);
    const auto open = rest.find('{');
    // A brace straight after "call:" would mean an empty name.
    if (open == npos || open == 0) return std::nullopt;
    // Searching for the last brace keeps braces inside values: in call:f{a:{}} the argument text
    // is a:{}.
    const auto close = rest.rfind('}');
    if (close == npos || close < open) return std::nullopt;
    const std::string name(rest.substr(0, open));

    std::string_view remaining = rest.substr(open + 1, close - open - 1);
    const std::string_view marker = escapeMarker_;
    Json arguments = Json::object();
    // Each pass consumes at least one key and its colon, so the loop ends. Malformed text stops it
    // early, and the arguments read so far are still returned. A repeated key overwrites the
    // earlier value.
    while (!remaining.empty()) {
        const auto colon = remaining.find(':');
        if (colon == npos) break;
        const std::string key(remaining.substr(0, colon));
        std::string_view value = remaining.substr(colon + 1);
        // A wrapped value is taken literally up to the closing marker, so commas, colons and
        // braces in it do not split it. It is stored as a string even if it looks like JSON.
        if (value.starts_with(marker)) {
            value.remove_prefix(marker.size());
            const auto closing = value.find(marker);
            if (closing == npos) break;
            arguments[key] = std::string(value.substr(0, closing));
            remaining = value.substr(closing + marker.size());
            if (remaining.starts_with(',')) remaining.remove_prefix(1);
        } else {
            // Without a comma, npos makes substr take the rest, and remaining becomes empty, which
            // ends the loop.
            const auto comma = value.find(',');
            const std::string_view valueText = value.substr(0, comma);
            remaining = comma == npos ? std::string_view() : value.substr(comma + 1);
            // parseJSON accepts only objects and arrays, so a bare 12 or true is stored as text.
            auto structured = parseJSON(valueText);
            arguments[key] = structured ? std::move(*structured) : Json(std::string(valueText));
        }
    }
    return ToolCall(ToolCall::Function(name, arguments));
}

// Expects an identifier such as functions.get_weather:0, the argument marker, then a JSON object.
// A missing piece fails the whole call; no partial result is returned.
std::optional<ToolCall> KimiK2ToolCallParser::parse(std::string_view content, const ToolSchemas&) const {
    static constexpr std::string_view kArgumentBegin = "<|tool_call_argument_begin|>";
    std::string stripped = withoutTags(content, *this);
    stripped = internal::removeAll(stripped, "<|tool_call_begin|>");
    stripped = internal::removeAll(stripped, "<|tool_call_end|>");
    const std::string_view text = internal::trimWhitespaceAndNewlines(stripped);

    const auto marker = text.find(kArgumentBegin);
    if (marker == npos) return std::nullopt;
    const std::string_view identifier = internal::trimWhitespaceAndNewlines(text.substr(0, marker));
    // The last colon separates the name from the suffix, so earlier colons remain part of the
    // name.
    const auto colon = identifier.rfind(':');
    if (colon == npos) return std::nullopt;
    const std::string_view namePart = internal::trimWhitespaceAndNewlines(identifier.substr(0, colon));
    std::string_view name = namePart;
    // Only the prefix, 10 characters long, is dropped, and later dots survive: functions.a.b:0
    // gives a.b. Any other name loses everything through its first dot: ns.a:1 gives a.
    if (namePart.starts_with("functions.")) {
        name = namePart.substr(10);
    } else if (const auto dot = namePart.find('.'); dot != npos) {
        name = namePart.substr(dot + 1);
    }
    if (name.empty()) return std::nullopt;

    const auto arguments = parseJSON(internal::trimWhitespaceAndNewlines(text.substr(marker + kArgumentBegin.size())));
    // parseJSON also lets arrays through, but arguments are looked up by name, so only an object
    // will do.
    if (!arguments || !arguments->is_object()) return std::nullopt;
    return ToolCall(ToolCall::Function(std::string(name), *arguments));
}

// Reads the first invoke element: its name attribute, then its parameter elements in order. Unlike
// the other two parsers, it uses the schemas to choose each value's type.
std::optional<ToolCall> MiniMaxM2ToolCallParser::parse(std::string_view content, const ToolSchemas& tools) const {
    static constexpr std::string_view kInvoke = "<invoke name=";
    static constexpr std::string_view kInvokeEnd = "</invoke>";
    static constexpr std::string_view kParameter = "<parameter name=";
    static constexpr std::string_view kParameterEnd = "</parameter>";

    const std::string stripped = withoutTags(content, *this);
    const std::string_view text = internal::trimWhitespaceAndNewlines(stripped);
    const auto invoke = text.find(kInvoke);
    const auto invokeEnd = text.find(kInvokeEnd);
    // The last condition also keeps the length subtraction below from wrapping around when the end
    // tag comes before the start tag.
    if (invoke == npos || invokeEnd == npos || invokeEnd < invoke + kInvoke.size()) return std::nullopt;
    const std::string_view inner = text.substr(invoke + kInvoke.size(), invokeEnd - invoke - kInvoke.size());

    const auto nameEnd = inner.find('>');
    if (nameEnd == npos) return std::nullopt;
    const std::string name = stripQuotes(inner.substr(0, nameEnd));
    if (name.empty()) return std::nullopt;
    // Empty when no tool matches; each parameter is then treated as having no schema.
    const Json properties = parameterProperties(name, tools);

    const std::string_view body = inner.substr(nameEnd + 1);
    Json arguments = Json::object();
    // pos moves past each closing tag, so the search never revisits a parameter. An incomplete one
    // ends the loop, and those before it are kept.
    for (std::size_t pos = 0;;) {
        const auto parameter = body.find(kParameter, pos);
        if (parameter == npos) break;
        const auto keyEnd = body.find('>', parameter + kParameter.size());
        if (keyEnd == npos) break;
        const auto valueEnd = body.find(kParameterEnd, keyEnd + 1);
        if (valueEnd == npos) break;
        const std::string key =
            stripQuotes(body.substr(parameter + kParameter.size(), keyEnd - parameter - kParameter.size()));
        // Spaces and tabs go first, then at most one newline per side. Indentation behind that
        // newline survives: "\n  x\n" becomes "  x".
        std::string_view value = internal::trimSpacesAndTabs(body.substr(keyEnd + 1, valueEnd - keyEnd - 1));
        if (value.starts_with('\n')) value.remove_prefix(1);
        if (value.ends_with('\n')) value.remove_suffix(1);

        const auto schema = properties.find(key);
        // A null schema makes schemaTypes answer {"string"}, so the text is kept unless it is a
        // null word. Being a named object, it lets the reference below bind to either choice
        // without a copy.
        const Json noSchema;
        const Json& parameterSchema = schema != properties.end() && schema->is_object() ? *schema : noSchema;
        arguments[key] = convertValue(value, schemaTypes(parameterSchema));
        pos = valueEnd + kParameterEnd.size();
    }
    return ToolCall(ToolCall::Function(name, arguments));
}

}  // namespace brevon::tools
