#pragma once

// Conversion of tool-call argument texts into untyped values, steered by the tool schemas when the caller
// offers any. None of these routines fails; each falls back to a default instead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model-runtime/tools/json_value.h"
#include "model-runtime/tools/tool_call_format.h"

namespace brevon::tools {

// The structured JSON reading: a JSON document whose top level is an object or an array, normalised;
// nothing for any other text (a bare number, string, boolean or null, or a syntax error).
std::optional<Json> parseJSON(std::string_view text);

// The reader's value as plain untyped values: a number becomes a signed 64-bit integer when it is integral
// and in range (1.0 included), else a floating-point number.
Json normalizeJSONObject(const Json& value);

// Without spaces and tabs at both ends, then without one pair of matching double or single quotes.
std::string stripQuotes(std::string_view text);

// The "properties" map of the first tool whose function name matches; an empty map when none does.
Json parameterProperties(std::string_view functionName, const ToolSchemas& tools);

// The string "type" declared for a parameter by the first tool that declares one.
std::optional<std::string> parameterType(std::string_view functionName, std::string_view parameterName,
                                         const ToolSchemas& tools);

// The type names a parameter schema admits ("type", "enum" members' kinds, "anyOf"/"oneOf"/"allOf");
// never empty: {"string"} when it names none. `schema` may be null (no schema).
std::vector<std::string> schemaTypes(const Json& schema);

// An argument text converted by JSON-schema type names (see the .cpp for the order of attempts).
Json convertValue(std::string_view value, const std::vector<std::string>& schemaTypes);

// An argument text converted by the type the tool schemas declare for the parameter; the text as a string
// when none is declared.
Json convertValue(std::string_view value, std::string_view parameterName, std::string_view functionName,
                  const ToolSchemas& tools);

}  // namespace brevon::tools
