/*
 * Scores candidate texts against a query by the inner product of their embedding vectors, either
 * encoding the candidates with the model or reading their rows from a mapped file. score loads the
 * model, picks one path for the whole batch, and falls back to scoreAtRuntime when an id has no
 * row or the rows fail their check. That check re-encodes one text and compares it with its stored
 * row, in validatePrecomputed or within score while no verdict exists. The mutex guards the
 * container, the rows, their count and the verdict, and is released before any await.
 */
#include "BrevonComposition/retrieval/minilm_reranker.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>

#include "BrevonComposition/retrieval/bge_embedder.h"
#include "BrevonComposition/retrieval/internal/dot.h"
#include "BrevonComposition/tokenizer_bridge.h"
#include "embedders/embedding_loader.h"
#include "support/error.h"
#include "support/files/files.h"
#include "support/files/mapped_file.h"
#include "support/logging/log.h"
#include "tensor/eval.h"
#include "tensor/memory.h"
#include "tensor/ops.h"

namespace brevon::retrieval {
namespace {

using Clock = std::chrono::steady_clock;
// One stored row is dim 32-bit floats with nothing between rows, so a row's offset is its id times
// this.
constexpr std::int64_t kRowBytes = MiniLMReranker::dim * 4;
// Lowest agreement between a stored row and a fresh encoding of the same text. It is compared with
// a plain inner product, which equals the cosine only for unit-length vectors, so the stored rows
// must be normalised too.
constexpr float kAcceptedCosine = 0.99f;

std::shared_ptr<spdlog::logger> log() { return logging::logger("com.brevonai.vantrel", "Retrieval.Rerank"); }

double millisecondsSince(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The pooled, normalised vector of one text's first `limit` token ids, as floats.
std::vector<float> encode(embedders::EmbeddingModel& model, const loading::Tokenizer& tokenizer,
                          const embedders::Pooling& pooler, const std::string& text, std::size_t limit,
                          std::size_t* tokenCount = nullptr) {
    std::vector<std::int64_t> ids = tokenizer->encode(text);
    if (ids.size() > limit) ids.resize(limit);
    // Adds to the caller's total instead of setting it, and counts ids after the cut, so the
    // logged average reflects what the model received.
    if (tokenCount != nullptr) *tokenCount += ids.size();
    const int n = static_cast<int>(ids.size());
    const tensor::Array input(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, n}, tensor::int32);
    // Each text is encoded alone, as a batch of one without padding, so every position is marked
    // as real.
    const tensor::Array mask = tensor::ones({1, n}, tensor::int32);
    const tensor::Array pooled = pooler(model(input, std::nullopt, std::nullopt, mask), mask, true, false);
    tensor::eval(pooled);
    return pooled.toVector<float>();
}

// Must run before dot, which reads dim floats from both sides without looking at their sizes. A
// longer vector passes, and only its first dim values are then used.
void requireFullLength(const std::vector<float>& vector) {
    if (vector.size() < static_cast<std::size_t>(MiniLMReranker::dim)) {
        throw Error(ErrorKind::invalidInput, "the reranker model's vector has " + std::to_string(vector.size()) +
                                                 " values; precomputed rows need " +
                                                 std::to_string(MiniLMReranker::dim));
    }
}

// The id must already be known to be below the row count; nothing is checked here. The id is
// widened before the multiplication so that large offsets do not wrap in 32 bits, and the copy
// stays valid without the mapping.
std::vector<float> row(const files::MappedFile& file, std::uint32_t id) {
    std::vector<float> values(MiniLMReranker::dim);
    std::memcpy(values.data(), file.data() + static_cast<std::int64_t>(id) * kRowBytes, kRowBytes);
    return values;
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
    return internal::dotProduct(a.data(), reinterpret_cast<const std::uint8_t*>(b.data()), MiniLMReranker::dim);
}

}  // namespace

MiniLMReranker::MiniLMReranker(std::filesystem::path directory) : directory_(std::move(directory)) {}

MiniLMReranker::~MiniLMReranker() = default;

// Drops only this object's reference: a call that already holds the container keeps it alive until
// it finishes. The stored rows and their verdict stay, and the next ensureLoaded loads the model
// again.
void MiniLMReranker::unload() {
    {
        const std::lock_guard lock(mutex_);
        container_.reset();
    }
    tensor::clearCache();
}

// Empty means that no check has been completed for the current rows, or that there are none; false
// means they were rejected.
std::optional<bool> MiniLMReranker::precomputedValidated() const {
    const std::lock_guard lock(mutex_);
    return precomputedValidated_;
}

async::Task<std::shared_ptr<embedders::EmbeddingModelContainer>> MiniLMReranker::ensureLoaded() {
    {
        // The lock is confined to this block because the coroutine may resume on another thread
        // after the await, and a std::mutex must be unlocked by the thread that locked it.
        const std::lock_guard lock(mutex_);
        if (container_) co_return container_;
    }
    composition::HFTokenizerLoader loader;
    auto loading = embedders::loadEmbeddingModelContainer(directory_, loader);
    std::shared_ptr<embedders::EmbeddingModelContainer> container = co_await std::move(loading);
    const std::lock_guard lock(mutex_);
    container_ = container;
    co_return container;
}

// Failures are logged, not thrown, since scoring works without stored rows. Each early return
// leaves the rows and verdict already held as they were.
void MiniLMReranker::loadPrecomputed(const std::filesystem::path& file, std::int64_t expectedCount) {
    if (!files::entryExists(file)) {
        log()->info("[KB] no precomputed reranker vectors at {}", file.filename().string());
        return;
    }
    std::int64_t expected = 0;
    // A negative count or an overflowing product clears fits, which refuses the file whatever its
    // size.
    const bool fits = expectedCount >= 0 && !__builtin_mul_overflow(expectedCount, kRowBytes, &expected);
    std::shared_ptr<const files::MappedFile> mapped;
    try {
        mapped = std::make_shared<const files::MappedFile>(file);
    } catch (const std::exception& error) {
        log()->error("[KB] precomputed reranker vectors load failed: {}", error.what());
        return;
    }
    const auto size = static_cast<std::int64_t>(mapped->size());
    if (!fits || size != expected) {
        // An expected size beyond 64 bits is shown as its wrapped value; it can never match.
        log()->error(
            "[KB] precomputed reranker vectors size mismatch: {} vs expected {} \u2014 discarding", size,
            fits ? expected : static_cast<std::int64_t>(static_cast<std::uint64_t>(expectedCount) * kRowBytes));
        return;
    }
    {
        // Rows, count and verdict change under one lock so that no reader pairs new rows with an
        // old count. The verdict is cleared because it belonged to the previous rows.
        const std::lock_guard lock(mutex_);
        precomputed_ = std::move(mapped);
        precomputedCount_ = expectedCount;
        precomputedValidated_.reset();
    }
    log()->info("[KB] precomputed reranker vectors loaded: {} \u00d7 {} (mmap, {} MB)", expectedCount, dim,
                size / 1000000);
}

// Checks the rows ahead of the first query. The text must be that of chunk 0, since it is compared
// with row 0.
async::Task<std::optional<float>> MiniLMReranker::validatePrecomputed(std::string chunk0Text) {
    std::shared_ptr<const files::MappedFile> rows;
    {
        const std::lock_guard lock(mutex_);
        // Nothing is returned when there are no rows or a verdict already stands, so a repeated
        // call does not encode again. A positive count also guarantees that row 0 exists.
        if (!precomputed_ || precomputedValidated_ || precomputedCount_ <= 0) co_return std::nullopt;
        // This shared copy keeps the mapping alive during the awaits, even if loadPrecomputed
        // swaps in another file meanwhile.
        rows = precomputed_;
    }
    const std::vector<float> stored = row(*rows, 0);
    auto loading = ensureLoaded();
    const auto container = co_await std::move(loading);
    // Kept as a named local so that it and the text it refers to live in the coroutine frame until
    // the awaited work is done.
    const auto action = [&chunk0Text](embedders::EmbeddingModel& model, const loading::Tokenizer& tokenizer,
                                      const embedders::Pooling& pooler) {
        return encode(model, tokenizer, pooler, chunk0Text, maxCandidateTokens);
    };
    auto performing = container->perform(action);
    const std::vector<float> encoded = co_await std::move(performing);
    requireFullLength(encoded);
    const float cosine = dot(stored, encoded);
    // A NaN compares false and so counts as a rejection.
    const bool accepted = cosine >= kAcceptedCosine;
    {
        const std::lock_guard lock(mutex_);
        // Stores the verdict only if the rows that were checked are still the current ones;
        // otherwise it would be attached to a different file.
        if (rows == precomputed_) precomputedValidated_ = accepted;
    }
    if (accepted) {
        log()->info("[KB] precomputed reranker validated at load: cos={:.4f}", cosine);
    } else {
        log()->error(
            "[KB] precomputed reranker REJECTED at load: cos={:.4f} \u2014 pooling mismatch; fast path disabled.",
            cosine);
    }
    // The value is returned on rejection too, so callers must read precomputedValidated to learn
    // the outcome.
    co_return cosine;
}

async::Task<std::vector<float>> MiniLMReranker::scoreAtRuntime(
    std::shared_ptr<embedders::EmbeddingModelContainer> container, std::string query,
    std::vector<std::string> candidates, double ensureMs) {
    // The action fills these by reference while it runs; they are read only after the await below.
    double queryMs = 0;
    double candidatesMs = 0;
    std::size_t tokens = 0;
    const auto action = [&](embedders::EmbeddingModel& model, const loading::Tokenizer& tokenizer,
                            const embedders::Pooling& pooler) {
        const auto queryStarted = Clock::now();
        // The query is encoded once and reused for all candidates, under its own token limit.
        const std::vector<float> queryVector = encode(model, tokenizer, pooler, query, maxQueryTokens);
        queryMs = millisecondsSince(queryStarted);
        const auto candidatesStarted = Clock::now();
        std::vector<float> scores;
        for (const std::string& candidate : candidates) {
            const std::vector<float> vector = encode(model, tokenizer, pooler, candidate, maxCandidateTokens, &tokens);
            float sum = 0;
            // Stops at the shorter vector, so this path works with a model whose vectors are not
            // dim long, unlike the precomputed one.
            for (std::size_t i = 0; i < queryVector.size() && i < vector.size(); ++i) sum += queryVector[i] * vector[i];
            scores.push_back(sum);
        }
        candidatesMs = millisecondsSince(candidatesStarted);
        return scores;
    };
    auto performing = container->perform(action);
    std::vector<float> scores = co_await std::move(performing);
    const double n = static_cast<double>(candidates.size());
    log()->info(
        "[BENCH] stage=rerank_score path=runtime ensure_ms={} qenc_ms={} cand_total_ms={} per_cand_ms={:.2f} n={} "
        "avg_tokens={:.0f}",
        formatMilliseconds(ensureMs), formatMilliseconds(queryMs), formatMilliseconds(candidatesMs),
        n >= 1 ? candidatesMs / n : 0.0, candidates.size(), n >= 1 ? static_cast<double>(tokens) / n : 0.0);
    co_return scores;
}

// Returns one score per candidate, in the order given. Where chunkIds are passed, each must name
// the chunk whose text stands at the same position, because the rows replace those texts.
async::Task<std::vector<float>> MiniLMReranker::score(std::string query, std::vector<std::string> candidates,
                                                      std::optional<std::vector<std::uint32_t>> chunkIds) {
    // Answered before ensureLoaded, so an empty batch does not load the model; it also lets
    // candidates[0] be used below.
    if (candidates.empty()) co_return std::vector<float>{};
    const auto ensureStarted = Clock::now();
    auto loading = ensureLoaded();
    const auto container = co_await std::move(loading);
    const double ensureMs = millisecondsSince(ensureStarted);

    std::shared_ptr<const files::MappedFile> rows;
    std::int64_t rowCount = 0;
    std::optional<bool> validated;
    {
        // Takes a consistent snapshot of all three; the rest of the call uses these copies and not
        // the members.
        const std::lock_guard lock(mutex_);
        rows = precomputed_;
        rowCount = precomputedCount_;
        validated = precomputedValidated_;
    }
    // A missing verdict counts as acceptable here because the check then happens inside this call;
    // only an explicit false closes the path.
    const bool precomputedPath = chunkIds && chunkIds->size() == candidates.size() && rows && validated.value_or(true);
    if (!precomputedPath) {
        auto runtime = scoreAtRuntime(container, std::move(query), std::move(candidates), ensureMs);
        co_return co_await std::move(runtime);
    }

    std::vector<std::vector<float>> candidateRows;
    for (std::uint32_t id : *chunkIds) {
        // One id without a row sends the whole batch to the runtime path, so scores from the two
        // sources are not mixed. This is settled before the model runs, while query and candidates
        // are still intact.
        if (static_cast<std::int64_t>(id) >= rowCount) {
            log()->error("[KB] precomputed cache miss for chunkId={}; falling back to runtime encode", id);
            auto runtime = scoreAtRuntime(container, std::move(query), std::move(candidates), ensureMs);
            co_return co_await std::move(runtime);
        }
        candidateRows.push_back(row(*rows, id));
    }
    const bool validating = !validated.has_value();
    const auto started = Clock::now();
    std::optional<float> cosine;
    const auto action = [&](embedders::EmbeddingModel& model, const loading::Tokenizer& tokenizer,
                            const embedders::Pooling& pooler) {
        std::vector<float> queryVector = encode(model, tokenizer, pooler, query, maxQueryTokens);
        requireFullLength(queryVector);
        // The check shares the query's turn with the model and costs one extra encoding. It uses
        // the same token limit as the runtime path, so both sides of the comparison are cut alike.
        if (validating) {
            const std::vector<float> first = encode(model, tokenizer, pooler, candidates[0], maxCandidateTokens);
            requireFullLength(first);
            cosine = dot(candidateRows[0], first);
        }
        return queryVector;
    };
    auto performing = container->perform(action);
    const std::vector<float> queryVector = co_await std::move(performing);
    // Set only when this call did the checking; with an earlier acceptance the stored rows are
    // used directly.
    if (cosine) {
        const bool accepted = *cosine >= kAcceptedCosine;
        {
            const std::lock_guard lock(mutex_);
            if (rows == precomputed_) precomputedValidated_ = accepted;
        }
        if (!accepted) {
            log()->error(
                "[KB] precomputed reranker REJECTED: cos={:.4f} \u2014 pooling mismatch. Future calls use "
                "runtime encoding.",
                *cosine);
            // The rejection applies to this call as well: the rows already read are dropped and
            // the candidates encoded afresh.
            auto runtime = scoreAtRuntime(container, std::move(query), std::move(candidates), ensureMs);
            co_return co_await std::move(runtime);
        }
        log()->info("[KB] precomputed reranker validated: cos={:.4f}", *cosine);
    }
    std::vector<float> scores;
    // candidateRows was filled in chunkIds order, so the scores line up with the candidates.
    for (const auto& candidateRow : candidateRows) scores.push_back(dot(queryVector, candidateRow));
    const double totalMs = millisecondsSince(started);
    log()->info("[BENCH] stage=rerank_score path=precomputed ensure_ms={} total_ms={} per_cand_ms={:.2f} n={}",
                formatMilliseconds(ensureMs), formatMilliseconds(totalMs),
                candidates.empty() ? 0.0 : totalMs / static_cast<double>(candidates.size()), candidates.size());
    co_return scores;
}

}  // namespace brevon::retrieval
