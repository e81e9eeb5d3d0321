/*
 * Checks that a call is matched to a tool by name, that its JSON arguments become the tool's input
 * type, and that the handler's result or exception reaches the caller. The weather tool counts its
 * handler runs through a pointer, which lets a test tell a call refused before the handler from
 * one that ran. The remaining tests fix the JSON form of a call, the inputs its decoder refuses,
 * and the rules for equality and hashing.
 */
#include "model-runtime/tools/tool_call.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace brevon::tools {
namespace {

struct WeatherInput {
    std::string city;
    int days = 0;
    std::optional<std::string> unit;
};

// The JSON library finds this reader by argument-dependent lookup. at() throws when a member is
// absent, so city and days are mandatory, while an absent or null unit leaves the optional empty.
// Other members, such as "extra" below, are never looked at.
void from_json(const Json& json, WeatherInput& input) {
    json.at("city").get_to(input.city);
    json.at("days").get_to(input.days);
    if (json.contains("unit") && !json.at("unit").is_null()) input.unit = json.at("unit").get<std::string>();
}

// The handler keeps the raw pointer, so the counter must outlive the tool.
Tool<WeatherInput, std::string> weatherTool(int* calls) {
    return Tool<WeatherInput, std::string>(
        "get_weather", "Weather", {ToolParameter::required("city", ToolParameterType::string(), "City")},
        [calls](WeatherInput input) {
            ++*calls;
            return input.city + "/" + std::to_string(input.days) + "/" + input.unit.value_or("-");
        });
}

TEST(ToolCallTest, ExecuteReadsTheToolsInput) {
    int calls = 0;
    const auto tool = weatherTool(&calls);
    const ToolCall call(ToolCall::Function("get_weather", Json{{"city", "Oslo"}, {"days", 2}, {"extra", true}}));
    EXPECT_EQ(call.execute(tool), "Oslo/2/-");
    const ToolCall withNull(ToolCall::Function("get_weather", Json{{"city", "Oslo"}, {"days", 1}, {"unit", nullptr}}));
    EXPECT_EQ(withNull.execute(tool), "Oslo/1/-");
    EXPECT_EQ(calls, 2);
}

TEST(ToolCallTest, ExecuteFailures) {
    int calls = 0;
    const auto tool = weatherTool(&calls);
    try {
        // Names are compared case-sensitively, so a difference in capitals alone is a mismatch.
        ToolCall(ToolCall::Function("Get_Weather", Json{{"city", "Oslo"}, {"days", 2}})).execute(tool);
        FAIL() << "expected ToolError";
    } catch (const ToolError& error) {
        EXPECT_EQ(error.kind(), ToolError::Kind::nameMismatch);
        EXPECT_STREQ(error.what(), "Tool name mismatch: expected 'get_weather' but got 'Get_Weather'");
    }
    // A missing required member fails in the input's reader, not with ToolError.
    const ToolCall missing(ToolCall::Function("get_weather", Json{{"city", "Oslo"}}));
    EXPECT_THROW(missing.execute(tool), Json::exception);
    // JSON has no infinity. The call is built outside EXPECT_THROW, so construction must accept
    // the value; the refusal comes from execute.
    const ToolCall infinite(
        ToolCall::Function("get_weather", Json{{"city", "Oslo"}, {"days", std::numeric_limits<double>::infinity()}}));
    EXPECT_THROW(infinite.execute(tool), json::EncodeError);
    // Still zero: the wrong name, the missing member and the infinite number were all stopped
    // before the handler.
    EXPECT_EQ(calls, 0);

    // A schema without a name only accepts a call with an empty name.
    const Tool<Json, int> nameless(Json::object(), [](Json) { return 1; });
    EXPECT_EQ(ToolCall(ToolCall::Function("", Json::object())).execute(nameless), 1);
    EXPECT_THROW(ToolCall(ToolCall::Function("x", Json::object())).execute(nameless), ToolError);

    // An exception from the handler keeps its own type and is not wrapped in ToolError.
    const Tool<Json, int> failing("f", "", {}, [](Json) -> int { throw std::logic_error("handler failed"); });
    EXPECT_THROW(ToolCall(ToolCall::Function("f", Json::object())).execute(failing), std::logic_error);
}

TEST(ToolCallTest, JsonForm) {
    // A braced list becomes an object only if each element is a pair that starts with a string. So
    // {"x", nullptr} is an array and {{"d", false}} an object.
    const ToolCall call(ToolCall::Function("f", Json{{"a", 1}, {"b", {"x", nullptr}}, {"c", {{"d", false}}}}));
    EXPECT_EQ(call.toJson().dump(), R"({"function":{"name":"f","arguments":{"a":1,"b":["x",null],"c":{"d":false}}}})");
    EXPECT_EQ(ToolCall::fromJson(Json::parse(call.toJson().dump())), call);
    EXPECT_EQ(Json(call).get<ToolCall>(), call);

    EXPECT_EQ(ToolCall::Function::fromJson(Json::parse(R"({"name":"f","arguments":{},"id":"x"})")).arguments.size(), 0);
    EXPECT_TRUE(ToolCall::Function("f", Json()).arguments.empty());
    // A JSON string is refused even when its text spells an object; null, just above, counts as no
    // arguments.
    EXPECT_THROW(ToolCall::Function("f", Json("{}")), json::DecodeError);
    const char* refused[] = {
        R"({"name":"f","arguments":"{\"a\":1}"})",
        R"({"name":"f"})",
        R"({"arguments":{}})",
        R"({"name":3,"arguments":{}})",
        R"({"Name":"f","arguments":{}})",
        R"([])",
    };
    for (const char* text : refused) {
        EXPECT_THROW(ToolCall::Function::fromJson(Json::parse(text)), json::DecodeError) << text;
    }
    // The outer decoder needs the "function" wrapper and does not accept the bare function object.
    EXPECT_THROW(ToolCall::fromJson(Json::parse(R"({"name":"f","arguments":{}})")), json::DecodeError);
}

TEST(ToolCallTest, EqualityAndHashIgnoreArgumentOrder) {
    const ToolCall ab(ToolCall::Function("f", Json{{"a", 1}, {"b", "x"}}));
    const ToolCall ba(ToolCall::Function("f", Json{{"b", "x"}, {"a", 1}}));
    EXPECT_EQ(ab, ba);
    // Calls that compare equal must hash alike, so the hash may not depend on member order either.
    EXPECT_EQ(std::hash<ToolCall>{}(ab), std::hash<ToolCall>{}(ba));
    EXPECT_NE(ab, ToolCall(ToolCall::Function("g", Json{{"a", 1}, {"b", "x"}})));
    // Integer 1 and floating-point 1.0 make different calls.
    EXPECT_NE(ab, ToolCall(ToolCall::Function("f", Json{{"a", 1.0}, {"b", "x"}})));
    EXPECT_NE(std::hash<ToolCall>{}(ab), std::hash<ToolCall>{}(ToolCall(ToolCall::Function("f", Json{{"a", 1}}))));
}

}  // namespace
}  // namespace brevon::tools
