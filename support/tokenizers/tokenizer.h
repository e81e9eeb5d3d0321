#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/tokenizers/post_processors.h"
#include "support/tokenizers/tokenizer_error.h"

namespace brevon::jinja {
class Template;
}

namespace brevon::tokenizers {

class Model;
class Normalizer;
class PreTokenizer;
class Decoder;

// A tokenizer built from a tokenizer.json (normalizer, pre-tokenizer, model, post-processor, decoder and
// added tokens), with the special tokens and chat template of its tokenizer_config.json.
//
// Thread safety: immutable after construction; every operation may run on several threads at once.
class Tokenizer {
public:
    // Loads a model folder: "tokenizer.json" (required), "tokenizer_config.json" (optional), and the chat
    // template from "chat_template.jinja", else the "chat_template" of "chat_template.json", else that of
    // tokenizer_config.json (a string, or a list of {"name", "template"} of which "default" is used).
    // Throws TokenizerError naming the file at fault.
    static std::shared_ptr<const Tokenizer> fromFolder(const std::filesystem::path& folder);

    // Builds a tokenizer from parsed files; `tokenizerConfig` may be null. Throws TokenizerError.
    static std::shared_ptr<const Tokenizer> fromJson(const nlohmann::json& tokenizerJson,
                                                     const nlohmann::json& tokenizerConfig,
                                                     std::optional<std::string> chatTemplate);

    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Token ids of `text`; with `addSpecialTokens` the post-processor adds its special tokens (BOS and
    // the like). Added tokens in the text are matched before the model, longest first.
    std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens = true) const;
    // Ids and segment ids of a pair of texts (query and document), framed by the post-processor.
    Encoding encodePair(std::string_view first, std::string_view second, bool addSpecialTokens = true) const;

    // Text of `ids`; unknown ids are skipped, incomplete UTF-8 becomes U+FFFD. With `skipSpecialTokens`
    // special added tokens are left out.
    std::string decode(std::span<const std::int64_t> ids, bool skipSpecialTokens = false) const;

    std::optional<std::int64_t> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(std::int64_t id) const;
    bool isSpecialToken(std::int64_t id) const;
    // Number of distinct ids: the model's vocabulary plus added tokens outside it.
    std::size_t vocabSize() const;

    const std::optional<std::string>& bosToken() const { return bosToken_; }
    const std::optional<std::string>& eosToken() const { return eosToken_; }
    const std::optional<std::string>& unknownToken() const { return unknownToken_; }
    const std::optional<std::string>& padToken() const { return padToken_; }

    const std::optional<std::string>& chatTemplate() const { return chatTemplateSource_; }

    // Renders the chat template with "messages", "tools" (only when given), "add_generation_prompt", the
    // special token texts ("bos_token", "eos_token", "unk_token", "pad_token") and the keys of
    // `additionalContext`, which win over the others. Throws TokenizerError: missingChatTemplate when the
    // tokenizer has none, templateError when the template fails (raise_exception included).
    std::string renderChatTemplate(const nlohmann::ordered_json& messages,
                                   const std::optional<nlohmann::ordered_json>& tools = std::nullopt,
                                   const std::optional<nlohmann::ordered_json>& additionalContext = std::nullopt,
                                   bool addGenerationPrompt = true) const;
    // The rendered chat template, encoded without adding special tokens (the template writes its own).
    std::vector<std::int64_t> applyChatTemplate(
        const nlohmann::ordered_json& messages, const std::optional<nlohmann::ordered_json>& tools = std::nullopt,
        const std::optional<nlohmann::ordered_json>& additionalContext = std::nullopt,
        bool addGenerationPrompt = true) const;

private:
    struct AddedToken {
        std::string content;
        TokenId id;
        bool special, lstrip, rstrip, singleWord, normalized;
    };
    class AddedMatcher;

    Tokenizer();
    void setChatTemplate(std::string source);
    void encodeInto(std::string_view text, std::vector<TokenId>& out) const;
    void encodeText(std::string_view text, bool atStart, std::vector<TokenId>& out, void* cache) const;

    std::unique_ptr<Normalizer> normalizer_;
    std::unique_ptr<PreTokenizer> preTokenizer_;
    std::unique_ptr<Model> model_;
    std::unique_ptr<PostProcessor> postProcessor_;
    std::unique_ptr<Decoder> decoder_;
    std::vector<AddedToken> added_;
    std::unique_ptr<AddedMatcher> rawMatcher_;         // added tokens matched on the input text
    std::unique_ptr<AddedMatcher> normalizedMatcher_;  // added tokens matched after normalization
    std::unordered_map<TokenId, int> addedById_;       // id -> index into added_ (few: a map, whatever the ids)
    int addedIndex(std::int64_t id) const;             // the index of the added token of that id, or -1
    std::unordered_map<std::string, TokenId> addedByContent_;
    bool cleanUpSpaces_ = false;
    std::optional<std::string> bosToken_, eosToken_, unknownToken_, padToken_;
    std::optional<std::string> chatTemplateSource_;
    std::unique_ptr<jinja::Template> chatTemplate_;
    std::string chatTemplateError_;  // why the template did not parse, reported when it is used
};

}  // namespace brevon::tokenizers
