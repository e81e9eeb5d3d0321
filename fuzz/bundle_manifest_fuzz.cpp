// The model bundle's MANIFEST.json: reading and the version check.

#include "BrevonComposition/pipeline.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brevon::composition;
    const auto path = brevon::fuzz::writeScratchFile("bundle/MANIFEST.json", brevon::fuzz::asText(data, size));
    // Load and validate may refuse the input by throwing. The loadOrDefault call sits outside the
    // try, so an exception from it escapes and counts as a crash.
    try {
        BundleManifestLoader::validate(BundleManifestLoader::load(path.parent_path()));
    } catch (const std::exception&) {
    }
    (void)BundleManifestLoader::loadOrDefault(path.parent_path());
    return 0;
}
