#pragma once

// Random-weight embedding-model folders for tests (demo/embedder_folders.h) with the tokenizers of the fixtures.

#include <filesystem>

#include "demo/embedder_folders.h"

namespace brevon::testing {

using demo::bertCheckpoint;
using demo::BertFixtureOptions;
using demo::EmbedderCheckpoint;
using demo::EmbedderFolderOptions;
using demo::gemmaCheckpoint;
using demo::GemmaFixtureOptions;
using demo::nomicCheckpoint;
using demo::NomicFixtureOptions;
using demo::qwen3EmbeddingCheckpoint;
using demo::Qwen3EmbeddingFixtureOptions;
using demo::WeightTable;

// demo::writeEmbedderFolder, the tokenizer taken from the fixtures unless options name another directory.
void writeEmbedderFolder(const std::filesystem::path& directory, const EmbedderCheckpoint& checkpoint,
                         const EmbedderFolderOptions& options = {});

// The uncased WordPiece vocabulary fixture; empty when scripts/install-deps has not fetched it.
std::filesystem::path bertVocabularyFile();
// Writes a standard "tokenizer.json" for the WordPiece vocabulary fixture into `directory`.
void writeBertTokenizer(const std::filesystem::path& directory);

}  // namespace brevon::testing
