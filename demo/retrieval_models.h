#pragma once

// A whole retrieval library with its two model folders: random-weight 384-wide BERT folders "bge-small"
// (first-token embeddings) and "reranker" (mean pooling) with the real WordPiece tokenizer, and a "full"
// folder whose "ivfpq.bin" and "reranker-vectors.bin" come from those models' own encodings of the chunk
// texts, so a question that repeats a chunk finds it densely and the precomputed rows validate.

#include <filesystem>
#include <vector>

#include "demo/retrieval_library.h"

namespace brevon::demo {

// False when `fixtures` holds no "bert-vocab/vocab.json" (nothing is written).
bool writeModelLibrary(const std::filesystem::path& root, const std::vector<LibraryChunk>& chunks,
                       const std::filesystem::path& fixtures);

// `count` chunks that all mention the general strike, each with its own title and author.
std::vector<LibraryChunk> strikeLibraryChunks(std::size_t count);

// The demo library's few chunks, on labour history.
std::vector<LibraryChunk> demoLibraryChunks();

}  // namespace brevon::demo
