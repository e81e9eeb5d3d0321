/*
 * Plays scripted text pieces in place of a model and records each reply. The sessionFrom methods
 * wrap a prepared Call in a Session; its reply method copies that Call, registers the copy through
 * beginReply and hands the resulting index to a Reply, which reports its pieces and its end under
 * it. Records are only ever appended, so an index stays valid. Sessions and replies refer to the
 * engine, which must outlive them.
 */
#include "tests/testing/scripted_engine.h"

#include <stdexcept>
#include <thread>

#include "BrevonComposition/composition.h"

namespace brevon::testing {

using gateway::SessionKind;

class ScriptedEngine::Reply final : public gateway::ReplyStream {
public:
    Reply(ScriptedEngine& engine, std::size_t index, int limit,
          std::shared_ptr<const http::CancellationFlag> cancellation)
        : engine_(engine), index_(index), limit_(limit), cancellation_(std::move(cancellation)) {}
    // The end is recorded here and nowhere else, so finished, failed and dropped replies are all
    // covered. A reply that has run out but is still held counts as running.
    ~Reply() override { engine_.endReply(index_, cancellation_ && cancellation_->cancelled()); }

    std::optional<std::string> next() override {
        const auto& options = engine_.options_;
        if (cancelled()) return std::nullopt;
        // Checked before the limit: with failAfterPieces 2 and a limit of 2, the third call throws
        // instead of ending the reply.
        if (options.failAfterPieces && played_ >= *options.failAfterPieces) {
            throw std::runtime_error("scripted generation failure");
        }
        // The test for an empty script also protects the modulo below from dividing by zero.
        if (played_ >= static_cast<std::size_t>(limit_) || options.pieces.empty()) return std::nullopt;
        if (!options.repeat && played_ >= options.pieces.size()) return std::nullopt;
        // The delay stands for the time of a token; a cancellation ends it early.
        const auto until = Clock::now() + options.pieceDelay;
        while (Clock::now() < until) {
            if (cancelled()) return std::nullopt;
            // Sleeping at most 2 ms at a time lets a cancellation be noticed soon, even within a
            // long delay.
            std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(2), until - Clock::now()));
        }
        // With three pieces and repeat on, the fifth call has played_ 4 and gives piece 1.
        std::string piece = options.pieces[played_ % options.pieces.size()];
        ++played_;
        engine_.pieceDelivered(index_);
        return piece;
    }

private:
    bool cancelled() const { return cancellation_ && cancellation_->cancelled(); }

    ScriptedEngine& engine_;
    std::size_t index_;
    int limit_;
    std::shared_ptr<const http::CancellationFlag> cancellation_;
    std::size_t played_ = 0;
};

// Keeps the Call as a template: each reply gets its own copy and record, and earlier prompts are
// not added to the history.
class ScriptedEngine::Session final : public gateway::EngineSession {
public:
    Session(ScriptedEngine& engine, Call call) : engine_(engine), call_(std::move(call)) {}

    SessionKind kind() const override { return call_.kind; }

    std::unique_ptr<gateway::ReplyStream> reply(std::string userPrompt,
                                                std::shared_ptr<const http::CancellationFlag> cancellation) override {
        Call call = call_;
        call.userPrompt = std::move(userPrompt);
        // Without maxTokens the limit is 1073741824 pieces, in practice none. It is read before
        // the call is moved away below.
        const int limit = call.parameters.maxTokens.value_or(1 << 30);
        const std::size_t index = engine_.beginReply(std::move(call));
        return std::make_unique<Reply>(engine_, index, limit, std::move(cancellation));
    }

private:
    ScriptedEngine& engine_;
    Call call_;
};

// Reads options_ and not the parameter, which has been moved from; options_ is declared first and
// so is ready by then.
ScriptedEngine::ScriptedEngine(ScriptedEngineOptions options)
    : options_(std::move(options)), softPromptActive_(options_.softPromptApplied) {}

// Describes the composed state from the options, so later setSoftPromptActive calls do not show
// here.
composition::ActiveStages ScriptedEngine::stages() const {
    composition::ActiveStages stages{};
    stages.adapterApplied = true;
    stages.softPromptApplied = options_.softPromptApplied;
    stages.steeringApplied = true;
    stages.steeringMode = "additive";
    stages.steeringAlpha = 0.5f;
    stages.systemPromptApplied = options_.systemPrompt.has_value();
    if (options_.systemPrompt) stages.systemPromptChars = static_cast<std::int64_t>(options_.systemPrompt->size());
    stages.systemPromptCacheLoaded = options_.systemPromptCache;
    return stages;
}

