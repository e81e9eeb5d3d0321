/*
 * Builds small inverted-file, product-quantized indexes in memory, writes them to a temporary
 * directory and opens them with IVFPQIndex to check loading and search. A search ranks the lists
 * by the query's dot product with their centroids, visits the best nprobe of them, and scores a
 * vector by adding up the dot products of query parts with the codebook rows its codes select. The
 * hand-made indexes have scores that can be worked out on paper, while the random one checks
 * reachability, ordering and agreement between threads.
 */
#include "BrevonComposition/retrieval/ivfpq_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/files/files.h"
#include "tests/testing/retrieval_library.h"
#include "tests/testing/test_support.h"

namespace brevon::retrieval {
namespace {

using testing::IVFPQContent;
using testing::TempDir;
using LoadKind = IVFPQIndex::LoadError::Kind;

// Several ones are allowed and the result is not normalised: unit(8, {0, 4}) has length sqrt(2).
// The positions must be below d, since they index the vector unchecked.
std::vector<float> unit(std::size_t d, std::initializer_list<std::size_t> ones) {
    std::vector<float> v(d, 0.0f);
    for (std::size_t i : ones) v[i] = 1.0f;
    return v;
}

// d 8, m 2 (dsub 4), nlist 2, ksub 4, count 5; centroids e0 and e4; sub-quantizer 0 centroid c is
// (v_c, 0, 0, 0), sub-quantizer 1 centroid c is (w_c, 0, 0, 0); list 0 also names vector 5 (= count).
IVFPQContent eightDimensional() {
    IVFPQContent content;
    content.count = 5;
    content.d = 8;
    content.m = 2;
    content.ksub = 4;
    content.centroids = {unit(8, {0}), unit(8, {4})};
    // The rows of sub-quantizer 0 come first, then those of sub-quantizer 1. With one non-zero
    // component per row, a score reads just query components 0 and 4.
    for (float v : {0.0f, 0.25f, 0.5f, 0.75f}) content.codebooks.insert(content.codebooks.end(), {v, 0, 0, 0});
    for (float w : {0.0f, 0.125f, 0.25f, 0.5f}) content.codebooks.insert(content.codebooks.end(), {w, 0, 0, 0});
    // For a query with ones at 0 and 4 these codes score 0.25, 1.0, 0.625, 1.0 and 0.5; vector 1,
    // for example, has codes 3 and 2 and gets 0.75 + 0.25.
    content.codes = {{1, 0}, {3, 2}, {2, 1}, {2, 3}, {0, 3}};
    // Valid ids are 0 to 4. The file still opens with id 5 in a list, and it is the search that
    // must skip it.
    content.lists = {{0, 1, 5}, {2, 3, 4}};
    return content;
}

// The file name is fixed, so a second index written to the same directory replaces the first.
std::filesystem::path writeIndex(const TempDir& dir, const std::string& bytes) {
    const auto path = dir / "ivfpq.bin";
    testing::writeFileBytes(path, bytes);
    return path;
}

// An empty result means the index opened. Other exception types are not caught here, so they fail
// the calling test instead of passing for a load error.
std::optional<LoadKind> openingError(const std::string& bytes) {
    TempDir dir;
    try {
        IVFPQIndex index(writeIndex(dir, bytes));
        return std::nullopt;
    } catch (const IVFPQIndex::LoadError& error) {
        return error.kind();
    }
}

void expectResults(const std::vector<ScoredChunk>& actual, const std::vector<ScoredChunk>& expected) {
    // A failed ASSERT leaves just this helper, which protects the indexing below; the calling test
    // goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // Rows are compared by position, so the order of equal scores is part of what is checked.
        EXPECT_EQ(actual[i].id, expected[i].id) << "row " << i;
        EXPECT_FLOAT_EQ(actual[i].score, expected[i].score) << "row " << i;
    }
}

TEST(IVFPQIndexTest, OpeningChecksTheFile) {
    const std::string good = eightDimensional().bytes();
    // 48 header bytes, 2 x 8 x 4 = 64 for centroids, 2 x 4 x 4 x 4 = 128 for codebooks, 5 x 2 = 10
    // for codes and 2 x (4 + 3 x 4) = 32 for the lists.
    ASSERT_EQ(good.size(), 282u);
    IVFPQContent emptyIndex;  // m 1, everything else 0: exactly the 48-byte header
    ASSERT_EQ(emptyIndex.bytes().size(), 48u);

    IVFPQContent badMagic = eightDimensional();
    badMagic.magic[4] = '_';
    IVFPQContent version2 = eightDimensional();
    version2.version = 2;
    IVFPQContent m0 = eightDimensional();
    m0.m = 0;
    // With ksub 4 a code selects row 0 to 3, so 4 would read past the codebook of its
    // sub-quantizer. Opening refuses it, and the next variant holds the highest legal code.
    IVFPQContent codeAtKsub = eightDimensional();
    codeAtKsub.codes[4][1] = 4;
    IVFPQContent codeBelowKsub = eightDimensional();
    codeBelowKsub.codes[4][1] = 3;
    IVFPQContent overflowing;  // nlist x d x 4 beyond 2^63: no file is that long
    overflowing.d = 0xFFFFFFFFu;
    overflowing.centroids.resize(4);
    // With m equal to d, dsub is 1 and the codebooks would need (2^32 - 1)^2 x 4 bytes, about
    // 2^66. That does not fit in 64 bits, so a size computed without an overflow check could wrap
    // to something small and pass.
    IVFPQContent codebookOverflow;
    codebookOverflow.m = 0xFFFFFFFFu;
    codebookOverflow.ksub = 0xFFFFFFFFu;
    codebookOverflow.d = 0xFFFFFFFFu;
    // The lists start at byte 250. Cutting at 249 loses the last code, cutting at 252 splits the
    // first list's four-byte count, and cutting at 281 splits the last id.
    const std::size_t invListsOffset = 282 - 32;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<LoadKind> error;
    };
    const Case cases[] = {
        {"valid", good, std::nullopt},
        {"header only", emptyIndex.bytes(), std::nullopt},
        {"47 bytes", emptyIndex.bytes().substr(0, 47), LoadKind::truncated},
        {"changed magic letter", badMagic.bytes(), LoadKind::badMagic},
        {"version 2", version2.bytes(), LoadKind::badVersion},
        {"one byte short of the lists", good.substr(0, invListsOffset - 1), LoadKind::truncated},
        {"no room for a list's count", good.substr(0, invListsOffset + 2), LoadKind::truncated},
        {"ends inside a list", good.substr(0, 282 - 1), LoadKind::truncated},
        {"trailing bytes ignored", good + "tail", std::nullopt},
        {"m 0", m0.bytes(), LoadKind::dimMismatch},
        {"code byte equal to ksub", codeAtKsub.bytes(), LoadKind::dimMismatch},
        {"code byte below ksub", codeBelowKsub.bytes(), std::nullopt},
        {"centroid region overflows", overflowing.bytes(), LoadKind::truncated},
        {"codebook region overflows", codebookOverflow.bytes(), LoadKind::truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openingError(c.bytes), c.error);
    }
    EXPECT_STREQ(IVFPQIndex::LoadError(LoadKind::badMagic).what(), "badMagic");
    TempDir dir;
    // A missing file raises the file layer's own error, not a LoadError, so callers can tell
    // absence from bad contents.
    EXPECT_THROW(IVFPQIndex(dir / "missing.bin"), files::FileError);
}

