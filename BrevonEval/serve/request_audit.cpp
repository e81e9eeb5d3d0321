/*
 * Turns a finished or failed generation request into one audit entry and hands it to the audit
 * logger. Both recorders start from the same context fields and then add the outcome: token counts
 * and text for a success, a status and error code for a failure. Exceptions from building or
 * writing the entry stop here, because leaving a noexcept function would end the process.
 */
#include "BrevonEval/serve/request_audit.h"

#include "BrevonEval/audit/audit_log.h"
#include "BrevonEval/gateway/openai_error.h"
#include "support/http/abort_error.h"

namespace brevon::serve {

namespace {

audit::GenerationAuditEntry entryOf(const RequestAuditContext& context) {
    audit::GenerationAuditEntry entry;
    entry.method = context.method;
    entry.endpoint = context.endpoint;
    entry.model = context.model;
    entry.modelVersion = context.modelVersion;
    if (context.apiKey) {
        entry.apiKeyID = context.apiKey->id;
        entry.apiKeyLabel = context.apiKey->label;
    }
    entry.clientIP = context.clientIP;
    entry.startedAt = context.startedAt;
    entry.prompt = context.prompt;
    return entry;
}

}  // namespace

std::string auditPromptText(const std::vector<gateway::ChatMessage>& messages) {
    std::string text;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // A user "Hi" followed by an assistant "Yo" gives "user: Hi\nassistant: Yo", with no
        // trailing line feed.
        if (i > 0) text += "\n";
        text += messages[i].role + ": " + messages[i].content;
    }
    return text;
}

void recordAuditSuccess(const RequestAuditContext& context, const gateway::InferenceQueue::Completion& result,
                        const std::optional<std::string>& responseOverride, audit::AuditLogger& logger) noexcept {
    try {
        audit::GenerationAuditEntry entry = entryOf(context);
        entry.promptTokens = result.promptTokens;
        entry.completionTokens = result.completionTokens;
        entry.status = 200;
        entry.response = responseOverride ? *responseOverride : result.text;
        logger.recordGeneration(entry);
    } catch (...) {
        // The request's outcome never depends on its audit record.
    }
}

void recordAuditFailure(const RequestAuditContext& context, std::exception_ptr error,
                        audit::AuditLogger& logger) noexcept {
    try {
        audit::GenerationAuditEntry entry = entryOf(context);
        // These defaults stand for an error of any type not caught by name below.
        entry.status = 500;
        entry.errorCode = "generation_failed";
        try {
            // Rethrowing recovers the error's type from the pointer; the inner try keeps it from
            // skipping the write that follows.
            std::rethrow_exception(error);
        } catch (const gateway::OpenAIAbort& abort) {
            entry.status = abort.status();
            entry.errorCode = abort.body().error.code;
        } catch (const http::AbortError& abort) {
            entry.status = abort.status();
            // Clears the default code, since this abort brings a status but no code.
            entry.errorCode = std::nullopt;
        } catch (...) {
        }
        logger.recordGeneration(entry);
    } catch (...) {
    }
}

}  // namespace brevon::serve
