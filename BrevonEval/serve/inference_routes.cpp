/*
 * Answers the model lists and runs text generation for three request formats along one path. Each
 * generation route turns its body into a ChatCompletionRequest; generate() then checks the model,
 * takes a slot from the queue, makes a plan, and either hands the slot to a stream or completes
 * the text and formats it for the route. A RequestAuditContext is filled on the way and feeds the
 * audit line for success or failure. Usage is stored before success is logged.
 */
#include "BrevonEval/serve/inference_routes.h"

#include <chrono>

#include "BrevonEval/audit/audit_log.h"
#include "BrevonEval/gateway/auth_middleware.h"
#include "BrevonEval/gateway/inference_queue.h"
#include "BrevonEval/gateway/model_aliases.h"
#include "BrevonEval/gateway/ollama_wire.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/serve/library_retrieval.h"
#include "BrevonEval/serve/request_audit.h"
#include "BrevonEval/serve/streaming.h"
#include "BrevonEval/state/state_store.h"
#include "support/crypto/crypto.h"
#include "support/time/time.h"

namespace brevon::serve {

namespace {

using gateway::ChatCompletionRequest;
using gateway::InferenceQueue;
using http::Json;

// Selects the audited endpoint, whether retrieval runs, and the form of the answer. A new value
// needs its own branch in generate() and jsonAnswer(), where the last form is the fall-through.
enum class Route { chatCompletions, ollamaChat, ollamaGenerate };

const char* endpointOf(Route route) {
    switch (route) {
        case Route::chatCompletions:
            return "/v1/chat/completions";
        case Route::ollamaChat:
            return "/api/chat";
        case Route::ollamaGenerate:
            return "/api/generate";
    }
    // Reached only by a value outside the enum. Without a default case, compilers can warn when a
    // new route is left out of the switch.
    return "";
}

// The callback itself may be unset; that reads the same as having no running model.
std::optional<state::ModelSnapshot> snapshotOf(const InferenceServices& services) {
    return services.runningSnapshot ? services.runningSnapshot() : std::nullopt;
}

// Absent for a request without an API key; its usage is still recorded, only without a key id.
std::optional<std::string> keyIDOf(const RequestAuditContext& context) {
    return context.apiKey ? std::optional<std::string>(context.apiKey->id) : std::nullopt;
}

// Called before the slot is requested, so startedAt includes the time spent waiting in the queue.
RequestAuditContext makeContext(const http::Request& request, Route route, const ChatCompletionRequest& chat,
                                const std::optional<state::ModelSnapshot>& snapshot) {
    RequestAuditContext context;
    context.startedAt = std::chrono::system_clock::now();
    context.endpoint = endpointOf(route);
    context.model = answerModelName(chat.model, snapshot);
    // The model name repeats what the client asked for, so this field is what ties the audit line
    // to the actual weights.
    context.modelVersion = snapshot ? snapshot->alias : "unknown";
    if (const auto* key = gateway::authenticatedAPIKey(request)) context.apiKey = *key;
    context.clientIP = gateway::clientAddress(request);
    context.prompt = auditPromptText(chat.messages);
    return context;
}

// Whole seconds, as the "created" field of an OpenAI answer expects.
std::int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

http::Response jsonAnswer(Route route, const RequestAuditContext& context, const InferenceQueue::Completion& result) {
    if (route == Route::chatCompletions) {
        // The total is computed here: 12 prompt tokens and 30 completion tokens give 42.
        gateway::ChatCompletionResponse response{
            "chatcmpl-" + crypto::uuidV4(),
            "chat.completion",
            unixSeconds(),
            context.model,
            {gateway::ChatCompletionChoice{0, {"assistant", result.text}, result.finishReason}},
            {result.promptTokens, result.completionTokens, result.promptTokens + result.completionTokens}};
        return http::Response::json(response.toJson());
    }
    // The two Ollama forms use the chunk types for a whole answer: one chunk with the full text
    // and both token counts.
    const std::string now = timefmt::nowISO8601WithFractionalSeconds();
    if (route == Route::ollamaChat) {
        gateway::OllamaChatChunk chunk{context.model,
                                       now,
                                       gateway::OllamaMessage{"assistant", result.text},
                                       true,
                                       result.finishReason,
                                       std::nullopt,
                                       result.promptTokens,
                                       result.completionTokens};
        return http::Response::json(chunk.toJson());
    }
    gateway::OllamaGenerateChunk chunk{context.model,       now,          result.text,         true,
                                       result.finishReason, std::nullopt, result.promptTokens, result.completionTokens};
    return http::Response::json(chunk.toJson());
}

// Everything after the request was decoded: model check, slot, retrieval (OpenAI route only), plan, then the
// whole answer or the stream. A request refused before the model check leaves no trace; from the model
// check on, every failure leaves its audit line.
http::Response generate(const InferenceServices& services, http::Request& request, Route route,
                        ChatCompletionRequest chat, bool streamed) {
    // Read once, so that the model check, the audit context and the answer refer to the same
    // snapshot.
    const auto snapshot = snapshotOf(services);
    validateRequestedModel(chat.model, snapshot);
    RequestAuditContext context = makeContext(request, route, chat, snapshot);
    audit::AuditLogger& logger = *services.auditLogger;

    // Declared outside the try block because the slot has to outlive it; filled inside, so that a
    // failed admission is audited too.
    std::optional<InferenceQueue::Admission> admission;
    InferenceQueue::GenerationPlan plan;
    try {
        admission.emplace(services.queue->admit(request.cancellation));
        // Retrieval is admitted like generation: it runs inside the slot.
        if (route == Route::chatCompletions) {
            // Retrieval may change the messages, so the audited prompt is taken again afterwards.
            // If retrieval throws, the context still holds the prompt as it was sent.
            chat = applyRetrievalAlias(std::move(chat), *services.retriever);
            context.prompt = auditPromptText(chat.messages);
        }
        // Planned after retrieval, so that the plan covers the final messages.
        plan = admission->plan(chat);
    } catch (...) {
        recordAuditFailure(context, std::current_exception(), logger);
        throw;
    }

    if (streamed) {
        // The handler returns before the stream has ended, so the slot, plan and context move into
        // the job, along with the store and logger it needs. None of the three may be used here
        // afterwards.
        StreamJob job{std::make_shared<InferenceQueue::Admission>(std::move(*admission)), std::move(plan),
                      std::move(context), services.stateStore, services.auditLogger};
        if (route == Route::chatCompletions) return makeChatCompletionStreamResponse(std::move(job));
        return makeOllamaStreamResponse(std::move(job),
                                        route == Route::ollamaChat ? OllamaStream::chat : OllamaStream::generate);
    }

    InferenceQueue::Completion result;
    try {
        result = admission->complete(plan);
    } catch (const gateway::GenerationCancelled& cancelled) {
        // Released before the bookkeeping, so that the next request does not wait for the store
        // and the log.
        admission->release();
        // The client went away: what was produced still counts.
        try {
            // An error from the store is dropped here, so the cancellation stays the reported
            // cause: once the inner handler ends, current_exception() is the cancellation again.
            services.stateStore->recordUsage(keyIDOf(context), cancelled.promptTokens(), cancelled.completionTokens());
        } catch (...) {
        }
        recordAuditFailure(context, std::current_exception(), logger);
        throw;
    } catch (...) {
        // This kind of failure brings no token counts, so no usage is recorded.
        admission->release();
        recordAuditFailure(context, std::current_exception(), logger);
        throw;
    }
    admission->release();
    try {
        // Comes before the success line: if the save fails, the request is logged as failed and
        // does not get a success line as well.
        services.stateStore->recordUsage(keyIDOf(context), result.promptTokens, result.completionTokens);
    } catch (...) {
        recordAuditFailure(context, std::current_exception(), logger);
        throw;
    }
    recordAuditSuccess(context, result, std::nullopt, logger);
    return jsonAnswer(route, context, result);
}

http::Response listModels(const InferenceServices& services) {
    const auto snapshot = snapshotOf(services);
    gateway::OpenAIModelList list;
    // With a snapshot, the names come from the function validateRequestedModel() uses, so each
    // listed name is accepted while that snapshot runs.
    for (const std::string& name : snapshot ? gateway::modelAliases(*snapshot) : fixedModelNames()) {
        list.data.push_back(gateway::OpenAIModel{name, "model", 0, "brevon"});
    }
    return http::Response::json(list.toJson());
}

// Lists a single model under its alias, with the first 16 characters of the weights' hash as
// digest. The time is that of the call, not of the import.
http::Response ollamaTags(const InferenceServices& services) {
    const auto snapshot = snapshotOf(services);
    const std::string name = snapshot ? snapshot->alias : "brevon";
    const std::string digest = snapshot ? snapshot->modelSha256.substr(0, 16) : "brevon";
    gateway::OllamaTagsModel model{name, name,   timefmt::nowISO8601WithFractionalSeconds(),
                                   0,    digest, {"Qwen3-8B", "mlx", "qwen3", {"qwen3"}, "8B", "1bit"}};
    return http::Response::json(gateway::OllamaTagsResponse{{std::move(model)}}.toJson());
}

}  // namespace

std::vector<std::string> fixedModelNames() { return {"brevon", "brevon-latest-visible", "brevon-vantrel-8b"}; }

// Looks at neither queue nor snapshot, so it answers "ok" even when no model is loaded.
http::Response healthHandler(http::Request&) { return http::Response::json(Json{{"status", "ok"}}); }

// A missing or empty name means whatever model is running. Any other name has to equal an alias
// exactly, including case, and without a snapshot none matches.
void validateRequestedModel(const std::optional<std::string>& model,
                            const std::optional<state::ModelSnapshot>& snapshot) {
    if (!model || model->empty()) return;
    if (snapshot) {
        for (const std::string& alias : gateway::modelAliases(*snapshot)) {
            if (alias == *model) return;
        }
    }
    throw gateway::OpenAIAbort(400, "Unknown model '" + *model + "'. Use /v1/models for supported aliases.",
                               "invalid_request_error", "model_not_found");
}

// The client's own wording wins: a request for "brevon" is answered as "brevon", not with the
// longer alias of the snapshot.
std::string answerModelName(const std::optional<std::string>& requested,
                            const std::optional<state::ModelSnapshot>& snapshot) {
    if (requested) return *requested;
    if (snapshot) return snapshot->alias;
    return "brevon";
}

// Each handler captures its own copy of services, so the reference passed here need not outlive
// the call.
void registerInferenceRoutes(http::RouteGroup& api, http::RouteGroup& inference, const InferenceServices& services) {
    api.get("/v1/models", [services](http::Request&) { return listModels(services); });
    inference.post("/v1/chat/completions", [services](http::Request& request) -> http::Response {
        // Tested before decoding, so without a queue even a malformed body gets the 503.
        if (!services.queue) {
            throw gateway::OpenAIAbort(503, "Model not loaded (--skip-model-load was set).", "server_error");
        }
        auto chat = http::decodeJson(request, ChatCompletionRequest::fromJson);
        // This route streams only on request, while the two Ollama routes stream unless the body
        // says false.
        const bool streamed = chat.stream.value_or(false);
        return generate(services, request, Route::chatCompletions, std::move(chat), streamed);
    });
    api.get("/api/tags", [services](http::Request&) { return ollamaTags(services); });
    inference.post("/api/chat", [services](http::Request& request) -> http::Response {
        if (!services.queue) throw gateway::OpenAIAbort(503, "Model not loaded.", "server_error");
        const auto body = http::decodeJson(request, gateway::OllamaChatRequest::fromJson);
        return generate(services, request, Route::ollamaChat, body.chatCompletionRequest(), body.stream.value_or(true));
    });
    inference.post("/api/generate", [services](http::Request& request) -> http::Response {
        if (!services.queue) throw gateway::OpenAIAbort(503, "Model not loaded.", "server_error");
        const auto body = http::decodeJson(request, gateway::OllamaGenerateRequest::fromJson);
        // The body is converted to the common chat form, so from here on only the route value
        // tells it from a chat request.
        return generate(services, request, Route::ollamaGenerate, body.chatCompletionRequest(),
                        body.stream.value_or(true));
    });
}

}  // namespace brevon::serve
