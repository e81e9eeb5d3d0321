/*
 * Checks the exact text the JSON writers produce, the errors that parsing raises, and the strict
 * typed reads of object members. The writer cases build values in memory and compare whole output
 * strings, so a change in spacing, member order or number format fails them. The parser cases
 * start from text, and the decode cases run a table of lambdas against one parsed object. Failures
 * surface as EncodeError when writing and DecodeError when reading.
 */
#include "support/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using brevon::json::DecodeError;
using brevon::json::EncodeError;
using brevon::json::Json;
using testing::HasSubstr;

// Members go in as url, temperature, nested, and zeta goes in before alpha. Neither level is
// alphabetical, so sorting writers and insertion-order writers must give different text for this
// value.
Json sampleValue() {
    Json value = Json::object();
    value["url"] = "https://example.test/v1/models";
    // Widening 0.7f straight to double gives about 0.699999988, so the expected 0.7 depends on
    // jsonFloat.
    value["temperature"] = brevon::json::jsonFloat(0.7f);
    value["nested"] = Json{{"zeta", 1}, {"alpha", Json::array({true, "a/b"})}};
    return value;
}

TEST(JsonWriterTest, ThreeWritersOnOneValue) {
    const Json value = sampleValue();
    // The pretty form sorts keys at both levels, indents by two spaces and ends without a newline.
    EXPECT_EQ(brevon::json::writePretty(value),
              "{\n"
              "  \"nested\": {\n"
              "    \"alpha\": [\n"
              "      true,\n"
              "      \"a/b\"\n"
              "    ],\n"
              "    \"zeta\": 1\n"
              "  },\n"
              "  \"temperature\": 0.7,\n"
              "  \"url\": \"https://example.test/v1/models\"\n"
              "}");
    // The compact form keeps insertion order, so url comes first here, while the sorted variant
    // below starts with nested.
    EXPECT_EQ(brevon::json::writeCompact(value),
              R"({"url":"https://example.test/v1/models","temperature":0.7,"nested":{"zeta":1,"alpha":[true,"a/b"]}})");
    EXPECT_EQ(brevon::json::writeCompactSorted(value),
              R"({"nested":{"alpha":[true,"a/b"],"zeta":1},"temperature":0.7,"url":"https://example.test/v1/models"})");
    // Escaping applies to nested strings as well as top-level ones. JSON reads \/ and / as the
    // same character, so only the text differs, not the value.
    EXPECT_EQ(
        brevon::json::writeCompactEscapingSlashes(value),
        R"({"url":"https:\/\/example.test\/v1\/models","temperature":0.7,"nested":{"zeta":1,"alpha":[true,"a\/b"]}})");
    EXPECT_EQ(brevon::json::makeJSONEncoder().encode(value), brevon::json::writePretty(value));
}

TEST(JsonWriterTest, SortsByteOrderAndKeepsTextAsUtf8) {
    // By bytes, B is 0x42, a is 0x61, b is 0x62 and é starts with 0xC3, which gives the order
    // below. A case-insensitive sort would put B after a. In the text, ï stays raw UTF-8 while the
    // newline and U+0001 must be escaped.
    const Json value = Json{{"b", 1}, {"B", 2}, {"a", 3}, {"é", "naïve\n\u0001"}};
    EXPECT_EQ(brevon::json::writeCompactSorted(value), "{\"B\":2,\"a\":3,\"b\":1,\"é\":\"naïve\\n\\u0001\"}");
}

TEST(JsonWriterTest, InvalidUtf8IsReplacedNotFatal) {
    // The byte 0xFF can't occur in UTF-8. It comes out as EF BF BD, the replacement character
    // U+FFFD, and the valid text before it survives.
    const Json value = Json{{"text", std::string("ok\xff")}};
    EXPECT_EQ(brevon::json::writeCompact(value), "{\"text\":\"ok\xEF\xBF\xBD\"}");
}

TEST(JsonWriterTest, FloatsPrintInShortestForm) {
    struct Case {
        const char* name;
        Json value;
        const char* text;
    };
    // The shortest form is the fewest digits that read back as the same value in the original
    // type. Float max therefore stops at 3.4028235e+38, where its double form would need more
    // digits. A whole number keeps its ".0", and exponents have at least two digits, so e-8 prints
    // as e-08.
    const Case cases[] = {
        {"float 0.7", brevon::json::jsonFloat(0.7f), "0.7"},
        {"float 0.1", brevon::json::jsonFloat(0.1f), "0.1"},
        {"float 1", brevon::json::jsonFloat(1.0f), "1.0"},
        {"float -2.5e-8", brevon::json::jsonFloat(-2.5e-8f), "-2.5e-08"},
        {"float max", brevon::json::jsonFloat(std::numeric_limits<float>::max()), "3.4028235e+38"},
        {"double 0.1", Json(0.1), "0.1"},
        {"double 1/3", Json(1.0 / 3.0), "0.3333333333333333"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brevon::json::writeCompact(c.value), c.text) << c.name;
    }
}

TEST(JsonWriterTest, NonFiniteNumbersCannotBeWritten) {
    // JSON has no token for NaN or infinity. The second value hides one inside an array inside an
    // object, so the check has to reach the whole tree. These values are built outside
    // EXPECT_THROW, so jsonFloat must accept the infinity and leave the refusal to the writers.
    const Json values[] = {
        Json(std::nan("")),
        Json{{"deep", Json::array({1, std::numeric_limits<double>::infinity()})}},
        Json{{"only", brevon::json::jsonFloat(-std::numeric_limits<float>::infinity())}},
    };
    for (const auto& value : values) {
        EXPECT_THROW(brevon::json::writePretty(value), EncodeError);
        EXPECT_THROW(brevon::json::writeCompact(value), EncodeError);
        EXPECT_THROW(brevon::json::writeCompactEscapingSlashes(value), EncodeError);
    }
}

TEST(JsonWriterTest, SetOptionalLeavesAbsentMembersOut) {
    Json value = Json::object();
    brevon::json::setOptional(value, "present", std::optional<std::string>("x"));
    // An empty optional adds no key at all, rather than a key holding null.
    brevon::json::setOptional(value, "absent", std::optional<int>());
    EXPECT_EQ(brevon::json::writeCompact(value), R"({"present":"x"})");
}

TEST(JsonParseTest, ErrorsNameTheSource) {
    // Covers empty text, an unclosed object, a trailing comma, text after the value and single
    // quotes. The JSON5 reader accepts trailing commas, but this parser must not.
    const char* bad[] = {"", "{", "{\"a\":1,}", "[1] 2", "{'a':1}"};
    for (const char* text : bad) {
        try {
            brevon::json::parse(text, "/srv/state.json");
            // Reached only if parse returned normally. The failure is non-fatal, so the remaining
            // inputs still run.
            ADD_FAILURE() << "parsed: " << text;
        } catch (const DecodeError& error) {
            EXPECT_THAT(error.what(), testing::StartsWith("/srv/state.json: invalid JSON: ")) << text;
            // The JSON library's own exception prefix must not leak into the message callers see.
            EXPECT_THAT(error.what(), testing::Not(HasSubstr("[json.exception"))) << text;
        }
    }
}

TEST(JsonParseTest, KeepsMemberOrderAndLimitsNesting) {
    EXPECT_EQ(brevon::json::writeCompact(brevon::json::parse(R"({"z":1,"a":2})", "body")), R"({"z":1,"a":2})");

    // Exactly kMaxDepth nested arrays still parse, so the limit is inclusive.
    const std::string deepButAllowed =
        std::string(brevon::json::kMaxDepth, '[') + std::string(brevon::json::kMaxDepth, ']');
    EXPECT_NO_THROW(brevon::json::parse(deepButAllowed, "body"));
    // Nesting this deep must end in an ordinary DecodeError instead of exhausting the stack.
    const std::string tooDeep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(brevon::json::parse(tooDeep, "body"), DecodeError);
}

TEST(JsonDecodeTest, StrictReadsNameTheKey) {
    // The spelling of each number matters: 5.0 parses as a float although it is whole, and
    // 18446744073709551615 fits only an unsigned 64-bit integer.
    const Json object = brevon::json::parse(R"({
        "name": "n", "flag": true, "count": 300, "negative": -1, "whole": 5.0, "half": 5.5, "nothing": null,
        "huge": 1e300, "big": 18446744073709551615, "scopes": ["inference", 7], "text": "12"
    })",
                                            "test");

    struct Case {
        const char* name;
        // Type erasure lets reads of different result types share one table. Reads that should
        // succeed check their value inside the lambda.
        std::function<void()> read;
        const char* error;  // nullptr: the read succeeds
    };
    // Null counts as missing for required and as absent for optional, but a wrong type is an error
    // for both. Numbers convert only without loss of range or fraction: 5.0 reads as int 5, 5.5 is
    // refused, and 300 as uint8 is reported against 0 to 255 instead of wrapping to 44. An array
    // error carries the index, so the 7 in scopes is reported as scopes[1].
    const Case cases[] = {
        {"string", [&] { EXPECT_EQ(brevon::json::required<std::string>(object, "name"), "n"); }, nullptr},
        {"missing key", [&] { brevon::json::required<std::string>(object, "label"); }, "key 'label': missing"},
        {"null is missing", [&] { brevon::json::required<int>(object, "nothing"); }, "key 'nothing': missing"},
        {"null is absent", [&] { EXPECT_FALSE(brevon::json::optional<int>(object, "nothing")); }, nullptr},
        {"absent optional", [&] { EXPECT_FALSE(brevon::json::optional<std::string>(object, "label")); }, nullptr},
        {"wrong type in optional", [&] { brevon::json::optional<std::string>(object, "count"); },
         "key 'count': expected a string"},
        {"number as string", [&] { brevon::json::required<std::string>(object, "count"); },
         "key 'count': expected a string"},
        {"text as integer", [&] { brevon::json::required<int>(object, "text"); }, "key 'text': expected an integer"},
        {"bool is not a number", [&] { brevon::json::required<int>(object, "flag"); },
         "key 'flag': expected an integer"},
        {"bool is not a double", [&] { brevon::json::required<double>(object, "flag"); },
         "key 'flag': expected a number"},
        {"integer as bool", [&] { brevon::json::required<bool>(object, "count"); }, "key 'count': expected a boolean"},
        {"fits int", [&] { EXPECT_EQ(brevon::json::required<int>(object, "count"), 300); }, nullptr},
        {"too big for uint8", [&] { brevon::json::required<std::uint8_t>(object, "count"); },
         "key 'count': 300 is out of range (0 to 255)"},
        {"negative unsigned", [&] { brevon::json::required<std::uint32_t>(object, "negative"); },
         "key 'negative': -1 is out of range"},
        {"uint64 max as int64", [&] { brevon::json::required<std::int64_t>(object, "big"); },
         "key 'big': 18446744073709551615 is out of range"},
        {"uint64 max", [&] { EXPECT_EQ(brevon::json::required<std::uint64_t>(object, "big"), UINT64_MAX); }, nullptr},
        {"integral float as int", [&] { EXPECT_EQ(brevon::json::required<int>(object, "whole"), 5); }, nullptr},
        {"fraction as int", [&] { brevon::json::required<int>(object, "half"); }, "key 'half': expected an integer"},
        {"huge float as int", [&] { brevon::json::required<std::int64_t>(object, "huge"); },
         "key 'huge': 1e+300 is out of range"},
        {"huge as float", [&] { brevon::json::required<float>(object, "huge"); }, "key 'huge': 1e+300 is out of range"},
        {"integer as double", [&] { EXPECT_EQ(brevon::json::required<double>(object, "count"), 300.0); }, nullptr},
        {"array element", [&] { brevon::json::required<std::vector<std::string>>(object, "scopes"); },
         "key 'scopes[1]': expected a string"},
        {"not an array", [&] { brevon::json::required<std::vector<std::string>>(object, "name"); },
         "key 'name': expected an array"},
        {"any value", [&] { EXPECT_EQ(brevon::json::required<Json>(object, "scopes").size(), 2u); }, nullptr},
        {"not an object", [&] { brevon::json::required<int>(Json::array(), "count"); },
         "key 'count': expected an object around it, found an array"},
    };
    for (const auto& c : cases) {
        if (c.error == nullptr) {
            EXPECT_NO_THROW(c.read()) << c.name;
            continue;
        }
        try {
            c.read();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const DecodeError& error) {
            // Matching only the start lets a row leave out the tail of a message, such as the
            // allowed range after "out of range".
            EXPECT_THAT(error.what(), testing::StartsWith(c.error)) << c.name;
        }
    }
}

}  // namespace
