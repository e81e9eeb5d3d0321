#pragma once

// What the inference queue needs of the model it serves, behind a small interface: the composed model
// (CompositionEngine) in the daemon, a scripted engine in tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrevonComposition/composition.h"
#include "model-runtime/generate_parameters.h"
#include "model-runtime/generation/user_input.h"
#include "support/http/message.h"

namespace brevon::gateway {

// How a chat session started.
enum class SessionKind {
    history,               // the system prompt as instructions and earlier messages
    systemPromptCache,     // a fresh copy of the prebuilt system-prompt cache, no instructions
    ragSystemPromptCache,  // the same, from the retrieval variant of the cache
    instructions,          // the system prompt (possibly none) as instructions
};

const char* sessionKindName(SessionKind kind);

// The text pieces of one reply, in order; their concatenation is the raw reply, reasoning included.
class ReplyStream {
public:
    virtual ~ReplyStream() = default;
    // The next piece; absent at the end of the reply, and promptly (at the next token at the latest) once
    // the reply's cancellation flag is set. Throws the generation's failure.
    virtual std::optional<std::string> next() = 0;
};

class EngineSession {
public:
    virtual ~EngineSession() = default;
    virtual SessionKind kind() const = 0;
    // Starts generating the reply to one user message. Dropping the stream stops the generation.
    virtual std::unique_ptr<ReplyStream> reply(std::string userPrompt,
                                               std::shared_ptr<const http::CancellationFlag> cancellation) = 0;
};

// Thread safety: implementations serve every request of the daemon at once; each call may come from any
// handler thread.
class InferenceEngine {
public:
    virtual ~InferenceEngine() = default;

    // The bundle's own system prompt.
    virtual std::optional<std::string> systemPrompt() const = 0;
    // What composition applied (the admin status shows it).
    virtual composition::ActiveStages stages() const = 0;
    // Whether the soft prompt was installed when the model was composed.
    virtual bool softPromptApplied() const = 0;
    // Whether a prebuilt system-prompt cache file was found (`rag`: the retrieval variant).
    virtual bool hasSystemPromptCache(bool rag) const = 0;
    // Installs or removes the soft prompt on the one shared model; throws the composition's error.
    virtual void setSoftPromptActive(bool active) = 0;

    // A session on a fresh copy of the prebuilt cache; null when there is no copy to be had (no path, file
    // gone). Throws the cache reader's failure.
    virtual std::unique_ptr<EngineSession> sessionFromCache(bool rag,
                                                            const runtime::GenerateParameters& parameters) = 0;
    virtual std::unique_ptr<EngineSession> sessionFromHistory(std::optional<std::string> instructions,
                                                              std::vector<generation::Chat::Message> history,
                                                              const runtime::GenerateParameters& parameters) = 0;
    virtual std::unique_ptr<EngineSession> sessionFromInstructions(std::optional<std::string> instructions,
                                                                   const runtime::GenerateParameters& parameters) = 0;

    // Tokens of the plain encoding of `text` (no chat template, no special tokens added).
    virtual std::int64_t tokenCount(std::string_view text) const = 0;
};

}  // namespace brevon::gateway
