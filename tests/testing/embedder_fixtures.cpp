/*
 * Passes the embedder and tokenizer writers of the demo code the tests' fixtures directory, so
 * callers need not name it.
 */
#include "tests/testing/embedder_fixtures.h"

#include "tests/testing/test_support.h"

namespace brevon::testing {

void writeEmbedderFolder(const std::filesystem::path& directory, const EmbedderCheckpoint& checkpoint,
                         const EmbedderFolderOptions& options) {
    // The copy leaves the caller's options untouched; a fixtures directory that is already set is
    // kept.
    EmbedderFolderOptions withFixtures = options;
    if (withFixtures.fixturesDirectory.empty()) withFixtures.fixturesDirectory = fixturesDir();
    demo::writeEmbedderFolder(directory, checkpoint, withFixtures);
}

std::filesystem::path bertVocabularyFile() { return demo::bertVocabularyFile(fixturesDir()); }

void writeBertTokenizer(const std::filesystem::path& directory) { demo::writeBertTokenizer(directory, fixturesDir()); }

}  // namespace brevon::testing
