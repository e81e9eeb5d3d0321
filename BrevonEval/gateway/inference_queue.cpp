/*
 * Carries a chat request from its messages to a counted answer. admit() takes the gate slot and
 * ties it to an Admission, plan() condenses messages, preamble and sampling fields into a
 * GenerationPlan, and run() generates for both complete() and stream(), which differ only in
 * whether a callback is passed. Inside the slot, run() nests the soft-prompt phase, the session
 * and the reply, and leaving its scope undoes them in reverse order. A cancellation flag found set
 * during a wait or a generation ends in GenerationCancelled, not in a short answer.
 */
#include "BrevonEval/gateway/inference_queue.h"

#include <limits>
#include <random>
#include <utility>

#include "BrevonComposition/think_block.h"
#include "BrevonEval/gateway/internal/soft_prompt_phases.h"
#include "BrevonEval/gateway/model_aliases.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/gateway/think_stripper.h"
#include "BrevonEval/state/state_store.h"
#include "support/check.h"
#include "support/text/trim.h"

namespace brevon::gateway {

namespace {

std::optional<std::string> joinedParagraphs(const std::optional<std::string>& first,
                                            const std::optional<std::string>& second) {
    if (first && second) return *first + "\n\n" + *second;
    return first ? first : second;
}

// Text made only of whitespace counts as absent, so a blank preamble adds no empty paragraph and
// does not rule out the prompt cache.
std::optional<std::string> trimmedOrAbsent(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = text::trimWhitespaceAndNewlines(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Negative limits and limits beyond the key/value window become the window; 0 stays 0.
int cappedTokenLimit(std::int64_t limit) {
    if (limit < 0 || limit > InferenceQueue::kMaxKVSize) return static_cast<int>(InferenceQueue::kMaxKVSize);
    return static_cast<int>(limit);
}

// Each thread has its own generator, so concurrent requests draw without a lock. The largest
// 64-bit value is left out of the range.
std::uint64_t randomSeed() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::uint64_t> draw(0, std::numeric_limits<std::uint64_t>::max() - 1);
    return draw(generator);
}

}  // namespace

GenerationCancelled::GenerationCancelled(std::int64_t promptTokens, std::int64_t completionTokens)
    : std::runtime_error("the generation was stopped because the client went away"),
      promptTokens_(promptTokens),
      completionTokens_(completionTokens) {}

// ---- InferenceQueue ----

InferenceQueue::InferenceQueue(std::shared_ptr<InferenceEngine> engine, bool allowSystemOverride,
                               std::shared_ptr<state::ServerStateStore> stateStore,
                               std::shared_ptr<ConcurrencyGate> gate)
    : engine_(std::move(engine)),
      allowSystemOverride_(allowSystemOverride),
      stateStore_(std::move(stateStore)),
      gate_(std::move(gate)),
      phases_(std::make_unique<internal::SoftPromptPhases>()) {}

InferenceQueue::~InferenceQueue() = default;

InferenceQueue::Admission InferenceQueue::admit(std::shared_ptr<const http::CancellationFlag> cancellation) const {
    // Read before the slot is taken: no Admission exists yet to give a slot back if this read
    // throws.
    std::optional<std::string> preamble = stateStore_ ? stateStore_->orgPreamble() : std::nullopt;
    if (!gate_->acquire(cancellation.get())) {
        // acquire() returns false both for a full gate and for a withdrawn waiter; the flag tells
        // them apart. If it is set, the client is gone and a 503 would reach nobody.
        if (cancellation && cancellation->cancelled()) throw GenerationCancelled(0, 0);
        throw OpenAIAbort(503, "Server is busy. Try again shortly.", "server_error", "server_overloaded", 1);
    }
    return Admission(*this, std::move(preamble), std::move(cancellation));
}

InferenceQueue::Completion InferenceQueue::complete(const ChatCompletionRequest& request,
                                                    std::shared_ptr<const http::CancellationFlag> cancellation) const {
    // The local admission holds the slot until the answer is returned, and its destructor gives it
    // back as well when planning or generating throws.
    Admission admission = admit(std::move(cancellation));
    const GenerationPlan plan = admission.plan(request);
    return admission.complete(plan);
}

InferenceQueue::Completion InferenceQueue::stream(const ChatCompletionRequest& request, const ChunkCallback& onChunk,
                                                  std::shared_ptr<const http::CancellationFlag> cancellation) const {
    Admission admission = admit(std::move(cancellation));
    const GenerationPlan plan = admission.plan(request);
    return admission.stream(plan, onChunk);
}

InferenceQueue::GenerationPlan InferenceQueue::makeGenerationPlan(const ChatCompletionRequest& request,
                                                                  const std::optional<std::string>& orgPreamble) const {
    const auto& messages = request.messages;
    std::optional<std::size_t> lastUser;
    // Counts down from the end; the decrement inside the condition keeps the unsigned index from
    // wrapping, and an empty list skips the loop.
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role == "user") {
            lastUser = i;
            break;
        }
    }
    if (!lastUser) {
        throw OpenAIAbort(400, "messages[] must contain at least one user message", "invalid_request_error");
    }