TEST(IVFPQIndexTest, HeaderOnlyIndexAnswersNothing) {
    TempDir dir;
    // With d 0 the empty query has the right width, so the empty answer comes from having no lists
    // and not from a width mismatch.
    const IVFPQIndex index(writeIndex(dir, IVFPQContent().bytes()));
    EXPECT_EQ(index.m(), 1);
    EXPECT_EQ(index.dsub(), 0);
    EXPECT_TRUE(index.search({}, 10, 16).empty());
}

TEST(IVFPQIndexTest, SearchVisitsTheBestListsAndKeepsTheBestCandidates) {
    TempDir dir;
    const IVFPQIndex index(writeIndex(dir, eightDimensional().bytes()));
    EXPECT_EQ(index.count(), 5);
    EXPECT_EQ(index.d(), 8);
    EXPECT_EQ(index.nlist(), 2);
    EXPECT_EQ(index.m(), 2);
    EXPECT_EQ(index.ksub(), 4);
    EXPECT_EQ(index.dsub(), 4);
    const std::vector<float> both = unit(8, {0, 4});
    const std::vector<float> e4 = unit(8, {4});
    struct Case {
        const char* name;
        std::vector<float> query;
        std::int64_t topK;
        std::int64_t nprobe;
        std::vector<ScoredChunk> expected;
    };
    // With one probe list 0 offers just vectors 1 and 0, so fewer than topK rows come back. For e4
    // the heap first holds vectors 2 (0.125) and 3 (0.5), then vector 4 (0.5) pushes out vector 2.
    // A wrong query width or a topK or nprobe of zero or less gives an empty result instead of an
    // error.
    const Case cases[] = {
        // Equal coarse scores: list 0 first; vector 5 is skipped; v4's 0.5 never enters the full heap.
        {"both lists", both, 3, 2, {{1, 1.0f}, {3, 1.0f}, {2, 0.625f}}},
        {"one list", both, 3, 1, {{1, 1.0f}, {0, 0.25f}}},
        {"no list", both, 3, 0, {}},
        {"nprobe above nlist", both, 3, 7, {{1, 1.0f}, {3, 1.0f}, {2, 0.625f}}},
        // v4 replaces the root; the tie with v3 keeps the heap's order.
        {"tie in the heap", e4, 2, 1, {{4, 0.5f}, {3, 0.5f}}},
        {"topK 0", both, 0, 2, {}},
        {"query of 7 values", std::vector<float>(7, 1.0f), 3, 2, {}},
        {"negative nprobe", both, 3, -1, {}},
        {"negative topK", both, -3, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectResults(index.search(c.query, c.topK, c.nprobe), c.expected);
    }
}

TEST(IVFPQIndexTest, AnEqualLaterCandidateDoesNotReplaceTheKeptOne) {
    // d 1, m 1: the score of a vector is its code's codebook value.
    IVFPQContent content;
    content.count = 4;
    content.d = 1;
    content.m = 1;
    content.ksub = 3;
    content.centroids = {{1.0f}};
    content.codebooks = {0.5f, 0.9f, 0.7f};
    // The scores are 0.5, 0.9, 0.7 and 0.7. Vector 2 pushes out vector 0, and vector 3 then equals
    // the lowest kept score and stays out, because replacing needs a strictly better one.
    content.codes = {{0}, {1}, {2}, {2}};
    content.lists = {{0, 1, 2, 3}};
    TempDir dir;
    const IVFPQIndex index(writeIndex(dir, content.bytes()));
    expectResults(index.search(std::vector<float>{1.0f}, 2, 1), {{1, 0.9f}, {2, 0.7f}});
}

TEST(IVFPQIndexTest, TrailingComponentsCountOnlyInTheCoarseScores) {
    // d 10, m 3: dsub 3, component 9 belongs to no sub-quantizer.
    IVFPQContent content;
    content.count = 2;
    content.d = 10;
    content.m = 3;
    content.ksub = 2;
    content.centroids = {unit(10, {0}), unit(10, {9})};
    for (int j = 0; j < 3; ++j) {
        // Row 1 holds 0.5 in its three components, so a code of 1 adds 1.5 for a query of ones and
        // a code of 0 adds nothing.
        for (float value : {0.0f, 0.5f}) content.codebooks.insert(content.codebooks.end(), {value, value, value});
    }
    content.codes = {{1, 1, 1}, {1, 0, 0}};
    content.lists = {{0}, {1}};
    TempDir dir;
    const IVFPQIndex index(writeIndex(dir, content.bytes()));
    EXPECT_EQ(index.dsub(), 3);
    // Component 9 makes list 1 the best and adds nothing to any score; vector 1 scores only its first
    // sub-quantizer's row (3 x 0.5), vector 0 all three.
    std::vector<float> query(10, 1.0f);
    // The coarse scores become 1 for list 0 and 8 for list 1. If component 9 leaked into the
    // vector scores, the 1.5 expected below would change.
    query[9] = 8.0f;
    expectResults(index.search(query, 5, 1), {{1, 1.5f}});
    // Vector 0 leads with 4.5 although its list has the lower coarse score: the final order
    // follows the vector scores alone.
    expectResults(index.search(query, 5, 2), {{0, 4.5f}, {1, 1.5f}});
}

TEST(IVFPQIndexTest, EveryEncodedVectorIsReachableAndConcurrentSearchesAgree) {
    const std::size_t d = 16, m = 4, ksub = 16, nlist = 8, count = 400;
    // The seed is fixed, but standard libraries may turn the same random bits into different
    // normal values, so the checks below rely on no particular score.
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    const auto draw = [&] {
        std::vector<float> v(d);
        for (float& x : v) x = normal(random);
        return v;
    };
    std::vector<std::vector<float>> centroids(nlist), vectors(count);
    for (auto& c : centroids) c = draw();
    for (auto& v : vectors) v = draw();
    std::vector<float> codebooks;
    // m x ksub = 64 rows of d / m = 4 values.
    for (std::size_t i = 0; i < m * ksub; ++i) {
        for (std::size_t k = 0; k < d / m; ++k) codebooks.push_back(normal(random));
    }
    TempDir dir;
    const IVFPQIndex index(writeIndex(dir, IVFPQContent::encode(vectors, centroids, codebooks, m, ksub).bytes()));
    // Asking for as many results as there are vectors, over all lists, leaves nothing to be cut by
    // the heap or the probing.
    std::vector<ScoredChunk> all = index.search(vectors[0], count, nlist);
    ASSERT_EQ(all.size(), count);
    std::vector<bool> found(count);
    // 400 hits that mark 400 different ids mean that no vector is missing or returned twice.
    for (const ScoredChunk& hit : all) found[hit.id] = true;
    EXPECT_EQ(std::count(found.begin(), found.end(), true), static_cast<long>(count));

    std::vector<std::vector<float>> queries(32);
    for (auto& q : queries) q = draw();
    std::vector<std::vector<ScoredChunk>> expected;
    for (const auto& q : queries) {
        // These single-threaded answers are the reference for the threads below.
        expected.push_back(index.search(q, 20, 3));
        ASSERT_EQ(expected.back().size(), 20u);
        for (std::size_t i = 1; i < expected.back().size(); ++i) {
            EXPECT_GE(expected.back()[i - 1].score, expected.back()[i].score);
        }
    }
    std::vector<std::vector<std::vector<ScoredChunk>>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
        // The threads share the index without a lock, and each appends to its own slot of seen,
        // which was sized before they start.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (const auto& q : queries) seen[t].push_back(index.search(q, 20, 3));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < 8; ++t) {
        ASSERT_EQ(seen[t].size(), 20 * queries.size());
        // A thread runs through the 32 queries 20 times, so its answer i belongs to query i % 32;
        // answer 33, for example, is query 1 again. The comparison has no tolerance, and it runs
        // after the joins.
        for (std::size_t i = 0; i < seen[t].size(); ++i) EXPECT_EQ(seen[t][i], expected[i % queries.size()]);
    }
}

}  // namespace
}  // namespace brevon::retrieval
