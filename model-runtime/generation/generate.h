#pragma once

// Generation loops and their entry points.
//
// A streaming generation runs on a thread of its own that owns the token iterator (with its caches,
// sampler and processor), the detokenizer and the tool-call processor, and hands its events to the
// consumer through an unbounded AsyncStream; the loop never waits for the consumer. Every generation ends
// with one info event. Cancelling the task, or cancelling or dropping the stream, stops the loop at the
// next token; it then finishes cleanly (info event, stream finished) and releases what it holds.
//
// The synchronous entry points run the same iterator on the caller's thread with a per-token callback.
//
// Thread safety: only the model (and tokenizer) are shared between generations; each generation needs
// its own caches.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model-runtime/generation/async_stream.h"
#include "model-runtime/generation/cancellation.h"
#include "model-runtime/generation/generation_events.h"
#include "model-runtime/generation/token_iterator.h"
#include "model-runtime/memory/wired_memory.h"
#include "model-runtime/tools/tool_call_format.h"

namespace brevon::generation {

// What a generation reads of a model configuration: the stop tokens and the tool-call format.
struct ModelGenerationSettings {
    std::set<TokenId> eosTokenIds;
    std::set<std::string> extraEOSTokens;
    std::optional<tools::ToolCallFormat> toolCallFormat;  // absent: json

    // From any configuration record with these three fields.
    template <class Configuration>
    static ModelGenerationSettings of(const Configuration& configuration) {
        return {{configuration.eosTokenIds.begin(), configuration.eosTokenIds.end()},
                {configuration.extraEOSTokens.begin(), configuration.extraEOSTokens.end()},
                configuration.toolCallFormat};
    }
};

// The model, tokenizer and settings a generation runs with (the parts of a model context it uses).
struct GenerationContext {
    std::shared_ptr<LanguageModel> model;
    std::shared_ptr<const Tokenizer> tokenizer;
    ModelGenerationSettings configuration;

    // From any context record with `model`, `tokenizer` and `configuration`.
    template <class Context>
    static GenerationContext of(const Context& context) {
        return {context.model, context.tokenizer, ModelGenerationSettings::of(context.configuration)};
    }
};

// The stop set: the configuration's ids, the tokenizer's end-of-sequence id, and the ids of the extra
// end-of-sequence strings the vocabulary knows.
std::set<TokenId> stopTokenIds(const ModelGenerationSettings& configuration, const Tokenizer& tokenizer);

// The handle of a running generation loop.
class GenerationTask {
public:
    GenerationTask();

    // Asks the loop to stop at its next token.
    void cancel() const { state_->cancellation.cancel(); }
    bool isCancelled() const { return state_->cancellation.isCancelled(); }
    // Blocks until the loop has ended and its stream is finished.
    void wait() const;
    bool isDone() const;
    const CancellationToken& cancellation() const { return state_->cancellation; }

    // Used by the loop thread.
    void markDone() const;

private:
    struct State {
        CancellationToken cancellation;
        std::mutex mutex;
        std::condition_variable doneSignal;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};

template <class Event>
struct GenerationStream {
    AsyncStream<Event> stream;
    GenerationTask task;
};

// Starts the text-and-tool loop over `iterator`: chunks through a NaiveStreamingDetokenizer and a
// ToolCallProcessor in the configuration's format (json when absent) with no tool list; within the
// ticket's wired limit when given. Never fails.
GenerationStream<Generation> generateTask(int promptTokenCount, const ModelGenerationSettings& configuration,
                                          std::shared_ptr<const Tokenizer> tokenizer, TokenIterator iterator,
                                          std::optional<memory::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);

// The raw loop: token ids; with includeStopToken the stop token is emitted and counted. Never fails.
GenerationStream<TokenGeneration> generateTokenTask(
    int promptTokenCount, const ModelGenerationSettings& configuration, std::shared_ptr<const Tokenizer> tokenizer,
    TokenIterator iterator, bool includeStopToken,
    std::optional<memory::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);

// Streaming entry points. Those that take parameters build the iterator (and prefill) on the calling
// thread and throw what the prefill throws; those without "Task" drop the task handle (the loop runs to
// its end).
AsyncStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                 const GenerateParameters& parameters, const GenerationContext& context,
                                 std::optional<memory::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);
AsyncStream<Generation> generate(const LMInput& input, const GenerationContext& context, TokenIterator iterator,
                                 std::optional<memory::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);
AsyncStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                            const GenerateParameters& parameters, const GenerationContext& context,
                                            bool includeStopToken,
                                            std::optional<memory::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);
GenerationStream<TokenGeneration> generateTokensTask(
    const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
    const GenerationContext& context, bool includeStopToken,
    std::optional<memory::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);

// Synchronous entry points: the callback runs after every kept token, with all tokens so far or with
// the newest one; answering `stop` ends the generation (`cancelled`). The stop token is never kept.
using AllTokensCallback = std::function<GenerateDisposition(const std::vector<TokenId>&)>;
using NewestTokenCallback = std::function<GenerateDisposition(TokenId)>;

// Builds a context around the given model and tokenizer (configuration "stand-in": no ids of its own,
// the given extra end-of-sequence strings).
GenerateResult generate(const std::vector<TokenId>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model, std::shared_ptr<const Tokenizer> tokenizer,
                        std::optional<std::set<std::string>> extraEOSTokens, const AllTokensCallback& didGenerate);
GenerateResult generate(const LMInput& input, const GenerateParameters& parameters, const GenerationContext& context,
                        const AllTokensCallback& didGenerate);
GenerateResult generate(const LMInput& input, const GenerationContext& context, TokenIterator iterator,
                        const AllTokensCallback& didGenerate);
GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters,
                                const GenerationContext& context, const NewestTokenCallback& didGenerate);
GenerateCompletionInfo generate(const LMInput& input, const GenerationContext& context, TokenIterator iterator,
                                const NewestTokenCallback& didGenerate);

}  // namespace brevon::generation
