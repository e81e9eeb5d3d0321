/*
 * Runs each chat turn on a detached thread and streams its events to the caller. The calling
 * thread takes a place in the fair lock, so turns run in call order, and clearing, saving and
 * synchronizing go through the same lock. The shared state holds nothing, a message history or the
 * KV caches; a turn that finds no caches creates them, and later turns extend them. Within a turn,
 * passes repeat as long as there are tool calls to dispatch, their results forming the next
 * prompt.
 */
#include "model-runtime/generation/chat_session.h"

#include <thread>

#include "model-runtime/cache/prompt_cache.h"

namespace brevon::generation {

ChatSessionError ChatSessionError::noCacheAvailable() {
    return ChatSessionError("No KV cache is available. Call respond() or streamResponse() before saveCache(to:).");
}

// Separate from waitFor() so that one thread can take the place and another wait for it. Each
// place must be waited for and then released by unlock(), else serving_ never passes it and later
// ones wait forever.
std::uint64_t FairLock::enqueue() {
    std::lock_guard guard(mutex_);
    return next_++;
}

void FairLock::waitFor(std::uint64_t place) {
    std::unique_lock guard(mutex_);
    turn_.wait(guard, [&] { return serving_ == place; });
}

void FairLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        ++serving_;
    }
    // All waiters share one condition but each waits for its own number, so waking just one could
    // miss the thread whose turn it is.
    turn_.notify_all();
}

namespace {

// What the consumer of a turn receives of each generation event.
template <class Event>
std::optional<Event> filterEvent(const Generation& event);

template <>
std::optional<std::string> filterEvent<std::string>(const Generation& event) {
    // Text consumers get the chunks alone; other events are dropped for them.
    if (const auto* chunk = event.chunk()) return *chunk;
    return std::nullopt;
}

template <>
std::optional<Generation> filterEvent<Generation>(const Generation& event) {
    return event;
}

// The settings a turn copies when it starts.
struct TurnSettings {
    std::optional<std::string> instructions;
    GenerateParameters generateParameters;
    UserInput::Processing processing;
    std::optional<Json> additionalContext;
    std::optional<std::vector<Json>> tools;
    ToolDispatch toolDispatch;
};

// One generation pass: reads the events, passes the filtered ones on, sets tool calls aside for the
// dispatcher. Returns the set-aside calls.
template <class Event>
std::vector<tools::ToolCall> runPass(GenerationStream<Generation> generation,
                                     const typename AsyncStream<Event>::Continuation& out,
                                     const CancellationToken& turnCancelled, bool dispatching) {
    // Stays empty unless dispatching; without it, tool calls go through the filter like other
    // events, so a Generation consumer sees them and a text consumer does not.
    std::vector<tools::ToolCall> setAside;
    // A cancelled turn stops waiting for events: cancelling the stream ends the generation. The callback
    // may still run on another thread after it is removed, so it shares the stream.
    auto stream = std::make_shared<AsyncStream<Generation>>(std::move(generation.stream));
    // On a token already cancelled the callback runs here and the id is 0, which remove() ignores
    // since ids start at 1.
    const auto callback = turnCancelled.onCancel([stream] { stream->cancel(); });
    // However the pass ends (also when the generation fails mid-stream or the consumer throws), the hook
    // goes and the generation thread has let go of the caches before the turn can release the session.
    struct PassEnd {
        const CancellationToken& token;
        std::uint64_t callback;
        const GenerationTask& task;
        ~PassEnd() {
            token.remove(callback);
            task.wait();
        }
    } passEnd{turnCancelled, callback, generation.task};
    while (auto event = stream->next()) {
        if (const auto* call = event->toolCall(); call && dispatching) {
            setAside.push_back(*call);
            continue;
        }
        auto passed = filterEvent<Event>(*event);
        if (passed && out.yield(std::move(*passed)) == YieldResult::terminated) {
            stream->cancel();
            break;
        }
    }
    return setAside;
}

}  // namespace

ChatSession::ChatSession(ChatModelSource model, Options options)
    : instructions(std::move(options.instructions)),
      generateParameters(options.generateParameters),
      processing(options.processing),
      additionalContext(std::move(options.additionalContext)),
      tools(std::move(options.tools)),
      toolDispatch(std::move(options.toolDispatch)),
      model_(std::move(model)),
      state_(std::make_shared<State>()) {
    state_->cache = Empty{};
}

ChatSession::ChatSession(ChatModelSource model, std::vector<Chat::Message> history, Options options)
    : ChatSession(std::move(model), std::move(options)) {
    // Sent ahead of the first turn's message, then replaced by the caches which that turn creates.
    state_->cache = std::move(history);
}

ChatSession::ChatSession(ChatModelSource model, KVCacheList cache, Options options)
    : ChatSession(std::move(model), std::move(options)) {
    state_->cache = std::make_shared<KVCacheList>(std::move(cache));
}

