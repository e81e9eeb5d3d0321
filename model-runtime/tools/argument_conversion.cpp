/*
 * Turns argument texts into JSON values, steered by type names when a schema supplies them. Both
 * convertValue overloads choose a reader by type name, and the reader answers nullopt when the
 * text does not fit, leaving the fallback to its caller. One overload takes a list of names, as
 * schemaTypes builds it; the other looks up a single declared name through parameterType. Numbers
 * pass through numberValue or normalizeJSONObject, so integral values in range end up as signed
 * 64-bit integers. The only state kept between calls is the locale that readNumber creates on
 * first use.
 */
#include "model-runtime/tools/argument_conversion.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "model-runtime/tools/internal/json_support.h"
#include "model-runtime/tools/internal/text.h"

namespace brevon::tools {

namespace {

// 2^63 is exact as a double, while the largest int64, 2^63 - 1, is not and would round up to it.
// Hence the upper bound below is strict and the lower one inclusive.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Must hold before a double is cast to int64, since an out-of-range cast is undefined behaviour.
// 2.0 passes; 2.5 and 2^63 do not.
bool isIntegralInRange(double value) {
    return std::isfinite(value) && std::trunc(value) == value && value >= -kTwoPow63 && value < kTwoPow63;
}

// A whole base-10 signed 64-bit integer: an optional sign, then one or more digits, nothing else.
std::optional<std::int64_t> readInteger(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars accepts a leading minus but no plus, so "+7" has to lose its sign first. The
    // digit check above guarantees that text is not empty here.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow is refused, not clamped: "9223372036854775808" passes the digit check but gives
    // nullopt here.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A whole floating-point number in the C locale (strtod's forms, infinity and not-a-number included), not
// starting with white space.
std::optional<double> readNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char first = text.front();
    // strtod skips leading white space by itself, so it must be refused up front; trailing white
    // space is caught by the end check below.
    if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
    // Created once and kept for the life of the process. With it the decimal separator stays a
    // point, whatever locale the process has set.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    const double value = strtod_l(copy.c_str(), &end, cLocale);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

// A number read by readNumber, as an integer when it is integral and in range.
Json numberValue(double value) {
    if (isIntegralInRange(value)) return static_cast<std::int64_t>(value);
    return value;
}

// Ignores case and outer spaces and tabs, so " Yes " is true. Other words give nullopt rather than
// false, which lets each caller pick its own fallback.
std::optional<bool> readBoolean(std::string_view text) {
    const std::string word = internal::asciiLower(internal::trimSpacesAndTabs(text));
    if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
    if (word == "false" || word == "0" || word == "no" || word == "off") return false;
    return std::nullopt;
}

// The result points into object and is valid only while that object lives unchanged. A key holding
// JSON null still yields a non-null pointer, so callers check the kind as well.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The "properties" object of `tool` when its function is named `functionName`.
const Json* propertiesOf(const Json& tool, std::string_view functionName) {
    const Json* function = member(tool, "function");
    if (function == nullptr || !function->is_object()) return nullptr;
    const Json* name = member(*function, "name");
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>() != functionName) return nullptr;
    const Json* parameters = member(*function, "parameters");
    if (parameters == nullptr || !parameters->is_object()) return nullptr;
    const Json* properties = member(*parameters, "properties");
    if (properties == nullptr || !properties->is_object()) return nullptr;
    return properties;
}

// Keeps the names unique and in the order first seen.
void addType(std::vector<std::string>& types, std::string name) {
    if (std::find(types.begin(), types.end(), name) == types.end()) types.push_back(std::move(name));
}

// Declared ahead because typesOf and collectTypes call each other for nested schemas.
void collectTypes(const Json& schema, std::vector<std::string>& types);

// The "string" default applies at each nesting level, not just the outermost: "anyOf" with
// {"type":"integer"} and {} yields integer, then string.
std::vector<std::string> typesOf(const Json& schema) {
    std::vector<std::string> types;
    collectTypes(schema, types);
    if (types.empty()) types.emplace_back("string");
    return types;
}

// Adds up the names from all the keywords instead of intersecting them: type "integer" with enum
// [1, "a"] gives integer and string. It may add nothing; typesOf supplies the default.
void collectTypes(const Json& schema, std::vector<std::string>& types) {
    if (!schema.is_object()) return;
    if (const Json* type = member(schema, "type")) {
        if (type->is_string()) {
            // A list of types counts only if all its entries are strings; otherwise the whole list
            // is ignored.
            addType(types, type->get<std::string>());
        } else if (type->is_array() &&
                   std::all_of(type->begin(), type->end(), [](const Json& name) { return name.is_string(); })) {
            for (const auto& name : *type) addType(types, name.get<std::string>());
        }
    }
    if (const Json* values = member(schema, "enum"); values != nullptr && values->is_array()) {
        for (const auto& value : *values) {
            switch (value.type()) {
                case Json::value_t::null:
                    addType(types, "null");
                    break;
                case Json::value_t::boolean:
                    addType(types, "boolean");
                    break;
                case Json::value_t::number_integer:
                    addType(types, "integer");
                    break;
                case Json::value_t::number_unsigned:
                    // A value above the int64 maximum adds no type name, as it could not be held
                    // as a signed integer.
                    if (value.get<std::uint64_t>() <=
                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                        addType(types, "integer");
                    }
                    break;
                case Json::value_t::number_float:
                    addType(types, "number");
                    break;
                case Json::value_t::string:
                    addType(types, "string");
                    break;
                case Json::value_t::array:
                    addType(types, "array");
                    break;
                case Json::value_t::object:
                    addType(types, "object");
                    break;
                default:
                    break;
            }
        }
    }
    for (const char* key : {"anyOf", "oneOf", "allOf"}) {
        // One entry that is not an object makes the whole keyword be skipped. "allOf" is treated
        // as a union, just like the other two.
        const Json* subschemas = member(schema, key);
        if (subschemas == nullptr || !subschemas->is_array() ||
            !std::all_of(subschemas->begin(), subschemas->end(), [](const Json& s) { return s.is_object(); })) {
            continue;
        }
        for (const auto& subschema : *subschemas) {
            for (auto& name : typesOf(subschema)) addType(types, std::move(name));
        }
    }
}

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool isAnyOf(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

}  // namespace

std::optional<Json> parseJSON(std::string_view text) {
    auto value = internal::readJson(text);
    if (!value || !(value->is_object() || value->is_array())) return std::nullopt;
    return normalizeJSONObject(*value);
}

// Rebuilds containers recursively, so the number rules reach values at any depth; the input stays
// unchanged.
Json normalizeJSONObject(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            Json members = Json::object();
            for (auto it = value.begin(); it != value.end(); ++it) members[it.key()] = normalizeJSONObject(it.value());
            return members;
        }
        case Json::value_t::array: {
            Json elements = Json::array();
            for (const auto& element : value) elements.push_back(normalizeJSONObject(element));
            return elements;
        }
        case Json::value_t::null:
        case Json::value_t::boolean:
        case Json::value_t::string:
        case Json::value_t::number_integer:
            return value;
        case Json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(number);
            }
            // Beyond int64 the value becomes a double and may lose low digits:
            // 18446744073709551615 turns into about 1.8446744073709552e19.
            return static_cast<double>(number);
        }
        case Json::value_t::number_float:
            return numberValue(value.get<double>());
        default:
            // Kinds with no plain JSON counterpart, such as binary, become their dumped text. The
            // replace handler keeps dump from throwing on invalid UTF-8.
            return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

