/*
 * Pins down how a JSONValue is built from parsed JSON, compared, hashed and written back. A value
 * enters through fromJson, which is strict, or from, which turns what it cannot represent into
 * text. It leaves through toJson, which refuses non-finite numbers, or anyValue, which lets NaN
 * through. The tests rely on one rule throughout: the case chosen on entry is part of the value,
 * so int 1 and double 1.0 differ in both equality and hash.
 */
#include "model-runtime/tools/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brevon::tools {
namespace {

using Kind = JSONValue::Kind;

JSONValue read(const char* text) { return JSONValue::fromJson(Json::parse(text)); }

TEST(JSONValueTest, ReadingGivesOneCasePerKind) {
    // The spelling of a number decides its case: 1.0 stays a double although it is integral, and
    // 18446744073709551616 is 2^64, one past the unsigned 64-bit range, so it can only be a
    // double.
    const JSONValue list = read(R"([true, 3, 3.5, "text", null, -7, 1e300, 18446744073709551616, 1.0])");
    const JSONArray expected = {true, 3, 3.5, "text", nullptr, -7, 1e300, 18446744073709551616.0, 1.0};
    EXPECT_EQ(list, JSONValue(expected));
    const auto& elements = *list.as<JSONArray>();
    const std::vector<Kind> kinds = {Kind::bool_, Kind::int_,    Kind::double_, Kind::string, Kind::null,
                                     Kind::int_,  Kind::double_, Kind::double_, Kind::double_};
    // A length mismatch has to stop the test here, because the loop indexes both containers with
    // the same i.
    ASSERT_EQ(elements.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(elements[i].kind(), kinds[i]) << "element " << i;

    EXPECT_EQ(read("{}"), JSONValue(JSONObject{}));
    EXPECT_EQ(read("[]"), JSONValue(JSONArray{}));
    // Beyond the signed range but within the unsigned one: a number, not an integer.
    EXPECT_EQ(read("18446744073709551615").kind(), Kind::double_);
}

TEST(JSONValueTest, WritingThenReadingGivesAnEqualValue) {
    // The int64 maximum, 2^63 - 1, has no exact double, so equality would fail if integers passed
    // through a double on the way.
    const JSONValue value = JSONObject{{"name", "x"},
                                       {"list", JSONArray{1, -2, false, nullptr, JSONObject{{"deep", "y"}}}},
                                       {"max", std::numeric_limits<std::int64_t>::max()},
                                       {"empty", JSONObject{}}};
    EXPECT_EQ(JSONValue::fromJson(Json::parse(value.toJson().dump())), value);
    // The untyped round trip holds for every value without NaN, doubles included.
    const JSONValue withDouble = JSONArray{2.5, -0.0, 1e-300, value};
    // Since -0.0 equals 0.0, this comparison does not show whether the sign survives.
    EXPECT_EQ(JSONValue::from(withDouble.anyValue()), withDouble);
}

TEST(JSONValueTest, ObjectsKeepInsertionOrderButCompareWithoutIt) {
    const JSONValue ab = JSONObject{{"b", 1}, {"a", 2}};
    const JSONValue ba = JSONObject{{"a", 2}, {"b", 1}};
    EXPECT_EQ(ab.anyValue().dump(), R"({"b":1,"a":2})");
    EXPECT_EQ(ab, ba);
    // Equal values must hash alike, so the hash of an object cannot depend on the order of its
    // members.
    EXPECT_EQ(ab.hashValue(), ba.hashValue());
    EXPECT_NE(ab, JSONValue(JSONObject{{"a", 2}, {"b", 1}, {"c", 3}}));
    EXPECT_NE(ab, JSONValue(JSONObject{{"a", 2}, {"b", 2}}));
    // A repeated key replaces the earlier value in place.
    EXPECT_EQ(JSONValue(JSONObject{{"k", 1}, {"j", 0}, {"k", 2}}).anyValue().dump(), R"({"k":2,"j":0})");
}

TEST(JSONValueTest, EqualityNeedsTheSameCase) {
    EXPECT_NE(JSONValue(1), JSONValue(1.0));
    EXPECT_NE(JSONValue(1), JSONValue(true));
    EXPECT_NE(JSONValue("1"), JSONValue(1));
    EXPECT_NE(JSONValue(nullptr), JSONValue(false));
    EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
    // The two zeros differ in their bits but compare equal, so hashing the raw bits would break
    // this.
    EXPECT_EQ(JSONValue(0.0).hashValue(), JSONValue(-0.0).hashValue());
    const JSONValue nan = std::nan("");
    // Both sides are the same object, so a shortcut that treats identical addresses as equal would
    // fail here.
    EXPECT_NE(nan, nan);
    EXPECT_NE(JSONValue(JSONArray{1, 2}), JSONValue(JSONArray{2, 1}));
    // Neither container has elements to tell them apart, so the case itself must enter the hash.
    EXPECT_NE(JSONValue(JSONArray{}).hashValue(), JSONValue(JSONObject{}).hashValue());
    EXPECT_NE(JSONValue(1).hashValue(), JSONValue(1.0).hashValue());
}

TEST(JSONValueTest, FromUntypedValues) {
    const Json untyped = {{"b", true}, {"i", -3}, {"d", 0.5}, {"s", "x"}, {"n", nullptr}, {"l", {1, "two"}}};
    const JSONValue expected =
        JSONObject{{"b", true}, {"i", -3}, {"d", 0.5}, {"s", "x"}, {"n", nullptr}, {"l", JSONArray{1, "two"}}};
    EXPECT_EQ(JSONValue::from(untyped), expected);
    // A number of another width becomes its description.
    EXPECT_EQ(JSONValue::from(Json(std::numeric_limits<std::uint64_t>::max())), JSONValue("18446744073709551615"));
    // An unsigned number that fits the signed range becomes an int, so 7 gives int 7, while 2^64 -
    // 1 above becomes text.
    EXPECT_EQ(JSONValue::from(Json(std::uint64_t{7})), JSONValue(7));
    EXPECT_EQ(JSONValue::from(Json::binary({1, 2})).kind(), Kind::string);
    // The strict reader throws on the same binary value that from turns into a string.
    EXPECT_THROW(JSONValue::fromJson(Json::binary({1, 2})), json::DecodeError);
}

TEST(JSONValueTest, AsSchemaDescribesTheShape) {
    struct Case {
        const char* name;
        JSONValue value;
        const char* schema;
    };
    const Case cases[] = {
        {"bool", true, R"({"type":"boolean"})"},
        {"int", 1, R"({"type":"integer"})"},
        {"double", 1.5, R"({"type":"number"})"},
        {"string", "x", R"({"type":"string"})"},
        {"null", nullptr, R"({"type":"null"})"},
        {"empty array", JSONArray{}, R"({"type":"array"})"},
        {"array uses its first element", JSONArray{"a", 1}, R"({"type":"array","items":{"type":"string"}})"},
        {"object without required", JSONObject{{"a", 1}, {"b", JSONObject{{"c", JSONArray{}}}}},
         R"({"type":"object","properties":{"a":{"type":"integer"},)"
         R"("b":{"type":"object","properties":{"c":{"type":"array"}}}}})"},
    };
    // Comparing the dumped text also checks the order of schema members, such as type before
    // items.
    for (const auto& c : cases) EXPECT_EQ(c.value.asSchema().dump(), c.schema) << c.name;
}

TEST(JSONValueTest, NonFiniteNumbersHaveNoJsonForm) {
    // The infinity sits inside an array, so the refusal has to reach nested values too.
    EXPECT_THROW(JSONValue(JSONArray{std::numeric_limits<double>::infinity()}).toJson(), json::EncodeError);
    EXPECT_TRUE(std::isnan(JSONValue(std::nan("")).anyValue().get<double>()));
}

}  // namespace
}  // namespace brevon::tools
