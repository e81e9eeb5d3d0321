#include "support/json/json5.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using brevon::json::Json;
using brevon::json::Json5Error;
using brevon::json::parseJSON5;

struct ExtensionCase {
    const char* name;
    const char* json5;
    const char* equivalentJson;
};

TEST(Json5Test, EachExtensionReadsLikeItsPlainJsonEquivalent) {
    const std::vector<ExtensionCase> cases = {
        {"line comment", "{\"a\": 1 // one\n}", R"({"a": 1})"},
        {"block comment", "/* head */ [1, /* mid */ 2]", "[1, 2]"},
        {"trailing comma in object", R"({"a": 1, "b": [true],})", R"({"a": 1, "b": [true]})"},
        {"trailing comma in array", "[1, 2, ]", "[1, 2]"},
        {"unquoted keys", "{alpha: 1, _b$2: 2, \xC3\xA9t\xC3\xA9: 3}", R"({"alpha": 1, "_b$2": 2, "été": 3})"},
        {"single-quoted string", R"(['it\'s "fine"'])", R"(["it's \"fine\""])"},
        {"hex numbers", "[0x1F, -0xff, 0XA]", "[31, -255, 10]"},
        {"leading decimal point", "[.5, -.25]", "[0.5, -0.25]"},
        {"trailing decimal point", "[5., 1.e2]", "[5.0, 100.0]"},
        {"explicit plus", "[+1, +1.5]", "[1, 1.5]"},
        {"escapes", R"(['\x41\v\0', "a\
b"])",
         R"(["A\u000b\u0000", "ab"])"},
        {"extra whitespace", "\xEF\xBB\xBF\xC2\xA0{\xE2\x80\xA8\"a\":\v1}", R"({"a": 1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json got = parseJSON5(c.json5, "test.json5");
        Json want = Json::parse(c.equivalentJson);
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.dump(), want.dump());
    }
}

TEST(Json5Test, InfinityAndNaNAreDoubles) {
    Json v = parseJSON5("{a: Infinity, b: -Infinity, c: NaN, d: +Infinity}", "t");
    EXPECT_TRUE(std::isinf(v["a"].get<double>()) && v["a"].get<double>() > 0);
    EXPECT_TRUE(std::isinf(v["b"].get<double>()) && v["b"].get<double>() < 0);
    EXPECT_TRUE(std::isnan(v["c"].get<double>()));
    EXPECT_TRUE(std::isinf(v["d"].get<double>()));
}

TEST(Json5Test, NumbersKeepTheStrictParsersKinds) {
    // With a comment the strict fast path cannot be taken, so this checks the JSON5 reader's own typing.
    Json v = parseJSON5("// c\n[7, -7, 1.0, 18446744073709551615, -9223372036854775808, 18446744073709551616]", "t");
    Json strict = Json::parse("[7, -7, 1.0, 18446744073709551615, -9223372036854775808, 18446744073709551616]");
    ASSERT_EQ(v.size(), strict.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v[i].type(), strict[i].type());
        EXPECT_EQ(v[i], strict[i]);
    }
}

TEST(Json5Test, StrictJsonGivesIdenticalResults) {
    const std::string doc =
        R"({"z": 1, "a": [1, -2, 3.5e-3, "x\u00e9\ud83d\ude00", null, true], "m": {"k": {}}, "dup": 1, "dup": 2})";
    Json got = parseJSON5(doc, "config.json");
    Json want = Json::parse(doc);
    EXPECT_EQ(got.dump(), want.dump());
    // The same document through the JSON5 path (a comment defeats the fast path).
    EXPECT_EQ(parseJSON5("/**/" + doc, "config.json").dump(), want.dump());
}

struct ErrorCase {
    const char* text;
    std::size_t line;
    std::size_t column;
    const char* fragment;
};

TEST(Json5Test, ErrorsNameTheDocumentLineAndColumn) {
    const std::vector<ErrorCase> cases = {
        {"{\n  a: 1,\n  b: ?\n}", 3, 6, "unexpected character '?'"},
        {"[1, 2", 1, 1, "unterminated array"},
        {"{a 1}", 1, 4, "expected ':'"},
        {"'abc", 1, 1, "unterminated string"},
        {"/* open", 1, 1, "unterminated comment"},
        {"[1] x", 1, 5, "unexpected text after the value"},
        {"[0x]", 1, 4, "expected hexadecimal digits"},
        {"[012]", 1, 2, "leading zeros"},
        {"", 1, 1, "empty document"},
        {"{\"a\": [1,,]}", 1, 10, "unexpected character ','"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseJSON5(c.text, "config.json");
            ADD_FAILURE() << "no error";
        } catch (const Json5Error& e) {
            const brevon::json::DecodeError& asDecodeError = e;  // callers catch the one decoding failure
            (void)asDecodeError;
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.column(), c.column);
            std::string message = e.what();
            EXPECT_NE(message.find("config.json"), std::string::npos) << message;
            EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
        }
    }
}

}  // namespace