std::string stripQuotes(std::string_view text) {
    text = internal::trimSpacesAndTabs(text);
    // A lone quote character matches itself at both ends and gives an empty string; it is handled
    // apart because size() - 2 would wrap around. Only the outer pair goes, and spaces inside it
    // stay: '" a "' becomes ' a '.
    if (!text.empty() && text.front() == text.back() && (text.front() == '"' || text.front() == '\'')) {
        return text.size() == 1 ? std::string() : std::string(text.substr(1, text.size() - 2));
    }
    return std::string(text);
}

// A tool with the right name but no "properties" object is passed over, and the search goes on.
// The result is a copy, independent of tools.
Json parameterProperties(std::string_view functionName, const ToolSchemas& tools) {
    if (tools) {
        for (const auto& tool : *tools) {
            if (const Json* properties = propertiesOf(tool, functionName)) return *properties;
        }
    }
    return Json::object();
}

// Unlike parameterProperties, this moves on to later tools of the same name when the first lacks
// the parameter or a string type for it. A list such as ["integer", "null"] therefore counts as
// undeclared.
std::optional<std::string> parameterType(std::string_view functionName, std::string_view parameterName,
                                         const ToolSchemas& tools) {
    if (!tools) return std::nullopt;
    for (const auto& tool : *tools) {
        const Json* properties = propertiesOf(tool, functionName);
        if (properties == nullptr) continue;
        const auto parameter = properties->find(parameterName);
        if (parameter == properties->end()) continue;
        const Json* type = member(*parameter, "type");
        if (type != nullptr && type->is_string()) return type->get<std::string>();
    }
    return std::nullopt;
}

