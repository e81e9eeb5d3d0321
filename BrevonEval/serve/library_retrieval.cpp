/*
 * Puts library facts in front of the newest user message when a chat request names a retrieval
 * alias as its model. That message serves both as the search query and as the place of insertion.
 * A missing alias, user message or facts block hands the request back as it came, so generation
 * goes on without facts.
 */
#include "BrevonEval/serve/library_retrieval.h"

#include "BrevonEval/gateway/model_aliases.h"

namespace brevon::serve {

namespace {

class UnavailableLibrary final : public LibraryRetriever {
public:
    std::optional<std::string> libraryFacts(const std::string&) noexcept override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<LibraryRetriever> unavailableLibrary() { return std::make_shared<UnavailableLibrary>(); }

std::optional<std::string> lastUserMessageContent(const std::vector<gateway::ChatMessage>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role == "user") return it->content;
    }
    return std::nullopt;
}

std::vector<gateway::ChatMessage> injectRetrievedContext(std::vector<gateway::ChatMessage> messages,
                                                         const std::string& block) {
    if (block.empty()) return messages;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != "user") continue;
        // Earlier user turns stay as they are. With block "F" and content "Hi" the model gets
        // "/no_think\nF\n\nHi".
        it->content = "/no_think\n" + block + "\n\n" + it->content;
        break;
    }
    return messages;
}

gateway::ChatCompletionRequest applyRetrievalAlias(gateway::ChatCompletionRequest request,
                                                   LibraryRetriever& retriever) {
    if (!request.model || !gateway::isRetrievalAlias(*request.model)) return request;
    const auto query = lastUserMessageContent(request.messages);
    if (!query) return request;
    const auto block = retriever.libraryFacts(*query);
    // The messages are moved out of the request only below this line, so the early returns still
    // carry them intact.
    if (!block || block->empty()) return request;
    request.messages = injectRetrievedContext(std::move(request.messages), *block);
    return request;
}

}  // namespace brevon::serve
