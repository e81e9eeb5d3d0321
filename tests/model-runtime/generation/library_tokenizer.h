/*
 * Adapts the tokenizer library to the interface that generation code calls, so tests can run on
 * real vocabulary files. Calls are forwarded to one shared, immutable library tokenizer; the chat
 * template path does more, converting its JSON arguments and translating one kind of error. A
 * helper hands out a single instance built from the fixtures.
 */
#pragma once

// The tokenizer library behind the generation Tokenizer interface, for tests over real tokenizer files.

#include <memory>
#include <string>

#include "model-runtime/generation/tokenizer.h"
#include "support/tokenizers/tokenizer.h"
#include "tests/testing/test_support.h"

namespace brevon::generation::testing {

// The using declarations keep the base class overloads visible, since an override declared here
// would otherwise hide the others of that name.
class LibraryTokenizer : public Tokenizer {
public:
    using Tokenizer::applyChatTemplate;
    using Tokenizer::decode;
    using Tokenizer::encode;

    explicit LibraryTokenizer(std::shared_ptr<const tokenizers::Tokenizer> tokenizer)
        : tokenizer_(std::move(tokenizer)) {}

    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const override {
        return tokenizer_->encode(text, addSpecialTokens);
    }
    std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens) const override {
        return tokenizer_->decode(ids, skipSpecialTokens);
    }
    std::optional<TokenId> convertTokenToId(std::string_view token) const override {
        return tokenizer_->tokenToId(token);
    }
    std::optional<std::string> convertIdToToken(TokenId id) const override { return tokenizer_->idToToken(id); }
    std::optional<std::string> bosToken() const override { return tokenizer_->bosToken(); }
    std::optional<std::string> eosToken() const override { return tokenizer_->eosToken(); }
    std::optional<std::string> unknownToken() const override { return tokenizer_->unknownToken(); }
    std::vector<TokenId> applyChatTemplate(const std::vector<Json>& messages,
                                           const std::optional<std::vector<Json>>& tools,
                                           const std::optional<Json>& additionalContext) const override {
        std::optional<nlohmann::ordered_json> toolList;
        // An absent tool list stays nullopt, distinct from an empty list, which becomes an empty
        // JSON array.
        if (tools) toolList = nlohmann::ordered_json(*tools);
        try {
            return tokenizer_->applyChatTemplate(nlohmann::ordered_json(messages), toolList, additionalContext);
        } catch (const tokenizers::TokenizerError& error) {
            // A missing template is reported with the interface's own error type; the bare rethrow
            // below passes other library errors on unchanged.
            if (error.kind() == tokenizers::TokenizerError::Kind::missingChatTemplate) {
                throw TokenizerError::missingChatTemplate();
            }
            throw;
        }
    }

private:
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer_;
};

// The Qwen3 tokenizer of the fixtures, loaded once per test program.
inline std::shared_ptr<const LibraryTokenizer> qwen3Tokenizer() {
    // A function-local static is initialised once even when first calls run concurrently, and if
    // loading throws, the next call tries again.
    static const auto tokenizer = std::make_shared<const LibraryTokenizer>(
        tokenizers::Tokenizer::fromFolder(brevon::testing::fixturesDir() / "tokenizer-qwen3"));
    return tokenizer;
}

}  // namespace brevon::generation::testing
