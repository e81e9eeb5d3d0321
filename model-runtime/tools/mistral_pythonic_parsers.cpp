// The parsers of the mistral format (a call marker with no end tag) and the Pythonic lfm2 format.

#include "model-runtime/tools/argument_conversion.h"
#include "model-runtime/tools/internal/text.h"
#include "model-runtime/tools/tool_call_parsers.h"
#include "support/text/regex.h"

namespace brevon::tools {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The offsets count from the start of the searched text, so `subject` must be the very text given
// to the search. The result is a view into it; a group that took no part in the match gives an
// empty view.
std::string_view groupText(std::string_view subject, const text::Regex::Group& group) {
    return group.matched ? subject.substr(group.begin, group.end - group.begin) : std::string_view();
}

}  // namespace

// Splits at the first [ARGS]: get_weather[CALL_ID]7[ARGS]{"city":"Paris"} yields the name
// get_weather and the object after the marker. The start tag is optional and is removed only at
// the very front.
std::optional<ToolCall> MistralToolCallParser::parse(std::string_view content, const ToolSchemas&) const {
    static constexpr std::string_view kArgs = "[ARGS]";
    std::string_view text = internal::trimWhitespaceAndNewlines(content);
    if (startTag() && text.starts_with(*startTag())) {
        text = internal::trimWhitespaceAndNewlines(text.substr(startTag()->size()));
    }
    const auto args = text.find(kArgs);
    if (args == npos) return std::nullopt;
    std::string_view name = internal::trimWhitespaceAndNewlines(text.substr(0, args));
    const std::string_view argumentText = internal::trimWhitespaceAndNewlines(text.substr(args + kArgs.size()));
    // The call id sits between the name and [ARGS]; it is cut off and not kept in the result.
    if (const auto callId = name.find("[CALL_ID]"); callId != npos) {
        name = internal::trimWhitespaceAndNewlines(name.substr(0, callId));
    }
    if (name.empty()) return std::nullopt;
    const auto arguments = parseJSON(argumentText);
    // Arguments are named, so valid JSON of another kind, such as a list or a number, is rejected
    // too.
    if (!arguments || !arguments->is_object()) return std::nullopt;
    return ToolCall(ToolCall::Function(std::string(name), *arguments));
}

std::optional<ToolCall> PythonicToolCallParser::parse(std::string_view content, const ToolSchemas& tools) const {
    // The lazy group stops at the first ")]" after the opening parenthesis, and dotAll lets the
    // arguments run over several lines.
    static const text::Regex kCall(R"(\[(\w+)\((.*?)\)\])", {.dotAll = true});

    std::string_view text = content;
    if (startTag()) {
        // The tag may follow other text, which is dropped with it. The end tag is looked for
        // afterwards, so one standing before the start tag cannot cut the call off.
        if (const auto start = text.find(*startTag()); start != npos) text.remove_prefix(start + startTag()->size());
    }
    if (endTag()) {
        if (const auto end = text.find(*endTag()); end != npos) text = text.substr(0, end);
    }
    text = internal::trimWhitespaceAndNewlines(text);

    std::string name;
    std::string_view argumentText;
    if (const auto match = kCall.search(text)) {
        name = std::string(groupText(text, (*match)[1]));
        argumentText = groupText(text, (*match)[2]);
    } else {
        // Fallback for a call without square brackets, such as get_weather(city="Paris"). Taking
        // the last ")" keeps parentheses inside values. The identifier test turns away prose:
        // "Sure (ok)" fails on the space before the parenthesis.
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == npos || close == npos || close <= open) return std::nullopt;
        name = std::string(text.substr(0, open));
        if (!internal::isIdentifier(name)) return std::nullopt;
        argumentText = text.substr(open + 1, close - open - 1);
    }
    return ToolCall(ToolCall::Function(name, parseArguments(argumentText, name, tools)));
}

Json PythonicToolCallParser::parseArguments(std::string_view text, std::string_view functionName,
                                            const ToolSchemas& tools) {
    // Quoted forms are tried before the bare one, so a comma inside quotes does not end the value:
    // city="Paris, France", days=3 gives two arguments. A bare value runs up to the next comma or
    // closing parenthesis.
    static const text::Regex kArgument(R"((\w+)\s*=\s*('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|[^,\)]+))");

    Json arguments = Json::object();
    for (std::size_t pos = 0; pos <= text.size();) {
        const auto match = kArgument.search(text, pos);
        if (!match) break;
        const auto& whole = (*match)[0];
        // Continues after the whole match; the extra step would keep the loop advancing even on an
        // empty match.
        pos = whole.end > whole.begin ? whole.end : whole.end + 1;

        const std::string key(groupText(text, (*match)[1]));
        std::string_view raw = internal::trimSpacesAndTabs(groupText(text, (*match)[2]));
        std::string value;
        if (!raw.empty() && raw.front() == raw.back() && (raw.front() == '\'' || raw.front() == '"')) {
            // A lone quote character is its own first and last character, so it counts as quoted
            // and gives an empty value.
            const std::string_view inner = raw.size() == 1 ? std::string_view() : raw.substr(1, raw.size() - 2);
            value = internal::replaceAll(inner, "\\'", "'");
            value = internal::replaceAll(value, "\\\"", "\"");
            // Backslash pairs come last. Done first, two backslashes and an apostrophe would
            // shrink to an escaped apostrophe, and the next replacement would eat the remaining
            // backslash.
            value = internal::replaceAll(value, "\\\\", "\\");
        } else {
            value = std::string(raw);
        }
        // convertValue receives plain text along with the key and function name; a repeated key
        // keeps the later value.
        arguments[key] = convertValue(value, key, functionName, tools);
    }
    return arguments;
}

}  // namespace brevon::tools
