/*
 * Drives a TokenIterator until it runs out, draws a stop token or is stopped from outside, either
 * on a detached thread that feeds an AsyncStream or on the caller's thread with a callback per
 * token. The streaming entry points lead to startLoop, which moves everything the loop needs into
 * the thread; runLoop then draws the tokens and lets a handler turn them into events.
 * GenerationTask is the state shared by that thread, the stream's termination callback and the
 * caller, carrying cancellation in and completion out. The synchronous entry points lead to
 * runSynchronous, whose result makeResult or makeInfo converts.
 */
#include "model-runtime/generation/generate.h"

#include <chrono>
#include <thread>

#include "model-runtime/generation/message_generator.h"
#include "model-runtime/tools/tool_call_processor.h"
#include "tensor/eval.h"

namespace brevon::generation {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Text chunks and tool calls.
class TextToolHandler {
public:
    using Event = Generation;

    TextToolHandler(std::shared_ptr<const Tokenizer> tokenizer, tools::ToolCallFormat format)
        : detokenizer_(std::move(tokenizer)), toolCallProcessor_(format) {}

    // False when the consumer has terminated the stream.
    bool onToken(TokenId token, const AsyncStream<Event>::Continuation& out) {
        detokenizer_.append(token);
        auto text = detokenizer_.next();
        // No text yet is not a reason to stop; the token stays in the detokenizer and true keeps
        // the loop running.
        if (!text) return true;
        if (auto passed = toolCallProcessor_.processChunk(std::move(*text))) {
            if (out.yield(Generation::chunk(std::move(*passed))) == YieldResult::terminated) return false;
        }
        auto& calls = toolCallProcessor_.toolCalls();
        // The text that passed through goes out before the call. Taking the call off the list
        // keeps onEnd from sending it a second time.
        if (!calls.empty()) {
            tools::ToolCall call = std::move(calls.back());
            calls.pop_back();
            if (out.yield(Generation::toolCall(std::move(call))) == YieldResult::terminated) return false;
        }
        return true;
    }

    // Calls still held once generation has ended, in order.
    void onEnd(const AsyncStream<Event>::Continuation& out) {
        // Must come before the list is read, since the processor learns only here that no more
        // text will follow. runLoop calls onEnd whatever the stop reason, so after a cancelled
        // stream the first yield reports terminated and the rest is dropped.
        toolCallProcessor_.processEOS();
        for (auto& call : toolCallProcessor_.toolCalls()) {
            if (out.yield(Generation::toolCall(std::move(call))) == YieldResult::terminated) break;
        }
        toolCallProcessor_.toolCalls().clear();
    }

    static Event info(const GenerateCompletionInfo& info) { return Generation::info(info); }
    // Read at compile time by runLoop: a stop token is handed to onToken only when this is true,
    // so its text never enters the chunks.
    static constexpr bool kRaw = false;

private:
    NaiveStreamingDetokenizer detokenizer_;
    tools::ToolCallProcessor toolCallProcessor_;
};

// Token ids as they come.
class RawHandler {
public:
    using Event = TokenGeneration;

    bool onToken(TokenId token, const AsyncStream<Event>::Continuation& out) {
        return out.yield(TokenGeneration::token(token)) == YieldResult::enqueued;
    }
    void onEnd(const AsyncStream<Event>::Continuation&) {}

