/*
 * Fixes the JSON schema that a tool derives from its name, description and parameter list, and the
 * name it reads back when it is built from a ready-made schema. Parameter types are checked on
 * their own and as part of a whole tool. Where the test compares dump() text, the order of members
 * is part of the expectation too.
 */
#include "model-runtime/tools/tool.h"

#include <gtest/gtest.h>

namespace brevon::tools {
namespace {

using Type = ToolParameterType;

TEST(ToolTest, SchemaOfATool) {
    // The last argument of a parameter adds members to its schema and wins over the generated
    // ones: "unit" is described as "C or F", not "Unit". Only the parameters made with required()
    // enter the "required" list, in their declared order.
    const Tool<Json, Json> tool(
        "get_weather", "Current weather",
        {ToolParameter::required("city", Type::string(), "City name"),
         ToolParameter::optional("days", Type::int_(), "", {{"minimum", 1}}),
         ToolParameter::required("unit", Type::string(), "Unit", {{"enum", {"c", "f"}}, {"description", "C or F"}})},
        [](Json input) { return input; });
    EXPECT_EQ(tool.name(), "get_weather");
    EXPECT_EQ(tool.schema(), Json::parse(R"({
        "type": "function",
        "function": {
            "name": "get_weather",
            "description": "Current weather",
            "parameters": {
                "type": "object",
                "properties": {
                    "city": {"type": "string", "description": "City name"},
                    "days": {"type": "integer", "description": "", "minimum": 1},
                    "unit": {"type": "string", "description": "C or F", "enum": ["c", "f"]}
                },
                "required": ["city", "unit"]
            }
        }
    })"));
}

TEST(ToolTest, SchemaOfParameterTypes) {
    struct Case {
        const char* name;
        ToolParameterType type;
        const char* schema;
    };
    // With repeated names the later schema takes the place of the earlier one: "a" starts as an
    // integer, ends as the string described as "second", and still stands before "b". The
    // "required" list is not reduced in the same way, so it holds "a" twice.
    const Case cases[] = {
        {"string", Type::string(), R"({"type":"string"})"},
        {"bool", Type::bool_(), R"({"type":"boolean"})"},
        {"int", Type::int_(), R"({"type":"integer"})"},
        {"double", Type::double_(), R"({"type":"number"})"},
        {"data", Type::data(), R"({"type":"string","contentEncoding":"base64"})"},
        {"array of objects", Type::array(Type::object({ToolParameter::required("x", Type::double_(), "X")})),
         R"({"type":"array","items":{"type":"object","properties":{"x":{"type":"number","description":"X"}},)"
         R"("required":["x"]}})"},
        {"empty object", Type::object({}), R"({"type":"object","properties":{},"required":[]})"},
        {"repeated names",
         Type::object({ToolParameter::required("a", Type::int_(), "first"),
                       ToolParameter::optional("b", Type::bool_(), "b"),
                       ToolParameter::required("a", Type::string(), "second")}),
         R"({"type":"object","properties":{"a":{"type":"string","description":"second"},)"
         R"("b":{"type":"boolean","description":"b"}},"required":["a","a"]})"},
        {"extra type replaces the type's own",
         Type::object({ToolParameter::optional("t", Type::string(), "d", {{"type", "date"}})}),
         R"({"type":"object","properties":{"t":{"type":"date","description":"d"}},"required":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.type.schema().dump(), c.schema) << c.name;
}

TEST(ToolTest, NoParametersAndEmptyDescription) {
    const Tool<Json, Json> tool("now", "", {}, [](Json input) { return input; });
    // Empty parts are written out, not dropped: the description stays as "" and the parameters
    // keep empty "properties" and "required".
    EXPECT_EQ(tool.schema().dump(), R"({"type":"function","function":{"name":"now","description":"",)"
                                    R"("parameters":{"type":"object","properties":{},"required":[]}}})");
}

TEST(ToolTest, NameOfAGivenSchema) {
    // The name is taken from function.name and only if it is a string. A name at the top level, a
    // function that is no object, or a schema that is an array gives an empty name instead of an
    // exception. Such a tool can then be executed only by a call whose name is empty.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"function": {"name": "f"}})", "f"},
        {R"({"name": "f"})", ""},
        {R"({"function": "f"})", ""},
        {R"({"function": {"name": 3}})", ""},
        {R"([])", ""},
    };
    for (const auto& [schema, name] : cases) {
        // The extra parentheses are needed because the macro would otherwise split its arguments
        // at the comma in Tool<Json, Json>.
        EXPECT_EQ((Tool<Json, Json>(Json::parse(schema), [](Json input) { return input; }).name()), name) << schema;
    }
}

}  // namespace
}  // namespace brevon::tools
