/*
 * Checks how argument text from a tool call becomes typed JSON. One convertValue overload takes a
 * list of schema types, the other looks up a parameter's declared type in the tool schemas, and
 * the two differ on null words and on unreadable booleans. Text that does not fit its type is
 * mostly kept as a string and not reported as an error. The helpers for schema lookup, type
 * collection, JSON reading and quote stripping are tested separately.
 */
#include "model-runtime/tools/argument_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace brevon::tools {
namespace {

// Kind and value must both match: 1 and 1.0 and true are different results.
void expectSame(const Json& actual, const Json& expected, const std::string& what) {
    // JSON equality treats 1 and 1.0 as equal, so the type needs its own check. It covers the
    // outermost value only; nested numbers are compared by value.
    EXPECT_EQ(actual.type(), expected.type()) << what << ": got " << actual.dump();
    EXPECT_EQ(actual, expected) << what;
}

TEST(ArgumentConversionTest, ConvertBySchemaTypes) {
    struct Case {
        const char* value;
        std::vector<std::string> types;
        Json expected;
    };
    // Null words win over the type list, even for a string. More specific types are tried before
    // string, so "007" becomes 7 when integer is allowed. Numbers must use up the whole text, and
    // a leading space already keeps them as text, while booleans are trimmed. 9223372036854775808
    // is one above the int64 maximum and stays text. Whole doubles such as -1.5e2 become integers,
    // but 1e300 is too large for that.
    const Case cases[] = {
        {"NULL", {"string"}, nullptr},
        {"None", {"integer"}, nullptr},
        {"nil", {}, nullptr},
        {"42", {"string", "integer"}, 42},
        {"+7", {"INT"}, 7},
        {"-12", {"integer"}, -12},
        {"42abc", {"string", "integer"}, "42abc"},
        {"9223372036854775808", {"integer"}, "9223372036854775808"},
        {" 5", {"integer"}, " 5"},
        {"2.0", {"number"}, 2},
        {"2.5", {"number"}, 2.5},
        {"1e300", {"number"}, 1e300},
        {"-1.5e2", {"float"}, -150},
        {" 2.5", {"number"}, " 2.5"},
        {"2.5x", {"number"}, "2.5x"},
        {" Yes ", {"boolean"}, true},
        {"off", {"bool"}, false},
        {"0", {"boolean"}, false},
        {"maybe", {"boolean"}, "maybe"},
        {"[1, 2]", {"object"}, Json::array({1, 2})},
        {"3", {"object"}, "3"},
        {R"({"a": 1.0})", {"date"}, Json{{"a", 1}}},
        {"tomorrow", {"date"}, "tomorrow"},
        {"007", {"string", "integer"}, 7},
        {"007", {"string"}, "007"},
        {"[1]", {"string", "array"}, Json::array({1})},
        {"true", {"integer", "boolean"}, true},
    };
    for (const auto& c : cases) {
        expectSame(convertValue(c.value, c.types), c.expected, std::string(c.value));
    }
    // Infinity has no integer form, so it must come back as a double.
    EXPECT_TRUE(std::isinf(convertValue("inf", {"number"}).get<double>()));
}

TEST(ArgumentConversionTest, ConvertByDeclaredParameterType) {
    const auto toolWith = [](const Json& type) {
        return ToolSchemas(std::vector<Json>{
            {{"type", "function"},
             {"function", {{"name", "f"}, {"parameters", {{"properties", {{"p", {{"type", type}}}}}}}}}}});
    };
    struct Case {
        const char* type;
        const char* value;
        Json expected;
    };
    // Here the null word stays text for an "enum", and an unreadable boolean becomes false where
    // the overload above keeps the text. Type names are matched loosely, so "uint32" and
    // "list[int]" work, yet "double" is not taken as a number.
    const Case cases[] = {
        {"Integer", "-4", -4},
        {"uint32", "12", 12},
        {"long", "1.5", "1.5"},
        {"number", "3.0", 3},
        {"float", "0.25", 0.25},
        {"num", "x", "x"},
        {"boolean", " TRUE", true},
        {"bool", "nonsense", false},
        {"binary", "1", true},
        {"object", R"({"k": [1]})", Json{{"k", {1}}}},
        {"list[int]", "[1,2]", Json::array({1, 2})},
        {"dict", "nope", "nope"},
        {"string", "5", "5"},
        {"enum", "null", "null"},
        {"double", "2.5", "2.5"},
    };
    for (const auto& c : cases) {
        expectSame(convertValue(c.value, "p", "f", toolWith(c.type)), c.expected, std::string(c.type) + " " + c.value);
    }
    // Whenever no declared type can be found, the text comes back unchanged.
    expectSame(convertValue("5", "p", "f", std::nullopt), "5", "no tools");
    expectSame(convertValue("5", "p", "other", toolWith("integer")), "5", "other function");
    expectSame(convertValue("5", "q", "f", toolWith("integer")), "5", "other parameter");
    expectSame(convertValue("5", "p", "f", toolWith(Json::array({"integer"}))), "5", "type not a string");
}

TEST(ArgumentConversionTest, LookupsWalkTheToolsInOrder) {
    // The two entries for "f" tell the lookups apart: parameterProperties stops at the first,
    // while parameterType moves on to the second because the first declares no type. The entry
    // whose function is not a map is skipped.
    const ToolSchemas tools = std::vector<Json>{
        Json{{"function", "not a map"}},
        Json{{"function", {{"name", "f"}, {"parameters", {{"properties", {{"a", {{"description", "no type"}}}}}}}}}},
        Json{{"function", {{"name", "f"}, {"parameters", {{"properties", {{"a", {{"type", "integer"}}}}}}}}}},
    };
    EXPECT_EQ(parameterProperties("f", tools), Json::parse(R"({"a": {"description": "no type"}})"));
    EXPECT_EQ(parameterType("f", "a", tools), "integer");
    EXPECT_EQ(parameterProperties("g", tools), Json::object());
    EXPECT_EQ(parameterType("g", "a", tools), std::nullopt);
    EXPECT_EQ(parameterProperties("f", std::nullopt), Json::object());
}

TEST(ArgumentConversionTest, SchemaTypes) {
    // The order in which types are collected is not part of the contract, so both sides are
    // compared sorted.
    const auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    struct Case {
        const char* schema;
        std::vector<std::string> expected;
    };
    // A schema that says nothing counts as string, also as a branch: the empty anyOf entry adds
    // "string" to the other two. Enum types come from the values themselves. Nested combinators
    // are followed without adding the default on the way, so the last case yields array alone.
    const Case cases[] = {
        {"null", {"string"}},
        {"{}", {"string"}},
        {R"({"type": "integer"})", {"integer"}},
        {R"({"type": ["integer", "null"]})", {"integer", "null"}},
        {R"({"enum": ["a", 1]})", {"integer", "string"}},
        {R"({"enum": [null, true, 1.5, [], {}]})", {"array", "boolean", "null", "number", "object"}},
        {R"({"anyOf": [{"type": "number"}, {}], "type": "boolean"})", {"boolean", "number", "string"}},
        {R"({"oneOf": [{"allOf": [{"type": "array"}]}]})", {"array"}},
    };
    for (const auto& c : cases) EXPECT_EQ(sorted(schemaTypes(Json::parse(c.schema))), c.expected) << c.schema;
}

TEST(ArgumentConversionTest, StructuredJsonReading) {
    // Only objects and arrays count as structured, so valid scalars are refused like broken text.
    EXPECT_EQ(parseJSON("12"), std::nullopt);
    EXPECT_EQ(parseJSON("true"), std::nullopt);
    EXPECT_EQ(parseJSON(R"("text")"), std::nullopt);
    EXPECT_EQ(parseJSON("{broken"), std::nullopt);
    EXPECT_EQ(parseJSON(R"({"a": 1} trailing)"), std::nullopt);
    // The brackets balance, so it is the nesting depth that gets this text refused.
    EXPECT_EQ(parseJSON(std::string(2000, '[') + std::string(2000, ']')), std::nullopt);
    const auto object = parseJSON(R"( {"one": 1, "real": 1.0, "half": 0.5, "big": 1e19, "flag": true} )");
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->at("one").is_number_integer());
    EXPECT_TRUE(object->at("real").is_number_integer());
    EXPECT_TRUE(object->at("half").is_number_float());
    // 1e19 is whole but above the int64 maximum of about 9.22e18, so it stays a float, unlike 1.0.
    EXPECT_TRUE(object->at("big").is_number_float());
    EXPECT_TRUE(object->at("flag").is_boolean());
}

TEST(ArgumentConversionTest, StripQuotes) {
    // Spaces and tabs are trimmed but newlines are not, so a quote after a newline is not at the
    // start and stays. One matching pair is removed, leaving inner quotes alone. A lone quote is
    // both first and last character and gives an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {R"(  "Paris"  )", "Paris"},
        {"'single'", "single"},
        {R"("mixed')", R"("mixed')"},
        {"\t''\t", ""},
        {"'", ""},
        {"\n\"x\"", "\n\"x\""},
        {R"(""inner"")", R"("inner")"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(stripQuotes(text), expected) << text;
}

}  // namespace
}  // namespace brevon::tools