    static Event info(const GenerateCompletionInfo& info) { return TokenGeneration::info(info); }
    static constexpr bool kRaw = true;
};

// Order within one pass matters: draw, check cancellation, take the time, test for stop, then
// count and emit. A token drawn after cancellation is discarded uncounted, and a stop token still
// closes the prompt timing when it is the first one drawn.
template <class Handler>
void runLoop(int promptTokenCount, const ModelGenerationSettings& configuration, const Tokenizer& tokenizer,
             TokenIterator& iterator, Handler& handler, bool includeStopToken,
             const typename AsyncStream<typename Handler::Event>::Continuation& out,
             const CancellationToken& cancellation) {
    auto start = Clock::now();
    const auto stopSet = stopTokenIds(configuration, tokenizer);
    // The unknown token ends generation just like a stop token, and is reported as stop.
    const auto unknown = tokenizer.unknownTokenId();
    double promptTime = 0;
    int generated = 0;
    std::optional<GenerateStopReason> reason;
    for (;;) {
        auto token = iterator.next();
        if (!token) break;
        if (cancellation.isCancelled()) {
            reason = GenerateStopReason::cancelled;
            break;
        }
        // Zero means that no token has arrived yet. The first token closes the prompt phase and
        // restarts the clock, so the generation time covers only what follows it.
        if (promptTime == 0) {
            promptTime = secondsSince(start);
            start = Clock::now();
        }
        if ((unknown && *token == *unknown) || stopSet.count(*token)) {
            reason = GenerateStopReason::stop;
            // The stop token is counted here because the break skips the normal count below. For
            // example, five ordinary tokens and then a stop token give 6 with includeStopToken and
            // 5 without.
            if (includeStopToken) {
                ++generated;
                if constexpr (Handler::kRaw) {
                    if (!handler.onToken(*token, out)) reason = GenerateStopReason::cancelled;
                }
            }
            break;
        }
        ++generated;
        if (!handler.onToken(*token, out)) {
            reason = GenerateStopReason::cancelled;
            break;
        }
    }
    // No reason by now means the iterator ended by itself. That counts as length, unless a
    // cancellation arrived after the last check.
    if (!reason) reason = cancellation.isCancelled() ? GenerateStopReason::cancelled : GenerateStopReason::length;
    handler.onEnd(out);
    // Prefill ran when the iterator was built, before this clock started, so its time is added
    // here: 0.4 s of prefill and 0.1 s to the first token report 0.5 s of prompt time.
    GenerateCompletionInfo info{promptTokenCount, generated, promptTime + iterator.promptPrefillTime(),
                                secondsSince(start), *reason};
    (void)out.yield(Handler::info(info));
    tensor::synchronize();
}

// The thread is detached, so it must own all it uses: the parameters are taken by value and moved
// into the closure, and nothing refers to the caller's frame once this returns.
template <class Handler>
GenerationStream<typename Handler::Event> startLoop(int promptTokenCount, ModelGenerationSettings configuration,
                                                    std::shared_ptr<const Tokenizer> tokenizer, TokenIterator iterator,
                                                    Handler handler, bool includeStopToken,
                                                    std::optional<memory::WiredMemoryTicket> ticket) {
    using Event = typename Handler::Event;
    auto [stream, out] = AsyncStream<Event>::make();
    GenerationTask task;
    // The copy of the task shares its state with the thread, so a cancelled stream stops the loop
    // even if the caller dropped the handle. A stream that finishes normally leaves the task
    // uncancelled. This is installed before the thread starts.
    out.setOnTermination([task](StreamTermination how) {
        if (how == StreamTermination::cancelled) task.cancel();
    });
    std::thread([promptTokenCount, configuration = std::move(configuration), tokenizer = std::move(tokenizer),
                 iterator = std::move(iterator), handler = std::move(handler), includeStopToken,
                 ticket = std::move(ticket), out = out, task]() mutable {
        // Capturing by reference is fine here because body runs only inside this closure, which
        // owns the captured objects.
        auto body = [&] {
            runLoop(promptTokenCount, configuration, *tokenizer, iterator, handler, includeStopToken, out,
                    task.cancellation());
        };
        try {
            if (ticket) {
                memory::WiredMemoryTicket::withWiredLimit(*ticket, body, &task.cancellation());
            } else {
                body();
            }
            // The stream is finished before markDone, so whoever returns from wait() finds it
            // already ended. An exception from the loop becomes the stream's failure instead of
            // escaping the thread, which would terminate the process.
            out.finish();
        } catch (...) {
            out.finish(std::current_exception());
        }
        // Release the caches and the model before the task counts as done.
        { TokenIterator released = std::move(iterator); }
        task.markDone();
    }).detach();
    return {std::move(stream), std::move(task)};
}

}  // namespace

std::set<TokenId> stopTokenIds(const ModelGenerationSettings& configuration, const Tokenizer& tokenizer) {
    std::set<TokenId> ids = configuration.eosTokenIds;
    if (auto eos = tokenizer.eosTokenId()) ids.insert(*eos);
    // Strings for which the tokenizer has no id are skipped. With configured ids {2}, a tokenizer
    // end id of 2 and one extra string mapped to 7, the set is {2, 7}.
    for (const auto& text : configuration.extraEOSTokens) {
        if (auto id = tokenizer.convertTokenToId(text)) ids.insert(*id);
    }
    return ids;
}

// Copies of a task share this one state, which lives as long as its last copy; the loop thread
// holds one of its own.
GenerationTask::GenerationTask() : state_(std::make_shared<State>()) {}