    GenerationPlan plan;
    plan.userPrompt = messages[*lastUser].content;

    std::string clientSystem;
    bool anySystem = false;
    // System messages are gathered from the whole conversation, including those after the last
    // user message, and joined in order.
    for (const auto& message : messages) {
        if (message.role != "system") continue;
        if (anySystem) clientSystem += "\n\n";
        clientSystem += message.content;
        anySystem = true;
    }
    const std::optional<std::string> clientSystemText =
        clientSystem.empty() ? std::nullopt : std::optional<std::string>(clientSystem);
    plan.systemPrompt = resolveSystemPrompt(clientSystemText, orgPreamble);

    // Only turns before the last user message become history. For user A, assistant B, user C,
    // assistant D, the prompt is C, the history is A and B, and D is left out.
    for (std::size_t i = 0; i < *lastUser; ++i) {
        if (messages[i].role == "user") {
            plan.history.push_back(generation::Chat::Message::user(messages[i].content));
        } else if (messages[i].role == "assistant") {
            plan.history.push_back(generation::Chat::Message::assistant(messages[i].content));
        }
    }

    runtime::GenerateParameters& parameters = plan.parameters;
    // max_completion_tokens wins over max_tokens whenever it is present: 100 and 500 give 100.
    // Neither gives 2048, and -1 becomes the full window of 61440.
    const std::int64_t limit = request.max_completion_tokens ? *request.max_completion_tokens
                               : request.max_tokens          ? *request.max_tokens
                                                             : kDefaultMaxTokens;
    parameters.maxTokens = cappedTokenLimit(limit);
    parameters.maxKVSize = static_cast<int>(kMaxKVSize);
    parameters.kvBits = std::nullopt;
    parameters.kvGroupSize = 64;
    parameters.quantizedKVStart = 0;
    parameters.temperature = request.temperature.value_or(0.7f);
    parameters.topP = request.top_p.value_or(1.0f);
    parameters.topK = 0;
    parameters.minP = 0.0f;
    parameters.repetitionPenalty = 1.2f;
    parameters.repetitionContextSize = 1024;
    parameters.presencePenalty = std::nullopt;
    parameters.presenceContextSize = 20;
    parameters.frequencyPenalty = std::nullopt;
    parameters.frequencyContextSize = 20;
    parameters.prefillStepSize = 512;

    // The seed is settled here even when the client sent none, so the plan records the value the
    // generation runs with.
    plan.seed = request.seed ? *request.seed : randomSeed();
    parameters.seed = plan.seed;
    // Only without client text and without a preamble is the system prompt exactly the bundle's
    // own, which buildModelInput() requires before it uses the prebuilt cache.
    plan.usesBundledSystemPrompt = !clientSystemText && !trimmedOrAbsent(orgPreamble);

