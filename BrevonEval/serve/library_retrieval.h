#pragma once

// The retrieval step of the two retrieval aliases on /v1/chat/completions: a "Library facts" block from the
// shared retriever in front of the last user message.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrevonEval/gateway/openai_wire.h"

namespace brevon::serve {

// The daemon's shared retriever as the handlers see it.
//
// Thread safety: called by any number of handlers at once; implementations serialise their own work.
class LibraryRetriever {
public:
    virtual ~LibraryRetriever() = default;
    // The formatted "Library facts" block of the hits for `query`; absent when the library is unavailable,
    // nothing was found or the block is empty. Never throws.
    virtual std::optional<std::string> libraryFacts(const std::string& query) noexcept = 0;
};

// A retriever whose library is unavailable: requests generate without library facts.
std::shared_ptr<LibraryRetriever> unavailableLibrary();

// The content of the last message whose role is exactly "user".
std::optional<std::string> lastUserMessageContent(const std::vector<gateway::ChatMessage>& messages);

// The messages with the last user message's content replaced by "/no_think\n" + block + "\n\n" + content.
std::vector<gateway::ChatMessage> injectRetrievedContext(std::vector<gateway::ChatMessage> messages,
                                                         const std::string& block);

// For "brevon-app-rag" and "brevon-app-rag-nosoft" only: the request with the library facts for its last
// user message in front of that message; unchanged otherwise, without a user message, or without facts.
gateway::ChatCompletionRequest applyRetrievalAlias(gateway::ChatCompletionRequest request, LibraryRetriever& retriever);

}  // namespace brevon::serve
