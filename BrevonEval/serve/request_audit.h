#pragma once

// What the generating handlers record of each request: the audit context made once the request has passed
// the model check, the prompt text, and the success and failure records appended through the audit logger.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "BrevonEval/gateway/inference_queue.h"
#include "BrevonEval/gateway/openai_wire.h"
#include "BrevonEval/state/admin_bodies.h"
#include "BrevonEval/state/state_records.h"

namespace brevon::audit {
class AuditLogger;
}

namespace brevon::serve {

struct RequestAuditContext {
    std::chrono::system_clock::time_point startedAt;
    std::string method = "POST";
    std::string endpoint;  // "/v1/chat/completions", "/api/chat" or "/api/generate"
    std::string model;
    std::string modelVersion;  // the running snapshot's alias, else "unknown"
    std::optional<state::AuthenticatedAPIKey> apiKey;
    std::optional<std::string> clientIP;
    std::optional<std::string> prompt;
};

// Each message as "role: content", joined with line feeds; empty for no messages.
std::string auditPromptText(const std::vector<gateway::ChatMessage>& messages);

// A success record with the result's counts; the response text is `responseOverride` when given (the
// streamed text), else the result's text. Nothing in mode "none". Never throws.
void recordAuditSuccess(const RequestAuditContext& context, const gateway::InferenceQueue::Completion& result,
                        const std::optional<std::string>& responseOverride, audit::AuditLogger& logger) noexcept;

// A failure record: an OpenAIAbort's status and code, another abort's status, anything else 500
// "generation_failed"; no counts, no response. Never throws.
void recordAuditFailure(const RequestAuditContext& context, std::exception_ptr error,
                        audit::AuditLogger& logger) noexcept;

}  // namespace brevon::serve