    // With no model named, or an alias that accepts either state, softPromptActive stays absent
    // and effectiveSoftPrompt() falls back to the state at composition.
    if (request.model) {
        switch (softPromptRequirement(*request.model)) {
            case AliasSoftPromptRequirement::requiresOn:
                plan.softPromptActive = true;
                break;
            case AliasSoftPromptRequirement::requiresOff:
                plan.softPromptActive = false;
                break;
            case AliasSoftPromptRequirement::any:
                break;
        }
    }
    plan.requiresRAG = request.model && isRetrievalAlias(*request.model);
    return plan;
}

std::optional<std::string> InferenceQueue::resolveSystemPrompt(const std::optional<std::string>& clientSystem,
                                                               const std::optional<std::string>& orgPreamble) const {
    const std::optional<std::string> preamble = trimmedOrAbsent(orgPreamble);
    const std::optional<std::string> bundled = engine_->systemPrompt();
    std::optional<std::string> body;
    // With preamble P, bundled prompt B and client text C, the result is P, C with the override
    // and P, B, C without it. With the override but no client text, B still applies.
    if (allowSystemOverride_) {
        body = clientSystem ? clientSystem : bundled;
    } else {
        body = joinedParagraphs(bundled, clientSystem);
    }
    return joinedParagraphs(preamble, body);
}

bool InferenceQueue::effectiveSoftPrompt(const GenerationPlan& plan) const {
    return plan.softPromptActive.value_or(engine_->softPromptApplied());
}

std::unique_ptr<EngineSession> InferenceQueue::buildModelInput(const GenerationPlan& plan) const {
    // History comes first because sessionFromCache() has no way to take earlier messages; using
    // the cache here would lose them.
    if (!plan.history.empty()) {
        return engine_->sessionFromHistory(plan.systemPrompt, plan.history, plan.parameters);
    }
    if (plan.usesBundledSystemPrompt && engine_->hasSystemPromptCache(plan.requiresRAG) && effectiveSoftPrompt(plan)) {
        try {
            // A null session is not returned but falls through to the instructions below, just as
            // a failed read does.
            if (auto session = engine_->sessionFromCache(plan.requiresRAG, plan.parameters)) return session;
        } catch (const std::exception&) {
            // An unreadable cache is no error: the session starts from the prompt as text.
        }
    }
    return engine_->sessionFromInstructions(plan.systemPrompt, plan.parameters);
}

InferenceQueue::Completion InferenceQueue::finishCompletion(const GenerationPlan& plan, std::string_view text) const {
    Completion completion;
    completion.text = composition::ThinkBlock::split(text).answer;

    std::string prompt;
    // The flag, not an empty prompt, decides on the separator, so an empty first part still gets
    // its newline. System S, history A and B and user Q give four lines, counted below without any
    // chat template.
    auto append = [&prompt, first = true](const std::string& part) mutable {
        if (!first) prompt += "\n";
        prompt += part;
        first = false;
    };
    if (plan.systemPrompt) append(*plan.systemPrompt);
    for (const auto& message : plan.history) append(message.content);
    append(plan.userPrompt);

    // Both counts come from encoding text again, not from the generation, so a cancelled run can
    // be counted the same way from its partial text.
    completion.promptTokens = engine_->tokenCount(prompt);
    completion.completionTokens = engine_->tokenCount(completion.text);
    const auto& limit = plan.parameters.maxTokens;
    // With a limit of 2048, an answer of 2048 tokens reports "length" and one of 2047 reports
    // "stop".
    completion.finishReason = limit && completion.completionTokens >= *limit ? "length" : "stop";
    return completion;
}

// ---- Admission ----

InferenceQueue::Admission::Admission(const InferenceQueue& queue, std::optional<std::string> orgPreamble,
                                     std::shared_ptr<const http::CancellationFlag> cancellation)
    : queue_(&queue), orgPreamble_(std::move(orgPreamble)), cancellation_(std::move(cancellation)) {}

