#pragma once

// Tiny model bundles for tests (demo/bundle_writer.h) with the fixtures' tokenizer and, for encrypted
// assets, the test asset key.

#include <filesystem>

#include "demo/bundle_writer.h"
#include "tests/testing/qwen3_fixture.h"

namespace brevon::testing {

using demo::TinyBundle;
using demo::TinyBundleOptions;

// demo::writeTinyBundle; the tokenizer from the fixtures unless named, encrypted assets sealed with
// testAssetKey() unless options bring their own seal.
TinyBundle writeTinyBundle(const std::filesystem::path& directory, const TinyBundleOptions& options = {});

// The demo bundle (every stage and both prompt caches) with the fixtures' tokenizer.
TinyBundle writeDemoBundle(const std::filesystem::path& directory);

}  // namespace brevon::testing