// Returns a copy made under the lock, so a test can look at it while replies still run.
std::vector<ScriptedEngine::Call> ScriptedEngine::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<bool> ScriptedEngine::softPromptSwitches() const {
    std::lock_guard lock(mutex_);
    return switches_;
}

std::size_t ScriptedEngine::conflictingSwitches() const {
    std::lock_guard lock(mutex_);
    return conflictingSwitches_;
}

bool ScriptedEngine::softPromptActive() const {
    std::lock_guard lock(mutex_);
    return softPromptActive_;
}

// Counts each step from white space, or the start, into a word, so " a\t b " gives 2 and an empty
// text 0.
std::int64_t ScriptedEngine::countWords(std::string_view text) {
    std::int64_t words = 0;
    bool inWord = false;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    return words;
}

bool ScriptedEngine::hasSystemPromptCache(bool rag) const {
    return rag ? options_.ragSystemPromptCache : options_.systemPromptCache;
}

void ScriptedEngine::setSoftPromptActive(bool active) {
    // Thrown before anything is recorded, so a refused switch leaves no trace. Switching off is
    // never refused.
    if (active && !options_.softPromptAvailable) throw composition::CompositionError::softPromptKeyMissing();
    std::lock_guard lock(mutex_);
    // Recorded even when the setting does not change.
    switches_.push_back(active);
    if (active != softPromptActive_) {
        for (const auto& call : calls_) {
            // Adds one for each running reply that started with the other setting, so a single
            // switch during two such replies adds 2.
            if (!call.end && call.softPromptAtStart != active) ++conflictingSwitches_;
        }
    }
    softPromptActive_ = active;
}

std::unique_ptr<gateway::EngineSession> ScriptedEngine::session(SessionKind kind,
                                                                std::optional<std::string> instructions,
                                                                std::vector<generation::Chat::Message> history,
                                                                const runtime::GenerateParameters& parameters) {
    // Nothing is recorded yet; a session that never replies does not appear in calls().
    Call call;
    call.kind = kind;
    call.instructions = std::move(instructions);
    call.history = std::move(history);
    call.parameters = parameters;
    return std::make_unique<Session>(*this, std::move(call));
}

std::unique_ptr<gateway::EngineSession> ScriptedEngine::sessionFromCache(
    bool rag, const runtime::GenerateParameters& parameters) {
    // Comes before the check for a cache, so it throws even when the script has none; a missing
    // cache alone gives null.
    if (options_.cacheUnreadable) throw std::runtime_error("scripted prompt cache is unreadable");
    if (!hasSystemPromptCache(rag)) return nullptr;
    return session(rag ? SessionKind::ragSystemPromptCache : SessionKind::systemPromptCache, std::nullopt, {},
                   parameters);
}

std::unique_ptr<gateway::EngineSession> ScriptedEngine::sessionFromHistory(
    std::optional<std::string> instructions, std::vector<generation::Chat::Message> history,
    const runtime::GenerateParameters& parameters) {
    return session(SessionKind::history, std::move(instructions), std::move(history), parameters);
}

std::unique_ptr<gateway::EngineSession> ScriptedEngine::sessionFromInstructions(
    std::optional<std::string> instructions, const runtime::GenerateParameters& parameters) {
    return session(SessionKind::instructions, std::move(instructions), {}, parameters);
}

// The setting is read and the record added under one lock, so no switch can fall between them and
// be missed by the conflict count.
std::size_t ScriptedEngine::beginReply(Call call) {
    std::lock_guard lock(mutex_);
    call.softPromptAtStart = softPromptActive_;
    call.start = Clock::now();
    calls_.push_back(std::move(call));
    return calls_.size() - 1;
}

void ScriptedEngine::pieceDelivered(std::size_t index) {
    std::lock_guard lock(mutex_);
    // Looked up by index each time, because a reference would dangle once another reply makes the
    // vector grow.
    ++calls_[index].piecesPlayed;
}

// Setting `end` takes the reply out of the conflict count for later switches.
void ScriptedEngine::endReply(std::size_t index, bool cancelled) {
    std::lock_guard lock(mutex_);
    calls_[index].end = Clock::now();
    calls_[index].softPromptAtEnd = softPromptActive_;
    calls_[index].cancelledAtEnd = cancelled;
}

}  // namespace brevon::testing
