/*
 * Turns a generation job into a streamed HTTP response, either as server-sent events or as one
 * JSON object per line. Each factory moves the job into shared ownership and returns a response
 * whose body callback does the work once it is given a writer. Both bodies go through runStream,
 * which passes on fragments as they arrive, releases the admission, has the closing pieces written
 * and then records usage and the audit line. The two formats differ only in the callbacks they
 * hand to it, apart from an opening event that the chat completion stream writes beforehand.
 */
#include "BrevonEval/serve/streaming.h"

#include "BrevonEval/audit/audit_log.h"
#include "BrevonEval/state/state_store.h"
#include "support/crypto/crypto.h"
#include "support/time/time.h"

namespace brevon::serve {

namespace {

using gateway::ChatCompletionChunk;
using gateway::ChatCompletionChunkChoice;
using gateway::ChatCompletionDelta;
using gateway::InferenceQueue;

// Without an API key the usage is still recorded, just under no key id.
std::optional<std::string> keyIDOf(const RequestAuditContext& context) {
    return context.apiKey ? std::optional<std::string>(context.apiKey->id) : std::nullopt;
}

// Runs the generation of a stream with `onFragment` writing each visible fragment, then `finish` writing the
// closing pieces; records usage and the audit line. A failure leaves the failure record, and usage for what
// was produced when the client went away; it is rethrown so the body ends cut short.
template <class OnFragment, class Finish>
void runStream(StreamJob& job, OnFragment&& onFragment, Finish&& finish) {
    // Collects the whole visible text for the success audit record, since the client gets it only
    // in pieces.
    std::string sent;
    try {
        const InferenceQueue::Completion completion = job.admission->stream(job.plan, [&](const std::string& fragment) {
            sent += fragment;
            onFragment(fragment);
        });
        // Released as soon as the generation ends, so a client slow to take the closing pieces
        // does not hold the admission. If a later step throws, a handler below calls release()
        // again, so release() has to tolerate a second call.
        job.admission->release();
        finish(completion);
        // Reached only after the closing pieces are written. If that write throws, control goes to
        // the handlers and no success is recorded.
        job.stateStore->recordUsage(keyIDOf(job.context), completion.promptTokens, completion.completionTokens);
        recordAuditSuccess(job.context, completion, sent, *job.auditLogger);
    } catch (const gateway::GenerationCancelled& cancelled) {
        job.admission->release();
        try {
            job.stateStore->recordUsage(keyIDOf(job.context), cancelled.promptTokens(), cancelled.completionTokens());
        } catch (...) {
        }
        recordAuditFailure(job.context, std::current_exception(), *job.auditLogger);
        throw;
    } catch (...) {
        // Other failures carry no token counts, so they leave an audit record but no usage.
        job.admission->release();
        recordAuditFailure(job.context, std::current_exception(), *job.auditLogger);
        throw;
    }
}

}  // namespace

// Both framings below rely on the result holding no raw line break, since a newline ends a field
// of an event and also a JSON line.
std::string encodeStreamed(const json::Json& value) { return json::writeCompactEscapingSlashes(value); }

void writeServerSentEvent(http::StreamWriter& writer, const ChatCompletionChunk& chunk) {
    // The empty line made by the second newline is what ends an event; without it the client would
    // keep waiting for more fields.
    writer.write("data: " + encodeStreamed(chunk.toJson()) + "\n\n");
}

void writeJSONLine(http::StreamWriter& writer, const json::Json& line) { writer.write(encodeStreamed(line) + "\n"); }

http::Response makeChatCompletionStreamResponse(StreamJob job) {
    // The id and the creation time are fixed once, outside the body, so all the chunks of one
    // answer carry the same values.
    const std::string id = "chatcmpl-" + crypto::uuidV4();
    const auto created =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The body callback can outlive this function, so it shares ownership of the job. From here on
    // the job is reached only through this pointer, as the parameter has been moved from.
    auto shared = std::make_shared<StreamJob>(std::move(job));
    auto chunk = [id, created, model = shared->context.model](ChatCompletionDelta delta,
                                                              std::optional<std::string> finishReason) {
        return ChatCompletionChunk{id,
                                   "chat.completion.chunk",
                                   created,
                                   model,
                                   {ChatCompletionChunkChoice{0, std::move(delta), std::move(finishReason)}}};
    };
    http::Response response =
        http::Response::streaming("text/event-stream", [shared, chunk](http::StreamWriter& writer) {
            try {
                // The opening event carries the role without content; the later ones carry content
                // without a role.
                writeServerSentEvent(writer, chunk(ChatCompletionDelta{"assistant", std::nullopt}, std::nullopt));
            } catch (...) {
                shared->admission->release();  // nothing went out: no generation, no usage, no record
                throw;
            }
            runStream(
                *shared,
                [&](const std::string& fragment) {
                    writeServerSentEvent(writer, chunk(ChatCompletionDelta{std::nullopt, fragment}, std::nullopt));
                },
                [&](const InferenceQueue::Completion& completion) {
                    // An answer made of the fragments "Hel" and "lo" gives five events: the role,
                    // two with content, an empty delta with the finish reason, and the [DONE]
                    // marker.
                    writeServerSentEvent(writer, chunk(ChatCompletionDelta{}, completion.finishReason));
                    writer.write("data: [DONE]\n\n");
                });
        });
    response.headers.set("Cache-Control", "no-cache");
    response.headers.set("Connection", "keep-alive");
    return response;
}

// There is no opening line here, so the first write happens inside runStream and a failure of it
// is recorded like any other.
http::Response makeOllamaStreamResponse(StreamJob job, OllamaStream kind) {
    auto shared = std::make_shared<StreamJob>(std::move(job));
    http::Response response =
        http::Response::streaming("application/x-ndjson", [shared, kind](http::StreamWriter& writer) {
            // The reference stays valid during the run because the callback holds the shared job.
            const std::string& model = shared->context.model;
            runStream(
                *shared,
                [&](const std::string& fragment) {
                    // Taken for each line, so the timestamps advance with the stream, unlike the
                    // single creation time of a chat completion stream.
                    const std::string now = timefmt::nowISO8601WithFractionalSeconds();
                    if (kind == OllamaStream::chat) {
                        // The trailing empty fields belong to the last line, which alone carries
                        // the finish reason and the token counts.
                        gateway::OllamaChatChunk line{
                            model, now, gateway::OllamaMessage{"assistant", fragment}, false, {}, {}, {}, {}};
                        writeJSONLine(writer, line.toJson());
                    } else {
                        gateway::OllamaGenerateChunk line{model, now, fragment, false, {}, {}, {}, {}};
                        writeJSONLine(writer, line.toJson());
                    }
                },
                [&](const InferenceQueue::Completion& completion) {
                    const std::string now = timefmt::nowISO8601WithFractionalSeconds();
                    if (kind == OllamaStream::chat) {
                        // The closing chat line has no message, while the generate form below
                        // sends an empty text in that place. Both leave the field between the
                        // finish reason and the token counts unset.
                        gateway::OllamaChatChunk line{model,
                                                      now,
                                                      std::nullopt,
                                                      true,
                                                      completion.finishReason,
                                                      std::nullopt,
                                                      completion.promptTokens,
                                                      completion.completionTokens};
                        writeJSONLine(writer, line.toJson());
                    } else {
                        gateway::OllamaGenerateChunk line{model,
                                                          now,
                                                          "",
                                                          true,
                                                          completion.finishReason,
                                                          std::nullopt,
                                                          completion.promptTokens,
                                                          completion.completionTokens};
                        writeJSONLine(writer, line.toJson());
                    }
                });
        });
    response.headers.set("Cache-Control", "no-cache");
    return response;
}

}  // namespace brevon::serve