// Clearing the source's held_ moves the duty to release along with the slot; otherwise both
// destructors would give it back.
InferenceQueue::Admission::Admission(Admission&& other) noexcept
    : queue_(other.queue_),
      orgPreamble_(std::move(other.orgPreamble_)),
      cancellation_(std::move(other.cancellation_)),
      held_(std::exchange(other.held_, false)) {}

InferenceQueue::Admission::~Admission() { release(); }

void InferenceQueue::Admission::release() {
    // held_ is cleared before the gate is called, so an early release() followed by the destructor
    // frees the slot once.
    if (std::exchange(held_, false)) queue_->gate_->release();
}

InferenceQueue::GenerationPlan InferenceQueue::Admission::plan(const ChatCompletionRequest& request) const {
    return queue_->makeGenerationPlan(request, orgPreamble_);
}

InferenceQueue::Completion InferenceQueue::Admission::complete(const GenerationPlan& plan) {
    return run(plan, nullptr);
}

InferenceQueue::Completion InferenceQueue::Admission::stream(const GenerationPlan& plan, const ChunkCallback& onChunk) {
    return run(plan, &onChunk);
}

InferenceQueue::Completion InferenceQueue::Admission::run(const GenerationPlan& plan, const ChunkCallback* onChunk) {
    BREVON_CHECK(held_, "InferenceQueue::Admission used after release");
    const InferenceQueue& queue = *queue_;
    const bool softPrompt = queue.effectiveSoftPrompt(plan);
    // The wait for the phase happens with the gate slot already held. False means the request was
    // cancelled before generating, hence the zero counts.
    if (!queue.phases_->enter(softPrompt, cancellation_.get())) throw GenerationCancelled(0, 0);
    // Built only after enter() succeeded, so each leave() matches an entry. It is declared before
    // the session and the reply, which are therefore destroyed first, also when an exception
    // passes through.
    struct LeavePhase {
        internal::SoftPromptPhases& phases;
        ~LeavePhase() { phases.leave(); }
    } leavePhase{*queue.phases_};

    // The setting belongs to the one shared model, not to a session, so it must be in place before
    // the session is built and generation starts.
    queue.engine_->setSoftPromptActive(softPrompt);
    std::unique_ptr<EngineSession> session = queue.buildModelInput(plan);
    std::unique_ptr<ReplyStream> reply = session->reply(plan.userPrompt, cancellation_);

    std::string raw;
    StreamingThinkStripper stripper;
    auto cancelled = [&] { return cancellation_ && cancellation_->cancelled(); };
    // The counts of what was produced until the stop.
    auto stopped = [&] {
        const Completion sofar = queue.finishCompletion(plan, raw);
        return GenerationCancelled(sofar.promptTokens, sofar.completionTokens);
    };
    try {
        while (auto piece = reply->next()) {
            // raw keeps the reasoning too, since finishCompletion() splits it off itself; the
            // stripper only shapes what the callback sees.
            raw += *piece;
            if (onChunk != nullptr) {
                for (const auto& fragment : stripper.feed(*piece)) (*onChunk)(fragment);
            }
            // The client may have left during the callback, so the flag is checked again before
            // the next piece is pulled.
            if (cancelled()) break;
        }
        // Text the stripper still holds back is delivered only when the reply ended by itself.
        if (!cancelled() && onChunk != nullptr) {
            if (auto rest = stripper.flush()) (*onChunk)(*rest);
        }
    } catch (const std::exception&) {
        // A failed write or a generation cut short because the client left is the client's departure.
        if (cancelled()) throw stopped();
        throw;
    }
    // next() reports a cancellation as an ordinary end, so without this check a cut-off reply
    // would pass for a complete one.
    if (cancelled()) throw stopped();
    // Closes the stream before the final counting, so the generation is not kept open while the
    // text is encoded.
    reply.reset();
    return queue.finishCompletion(plan, raw);
}

}  // namespace brevon::gateway
