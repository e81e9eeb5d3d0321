/*
 * Runs chat turns on a composed model by wrapping chat sessions in the gateway's session and
 * stream interfaces. The three session factories differ only in the starting state they pass on: a
 * copied prompt cache, earlier messages, or instructions alone. Each returns a CompositionSession,
 * whose reply() starts a turn and hands back a SessionReply that the caller pulls piece by piece.
 * The sessions share one model source, taken from the composition's container at construction.
 * Cancellation is cooperative: the flag is looked at around each pull.
 */
#include "BrevonEval/gateway/composition_engine.h"

#include "model-loading/model_container.h"
#include "model-runtime/generation/chat_session.h"
#include "support/async/task.h"

namespace brevon::gateway {

namespace {

// Pieces of one chat-session turn; dropping it cancels the turn at its next token.
class SessionReply final : public ReplyStream {
public:
    SessionReply(generation::AsyncStream<std::string> stream,
                 std::shared_ptr<const http::CancellationFlag> cancellation)
        : stream_(std::move(stream)), cancellation_(std::move(cancellation)) {}

    std::optional<std::string> next() override {
        // Looking before the pull keeps a reply that is already cancelled from waiting for one
        // more token.
        if (stopped()) return std::nullopt;
        auto piece = stream_.next();
        // The flag may be set while the pull blocks; the piece that then arrives is dropped, so
        // the caller sees the end of the reply.
        if (piece && stopped()) return std::nullopt;
        return piece;
    }

private:
    // Tests the flag and cancels the stream in one step, so next() cannot report the end while the
    // generation goes on. Without a flag it is false and the reply runs to its natural end.
    bool stopped() {
        if (!cancellation_ || !cancellation_->cancelled()) return false;
        stream_.cancel();
        return true;
    }

    generation::AsyncStream<std::string> stream_;
    std::shared_ptr<const http::CancellationFlag> cancellation_;
};

class CompositionSession final : public EngineSession {
public:
    CompositionSession(SessionKind kind, std::unique_ptr<generation::ChatSession> session)
        : kind_(kind), session_(std::move(session)) {}

    SessionKind kind() const override { return kind_; }

    std::unique_ptr<ReplyStream> reply(std::string userPrompt,
                                       std::shared_ptr<const http::CancellationFlag> cancellation) override {
        return std::make_unique<SessionReply>(session_->streamResponse(std::move(userPrompt)), std::move(cancellation));
    }

private:
    SessionKind kind_;
    std::unique_ptr<generation::ChatSession> session_;
};

generation::ChatSession::Options sessionOptions(std::optional<std::string> instructions,
                                                const runtime::GenerateParameters& parameters) {
    generation::ChatSession::Options options;
    options.instructions = std::move(instructions);
    options.generateParameters = parameters;
    // No images are ever passed; the setting is the one every session of the daemon carries.
    options.processing.resize = generation::UserInput::Processing::Size{512, 512};
    return options;
}

}  // namespace

// The source is built from the member, since the parameter has been moved from by then. This
// relies on composition_ being declared before source_.
CompositionEngine::CompositionEngine(composition::Composition composition)
    : composition_(std::move(composition)), source_(loading::chatModelSource(composition_.container)) {}

bool CompositionEngine::hasSystemPromptCache(bool rag) const {
    // Looks only at whether a path is recorded; no file is opened, so sessionFromCache() can still
    // come back empty after a true here.
    return rag ? composition_.ragSystemPromptCachePath.has_value() : composition_.systemPromptCachePath.has_value();
}

// Blocks until the switch has finished, so a session built after this call runs with the new
// setting.
void CompositionEngine::setSoftPromptActive(bool active) { async::syncWait(composition_.setSoftPromptActive(active)); }

std::unique_ptr<EngineSession> CompositionEngine::sessionFromCache(bool rag,
                                                                   const runtime::GenerateParameters& parameters) {
    auto cache = rag ? composition_.loadRagSystemPromptCacheCopy() : composition_.loadSystemPromptCacheCopy();
    if (!cache) return nullptr;
    // No instructions are passed: the cache already holds the system prompt, and giving it again
    // as text would put it into the context twice.
    auto session =
        std::make_unique<generation::ChatSession>(source_, std::move(*cache), sessionOptions(std::nullopt, parameters));
    return std::make_unique<CompositionSession>(
        rag ? SessionKind::ragSystemPromptCache : SessionKind::systemPromptCache, std::move(session));
}

std::unique_ptr<EngineSession> CompositionEngine::sessionFromHistory(std::optional<std::string> instructions,
                                                                     std::vector<generation::Chat::Message> history,
                                                                     const runtime::GenerateParameters& parameters) {
    auto session = std::make_unique<generation::ChatSession>(source_, std::move(history),
                                                             sessionOptions(std::move(instructions), parameters));
    return std::make_unique<CompositionSession>(SessionKind::history, std::move(session));
}

std::unique_ptr<EngineSession> CompositionEngine::sessionFromInstructions(
    std::optional<std::string> instructions, const runtime::GenerateParameters& parameters) {
    auto session =
        std::make_unique<generation::ChatSession>(source_, sessionOptions(std::move(instructions), parameters));
    return std::make_unique<CompositionSession>(SessionKind::instructions, std::move(session));
}

std::int64_t CompositionEngine::tokenCount(std::string_view text) const {
    return static_cast<std::int64_t>(composition_.tokenizer->encode(text).size());
}

}  // namespace brevon::gateway
