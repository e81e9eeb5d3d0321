#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BrevonComposition/retrieval/retriever.h"
#include "support/async/task.h"

namespace brevon::embedders {
class EmbeddingModelContainer;
}
namespace brevon::files {
class MappedFile;
}

namespace brevon::retrieval {

// Rescores candidates by the cosine of pooled, normalised embeddings of the query and each candidate. The
// candidates' vectors may come precomputed ("reranker-vectors.bin": row r, chunk r, is 384 little-endian
// floats at byte r x 1536); such a file is trusted only after one chunk's runtime encoding matched its row
// with a cosine of at least 0.99. Loads its model on first use. Logs through
// "com.brevonai.vantrel/Retrieval.Rerank".
// Thread safety: any number of callers. The fields are guarded by a mutex held only between suspensions, so a
// call that waits for the model (its load, or the container, which admits one holder at a time) lets others
// run; two calls that both find no model both load one and the last stored stays.
class MiniLMReranker : public CandidateScoring {
public:
    static constexpr int dim = 384;
    static constexpr std::size_t maxQueryTokens = 128;
    static constexpr std::size_t maxCandidateTokens = 384;

    // Loads nothing and never fails.
    explicit MiniLMReranker(std::filesystem::path directory);
    ~MiniLMReranker() override;

    // Drops the model (the next use loads it again) and clears the tensor buffer cache.
    void unload();

    // Maps the vectors file when its size is exactly expectedCount x 1536 bytes; logs what it did and never
    // fails (a missing, unreadable or wrongly sized file changes nothing).
    void loadPrecomputed(const std::filesystem::path& file, std::int64_t expectedCount);

    // The cosine of row 0 and chunk 0's runtime encoding, deciding whether the rows are trusted; nothing when
    // there was nothing to check (no rows, or already decided). Throws the loader's or the model's error, and
    // an Error naming the size when the model's vector is shorter than 384 values.
    async::Task<std::optional<float>> validatePrecomputed(std::string chunk0Text);

    // One score per candidate, in candidate order: from precomputed rows when chunk ids are given for every
    // candidate and the rows are not rejected, else by encoding each candidate.
    async::Task<std::vector<float>> score(std::string query, std::vector<std::string> candidates,
                                          std::optional<std::vector<std::uint32_t>> chunkIds) override;

    // Whether the precomputed rows are trusted: nothing while unchecked.
    std::optional<bool> precomputedValidated() const;

private:
    async::Task<std::shared_ptr<embedders::EmbeddingModelContainer>> ensureLoaded();
    async::Task<std::vector<float>> scoreAtRuntime(std::shared_ptr<embedders::EmbeddingModelContainer> container,
                                                   std::string query, std::vector<std::string> candidates,
                                                   double ensureMs);

    const std::filesystem::path directory_;
    mutable std::mutex mutex_;
    std::shared_ptr<embedders::EmbeddingModelContainer> container_;
    std::shared_ptr<const files::MappedFile> precomputed_;
    std::int64_t precomputedCount_ = 0;
    std::optional<bool> precomputedValidated_;
};

}  // namespace brevon::retrieval
