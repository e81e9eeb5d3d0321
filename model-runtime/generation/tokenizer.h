#pragma once

// The tokenizer as generation, chat sessions and model loading see it, and the loader that finds one for a
// model directory.
//
// Message maps, tool schemas and the additional context are Json objects (insertion-ordered). A message map
// holds "role" and "content".
//
// Thread safety: one Tokenizer serves every concurrent generation of a model, so implementations must allow
// all operations on several threads at once; none of them changes the tokenizer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json/json.h"

namespace brevon::generation {

using Json = brevon::json::Json;
using TokenId = std::int64_t;

class TokenizerError : public Error {
public:
    enum class Kind { missingChatTemplate };

    // "This tokenizer does not have a chat template."
    static TokenizerError missingChatTemplate();

    Kind kind() const { return kind_; }
    friend bool operator==(const TokenizerError& a, const TokenizerError& b) { return a.kind_ == b.kind_; }

private:
    TokenizerError(Kind kind, const std::string& message) : Error(ErrorKind::invalidInput, message), kind_(kind) {}
    Kind kind_;
};

class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    virtual std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const = 0;
    virtual std::string decode(std::span<const TokenId> tokenIds, bool skipSpecialTokens) const = 0;
    virtual std::optional<TokenId> convertTokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> convertIdToToken(TokenId id) const = 0;
    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    // The chat template rendered and encoded. Throws TokenizerError::missingChatTemplate when there is no
    // template; other failures pass through.
    virtual std::vector<TokenId> applyChatTemplate(const std::vector<Json>& messages,
                                                   const std::optional<std::vector<Json>>& tools,
                                                   const std::optional<Json>& additionalContext) const = 0;

    // The fixed defaults every caller uses. (An implementation that overrides the virtual forms should say
    // `using Tokenizer::encode;` and so on to keep these callable on its own type.)
    std::optional<TokenId> eosTokenId() const;
    std::optional<TokenId> unknownTokenId() const;
    std::vector<TokenId> encode(std::string_view text) const { return encode(text, true); }
    std::string decode(std::span<const TokenId> tokenIds) const { return decode(tokenIds, false); }
    std::vector<TokenId> applyChatTemplate(const std::vector<Json>& messages) const {
        return applyChatTemplate(messages, std::nullopt, std::nullopt);
    }
    std::vector<TokenId> applyChatTemplate(const std::vector<Json>& messages,
                                           const std::optional<std::vector<Json>>& tools) const {
        return applyChatTemplate(messages, tools, std::nullopt);
    }
};

// Obtains the tokenizer of a local model directory; failures (missing or malformed files) are thrown.
class TokenizerLoader {
public:
    virtual ~TokenizerLoader() = default;
    virtual std::shared_ptr<const Tokenizer> load(const std::filesystem::path& directory) const = 0;
};

// Turns the ids of a reply, appended one by one, into text chunks that never end inside a character.
class StreamingDetokenizer {
public:
    virtual ~StreamingDetokenizer() = default;
    virtual void append(TokenId token) = 0;
    // The next chunk (possibly empty), or absent while the tokens so far end inside a character.
    virtual std::optional<std::string> next() = 0;
};

// Decodes the current segment on every call and hands out the text beyond what was already handed out; a
// chunk that ends with a line feed starts a new segment from its last token, which bounds the work per
// token by the length of the current line.
class NaiveStreamingDetokenizer : public StreamingDetokenizer {
public:
    explicit NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer);

    void append(TokenId token) override { segmentTokens_.push_back(token); }
    std::optional<std::string> next() override;

    const std::vector<TokenId>& segmentTokens() const { return segmentTokens_; }
    const std::string& segment() const { return segment_; }

private:
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::vector<TokenId> segmentTokens_;
    std::string segment_;
};

// Byte offsets of the starts of the user-perceived characters (extended grapheme clusters) of UTF-8 text,
// followed by text.size().
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

}  // namespace brevon::generation