template <class Event>
AsyncStream<Event> ChatSession::startTurn(Chat::Message message) {
    auto [stream, out] = AsyncStream<Event>::make();
    CancellationToken cancelled;
    // The handler also runs when the turn finishes by itself; the token is set only when the
    // consumer cancels or drops the stream.
    out.setOnTermination([cancelled](StreamTermination how) {
        if (how == StreamTermination::cancelled) cancelled.cancel();
    });
    // Copied on the calling thread, so later changes to the session's members do not reach a turn
    // already started.
    TurnSettings settings{instructions, generateParameters, processing, additionalContext, tools, toolDispatch};
    // Taken before the thread starts, since threads may begin running in any order.
    const auto place = state_->lock.enqueue();
    // Captures the shared state and not the session, so a turn can outlive the session object.
    std::thread([state = state_, model = model_, settings = std::move(settings), message = std::move(message),
                 out = out, cancelled, place]() mutable {
        state->lock.waitFor(place);
        try {
            ChatModelParts parts = model();

            std::vector<Chat::Message> messages;
            if (settings.instructions) messages.push_back(Chat::Message::system(*settings.instructions));
            std::shared_ptr<KVCacheList> caches;
            if (auto* held = std::get_if<std::shared_ptr<KVCacheList>>(&state->cache)) {
                caches = *held;
            } else {
                if (auto* history = std::get_if<std::vector<Chat::Message>>(&state->cache)) {
                    // Copied, because storing the caches below destroys the vector that history
                    // points to.
                    messages.insert(messages.end(), history->begin(), history->end());
                }
                caches = std::make_shared<KVCacheList>(parts.model->newCache(settings.generateParameters));
                state->cache = caches;
            }
            messages.push_back(std::move(message));

            const bool dispatching = static_cast<bool>(settings.toolDispatch);
            for (;;) {
                UserInput input(std::move(messages), settings.processing, settings.tools, settings.additionalContext);
                LMInput prepared = parts.processor->prepare(input);
                TokenIterator iterator(prepared, parts.model, *caches, settings.generateParameters);
                // Quantization may replace the caches in the iterator's list: keep the list it extends.
                caches = iterator.cache();
                // Taken from the iterator before it is moved away and stored before generating, so
                // a pass that fails or is cancelled still leaves these caches to the next turn.
                state->cache = caches;
                auto generation = generateTask(static_cast<int>(prepared.text.tokens.size()), parts.configuration,
                                               parts.tokenizer, std::move(iterator));
                auto calls = runPass<Event>(std::move(generation), out, cancelled, dispatching);
                if (!dispatching || calls.empty() || cancelled.isCancelled()) break;
                // The vector was moved from, so it is emptied explicitly. The caches carry the
                // earlier passes, so the next one sends just the tool results.
                messages.clear();
                // Runs on this thread with the session locked. The dispatcher must not wait on the
                // same session, for example through respond(): that turn would queue behind this
                // one and neither would end.
                for (const auto& call : calls) messages.push_back(Chat::Message::tool(settings.toolDispatch(call)));
            }
            state->lock.unlock();
            out.finish();
        } catch (...) {
            // The failure reaches the consumer through next(); an exception leaving the thread
            // would end the process.
            state->lock.unlock();
            out.finish(std::current_exception());
        }
    }).detach();
    // A structured binding is not moved implicitly on return, and the stream cannot be copied.
    return std::move(stream);
}

AsyncStream<std::string> ChatSession::streamResponse(std::string to, Chat::Message::Role role,
                                                     std::vector<UserInputImage> images,
                                                     std::vector<UserInputVideo> videos) {
    return startTurn<std::string>({role, std::move(to), std::move(images), std::move(videos)});
}

AsyncStream<Generation> ChatSession::streamDetails(std::string to, Chat::Message::Role role,
                                                   std::vector<UserInputImage> images,
                                                   std::vector<UserInputVideo> videos) {
    return startTurn<Generation>({role, std::move(to), std::move(images), std::move(videos)});
}

// Blocks until the turn ends. If it fails, next() throws and the text gathered so far is lost.
std::string ChatSession::respond(std::string to, Chat::Message::Role role, std::vector<UserInputImage> images,
                                 std::vector<UserInputVideo> videos) {
    auto stream = streamResponse(std::move(to), role, std::move(images), std::move(videos));
    std::string text;
    while (auto chunk = stream.next()) text += *chunk;
    return text;
}

// Waits for the turns already queued. The next turn makes new caches, and a history given at
// construction is not sent again.
void ChatSession::clear() {
    state_->lock.lock();
    state_->cache = Empty{};
    state_->lock.unlock();
}

// Taking the lock queues behind the turns already started, so on return they have released the
// session.
void ChatSession::synchronize() {
    state_->lock.lock();
    state_->lock.unlock();
}

void ChatSession::saveCache(const std::filesystem::path& url) {
    state_->lock.lock();
    std::shared_ptr<KVCacheList> caches;
    if (auto* held = std::get_if<std::shared_ptr<KVCacheList>>(&state_->cache)) caches = *held;
    if (!caches) {
        state_->lock.unlock();
        throw ChatSessionError::noCacheAvailable();
    }
    try {
        // Written under the lock so that no turn changes the caches meanwhile; a failure must
        // release it too, or later turns would wait forever.
        runtime::savePromptCache(url, *caches, {});
    } catch (...) {
        state_->lock.unlock();
        throw;
    }
    state_->lock.unlock();
}

}  // namespace brevon::generation