std::vector<std::string> schemaTypes(const Json& schema) { return typesOf(schema); }

// The null words win over every type, so "None" becomes null even where only "string" is admitted.
// They must match the whole text apart from case; " null" with a leading space does not.
Json convertValue(std::string_view value, const std::vector<std::string>& schemaTypes) {
    if (isAnyOf(internal::asciiLower(value), {"null", "none", "nil"})) return nullptr;
    std::vector<std::string> types;
    types.reserve(schemaTypes.size());
    for (const auto& type : schemaTypes) types.push_back(internal::asciiLower(type));
    const auto admits = [&](std::string_view name) {
        return std::find(types.begin(), types.end(), name) != types.end();
    };

    // Attempts follow this fixed order, not the schema's, from strict to lax. The string names
    // accept any text and so must come last: "42" with {"string", "integer"} becomes the integer
    // 42.
    static constexpr std::array<std::string_view, 11> kOrder = {
        "integer", "int", "number", "float", "boolean", "bool", "object", "array", "string", "str", "text"};
    for (std::string_view type : kOrder) {
        if (!admits(type)) continue;
        if (type == "integer" || type == "int") {
            if (auto integer = readInteger(value)) return *integer;
        } else if (type == "number" || type == "float") {
            // Integral results are stored as integers even under "number": "3.0" gives 3, "3.5"
            // stays floating.
            if (auto number = readNumber(value)) return numberValue(*number);
        } else if (type == "boolean" || type == "bool") {
            if (auto boolean = readBoolean(value)) return *boolean;
        } else if (type == "object" || type == "array") {
            // Both names use the same reader, so an array text is also accepted where only
            // "object" is admitted.
            if (auto json = parseJSON(value)) return std::move(*json);
        } else {
            return std::string(value);
        }
    }
    // Reached only when no string name is admitted and the typed readers failed. With {"integer"},
    // "[1]" becomes an array and "3.5" stays text.
    if (auto json = parseJSON(value)) return std::move(*json);
    return std::string(value);
}

// Works from one declared name and has no rule for null words: "null" for an integer parameter
// stays the text "null". Matching by prefix lets variants such as "int64" or "uint8" share a
// branch.
Json convertValue(std::string_view value, std::string_view parameterName, std::string_view functionName,
                  const ToolSchemas& tools) {
    const auto declared = parameterType(functionName, parameterName, tools);
    if (!declared) return std::string(value);
    const std::string type = internal::asciiLower(*declared);
    if (isAnyOf(type, {"string", "str", "text", "varchar", "char", "enum"})) return std::string(value);
    if (startsWithAny(type, {"int", "uint", "long", "short", "unsigned"})) {
        if (auto integer = readInteger(value)) return *integer;
        // Text that does not fit is kept as it is instead of being rounded or dropped: "3.5" for
        // an integer remains "3.5".
        return std::string(value);
    }
    if (startsWithAny(type, {"num", "float"})) {
        if (auto number = readNumber(value)) return numberValue(*number);
        return std::string(value);
    }
    // The one branch that does not fall back to the text: an unreadable word such as "maybe"
    // becomes false.
    if (isAnyOf(type, {"boolean", "bool", "binary"})) return readBoolean(value).value_or(false);
    // The prefixes also cover parameterised names such as "list[int]" or "dict[str, int]".
    if (isAnyOf(type, {"object", "array"}) || startsWithAny(type, {"dict", "list"})) {
        if (auto json = parseJSON(value)) return std::move(*json);
        return std::string(value);
    }
    return std::string(value);
}

}  // namespace brevon::tools
