/*
 * Writes tiny Qwen3 model directories through the demo writer, filling in the fixtures' tokenizer.
 */
#include "tests/testing/qwen3_fixture.h"

#include "tests/testing/test_support.h"

namespace brevon::testing {

std::filesystem::path qwen3TokenizerFixture() { return fixturesDir() / "tokenizer-qwen3"; }

void writeTinyQwen3(const std::filesystem::path& directory, const TinyQwen3Options& options) {
    // The options are copied because only an empty tokenizer directory is replaced.
    TinyQwen3Options withFixture = options;
    if (withFixture.tokenizerDirectory.empty()) withFixture.tokenizerDirectory = qwen3TokenizerFixture();
    demo::writeTinyQwen3(directory, withFixture);
}

}  // namespace brevon::testing