void GenerationTask::wait() const {
    std::unique_lock lock(state_->mutex);
    // The predicate covers spurious wake-ups and returns at once if the loop ended before the
    // call.
    state_->doneSignal.wait(lock, [&] { return state_->done; });
}

bool GenerationTask::isDone() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

void GenerationTask::markDone() const {
    {
        // Setting the flag under the mutex keeps a waiter from missing the signal between testing
        // the flag and going to sleep. All waiters are notified because several copies of the task
        // may be waiting.
        std::lock_guard lock(state_->mutex);
        state_->done = true;
    }
    state_->doneSignal.notify_all();
}

GenerationStream<Generation> generateTask(int promptTokenCount, const ModelGenerationSettings& configuration,
                                          std::shared_ptr<const Tokenizer> tokenizer, TokenIterator iterator,
                                          std::optional<memory::WiredMemoryTicket> wiredMemoryTicket) {
    // Copies the tokenizer pointer, so this has to stay ahead of the move in the next statement.
    TextToolHandler handler(tokenizer, configuration.toolCallFormat.value_or(tools::ToolCallFormat::json));
    return startLoop(promptTokenCount, configuration, std::move(tokenizer), std::move(iterator), std::move(handler),
                     false, std::move(wiredMemoryTicket));
}

GenerationStream<TokenGeneration> generateTokenTask(int promptTokenCount, const ModelGenerationSettings& configuration,
                                                    std::shared_ptr<const Tokenizer> tokenizer, TokenIterator iterator,
                                                    bool includeStopToken,
                                                    std::optional<memory::WiredMemoryTicket> wiredMemoryTicket) {
    return startLoop(promptTokenCount, configuration, std::move(tokenizer), std::move(iterator), RawHandler{},
                     includeStopToken, std::move(wiredMemoryTicket));
}

namespace {

// Counts the tokens of this input only; tokens already held in a cache passed along with it are
// not included.
int promptCount(const LMInput& input) { return static_cast<int>(input.text.tokens.size()); }

}  // namespace

AsyncStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                 const GenerateParameters& parameters, const GenerationContext& context,
                                 std::optional<memory::WiredMemoryTicket> wiredMemoryTicket) {
    // Built here and not on the loop thread, so a prefill failure is thrown to the caller before
    // any stream exists.
    TokenIterator iterator(input, context.model, std::move(cache), parameters);
    return generate(input, context, std::move(iterator), std::move(wiredMemoryTicket));
}

AsyncStream<Generation> generate(const LMInput& input, const GenerationContext& context, TokenIterator iterator,
                                 std::optional<memory::WiredMemoryTicket> wiredMemoryTicket) {
    // Dropping the handle does not stop the loop, since the thread has its own copy; the consumer
    // can still end it through the stream.
    return generateTask(promptCount(input), context.configuration, context.tokenizer, std::move(iterator),
                        std::move(wiredMemoryTicket))
        .stream;
}

AsyncStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                            const GenerateParameters& parameters, const GenerationContext& context,
                                            bool includeStopToken,
                                            std::optional<memory::WiredMemoryTicket> wiredMemoryTicket) {
    return generateTokensTask(input, std::move(cache), parameters, context, includeStopToken,
                              std::move(wiredMemoryTicket))
        .stream;
}

GenerationStream<TokenGeneration> generateTokensTask(const LMInput& input, std::optional<KVCacheList> cache,
                                                     const GenerateParameters& parameters,
                                                     const GenerationContext& context, bool includeStopToken,
                                                     std::optional<memory::WiredMemoryTicket> wiredMemoryTicket) {
    TokenIterator iterator(input, context.model, std::move(cache), parameters);
    return generateTokenTask(promptCount(input), context.configuration, context.tokenizer, std::move(iterator),
                             includeStopToken, std::move(wiredMemoryTicket));
}

