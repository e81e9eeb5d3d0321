/*
 * Puts the library tokenizer behind the generation interface by forwarding calls, and reshapes
 * only the chat prompt. There, data passes through in a fixed order: the thinking switch is taken
 * out of a copy of the context, the library renders and encodes the template, the ids are cut at
 * the last reasoning opening, and a new block is appended. The loader makes the shared bridge from
 * a folder, and its task form goes through the same static function.
 */
#include "BrevonComposition/tokenizer_bridge.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "support/check.h"

namespace brevon::composition {

namespace {

constexpr const char* kEnableThinkingKey = "enable_thinking";
constexpr const char* kThinkingPrefill = "The user";

}  // namespace

TokenizerBridge::TokenizerBridge(std::shared_ptr<const tokenizers::Tokenizer> upstream)
    : upstream_(std::move(upstream)) {
    // Tests the member because the parameter has already been moved from and is null here. Every
    // method dereferences this pointer without a check of its own.
    BREVON_CHECK(upstream_, "TokenizerBridge needs a tokenizer");
}

std::vector<generation::TokenId> TokenizerBridge::encode(std::string_view text, bool addSpecialTokens) const {
    return upstream_->encode(text, addSpecialTokens);
}

std::string TokenizerBridge::decode(std::span<const generation::TokenId> tokenIds, bool skipSpecialTokens) const {
    return upstream_->decode(tokenIds, skipSpecialTokens);
}

std::optional<generation::TokenId> TokenizerBridge::convertTokenToId(std::string_view token) const {
    return upstream_->tokenToId(token);
}

std::optional<std::string> TokenizerBridge::convertIdToToken(generation::TokenId id) const {
    return upstream_->idToToken(id);
}

std::optional<std::string> TokenizerBridge::bosToken() const { return upstream_->bosToken(); }
std::optional<std::string> TokenizerBridge::eosToken() const { return upstream_->eosToken(); }
std::optional<std::string> TokenizerBridge::unknownToken() const { return upstream_->unknownToken(); }

std::vector<generation::TokenId> TokenizerBridge::applyChatTemplate(
    const std::vector<generation::Json>& messages, const std::optional<std::vector<generation::Json>>& tools,
    const std::optional<generation::Json>& additionalContext) const {
    // The switch is the bridge's alone: the template never sees it, so a template's own handling of it
    // cannot add a second block.
    std::optional<generation::Json> context = additionalContext;
    bool thinking = false;
    // A context that is absent or not an object goes to the template as it came, with thinking
    // off.
    if (context && context->is_object()) {
        auto found = context->find(kEnableThinkingKey);
        if (found != context->end()) {
            // The type test comes first because get<bool> throws on any other type; the string
            // "true" or the number 1 therefore just leaves thinking off.
            thinking = found->is_boolean() && found->get<bool>();
            // Erased whatever its value was, and only from the local copy, so the caller's context
            // keeps the key.
            context->erase(found);
        }
    }

    std::optional<nlohmann::ordered_json> toolList;
    // No tools stays an absent list, while an empty vector becomes an empty JSON array.
    if (tools) toolList = nlohmann::ordered_json(*tools);
    std::vector<generation::TokenId> ids;
    try {
        ids = upstream_->applyChatTemplate(nlohmann::ordered_json(messages), toolList, context);
    } catch (const tokenizers::TokenizerError& error) {
        // The language-model input processor falls back to plain text on exactly this error.
        if (error.kind() == tokenizers::TokenizerError::Kind::missingChatTemplate) {
            throw generation::TokenizerError::missingChatTemplate();
        }
        throw;
    }

    // Whatever the template wrote from its last reasoning-block opening on is replaced by the bridge's block.
    auto lastOpen = std::find(ids.rbegin(), ids.rend(), thinkOpenId);
    // A reverse iterator's base() points one past its element, so prev steps back onto the opening
    // itself. With ids 5, 151667, 198 the match is index 1, base() is index 2, and the erase from
    // index 1 leaves only 5.
    if (lastOpen != ids.rend()) ids.erase(std::prev(lastOpen.base()), ids.end());

    if (thinking) {
        ids.push_back(thinkOpenId);
        ids.push_back(newlineId);
        // Encoded on each call with the loaded tokenizer, unlike the three fixed ids around it. No
        // closing id follows, so generation continues inside the block.
        const auto prefill = upstream_->encode(kThinkingPrefill);
        ids.insert(ids.end(), prefill.begin(), prefill.end());
    } else {
        ids.insert(ids.end(), {thinkOpenId, newlineId, thinkCloseId, newlineId});
    }
    return ids;
}

// The path is taken by value so that the coroutine frame owns it and it cannot dangle if the
// caller's path goes away.
async::Task<loading::Tokenizer> HFTokenizerLoader::load(std::filesystem::path from) { co_return loadBridge(from); }

std::shared_ptr<const TokenizerBridge> HFTokenizerLoader::loadBridge(const std::filesystem::path& folder) {
    return std::make_shared<const TokenizerBridge>(tokenizers::Tokenizer::fromFolder(folder));
}

}  // namespace brevon::composition
