/*
 * Checks how LoRA training texts are read, by directory and base name or by one file path. Each
 * test writes small files into a temporary directory and compares the returned list, or the error
 * type and message, with the expected one. The base name goes in without an extension, so file
 * names here are chosen to make the lookup pick a format.
 */
#include "model-loading/lora/lora_data.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/json/json.h"
#include "tests/testing/test_support.h"

namespace brevon::loading {
namespace {

using brevon::testing::TempDir;
using brevon::testing::writeTextFile;
using Texts = std::vector<std::string>;

TEST(LoRAData, ReadsJsonLinesOrPlainTextByName) {
    TempDir dir;
    writeTextFile(dir / "train.jsonl", "{\"text\": \"from json\"}\n");
    writeTextFile(dir / "train.txt", "from text\n");
    writeTextFile(dir / "valid.txt", "x\n\n \ny");
    writeTextFile(dir / "crlf.txt", "x\r\n\r\n \r\ny\r\n");
    // Only "a" and "c" survive: a line counts only if its first character opens an object, and a
    // missing or null "text" gives no entry.
    writeTextFile(dir / "lines.jsonl",
                  "{\"text\": \"a\"}\n{\"other\": 1}\n\n  {\"text\": \"b\"}\n{\"text\": \"c\"}\n{\"text\": null}\n");
    // The literal is cut before "four" because a hex escape takes every hex digit that follows,
    // and the "f" would become part of \x0B.
    writeTextFile(dir / "separators.txt",
                  "one\xE2\x80\xA8two\xC2\x85three\x0B"
                  "four");
    writeTextFile(dir / "empty.jsonl", "");
    writeTextFile(dir / "empty.txt", "");
    std::filesystem::create_directories(dir / "my data");
    writeTextFile(dir / "my data" / "my set.txt", "spaced");
    struct Case {
        const char* name;
        std::filesystem::path directory;
        std::string base;
        Texts want;
    };
    const std::vector<Case> cases = {
        {"JSON lines preferred over plain text", dir.path(), "train", {"from json"}},
        {"plain text keeps a line of spaces", dir.path(), "valid", {"x", " ", "y"}},
        {"CR LF gives the same list", dir.path(), "crlf", {"x", " ", "y"}},
        {"JSON lines skip other members, blanks and indented objects", dir.path(), "lines", {"a", "c"}},
        {"every newline character splits", dir.path(), "separators", {"one", "two", "three", "four"}},
        {"empty JSON lines", dir.path(), "empty", {}},
        {"names with spaces", dir / "my data", "my set", {"spaced"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loadLoRAData(c.directory, c.base), c.want);
    }
    EXPECT_EQ(loadLoRAData(dir / "empty.txt"), Texts{});
}

TEST(LoRAData, FailuresNameTheFileOrTheSearch) {
    TempDir dir;
    writeTextFile(dir / "train.jsonl", "{\"text\": \"a\"}\n");
    writeTextFile(dir / "bad.jsonl", "{\"text\": \"a\"}\n{\"text\": 5}\n");
    // The line starts like an object, so it is decoded and fails instead of being skipped.
    writeTextFile(dir / "broken.jsonl", "{\"text\": \n");
    writeTextFile(dir / "data.csv", "a,b\n");
    // The byte E9 followed by a newline is not valid UTF-8.
    writeTextFile(dir / "latin1.txt", "caf\xE9\n");
    std::filesystem::create_directories(dir / "with space");
    try {
        loadLoRAData(dir / "with space", "train.jsonl");
        ADD_FAILURE() << "expected fileNotFound";
    } catch (const LoRADataError& e) {
        EXPECT_EQ(e.kind(), LoRADataError::Kind::fileNotFound);
        // The message shows the directory with its space percent-encoded, unlike the plain path in
        // the unknown-type message below.
        const std::string url = (dir / "with%20space").string();
        EXPECT_EQ(std::string(e.what()), "Could not find data file 'train.jsonl' in directory '" + url + "'.");
    }
    EXPECT_THROW(loadLoRAData(dir.path(), "train.jsonl"), LoRADataError);  // looks for train.jsonl.jsonl
    EXPECT_THROW(loadLoRAData(dir.path(), "bad"), json::DecodeError);
    EXPECT_THROW(loadLoRAData(dir.path(), "broken"), json::DecodeError);
    EXPECT_THROW(loadLoRAData(dir.path(), "latin1"), Error);
    try {
        loadLoRAData(dir / "data.csv");
        ADD_FAILURE() << "expected the unknown-type error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to load data file, unknown type: " + (dir / "data.csv").string());
    }
}

}  // namespace
}  // namespace brevon::loading
