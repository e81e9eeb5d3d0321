/*
 * Opens a retrieval library on demand and turns a query into a block of text facts. libraryFacts
 * waits for retrievalPipeline, runs the query on the pipeline it gets and formats the hits. The
 * pipeline call opens the index and text files inside one turn, then takes the embedder and
 * reranker from a spawned job that concurrent callers share. The loaded members and modelLoad_ are
 * touched only while turn_ is held, and status_ has a mutex of its own.
 */
#include "BrevonEval/serve/server_retriever.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>

#include "BrevonComposition/retrieval/bge_embedder.h"
#include "BrevonComposition/retrieval/bm25_index.h"
#include "BrevonComposition/retrieval/chunk_metadata.h"
#include "BrevonComposition/retrieval/ivfpq_index.h"
#include "BrevonComposition/retrieval/minilm_reranker.h"
#include "BrevonComposition/retrieval/retrieval_context.h"
#include "BrevonComposition/retrieval/text_store.h"
#include "support/files/files.h"
#include "support/logging/log.h"

namespace brevon::serve {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kFixedLibrary = "/Applications/BrevonAI.app/Contents/Resources/KBResources";

std::shared_ptr<spdlog::logger> log() { return logging::logger("com.brevonai.server", "Retrieval"); }

// Measured on the steady clock, so a change of the wall clock during a load cannot distort the
// logged duration.
double millisecondsSince(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Releases a turn of the retriever at scope exit unless released before.
struct Turn {
    // Null means the turn is not held at present, and the destructor then leaves the mutex alone.
    async::AsyncMutex* mutex;
    ~Turn() {
        if (mutex != nullptr) mutex->unlock();
    }
    // Call only while the turn is held, because the pointer is used unchecked. Clearing it keeps
    // the destructor from unlocking a second time.
    void release() {
        mutex->unlock();
        mutex = nullptr;
    }
};

}  // namespace

std::shared_ptr<ServerRetriever> ServerRetriever::shared() {
    static const std::shared_ptr<ServerRetriever> instance = create();
    return instance;
}

// The object must be owned by a shared_ptr: retrievalPipeline passes weak_from_this() to the
// loading job, which could not deliver its models through an empty weak pointer. The private
// constructor, out of reach of std::make_shared, is why new is used here.
std::shared_ptr<ServerRetriever> ServerRetriever::create() {
    return std::shared_ptr<ServerRetriever>(new ServerRetriever());
}

std::optional<fs::path> ServerRetriever::knowledgeBaseRoot() {
    const char* variable = std::getenv("BREVON_KB_RESOURCES");
    if (variable != nullptr && *variable != '\0') {
        if (files::entryExists(variable)) return fs::path(variable);
        // A variable that points nowhere is logged but not fatal; the search goes on to the fixed
        // path.
        log()->error("BREVON_KB_RESOURCES={} does not exist", variable);
    }
    if (files::entryExists(kFixedLibrary)) return fs::path(kFixedLibrary);
    return std::nullopt;
}

ServerRetriever::Status ServerRetriever::status() const {
    const std::lock_guard lock(statusGuard_);
    return status_;
}

// Runs with turn_ held by the caller, since it writes members that others read under it. Each way
// out sets the status, either loaded or unavailable with a reason.
void ServerRetriever::loadStaticAssets() {
    const auto setStatus = [this](Status status) {
        const std::lock_guard lock(statusGuard_);
        status_ = std::move(status);
    };
    const std::optional<fs::path> root = knowledgeBaseRoot();
    if (!root) {
        setStatus({Status::Kind::unavailable, 0, "KB root not found"});
        log()->error("KB root not found; brevon-app-rag will return unavailable");
        return;
    }
    const fs::path full = *root / "full";
    // Checking all the names first gives a precise reason: if only bm25.sqlite is absent, the
    // status reads "missing bm25.sqlite" and nothing has been opened.
    for (const char* name : {"ivfpq.bin", "bm25.sqlite", "text.bin", "text.offsets", "chunks.meta.json"}) {
        if (!files::entryExists(full / name)) {
            setStatus({Status::Kind::unavailable, 0, std::string("missing ") + name});
            log()->error("Missing KB asset: {}", (full / name).string());
            return;
        }
    }
    const auto started = Clock::now();
    try {
        // Everything is built in locals, so a throw at any step leaves all four members null. That
        // lets retrievalPipeline take a non-null textStore_ as proof of a complete load.
        auto ivfpq = std::make_shared<const retrieval::IVFPQIndex>(full / "ivfpq.bin");
        auto bm25 = std::make_shared<const retrieval::BM25Index>(full / "bm25.sqlite");
        auto textStore = std::make_shared<const retrieval::TextStore>(full / "text.bin", full / "text.offsets");
        auto metadata = std::make_shared<retrieval::MetadataMap>();
        for (retrieval::ChunkMetadata& record : retrieval::ChunkMetadata::loadAll(full / "chunks.meta.json")) {
            // Copied out first because the record is moved from in the next statement, while the
            // error message still needs the id.
            const std::uint32_t id = record.id;
            // A repeated id fails the whole load instead of silently dropping one of the two
            // records.
            if (!metadata->emplace(id, std::move(record)).second) {
                throw Error(ErrorKind::corruptData, "duplicate chunk id " + std::to_string(id));
            }
        }
        ivfpq_ = std::move(ivfpq);
        bm25_ = std::move(bm25);
        textStore_ = std::move(textStore);
        metadata_ = std::move(metadata);
    } catch (const std::exception& error) {
        setStatus({Status::Kind::unavailable, 0, std::string("load error: ") + error.what()});
        log()->error("KB asset load failed: {}", error.what());
        return;
    }
    setStatus({Status::Kind::loaded, static_cast<std::int64_t>(metadata_->size()), ""});
    log()->info("KB static assets loaded: chunks={} ms={}", metadata_->size(),
                retrieval::formatMilliseconds(millisecondsSince(started)));
}

// Static and given a weak pointer, so a running job does not keep the retriever alive. The other
// arguments are taken by value and live in the coroutine frame, which leaves the job independent
// of the caller that started it.
async::Task<void> ServerRetriever::loadModels(std::weak_ptr<ServerRetriever> retriever,
                                              std::shared_ptr<async::AsyncMutex> gate, fs::path root,
                                              std::int64_t chunkCount,
                                              std::shared_ptr<const retrieval::TextStore> textStore) {
    const auto started = Clock::now();
    auto embedderLoad = async::spawn(retrieval::BGEEmbedder::load(root / "bge-small"));
    auto reranker = std::make_shared<retrieval::MiniLMReranker>(root / "reranker");
    std::shared_ptr<retrieval::BGEEmbedder> embedder;
    std::string failure;
    try {
        embedder = co_await embedderLoad;
    } catch (const std::exception& error) {
        // The failure is kept as text instead of being rethrown, so control still reaches the
        // steps that clear modelLoad_ and open the gate for the waiters.
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (embedder) {
        reranker->loadPrecomputed(root / "full/reranker-vectors.bin", chunkCount);
        if (textStore) {
            std::optional<std::string> chunk0;
            try {
                // Chunk 0 serves as the sample for checking the precomputed rows. If it cannot be
                // read, the check is skipped and the load goes on.
                chunk0 = textStore->read(0);
            } catch (...) {
                chunk0.reset();
            }
            if (chunk0) {
                try {
                    auto validation = reranker->validatePrecomputed(std::move(*chunk0));
                    (void)co_await std::move(validation);
                } catch (...) {
                    // The reranker keeps its own record of whether its rows are trusted.
                }
            }
        }
    } else {
        log()->error("embedder lazy-load failed: {}", failure);
    }
    const double elapsed = millisecondsSince(started);
    // Taken now because the move below leaves embedder null.
    const bool loaded = embedder != nullptr;
    // The strong pointer keeps the retriever alive while the job waits for its turn. Waiting here
    // cannot deadlock with the callers, who give up their turn before they wait on the gate.
    if (const std::shared_ptr<ServerRetriever> self = retriever.lock()) {
        co_await self->turn_.lock();
        // Both models are published in the same turn or neither is, so a reranker is not kept
        // without its embedder.
        if (embedder) {
            self->embedder_ = std::move(embedder);
            self->reranker_ = std::move(reranker);
        }
        // Cleared after a failed load too, so a later request finds no job and may start another.
        self->modelLoad_.reset();
        self->turn_.unlock();
    }
    if (!loaded) {
        gate->unlock();
        co_return;
    }
    log()->info("embedder + reranker lazy-loaded ms={}", retrieval::formatMilliseconds(elapsed));
    gate->unlock();
}

async::Task<std::optional<retrieval::Retriever>> ServerRetriever::retrievalPipeline() {
    co_await turn_.lock();
    Turn turn{&turn_};
    // Only loadStaticAssets writes the status, so once it has failed the library is not searched
    // for again, even if the files appear later.
    if (status().kind == Status::Kind::unavailable) co_return std::nullopt;
    if (!textStore_) loadStaticAssets();
    if (!textStore_) co_return std::nullopt;

    if (!embedder_ || !reranker_) {
        // If A and B arrive together, A starts the job and stores its gate, then gives up the
        // turn. B finds modelLoad_ set and waits on the same gate without starting a second load.
        if (!modelLoad_) {
            const std::optional<fs::path> root = knowledgeBaseRoot();
            if (root && files::entryExists(*root / "bge-small") && files::entryExists(*root / "reranker")) {
                auto gate = std::make_shared<async::AsyncMutex>();
                co_await gate->lock();  // free: taken at once, held by the job until it ends
                modelLoad_ = gate;
                (void)async::spawn(loadModels(weak_from_this(), gate, *root,
                                              static_cast<std::int64_t>(metadata_->size()), textStore_));
            } else if (root) {
                log()->error("BGE / MiniLM directories missing under {}", root->string());
            }
        }
        // The copy keeps the gate alive after the job has reset modelLoad_.
        if (const std::shared_ptr<async::AsyncMutex> gate = modelLoad_) {
            // The job needs the turn to publish its models, so keeping it during the wait would
            // block both sides for good.
            turn.release();
            co_await gate->lock();
            // Unlocked at once, so that the next waiter can pass as well.
            gate->unlock();
            co_await turn_.lock();
            // Set only once the turn is held again, so the guard does not unlock a mutex it does
            // not own.
            turn.mutex = &turn_;
        }
    }
    // If the job failed or the model directories are missing, embedder_ and reranker_ are still
    // null here and the pipeline is returned all the same.
    co_return retrieval::Retriever{embedder_,
                                   ivfpq_,
                                   bm25_,
                                   reranker_,
                                   textStore_,
                                   metadata_,
                                   retrieval::ShedLevel::full,
                                   retrieval::RetrievalConfig::defaults(),
                                   retrieval::QueryRewriter()};
}

// Blocks the calling thread until the retrieval ends. An exception leaving a noexcept function
// would terminate the process, so a failure gives the same empty result as having no hits.
std::optional<std::string> ServerRetriever::libraryFacts(const std::string& query) noexcept {
    try {
        const std::optional<retrieval::Retriever> pipeline = async::syncWait(retrievalPipeline());
        if (!pipeline) return std::nullopt;
        // The turn was given back when retrievalPipeline finished, so the query itself runs
        // outside it.
        const std::vector<retrieval::Hit> hits = async::syncWait(pipeline->retrieve(query));
        if (hits.empty()) return std::nullopt;
        std::string block = retrieval::RetrievalContext::formatContext(hits);
        if (block.empty()) return std::nullopt;
        return block;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace brevon::serve
