#pragma once

// An inference engine that plays a script instead of running a model, for tests of the inference queue and
// the routes: every reply is the script's text pieces in order, each after an optional delay, and every call
// is recorded (soft-prompt switches, how each session started, when each reply ran).
//
// Generation limit: each piece counts as one generated token, so a reply stops after `maxTokens` pieces.
// Token counts (tokenCount): the number of words, a word being a maximal run of bytes that are not ASCII
// white space ("Hello, world" counts 2).
//
// Thread safety: every call may come from any thread; the records are guarded by one mutex.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BrevonEval/gateway/inference_engine.h"

namespace brevon::testing {

struct ScriptedEngineOptions {
    std::vector<std::string> pieces;
    std::chrono::milliseconds pieceDelay{0};  // before each piece
    bool repeat = false;                      // play the pieces again and again until the token limit
    std::optional<std::string> systemPrompt;  // the bundle's prompt
    bool softPromptApplied = true;            // the composed state
    bool systemPromptCache = false;           // a prebuilt cache file exists
    bool ragSystemPromptCache = false;
    bool softPromptAvailable = true;  // false: switching it on fails as a composition without embeddings does
    bool cacheUnreadable = false;     // loading a cache copy fails
    std::optional<std::size_t> failAfterPieces;  // the generation fails after this many pieces
};

class ScriptedEngine final : public gateway::InferenceEngine {
public:
    using Clock = std::chrono::steady_clock;

    struct Call {
        gateway::SessionKind kind = gateway::SessionKind::instructions;
        std::optional<std::string> instructions;
        std::vector<generation::Chat::Message> history;
        runtime::GenerateParameters parameters;
        std::string userPrompt;
        bool softPromptAtStart = false;  // the model's setting when the reply started
        bool softPromptAtEnd = false;    // and when it ended
        Clock::time_point start;
        std::optional<Clock::time_point> end;  // the reply finished, failed or was dropped
        std::size_t piecesPlayed = 0;
        // The cancellation flag handed to the reply was set when it ended (the queue may stop reading at the
        // flag before the reply looks at it again).
        bool cancelledAtEnd = false;
    };

    explicit ScriptedEngine(ScriptedEngineOptions options);

    // Replies in the order they started.
    std::vector<Call> calls() const;
    // Every setSoftPromptActive argument, in order.
    std::vector<bool> softPromptSwitches() const;
    // Switches that changed the setting while a reply with the other setting was running.
    std::size_t conflictingSwitches() const;
    bool softPromptActive() const;

    static std::int64_t countWords(std::string_view text);

    std::optional<std::string> systemPrompt() const override { return options_.systemPrompt; }
    // Adapter and additive steering at 0.5 applied; the soft prompt, system prompt and cache as scripted.
    composition::ActiveStages stages() const override;
    bool softPromptApplied() const override { return options_.softPromptApplied; }
    bool hasSystemPromptCache(bool rag) const override;
    void setSoftPromptActive(bool active) override;
    std::unique_ptr<gateway::EngineSession> sessionFromCache(bool rag,
                                                             const runtime::GenerateParameters& parameters) override;
    std::unique_ptr<gateway::EngineSession> sessionFromHistory(std::optional<std::string> instructions,
                                                               std::vector<generation::Chat::Message> history,
                                                               const runtime::GenerateParameters& parameters) override;
    std::unique_ptr<gateway::EngineSession> sessionFromInstructions(
        std::optional<std::string> instructions, const runtime::GenerateParameters& parameters) override;
    std::int64_t tokenCount(std::string_view text) const override { return countWords(text); }

private:
    class Session;
    class Reply;
    friend class Session;
    friend class Reply;

    std::unique_ptr<gateway::EngineSession> session(gateway::SessionKind kind, std::optional<std::string> instructions,
                                                    std::vector<generation::Chat::Message> history,
                                                    const runtime::GenerateParameters& parameters);
    std::size_t beginReply(Call call);
    void pieceDelivered(std::size_t index);
    void endReply(std::size_t index, bool cancelled);

    const ScriptedEngineOptions options_;
    mutable std::mutex mutex_;
    bool softPromptActive_;
    std::vector<bool> switches_;
    std::size_t conflictingSwitches_ = 0;
    std::vector<Call> calls_;
};

}  // namespace brevon::testing
