#pragma once

// A conversation with one loaded model. Each respond / streamResponse / streamDetails call is one turn: it
// adds one message, generates the reply and streams it while it is produced. Between turns the
// conversation lives only in the model's key/value caches, so a later turn sends just its new message (and
// the instructions) and continues from the cached state.
//
// A turn runs on a thread of its own. It holds the session's lock for the whole turn (turns run in the
// order of the calls that started them) and reads the model's parts through the model source once at its
// start; prefill and generation run without any lock of the model's, so sessions on one shared model
// generate at once, each with its own caches. A consumer that cancels or drops the stream stops the turn
// at the next token; the turn then finishes, releases the lock, and the caches keep what was generated.
//
// Thread safety: the mutable settings are plain fields; a turn copies them when it starts, so a change
// affects only later turns. clear(), synchronize() and saveCache() wait for the session's lock.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "model-runtime/generation/async_stream.h"
#include "model-runtime/generation/generate.h"
#include "model-runtime/generation/generation_events.h"
#include "model-runtime/generation/user_input.h"
#include "support/error.h"

namespace brevon::generation {

// What a turn takes from the model container: copied out under the container's lock, used without it.
struct ChatModelParts {
    std::shared_ptr<LanguageModel> model;
    std::shared_ptr<const UserInputProcessor> processor;
    std::shared_ptr<const Tokenizer> tokenizer;
    ModelGenerationSettings configuration;
};

// Reads the model's parts; called once at the start of every turn, on the turn's thread. A model
// container supplies it (taking its lock only for the copy); failures end the turn.
using ChatModelSource = std::function<ChatModelParts()>;

// Runs one tool call and returns its result text, or throws.
using ToolDispatch = std::function<std::string(const tools::ToolCall&)>;

class ChatSessionError : public Error {
public:
    enum class Kind { noCacheAvailable };
    // "No KV cache is available. Call respond() or streamResponse() before saveCache(to:)."
    static ChatSessionError noCacheAvailable();
    Kind kind() const { return Kind::noCacheAvailable; }

private:
    explicit ChatSessionError(const std::string& message) : Error(ErrorKind::conflict, message) {}
};

// A lock handed to waiters in the order in which they asked for it. A place in the queue can be taken on
// one thread and waited for on another: a turn queues when it is started, so turns run in call order.
class FairLock {
public:
    void lock() { waitFor(enqueue()); }
    void unlock();
    std::uint64_t enqueue();
    void waitFor(std::uint64_t place);

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

class ChatSession {
public:
    struct Options {
        std::optional<std::string> instructions;
        GenerateParameters generateParameters;
        UserInput::Processing processing;
        std::optional<Json> additionalContext;
        std::optional<std::vector<Json>> tools;
        ToolDispatch toolDispatch;  // empty: tool calls reach the consumer of streamDetails
    };

    // A fresh conversation.
    explicit ChatSession(ChatModelSource model, Options options = {});
    // Earlier messages, given to the model with the first turn.
    ChatSession(ChatModelSource model, std::vector<Chat::Message> history, Options options = {});
    // A prebuilt cache (the session's own from now on; extended in place by its turns).
    ChatSession(ChatModelSource model, KVCacheList cache, Options options = {});

    // The text chunks of one turn; the stream ends with the turn's failure, if any.
    AsyncStream<std::string> streamResponse(std::string to, Chat::Message::Role role = Chat::Message::Role::user,
                                            std::vector<UserInputImage> images = {},
                                            std::vector<UserInputVideo> videos = {});
    // Every event of the turn: chunks, one info per generation pass, and tool calls no dispatcher took.
    AsyncStream<Generation> streamDetails(std::string to, Chat::Message::Role role = Chat::Message::Role::user,
                                          std::vector<UserInputImage> images = {},
                                          std::vector<UserInputVideo> videos = {});
    // The whole reply text of one turn; throws the turn's failure.
    std::string respond(std::string to, Chat::Message::Role role = Chat::Message::Role::user,
                        std::vector<UserInputImage> images = {}, std::vector<UserInputVideo> videos = {});

    // Forgets the conversation (instructions, parameters and tools stay).
    void clear();
    // Returns once every turn that held or waited for the lock at the time of the call has ended.
    void synchronize();
    // Writes the caches as a prompt-cache file; throws noCacheAvailable unless the conversation is in caches.
    void saveCache(const std::filesystem::path& url);

    std::optional<std::string> instructions;
    GenerateParameters generateParameters;
    UserInput::Processing processing;
    std::optional<Json> additionalContext;
    std::optional<std::vector<Json>> tools;
    ToolDispatch toolDispatch;

    // The conversation state: caches, a history not yet given to the model, or nothing.
    struct Empty {};
    using Cache = std::variant<std::shared_ptr<KVCacheList>, std::vector<Chat::Message>, Empty>;

    struct State {
        FairLock lock;
        Cache cache;  // guarded by lock
    };

private:
    template <class Event>
    AsyncStream<Event> startTurn(Chat::Message message);

    ChatModelSource model_;
    std::shared_ptr<State> state_;
};

}  // namespace brevon::generation
