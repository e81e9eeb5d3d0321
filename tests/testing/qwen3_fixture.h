#pragma once

// Tiny random-weight Qwen3 model directories for tests (demo/tiny_qwen3.h) with the Qwen3 tokenizer files of
// the fixtures.

#include <filesystem>

#include "demo/tiny_qwen3.h"

namespace brevon::testing {

using demo::FixtureWeights;
using demo::tinyQwen3Config;
using demo::TinyQwen3Options;
using demo::tinyQwen3Weights;

// The fixtures' "tokenizer-qwen3" directory (fetched by scripts/install-deps).
std::filesystem::path qwen3TokenizerFixture();

// demo::writeTinyQwen3, the tokenizer taken from the fixtures unless options name another directory.
void writeTinyQwen3(const std::filesystem::path& directory, const TinyQwen3Options& options);

}  // namespace brevon::testing
