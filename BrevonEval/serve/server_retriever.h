#pragma once

// The daemon's one retrieval library: found on disk and opened on the first request that retrieves, with the
// query embedder and the reranker loaded by one background job that concurrent first requests share.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "BrevonComposition/retrieval/retriever.h"
#include "BrevonEval/serve/library_retrieval.h"
#include "support/async/async_mutex.h"
#include "support/async/task.h"

namespace brevon::retrieval {
class BGEEmbedder;
class BM25Index;
class IVFPQIndex;
class MiniLMReranker;
class TextStore;
}  // namespace brevon::retrieval

namespace brevon::serve {

// Logs through "com.brevonai.server/Retrieval".
// Thread safety: one call at a time on the retriever (an asynchronous lock: waiters are suspended, no thread
// blocks); the static load runs inside one turn, the model load in a job of its own.
class ServerRetriever final : public LibraryRetriever, public std::enable_shared_from_this<ServerRetriever> {
public:
    struct Status {
        enum class Kind { unloaded, loaded, unavailable };
        Kind kind = Kind::unloaded;
        std::int64_t chunkCount = 0;  // loaded
        std::string reason;           // unavailable
        bool operator==(const Status&) const = default;
    };

    // The instance of the process, created on first use and never released.
    static std::shared_ptr<ServerRetriever> shared();
    // A retriever of its own (for tests); the daemon uses shared().
    static std::shared_ptr<ServerRetriever> create();

    // The library root: BREVON_KB_RESOURCES when set, not empty and something exists there, else the model
    // app's fixed library path when it exists; nothing otherwise. Looked up anew at every call.
    static std::optional<std::filesystem::path> knowledgeBaseRoot();

    // A Retriever over what is loaded, or nothing when the library is unavailable. The first call opens the
    // library; a failure switches retrieval off until the process ends. Never throws.
    async::Task<std::optional<retrieval::Retriever>> retrievalPipeline();

    Status status() const;

    // The "Library facts" block for the query, or nothing. Never throws.
    std::optional<std::string> libraryFacts(const std::string& query) noexcept override;

private:
    ServerRetriever() = default;
    void loadStaticAssets();
    static async::Task<void> loadModels(std::weak_ptr<ServerRetriever> retriever,
                                        std::shared_ptr<async::AsyncMutex> gate, std::filesystem::path root,
                                        std::int64_t chunkCount, std::shared_ptr<const retrieval::TextStore> textStore);

    async::AsyncMutex turn_;
    mutable std::mutex statusGuard_;  // status_ may be read outside a turn
    Status status_;
    std::shared_ptr<const retrieval::IVFPQIndex> ivfpq_;
    std::shared_ptr<const retrieval::BM25Index> bm25_;
    std::shared_ptr<const retrieval::TextStore> textStore_;
    std::shared_ptr<const retrieval::MetadataMap> metadata_;
    std::shared_ptr<retrieval::BGEEmbedder> embedder_;
    std::shared_ptr<retrieval::MiniLMReranker> reranker_;
    // Locked by the model-loading job while it runs; waiters lock and unlock it to wait for the job's end.
    std::shared_ptr<async::AsyncMutex> modelLoad_;
};

}  // namespace brevon::serve
