/*
 * Forwards to the demo writer with the fixtures directory filled in for the caller.
 */
#include "tests/testing/retrieval_models.h"

#include "tests/testing/test_support.h"

namespace brevon::testing {

bool writeModelLibrary(const std::filesystem::path& root, const std::vector<LibraryChunk>& chunks) {
    return demo::writeModelLibrary(root, chunks, fixturesDir());
}

}  // namespace brevon::testing
