#pragma once

// Streamed answers of the generating routes: server-sent events of chat-completion chunks for
// /v1/chat/completions, JSON lines for /api/chat and /api/generate.
//
// A stream is made only after its request holds its gate slot and has its plan, so overload and a
// conversation without a user message are real error answers; the generation runs in the body, after the
// head. The body records usage and the audit line once its last piece is handed to the connection.

#include <cstdint>
#include <memory>
#include <string>

#include "BrevonEval/gateway/inference_queue.h"
#include "BrevonEval/gateway/ollama_wire.h"
#include "BrevonEval/serve/request_audit.h"
#include "support/http/message.h"

namespace brevon::state {
class ServerStateStore;
}

namespace brevon::serve {

// The text of every streamed chunk and line: compact JSON, members in order, "/" written "\/".
std::string encodeStreamed(const json::Json& value);

// "data: " + chunk + "\n\n", one write. Throws http::StreamClosed when the client is gone.
void writeServerSentEvent(http::StreamWriter& writer, const gateway::ChatCompletionChunk& chunk);
// line + "\n", one write.
void writeJSONLine(http::StreamWriter& writer, const json::Json& line);

// What a streamed body runs with: the held slot, the plan, and where usage and the audit line go.
struct StreamJob {
    std::shared_ptr<gateway::InferenceQueue::Admission> admission;
    gateway::InferenceQueue::GenerationPlan plan;
    RequestAuditContext context;
    std::shared_ptr<state::ServerStateStore> stateStore;
    std::shared_ptr<audit::AuditLogger> auditLogger;
};

enum class OllamaStream { chat, generate };

http::Response makeChatCompletionStreamResponse(StreamJob job);
http::Response makeOllamaStreamResponse(StreamJob job, OllamaStream kind);

}  // namespace brevon::serve
