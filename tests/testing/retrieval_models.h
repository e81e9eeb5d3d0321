#pragma once

// Whole retrieval libraries with their two model folders for tests (demo/retrieval_models.h), the WordPiece
// vocabulary taken from the fixtures.

#include <filesystem>
#include <vector>

#include "demo/retrieval_models.h"
#include "tests/testing/retrieval_library.h"

namespace brevon::testing {

using demo::strikeLibraryChunks;

// False when the WordPiece vocabulary fixture is missing (the caller skips).
bool writeModelLibrary(const std::filesystem::path& root, const std::vector<LibraryChunk>& chunks);

}  // namespace brevon::testing
