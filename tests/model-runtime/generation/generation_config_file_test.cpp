/*
 * Checks how end-of-sequence ids in a folder's generation_config.json combine with ids the caller
 * already has, and how the parsed form turns back into JSON. The first test writes a file into a
 * temporary folder and calls the resolver, which falls back to the caller's ids when the file
 * gives nothing usable. The second works on the struct directly, where a bad value throws instead
 * of falling back.
 */
#include "model-runtime/generation/generation_config_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testing/test_support.h"

namespace brevon::generation {
namespace {

TEST(GenerationConfigFile, FileIdsReplaceThoseOfConfig) {
    struct Row {
        std::string name;
        std::optional<std::string> file;
        std::set<std::int64_t> configIds;
        std::set<std::int64_t> expected;
    };
    const std::vector<Row> rows = {
        {"list replaces a single id", R"({"eos_token_id": [5, 6]})", {5}, {5, 6}},
        {"single id replaces a list", R"({"eos_token_id": 7, "temperature": 0.6})", {1, 2}, {7}},
        {"no key keeps config", R"({"do_sample": true})", {1, 2}, {1, 2}},
        {"null keeps config", R"({"eos_token_id": null})", {3}, {3}},
        {"JSON5 comments and trailing commas", "{\n // ids\n \"eos_token_id\": [8, 9,],\n}", {3}, {8, 9}},
        {"a string value ignores the file", R"({"eos_token_id": "</s>"})", {3}, {3}},
        {"a list with a string ignores the file", R"({"eos_token_id": [1, "x"]})", {3}, {3}},
        {"malformed file ignored", "{eos_token_id: [", {4}, {4}},
        {"missing file", std::nullopt, {4}, {4}},
    };
    for (const auto& row : rows) {
        // A fresh folder per row keeps one row's file from being read by the next, which matters
        // for the last row, where nothing is written.
        brevon::testing::TempDir dir;
        if (row.file) brevon::testing::writeTextFile(dir / "generation_config.json", *row.file);
        EXPECT_EQ(resolveEOSTokenIds(dir.path(), row.configIds), row.expected) << row.name;
    }
}

TEST(GenerationConfigFile, WritesTheIdsBackInTheirForm) {
    GenerationConfigFile one{std::vector<std::int64_t>{5}};
    EXPECT_EQ(one.toJson().dump(), R"({"eos_token_id":5})");
    GenerationConfigFile two{std::vector<std::int64_t>{5, 6}};
    EXPECT_EQ(two.toJson().dump(), R"({"eos_token_id":[5,6]})");
    EXPECT_EQ(GenerationConfigFile{}.toJson().dump(), "{}");
    EXPECT_EQ(GenerationConfigFile::fromJson(two.toJson()).eosTokenIds, two.eosTokenIds);
    // 1.5 is a number but not an integer, so decoding must throw rather than truncate it to 1.
    EXPECT_THROW(GenerationConfigFile::fromJson(brevon::json::Json{{"eos_token_id", 1.5}}), brevon::json::DecodeError);
}

}  // namespace
}  // namespace brevon::generation