namespace {

// promptTime leaves out the prefill, which is kept separately and added by makeResult and
// makeInfo.
struct SynchronousLoopResult {
    std::vector<TokenId> generatedTokenIds;
    double promptTime = 0;
    double generateTime = 0;
    double promptPrefillTime = 0;
    GenerateStopReason stopReason = GenerateStopReason::stop;
};

// Runs entirely on the caller's thread, so an exception from the iterator or the callback goes
// straight to the caller and no partial result is returned.
SynchronousLoopResult runSynchronous(const GenerationContext& context, TokenIterator& iterator,
                                     const std::function<GenerateDisposition(const std::vector<TokenId>&)>& callback) {
    auto start = Clock::now();
    const auto stopSet = stopTokenIds(context.configuration, *context.tokenizer);
    const auto unknown = context.tokenizer->unknownTokenId();
    SynchronousLoopResult result;
    for (;;) {
        // Tested before drawing, so next() is not called again once the limit is reached.
        if (iterator.maxTokens() && iterator.tokenCount() >= *iterator.maxTokens()) {
            result.stopReason = GenerateStopReason::length;
            break;
        }
        auto token = iterator.next();
        if (!token) {
            result.stopReason = GenerateStopReason::length;
            break;
        }
        if (result.promptTime == 0) {
            result.promptTime = secondsSince(start);
            start = Clock::now();
        }
        if ((unknown && *token == *unknown) || stopSet.count(*token)) {
            result.stopReason = GenerateStopReason::stop;
            break;
        }
        // Stored before the callback runs, so the list is never empty there and the token that
        // makes the callback answer stop is kept: stopping at the third token returns three ids.
        result.generatedTokenIds.push_back(*token);
        if (callback(result.generatedTokenIds) == GenerateDisposition::stop) {
            result.stopReason = GenerateStopReason::cancelled;
            break;
        }
    }
    result.generateTime = secondsSince(start);
    tensor::synchronize();
    result.promptPrefillTime = iterator.promptPrefillTime();
    return result;
}

// The stop reason is not carried into this result; makeInfo does pass it on.
GenerateResult makeResult(const LMInput::Text& inputText, const Tokenizer& tokenizer, SynchronousLoopResult loop) {
    GenerateResult result;
    result.inputText = inputText;
    // Decoding has to come before the ids are moved out on the next line.
    result.output = tokenizer.decode(loop.generatedTokenIds);
    result.tokenIds = std::move(loop.generatedTokenIds);
    result.promptTime = loop.promptTime + loop.promptPrefillTime;
    result.generateTime = loop.generateTime;
    return result;
}

GenerateCompletionInfo makeInfo(const LMInput& input, const SynchronousLoopResult& loop) {
    return {promptCount(input), static_cast<int>(loop.generatedTokenIds.size()),
            loop.promptTime + loop.promptPrefillTime, loop.generateTime, loop.stopReason};
}

// The returned function refers to the given callback without copying it, so it must not outlive
// that callback. Its use of back() relies on runSynchronous storing the token first.
AllTokensCallback newestOnly(const NewestTokenCallback& callback) {
    return [&callback](const std::vector<TokenId>& tokens) { return callback(tokens.back()); };
}

}  // namespace

GenerateResult generate(const std::vector<TokenId>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model, std::shared_ptr<const Tokenizer> tokenizer,
                        std::optional<std::set<std::string>> extraEOSTokens, const AllTokensCallback& didGenerate) {
    Array prompt = tokenArray(promptTokens);
    // With no configured ids, the stop set comes from the tokenizer's end id and the extra
    // strings. The model pointer has been moved into the context, so later lines must use
    // context.model.
    GenerationContext context{std::move(model), std::move(tokenizer),
                              ModelGenerationSettings{{}, extraEOSTokens.value_or(std::set<std::string>{}), {}}};
    TokenIterator iterator(prompt, context.model, std::nullopt, parameters);
    auto loop = runSynchronous(context, iterator, didGenerate);
    return makeResult(LMInput::Text(prompt), *context.tokenizer, std::move(loop));
}

GenerateResult generate(const LMInput& input, const GenerateParameters& parameters, const GenerationContext& context,
                        const AllTokensCallback& didGenerate) {
    return generate(input, context, TokenIterator(input, context.model, std::nullopt, parameters), didGenerate);
}

GenerateResult generate(const LMInput& input, const GenerationContext& context, TokenIterator iterator,
                        const AllTokensCallback& didGenerate) {
    auto loop = runSynchronous(context, iterator, didGenerate);
    return makeResult(input.text, *context.tokenizer, std::move(loop));
}

GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters,
                                const GenerationContext& context, const NewestTokenCallback& didGenerate) {
    return generate(input, context, TokenIterator(input, context.model, std::nullopt, parameters), didGenerate);
}

GenerateCompletionInfo generate(const LMInput& input, const GenerationContext& context, TokenIterator iterator,
                                const NewestTokenCallback& didGenerate) {
    auto loop = runSynchronous(context, iterator, newestOnly(didGenerate));
    return makeInfo(input, loop);
}

}  // namespace brevon::generation
