#pragma once

// The inference queue: turns one decoded chat-completion request into one generation on the served model,
// whole or streamed, with its token counts and finish reason.
//
// A request reads the organisation preamble, takes a slot of the concurrency gate (or is refused with 503),
// builds its GenerationPlan, waits for its soft-prompt phase, switches the soft prompt, starts the chat
// session in the cheapest correct way (history, prebuilt system-prompt cache, or instructions) and
// generates. The slot is released exactly once on every path after admission.
//
// Callers that must do work inside the slot before generating (retrieval) or answer a plan error before
// their response head take an Admission first (admit()), then plan, then complete or stream; complete() and
// stream() on the queue itself do all of it in one call.
//
// Thread safety: the queue's fields never change after construction; requests run concurrently on the
// callers' threads, each with its own plan and session. The gate and the soft-prompt phases are the only
// shared state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "BrevonEval/gateway/concurrency_gate.h"
#include "BrevonEval/gateway/inference_engine.h"
#include "BrevonEval/gateway/openai_wire.h"
#include "model-runtime/generate_parameters.h"
#include "model-runtime/generation/user_input.h"
#include "support/http/message.h"

namespace brevon::state {
class ServerStateStore;
}

namespace brevon::gateway {

namespace internal {
class SoftPromptPhases;
}

// Thrown when a generation stopped because its client went away (connection closed, a write failed or timed
// out), or a waiting request was withdrawn. Carries the tokens produced until then, counted as a finished
// completion counts them (both 0 when generation had not started).
class GenerationCancelled : public std::runtime_error {
public:
    GenerationCancelled(std::int64_t promptTokens, std::int64_t completionTokens);
    std::int64_t promptTokens() const noexcept { return promptTokens_; }
    std::int64_t completionTokens() const noexcept { return completionTokens_; }

private:
    std::int64_t promptTokens_;
    std::int64_t completionTokens_;
};

class InferenceQueue {
public:
    // The key/value window; also the cap of every token limit (a limit the answer cannot reach inside the
    // window would let the generation run on once the window rotates).
    static constexpr std::int64_t kMaxKVSize = 61440;
    static constexpr std::int64_t kDefaultMaxTokens = 2048;

    struct GenerationPlan {
        std::string userPrompt;
        std::vector<generation::Chat::Message> history;
        std::optional<std::string> systemPrompt;
        bool usesBundledSystemPrompt = false;
        runtime::GenerateParameters parameters;  // parameters.seed == seed
        std::uint64_t seed = 0;
        std::optional<bool> softPromptActive;
        bool requiresRAG = false;
    };

    struct Completion {
        std::string text;  // the answer, reasoning removed
        std::int64_t promptTokens = 0;
        std::int64_t completionTokens = 0;
        std::string finishReason;  // "stop" or "length"
        bool operator==(const Completion&) const = default;
    };

    // Receives each visible fragment of a streamed answer, in order; may throw to stop the generation.
    using ChunkCallback = std::function<void(const std::string&)>;

    // A held gate slot, released when the admission is destroyed (or release() is called).
    class Admission {
    public:
        Admission(Admission&& other) noexcept;
        Admission& operator=(Admission&&) = delete;
        Admission(const Admission&) = delete;
        ~Admission();

        // The preamble read before admission.
        const std::optional<std::string>& orgPreamble() const { return orgPreamble_; }
        // makeGenerationPlan with that preamble; throws the 400 for a conversation without a user message.
        GenerationPlan plan(const ChatCompletionRequest& request) const;
        // Generates the whole answer.
        Completion complete(const GenerationPlan& plan);
        // Generates and hands each visible fragment to `onChunk`; a fragment the think stripper holds back
        // at the end is delivered before returning.
        Completion stream(const GenerationPlan& plan, const ChunkCallback& onChunk);
        // Gives the slot back now; idempotent.
        void release();

    private:
        friend class InferenceQueue;
        Admission(const InferenceQueue& queue, std::optional<std::string> orgPreamble,
                  std::shared_ptr<const http::CancellationFlag> cancellation);
        Completion run(const GenerationPlan& plan, const ChunkCallback* onChunk);

        const InferenceQueue* queue_;
        std::optional<std::string> orgPreamble_;
        std::shared_ptr<const http::CancellationFlag> cancellation_;
        bool held_ = true;
    };

    InferenceQueue(std::shared_ptr<InferenceEngine> engine, bool allowSystemOverride,
                   std::shared_ptr<state::ServerStateStore> stateStore, std::shared_ptr<ConcurrencyGate> gate);
    ~InferenceQueue();
    InferenceQueue(const InferenceQueue&) = delete;
    InferenceQueue& operator=(const InferenceQueue&) = delete;

    // Reads the preamble, then takes a slot. Throws OpenAIAbort 503 "server_overloaded" (retry after 1 s)
    // when the gate is full, and GenerationCancelled when `cancellation` was set while waiting.
    Admission admit(std::shared_ptr<const http::CancellationFlag> cancellation = nullptr) const;

    // admit, plan and generate in one call.
    Completion complete(const ChatCompletionRequest& request,
                        std::shared_ptr<const http::CancellationFlag> cancellation = nullptr) const;
    Completion stream(const ChatCompletionRequest& request, const ChunkCallback& onChunk,
                      std::shared_ptr<const http::CancellationFlag> cancellation = nullptr) const;

    // The plan of one request. Throws OpenAIAbort 400 when no message has the role "user".
    GenerationPlan makeGenerationPlan(const ChatCompletionRequest& request,
                                      const std::optional<std::string>& orgPreamble) const;
    // Preamble, then the bundle's prompt and the client's system text (or the client's alone with the
    // override), joined with blank lines; absent when nothing is left.
    std::optional<std::string> resolveSystemPrompt(const std::optional<std::string>& clientSystem,
                                                   const std::optional<std::string>& orgPreamble) const;
    // The session: from the history when there is one, else from a fresh copy of the prebuilt cache when the
    // plan uses exactly the bundle's prompt and the soft prompt is effectively on, else from instructions.
    std::unique_ptr<EngineSession> buildModelInput(const GenerationPlan& plan) const;
    // Answer (reasoning removed), token counts and finish reason of a raw generated text.
    Completion finishCompletion(const GenerationPlan& plan, std::string_view text) const;
    // The soft-prompt setting a plan runs with: its demand, else the state the model was composed in.
    bool effectiveSoftPrompt(const GenerationPlan& plan) const;

    InferenceEngine& engine() const { return *engine_; }
    ConcurrencyGate& gate() const { return *gate_; }
    bool allowSystemOverride() const { return allowSystemOverride_; }

private:
    std::shared_ptr<InferenceEngine> engine_;
    bool allowSystemOverride_;
    std::shared_ptr<state::ServerStateStore> stateStore_;
    std::shared_ptr<ConcurrencyGate> gate_;
    std::unique_ptr<internal::SoftPromptPhases> phases_;
};

}  // namespace brevon::gateway
