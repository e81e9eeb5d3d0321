#pragma once

// A whole retrieval library with its two model folders: random-weight 384-wide BERT folders "bge-small"
// (first-token embeddings) and "reranker" (mean pooling) with the real WordPiece tokenizer, and a "full"
// folder whose "ivfpq.bin" and "reranker-vectors.bin" come from those models' own encodings of the chunk
// texts, so a question that repeats a chunk finds it densely and the precomputed rows validate.

#include <filesystem>
#include <vector>

#include "tests/testing/retrieval_library.h"

namespace brevon::testing {

// False when the WordPiece vocabulary fixture is missing (the caller skips).
bool writeModelLibrary(const std::filesystem::path& root, const std::vector<LibraryChunk>& chunks);

// `count` chunks that all mention the general strike, each with its own title and author.
std::vector<LibraryChunk> strikeLibraryChunks(std::size_t count);

}  // namespace brevon::testing
