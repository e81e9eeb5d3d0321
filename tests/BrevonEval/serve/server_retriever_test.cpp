/*
 * Checks how the server finds its retrieval library, loads it on the first request and reports
 * failures, without starting a server process. The tests build small libraries on disk, point
 * BREVON_KB_RESOURCES at them and create a retriever, which loads nothing until a pipeline or
 * library facts are asked for. They then compare three things: the returned pipeline or text, the
 * status, and the log lines caught by an extra sink. The static files are loaded once per
 * retriever, whether that succeeds or fails. The environment variable and the logger are shared by
 * the whole process, so the order in which the helpers are created and destroyed matters.
 */
#include "BrevonEval/serve/server_retriever.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrevonComposition/retrieval/minilm_reranker.h"
#include "support/logging/log.h"
#include "tests/testing/retrieval_library.h"
#include "tests/testing/retrieval_models.h"
#include "tests/testing/test_support.h"

namespace brevon::serve {
namespace {

using testing::ScopedEnvironmentVariable;
using testing::TempDir;
using Kind = ServerRetriever::Status::Kind;

// Collects what the retrieval logger writes while the object lives. Create it before the calls to
// be watched, and before starting threads that log: spdlog doesn't guard its list of sinks against
// changes during logging.
class ServerLog {
public:
    ServerLog() : logger_(logging::logger("com.brevonai.server", "Retrieval")) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
        // Lines come out as level, bar, message, for example "error|KB root not found". Tests can
        // so check the level together with the text.
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
    }
    // Takes off the last sink, which is this object's own only if nothing was added after it.
    // Nested logs must therefore end in reverse order, as local variables do. Without this the
    // logger would keep a sink that writes into the destroyed lines_.
    ~ServerLog() { logger_->sinks().pop_back(); }
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        std::istringstream in(lines_.str());
        // Adds 0 or 1 per line, so this counts lines and not occurrences: a line holding the text
        // twice counts once.
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }
    std::string text() const { return lines_.str(); }

private:
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::vector<testing::LibraryChunk> chunks(std::size_t count) { return testing::strikeLibraryChunks(count); }

// Builds an index by hand in which the ids share one list and one vector, so the index itself
// favours none of them. For count 4 the codebook is {1, 0} four times, the codes are 0 to 3 and
// the list holds ids 0 to 3. A code is a single byte, so count must not go above 256.
testing::IVFPQContent flatIndex(std::size_t count) {
    testing::IVFPQContent ivf;
    ivf.count = static_cast<std::uint32_t>(count);
    ivf.d = 2;
    ivf.m = 1;
    ivf.ksub = static_cast<std::uint32_t>(count);
    ivf.centroids = {{1.0f, 0.0f}};
    ivf.lists.emplace_back();
    for (std::uint32_t id = 0; id < count; ++id) {
        ivf.codebooks.insert(ivf.codebooks.end(), {1.0f, 0.0f});
        ivf.codes.push_back({static_cast<std::uint8_t>(id)});
        ivf.lists[0].push_back(id);
    }
    return ivf;
}

// Blocks until the asynchronous call has finished. One call stands for one request, and the first
// on a retriever triggers the load.
std::optional<retrieval::Retriever> pipeline(ServerRetriever& retriever) {
    return async::syncWait(retriever.retrievalPipeline());
}

TEST(ServerRetrieverTest, LibraryRootLookup) {
    TempDir dir;
    {
        // The folder is not created, so the variable names a path that doesn't exist. That gives
        // no root and an error line with the path.
        const ScopedEnvironmentVariable variable("BREVON_KB_RESOURCES", (dir / "kb").string());
        const ServerLog log;
        EXPECT_EQ(ServerRetriever::knowledgeBaseRoot(), std::nullopt);
        EXPECT_EQ(log.text(), "error|BREVON_KB_RESOURCES=" + (dir / "kb").string() + " does not exist\n");
    }
    {
        const ScopedEnvironmentVariable variable("BREVON_KB_RESOURCES", "");
        const ServerLog log;
        EXPECT_EQ(ServerRetriever::knowledgeBaseRoot(), std::nullopt);
        EXPECT_EQ(log.text(), "");
    }
    // An ordinary file is accepted as root, since the lookup checks that the path exists and not
    // what it is. The failure comes later, at the load: see the case "root is a file" below.
    testing::writeTextFile(dir / "file", "x");
    const ScopedEnvironmentVariable variable("BREVON_KB_RESOURCES", (dir / "file").string());
    EXPECT_EQ(ServerRetriever::knowledgeBaseRoot(), dir / "file");
}

TEST(ServerRetrieverTest, StaticLoadFailuresSwitchRetrievalOff) {
    // One way to break a library. The path given to prepare doesn't exist yet, and a case that
    // leaves it so tests the missing root. The reason is compared whole with the one in the
    // status.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& root)> prepare;
        std::string reason;
    };
    // Writes a complete library of four chunks. The cases that use it then spoil it, so the
    // reported reason can come from that change alone.
    const auto library = [](const std::filesystem::path& root) {
        testing::writeFullLibrary(root / "full", chunks(4), flatIndex(4));
    };
    const Case cases[] = {
        {"no root", [](const std::filesystem::path&) {}, "KB root not found"},
        {"root is a file", [](const std::filesystem::path& root) { testing::writeTextFile(root, "x"); },
         "missing ivfpq.bin"},
        {"no text.offsets",
         [&](const std::filesystem::path& root) {
             library(root);
             std::filesystem::remove(root / "full" / "text.offsets");
         },
         "missing text.offsets"},
        {"no bm25.sqlite nor text.offsets",
         [&](const std::filesystem::path& root) {
             // With both files gone the reason names bm25.sqlite, which fixes the order of the
             // checks: it is looked for before text.offsets.
             library(root);
             std::filesystem::remove(root / "full" / "text.offsets");
             std::filesystem::remove(root / "full" / "bm25.sqlite");
         },
         "missing bm25.sqlite"},
        {"wrong magic",
         [&](const std::filesystem::path& root) {
             library(root);
             // Same content as the valid file apart from the first byte of the magic, so the load
             // gets past the check for missing files and fails while reading.
             testing::IVFPQContent broken = flatIndex(4);
             broken.magic[0] = 'X';
             testing::writeFileBytes(root / "full" / "ivfpq.bin", broken.bytes());
         },
         "load error: badMagic"},
        {"repeated id",
         [&](const std::filesystem::path& root) {
             library(root);
             auto records = chunks(4);
             // The last of the four records takes the id of an earlier one, which gives "duplicate
             // chunk id 1". The count of records stays right, so a check of the count alone would
             // not notice.
             records[3].id = 1;
             testing::writeMetadata(root / "full" / "chunks.meta.json", records);
         },
         "load error: duplicate chunk id 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto root = dir / "kb";
        c.prepare(root);
        const ScopedEnvironmentVariable variable("BREVON_KB_RESOURCES", root.string());
        const auto retriever = ServerRetriever::create();
        // Creating the retriever must not load anything: the status is still the default one. This
        // is also why the log can be attached after create() and still catch the load.
        EXPECT_EQ(retriever->status(), ServerRetriever::Status{});
        const ServerLog log;
        EXPECT_EQ(pipeline(*retriever), std::nullopt);
        EXPECT_EQ(pipeline(*retriever), std::nullopt);
        // The third request on the same retriever, through the other entry point. It must meet the
        // stored failure too and not start a new load.
        EXPECT_EQ(retriever->libraryFacts("What caused the general strike?"), std::nullopt);
        EXPECT_EQ(retriever->status(), (ServerRetriever::Status{Kind::unavailable, 0, c.reason}));
        // The load ran once: one failure line, whatever the number of requests.
        std::size_t lines = 0;
        for (const char* line : {"KB root not found; brevon-app-rag will return unavailable",
                                 "Missing KB asset: ", "KB asset load failed: "}) {
            // Which of the three messages appears depends on the case, so their counts are added
            // up. A sum of 1 means one failure line for the three requests above; a repeated load
            // would give more.
            lines += log.count(line);
        }
        EXPECT_EQ(lines, 1u) << log.text();
    }
}

TEST(ServerRetrieverTest, LibraryWithoutModelsLoadsAndFindsNothing) {
    TempDir dir;
    testing::writeFullLibrary(dir / "full", chunks(6), flatIndex(6));
    const ScopedEnvironmentVariable variable("BREVON_KB_RESOURCES", dir.path().string());
    const auto retriever = ServerRetriever::create();
    const ServerLog log;
    const auto first = pipeline(*retriever);
    ASSERT_TRUE(first.has_value());
    // Ready although both models are missing: readiness depends on the library's contents. The
    // empty library further down, which has no models either, is not ready.
    EXPECT_TRUE(first->isReady());
    EXPECT_EQ(first->embedder, nullptr);
    EXPECT_EQ(first->reranker, nullptr);
    EXPECT_EQ(retriever->status(), (ServerRetriever::Status{Kind::loaded, 6, ""}));
    EXPECT_EQ(retriever->libraryFacts("What caused the general strike in the mills?"), std::nullopt);
    // Two lines for two requests, the pipeline call and libraryFacts(): the search for the models
    // is repeated each time. The static files differ, as their line below appears once.
    EXPECT_EQ(log.count("error|BGE / MiniLM directories missing under " + dir.path().string()), 2u);
    EXPECT_EQ(log.count("info|KB static assets loaded: chunks=6 ms="), 1u);

    TempDir empty;
    testing::writeFullLibrary(empty / "full", chunks(2), flatIndex(2));
    // Replaces the metadata of the two chunks with an empty list. The files are all there, so this
    // counts as loaded with 0 chunks and not as unavailable, and a search in it returns nothing.
    testing::writeMetadata(empty / "full" / "chunks.meta.json", {});
    const ScopedEnvironmentVariable emptyVariable("BREVON_KB_RESOURCES", empty.path().string());
    const auto emptyRetriever = ServerRetriever::create();
    const auto none = pipeline(*emptyRetriever);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->isReady());
    EXPECT_EQ(emptyRetriever->status(), (ServerRetriever::Status{Kind::loaded, 0, ""}));
    EXPECT_TRUE(async::syncWait(none->retrieve("What caused the general strike in the mills?")).empty());
}

class ServerRetrieverModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = testing::strikeLibraryChunks(8);
        // The models need the vocabulary fixture. Without it the test is skipped, as the load it
        // checks could not succeed.
        if (!testing::writeModelLibrary(root(), library_)) GTEST_SKIP() << "WordPiece vocabulary fixture missing";
    }

    std::filesystem::path root() const { return dir_ / "kb"; }

    TempDir dir_;
    std::vector<testing::LibraryChunk> library_;
};

TEST_F(ServerRetrieverModelTest, ConcurrentFirstRequestsShareOneLoadAndFindTheChunk) {
    const ScopedEnvironmentVariable variable("BREVON_KB_RESOURCES", root().string());
    const auto retriever = ServerRetriever::create();
    const ServerLog log;
    // Sized before the threads start, so each one writes to its own element and the vector never
    // moves. No lock is needed, and the results are read after the joins.
    std::vector<std::optional<retrieval::Retriever>> results(3);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs; the rest is shared by reference.
        threads.emplace_back([&, t] { results[t] = pipeline(*retriever); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value());
        EXPECT_NE(result->embedder, nullptr);
        EXPECT_NE(result->reranker, nullptr);
    }
    // Three threads ask at the same time, yet each load line appears once: the late ones wait for
    // the first load and get its result.
    EXPECT_EQ(log.count("KB static assets loaded: chunks=8"), 1u) << log.text();
    EXPECT_EQ(log.count("info|embedder + reranker lazy-loaded ms="), 1u) << log.text();
    // The pipeline holds the reranker through a more general type, so a cast is needed to reach
    // precomputedValidated(). It gives null if another kind of reranker was built, which the
    // ASSERT catches.
    const auto reranker = std::dynamic_pointer_cast<retrieval::MiniLMReranker>(results[0]->reranker);
    ASSERT_NE(reranker, nullptr);
    EXPECT_EQ(reranker->precomputedValidated(), true);

    // Asks with a chunk's own text, so that chunk should be found. Titles are numbered from 0 like
    // the vector, so library_[2] must appear as "Title 2".
    const std::optional<std::string> block = retriever->libraryFacts(library_[2].text);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->rfind("Library facts \u2014 historical evidence", 0), 0u);
    EXPECT_NE(block->find("Title 2 \u2014 Author 2: " + library_[2].text), std::string::npos) << *block;
}

}  // namespace
}  // namespace brevon::serve
