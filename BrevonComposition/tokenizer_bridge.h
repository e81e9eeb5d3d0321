#pragma once

// The tokenizer library behind the generation Tokenizer interface, and the loader that builds one for a
// model folder.
//
// The bridge forwards everything to the library's tokenizer and adds one step of prompt shaping for the
// served Qwen3 model: every rendered chat prompt ends with a reasoning block, empty ("<think>\n</think>\n")
// so the model answers at once, or opened and prefilled with "The user" when the additional context holds
// "enable_thinking" true, so the model reasons first.
//
// Thread safety: a bridge holds only the library tokenizer and changes nothing; copies share it, and every
// operation may run on several threads at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model-loading/model_factory.h"
#include "model-runtime/generation/tokenizer.h"
#include "support/async/task.h"
#include "support/tokenizers/tokenizer.h"

namespace brevon::composition {

class TokenizerBridge : public generation::Tokenizer {
public:
    // Qwen3 vocabulary ids used by the prompt shaping: "<think>", "</think>" and a single line feed.
    static constexpr generation::TokenId thinkOpenId = 151667, thinkCloseId = 151668, newlineId = 198;

    using Tokenizer::applyChatTemplate;
    using Tokenizer::decode;
    using Tokenizer::encode;

    explicit TokenizerBridge(std::shared_ptr<const tokenizers::Tokenizer> upstream);

    const std::shared_ptr<const tokenizers::Tokenizer>& upstream() const { return upstream_; }

    std::vector<generation::TokenId> encode(std::string_view text, bool addSpecialTokens) const override;
    std::string decode(std::span<const generation::TokenId> tokenIds, bool skipSpecialTokens) const override;
    std::optional<generation::TokenId> convertTokenToId(std::string_view token) const override;
    std::optional<std::string> convertIdToToken(generation::TokenId id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;

    // The chat template rendered with its generation prompt and encoded, with "enable_thinking" taken out
    // of the context (true as a boolean turns thinking on; anything else leaves it off). Everything from the
    // last thinkOpenId on is dropped and the bridge's own reasoning block appended. Throws
    // generation::TokenizerError::missingChatTemplate when the tokenizer has no template; other library
    // failures (tokenizers::TokenizerError templateError) pass through, with nothing cut or appended.
    std::vector<generation::TokenId> applyChatTemplate(
        const std::vector<generation::Json>& messages, const std::optional<std::vector<generation::Json>>& tools,
        const std::optional<generation::Json>& additionalContext) const override;

private:
    std::shared_ptr<const tokenizers::Tokenizer> upstream_;
};

// Builds a model folder's tokenizer from its local files; nothing is downloaded.
class HFTokenizerLoader : public loading::TokenizerLoader {
public:
    HFTokenizerLoader() = default;

    // A TokenizerBridge over loadBridge(from); its failures are the task's.
    async::Task<loading::Tokenizer> load(std::filesystem::path from) override;

    // The same, for callers outside a task. Throws tokenizers::TokenizerError naming the file at fault (a
    // folder without "tokenizer.json", a malformed file, an unknown tokenizer kind).
    static std::shared_ptr<const TokenizerBridge> loadBridge(const std::filesystem::path& folder);
};

}  // namespace brevon::composition
