/*
 * Forwards to the demo bundle writers after filling in what tests leave out, namely the fixture
 * tokenizer and sealing under the test key.
 */
#include "tests/testing/bundle_fixture.h"

#include "tests/testing/asset_encryption.h"

namespace brevon::testing {

TinyBundle writeTinyBundle(const std::filesystem::path& directory, const TinyBundleOptions& options) {
    // Works on a copy, so the caller's options stay unchanged and values already set win.
    TinyBundleOptions filled = options;
    if (filled.model.tokenizerDirectory.empty()) filled.model.tokenizerDirectory = qwen3TokenizerFixture();
    if (!filled.seal) filled.seal = [](std::string_view plaintext) { return sealAsset(plaintext, testAssetKey()); };
    return demo::writeTinyBundle(directory, filled);
}

TinyBundle writeDemoBundle(const std::filesystem::path& directory) {
    return demo::writeDemoBundle(directory, qwen3TokenizerFixture());
}

}  // namespace brevon::testing
