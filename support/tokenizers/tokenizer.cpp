/*
 * Loads a tokenizer from its JSON files and converts between text and token ids. fromFolder reads
 * the files and fromJson assembles the parts: model, normalizer, pre-tokenizer, post-processor,
 * decoder, added tokens and chat template. Encoding cuts out added tokens on the raw text,
 * normalizes what lies between, cuts out those matched on normalized text, and sends the rest
 * through the pre-tokenizer and the model. Decoding looks ids up among the added tokens first and
 * then in the model. AddedMatcher refers to the tokenizer's own token list, so that list must be
 * final before the matchers are built.
 */
#include "support/tokenizers/tokenizer.h"

#include "support/tokenizers/internal/token_id_table.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "support/jinja/template.h"
#include "support/tokenizers/decoders.h"
#include "support/tokenizers/models.h"
#include "support/tokenizers/normalizers.h"
#include "support/tokenizers/pre_tokenizers.h"
#include "support/tokenizers/unicode.h"

namespace brevon::tokenizers {
namespace {

using Json = nlohmann::json;

[[noreturn]] void invalid(const std::string& message) {
    throw TokenizerError(TokenizerError::Kind::invalidTokenizer, message);
}

bool isWordChar(char32_t cp) { return cp == '_' || unicode::isAlphanumeric(cp); }

// The code point that ends just before byte `pos` (0 when pos is 0).
char32_t codePointBefore(std::string_view text, std::size_t pos) {
    if (pos == 0) return 0;
    // Steps back over UTF-8 continuation bytes, which have the form 10xxxxxx, to the lead byte.
    // For "é" and pos 2, byte 1 is a continuation byte, so `start` ends at 0.
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    return unicode::next(text, p);
}

// Returns 0 at the end of the text. `pos` is a copy, so the advance made by `next` does not reach
// the caller.
char32_t codePointAt(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    return unicode::next(text, pos);
}

// Special token text from tokenizer_config.json: a string or an object with "content".
std::optional<std::string> configToken(const Json& config, const char* key) {
    if (!config.is_object()) return std::nullopt;
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // An object without a string "content" falls through to the error below; only a missing or
    // null key counts as "not set".
    if (it->is_object()) {
        auto content = it->find("content");
        if (content != it->end() && content->is_string()) return content->get<std::string>();
    }
    invalid(std::string("tokenizer_config.json: \"") + key + "\" is neither a string nor a token object");
}

Json readJsonFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw TokenizerError(TokenizerError::Kind::missingFile, "cannot read " + path.string());
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // line reports together with the path.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) invalid(path.string() + " is not valid JSON");
    return value;
}

using WordCache = std::unordered_map<std::string, std::vector<TokenId>>;

}  // namespace

// Finds added tokens in text, leftmost first and longest at each position, through a byte trie.
class Tokenizer::AddedMatcher {
public:
    // With a normalizer, tokens are matched by their normalized text (on normalized input).
    AddedMatcher(const std::vector<AddedToken>& tokens, bool normalized, const Normalizer* normalizer)
        : tokens_(tokens) {
        // Node 0 is the root, so it must exist before the first child is added.
        nodes_.emplace_back();
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            // Each matcher takes only the tokens whose flag equals its own, so a token belongs to
            // either the raw or the normalized matcher, not both.
            if (tokens[i].normalized != normalized || tokens[i].content.empty()) continue;
            std::string content = normalizer ? normalizer->normalize(tokens[i].content) : tokens[i].content;
            // Normalizing can remove all of a token's text. Such a token would end at the root and
            // match nothing, so it is skipped.
            if (content.empty()) continue;
            int node = 0;
            for (unsigned char c : content) node = child(node, c);
            // When two tokens have the same text, the first in the list keeps the node. The index
            // is stored instead of the id because split also needs the token's flags.
            if (nodes_[static_cast<std::size_t>(node)].token < 0)
                nodes_[static_cast<std::size_t>(node)].token = static_cast<int>(i);
            first_[static_cast<unsigned char>(content[0])] = true;
            empty_ = false;
        }
    }

    bool empty() const { return empty_; }

    // Calls onText(piece, startsAt0) for the text between matches and onToken(id) for each match.
    template <typename OnText, typename OnToken>
    void split(std::string_view text, OnText onText, OnToken onToken) const {
        // Without tokens the whole text goes through in one call, with no scan.
        if (empty_) {
            onText(text, 0);
            return;
        }
        // `last` is the end of the text already handed out and `pos` is where the scan stands.
        // Bytes between them are pending text, so `last` never passes `pos`.
        std::size_t last = 0;
        std::size_t pos = 0;
        std::vector<std::pair<std::size_t, int>> found;  // (end, token index)
        while (pos < text.size()) {
            // A quick filter: no token starts with this byte, so the trie walk can be skipped.
            if (!first_[static_cast<unsigned char>(text[pos])]) {
                ++pos;
                continue;
            }
            found.clear();
            int node = 0;
            // Records each token that ends along the walk, shortest first. With tokens "ab" and
            // "abc", the text "abcd" gives the ends 2 and 3.
            for (std::size_t i = pos; i < text.size(); ++i) {
                node = find(node, static_cast<unsigned char>(text[i]));
                if (node < 0) break;
                if (nodes_[static_cast<std::size_t>(node)].token >= 0)
                    found.emplace_back(i + 1, nodes_[static_cast<std::size_t>(node)].token);
            }
            bool matched = false;
            // Tries the longest candidate first. If the single-word rule rejects it, a shorter one
            // at the same position still gets its chance.
            for (auto it = found.rbegin(); it != found.rend(); ++it) {
                const AddedToken& token = tokens_[static_cast<std::size_t>(it->second)];
                std::size_t start = pos;
                std::size_t end = it->first;
                // Tested on the bare match, before any stripping: a single-word "cat" is refused
                // in "cats" because 's' follows, but accepted in "cat s".
                if (token.singleWord) {
                    bool before = start > 0 && isWordChar(codePointBefore(text, start));
                    bool after = end < text.size() && isWordChar(codePointAt(text, end));
                    if (before || after) continue;
                }
                if (token.lstrip) {
                    // Takes whitespace to the left into the match, but not beyond `last`, since
                    // the text before that has already been handed out. The inner loop moves back
                    // over the continuation bytes of a multi-byte space.
                    while (start > last && unicode::isWhitespace(codePointBefore(text, start))) {
                        --start;
                        while (start > last && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
                    }
                }
                if (token.rstrip) {
                    while (end < text.size()) {
                        // Reads ahead with a copy, so `end` moves only once the character proves
                        // to be whitespace.
                        std::size_t p = end;
                        if (!unicode::isWhitespace(unicode::next(text, p))) break;
                        end = p;
                    }
                }
                // Text goes out before the token, which keeps ids in input order. For "hi <s> yo"
                // with both strip flags set on "<s>", the calls are onText("hi", 0), onToken,
                // onText("yo", 7).
                if (start > last) onText(text.substr(last, start - last), last);
                onToken(token.id);
                last = pos = end;
                matched = true;
                break;
            }
            // Moves one byte on and leaves it pending, so it goes out later as part of the
            // surrounding text.
            if (!matched) ++pos;
        }
        if (last < text.size()) onText(text.substr(last), last);
    }

private:
    // One trie node. `token` is an index into tokens_, or -1 when no token ends here.
    struct Node {
        std::vector<std::pair<unsigned char, int>> children;
        int token = -1;
    };
    // Held by reference and indexed by Node::token, so the list must outlive the matcher and keep
    // its order.
    const std::vector<AddedToken>& tokens_;
    std::vector<Node> nodes_;
    std::array<bool, 256> first_{};
    bool empty_ = true;

    // Returns the child for `c`, creating it if needed. Nodes refer to each other by index because
    // emplace_back may move the whole vector, which would break pointers. The link is written
    // before the vector grows for the same reason.
    int child(int node, unsigned char c) {
        if (int existing = find(node, c); existing >= 0) return existing;
        int index = static_cast<int>(nodes_.size());
        nodes_[static_cast<std::size_t>(node)].children.emplace_back(c, index);
        nodes_.emplace_back();
        return index;
    }
    int find(int node, unsigned char c) const {
        for (auto [ch, next] : nodes_[static_cast<std::size_t>(node)].children) {
            if (ch == c) return next;
        }
        return -1;
    }
};

Tokenizer::Tokenizer() = default;
// Defined here because deleting the matchers needs the full AddedMatcher type, which only this
// source file has.
Tokenizer::~Tokenizer() = default;

// Only tokenizer.json is required. Without tokenizer_config.json, `config` stays null and fromJson
// skips its settings. A template in a file of its own takes precedence over the one in the config,
// and chat_template.jinja over chat_template.json.
std::shared_ptr<const Tokenizer> Tokenizer::fromFolder(const std::filesystem::path& folder) {
    const auto tokenizerPath = folder / "tokenizer.json";
    if (!std::filesystem::exists(tokenizerPath)) {
        throw TokenizerError(TokenizerError::Kind::missingFile, "no tokenizer.json in " + folder.string());
    }
    Json tokenizerJson = readJsonFile(tokenizerPath);
    Json config;
    const auto configPath = folder / "tokenizer_config.json";
    if (std::filesystem::exists(configPath)) config = readJsonFile(configPath);

    std::optional<std::string> chatTemplate;
    const auto jinjaPath = folder / "chat_template.jinja";
    const auto templateJsonPath = folder / "chat_template.json";
    if (std::filesystem::exists(jinjaPath)) {
        std::ifstream in(jinjaPath, std::ios::binary);
        if (!in) throw TokenizerError(TokenizerError::Kind::missingFile, "cannot read " + jinjaPath.string());
        std::stringstream buffer;
        buffer << in.rdbuf();
        chatTemplate = buffer.str();
    } else if (std::filesystem::exists(templateJsonPath)) {
        Json entry = readJsonFile(templateJsonPath);
        if (!entry.is_object() || !entry.contains("chat_template") || !entry["chat_template"].is_string()) {
            invalid(templateJsonPath.string() + " has no \"chat_template\" string");
        }
        chatTemplate = entry["chat_template"].get<std::string>();
    }
    try {
        return fromJson(tokenizerJson, config, std::move(chatTemplate));
    } catch (const TokenizerError& e) {
        // Adds the folder to the message but keeps the kind, so callers can still tell the errors
        // apart.
        throw TokenizerError(e.kind(), folder.string() + ": " + e.what());
    }
}

std::shared_ptr<const Tokenizer> Tokenizer::fromJson(const Json& tokenizerJson, const Json& config,
                                                     std::optional<std::string> chatTemplate) {
    if (!tokenizerJson.is_object()) invalid("tokenizer.json is not an object");
    std::shared_ptr<Tokenizer> t(new Tokenizer());
    // Makes a missing key look like JSON null, so the factories handle both cases alike. The null
    // value is static because the lambda returns a reference, which would dangle with a local.
    auto field = [&](const char* key) -> const Json& {
        static const Json null;
        auto it = tokenizerJson.find(key);
        return it == tokenizerJson.end() ? null : *it;
    };
    if (!tokenizerJson.contains("model")) invalid("tokenizer.json has no \"model\"");
    t->model_ = makeModel(tokenizerJson["model"]);
    t->normalizer_ = makeNormalizer(field("normalizer"));
    t->preTokenizer_ = makePreTokenizer(field("pre_tokenizer"));
    t->postProcessor_ = makePostProcessor(field("post_processor"));
    t->decoder_ = makeDecoder(field("decoder"));

    if (const Json& added = field("added_tokens"); added.is_array()) {
        for (const auto& a : added) {
            if (!a.is_object() || !a.contains("id") || !a.contains("content") || !a["id"].is_number_integer() ||
                !a["content"].is_string()) {
                invalid("tokenizer.json: an entry of \"added_tokens\" has no \"id\" and \"content\"");
            }
            const std::optional<TokenId> id = internal::tokenIdOf(a["id"]);
            if (!id)
                invalid("tokenizer.json: added token '" + a["content"].get<std::string>() + "' has the id " +
                        a["id"].dump() + ", which is not a token id");
            // "normalized" defaults to the opposite of "special": a special token is matched on
            // the raw text unless the file says otherwise.
            AddedToken token{a["content"].get<std::string>(),
                             *id,
                             a.value("special", false),
                             a.value("lstrip", false),
                             a.value("rstrip", false),
                             a.value("single_word", false),
                             a.value("normalized", !a.value("special", false))};
            t->added_.push_back(std::move(token));
        }
    }
    for (std::size_t i = 0; i < t->added_.size(); ++i) {
        // For a repeated id the last entry wins here, while emplace keeps the first id for
        // repeated content, in line with the trie.
        t->addedById_[t->added_[i].id] = static_cast<int>(i);
        t->addedByContent_.emplace(t->added_[i].content, t->added_[i].id);
    }
    // Without a normalizer every added token matches on the input text.
    if (!t->normalizer_) {
        // Must run before the matchers are built, because their constructors sort tokens by this
        // flag. All tokens then land in rawMatcher_, and normalizedMatcher_ stays empty and passes
        // text straight through.
        for (auto& a : t->added_) a.normalized = false;
    }
    t->rawMatcher_ = std::make_unique<AddedMatcher>(t->added_, false, nullptr);
    t->normalizedMatcher_ = std::make_unique<AddedMatcher>(t->added_, true, t->normalizer_.get());

    if (config.is_object()) {
        t->bosToken_ = configToken(config, "bos_token");
        t->eosToken_ = configToken(config, "eos_token");
        t->padToken_ = configToken(config, "pad_token");
        // Tests for the key, not for a value: an explicit null is read as "no unknown token" and
        // also keeps the model's own from being used further down.
        if (config.contains("unk_token")) {
            t->unknownToken_ = configToken(config, "unk_token");
        }
        if (auto it = config.find("clean_up_tokenization_spaces"); it != config.end() && it->is_boolean()) {
            t->cleanUpSpaces_ = it->get<bool>();
        }
        // A template passed in by the caller comes first; the config is only asked when there is
        // none.
        if (!chatTemplate) {
            if (auto it = config.find("chat_template"); it != config.end() && !it->is_null()) {
                if (it->is_string()) {
                    chatTemplate = it->get<std::string>();
                } else if (it->is_array()) {
                    // In a list of named templates only the one called "default" is used. The loop
                    // does not stop at a match, so the last such entry counts.
                    for (const auto& entry : *it) {
                        if (entry.is_object() && entry.value("name", "") == "default" && entry.contains("template") &&
                            entry["template"].is_string()) {
                            chatTemplate = entry["template"].get<std::string>();
                        }
                    }
                } else {
                    invalid("tokenizer_config.json: \"chat_template\" is neither a string nor a list");
                }
            }
        }
    }
    if (!config.is_object() || !config.contains("unk_token")) {
        if (auto unk = t->model_->unknownToken(); !unk.empty()) t->unknownToken_ = std::string(unk);
    }
    if (chatTemplate) t->setChatTemplate(std::move(*chatTemplate));
    return t;
}

// Appends the ids of a text that holds no more added tokens to cut out. `cachePtr` must point to a
// WordCache; it is passed as void* because that type lives in this file's unnamed namespace.
void Tokenizer::encodeText(std::string_view text, bool atStart, std::vector<TokenId>& out, void* cachePtr) const {
    auto& cache = *static_cast<WordCache*>(cachePtr);
    std::vector<std::string> pieces{std::string(text)};
    if (preTokenizer_) preTokenizer_->preTokenize(pieces, atStart);
    for (auto& piece : pieces) {
        auto it = cache.find(piece);
        // The key is the piece after pre-tokenizing, so a word that occurs many times in one input
        // goes through the model once.
        if (it == cache.end()) {
            std::vector<TokenId> ids;
            model_->tokenize(piece, ids);
            // The piece is moved into the cache, so from here on only `it` may be used.
            it = cache.emplace(std::move(piece), std::move(ids)).first;
        }
        out.insert(out.end(), it->second.begin(), it->second.end());
    }
}

void Tokenizer::encodeInto(std::string_view text, std::vector<TokenId>& out) const {
    // Lives for one call, so concurrent encodes share no cache and it cannot grow from one input
    // to the next.
    WordCache cache;
    bool first = true;
    rawMatcher_->split(
        text,
        [&](std::string_view piece, std::size_t offset) {
            // True only for text at the very beginning of the input. If an added token comes
            // first, its callback has cleared `first`, and text after it does not count as the
            // start.
            bool startsInput = first && offset == 0;
            first = false;
            std::string normalized = normalizer_ ? normalizer_->normalize(piece) : std::string(piece);
            bool firstInner = true;
            normalizedMatcher_->split(
                normalized,
                [&](std::string_view inner, std::size_t innerOffset) {
                    // Both levels must be at their beginning: the outer piece starts the input,
                    // and this inner piece starts the normalized text. Otherwise a "first" prefix
                    // scheme would also act after a token found in the normalized text.
                    encodeText(inner, startsInput && firstInner && innerOffset == 0, out, &cache);
                    firstInner = false;
                },
                [&](TokenId id) {
                    firstInner = false;
                    out.push_back(id);
                });
        },
        [&](TokenId id) {
            first = false;
            out.push_back(id);
        });
}

std::vector<std::int64_t> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const {
    Encoding encoding;
    encodeInto(text, encoding.ids);
    // The post-processor takes the encoding over and returns a new one, which replaces it. Without
    // one, addSpecialTokens has no effect.
    if (addSpecialTokens && postProcessor_) encoding = postProcessor_->process(std::move(encoding), nullptr);
    return {encoding.ids.begin(), encoding.ids.end()};
}

Encoding Tokenizer::encodePair(std::string_view first, std::string_view second, bool addSpecialTokens) const {
    Encoding a, b;
    encodeInto(first, a.ids);
    encodeInto(second, b.ids);
    // Marks where each id came from, 0 for the first text and 1 for the second, before the two are
    // joined. Lengths 2 and 3 give 0 0 and 1 1 1.
    a.typeIds.assign(a.ids.size(), 0);
    b.typeIds.assign(b.ids.size(), 1);
    if (addSpecialTokens && postProcessor_) return postProcessor_->process(std::move(a), &b);
    return joinEncodings(std::move(a), &b);
}

int Tokenizer::addedIndex(std::int64_t id) const {
    // The range is checked before the cast to TokenId, which could otherwise turn an outside value
    // into some valid id.
    if (id < 0 || id > std::numeric_limits<TokenId>::max()) return -1;
    const auto it = addedById_.find(static_cast<TokenId>(id));
    return it == addedById_.end() ? -1 : it->second;
}

// Ids that neither the added tokens nor the model know are left out without an error, so the
// result may cover fewer tokens than `ids` has.
std::string Tokenizer::decode(std::span<const std::int64_t> ids, bool skipSpecialTokens) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (std::int64_t id : ids) {
        if (id < 0 || id > std::numeric_limits<TokenId>::max()) continue;
        // Added tokens come before the model, so their content is used when both know the id. Only
        // added tokens carry the special flag, so skipSpecialTokens leaves ids known just to the
        // model in place.
        if (const int index = addedIndex(id); index >= 0) {
            const AddedToken& a = added_[static_cast<std::size_t>(index)];
            if (skipSpecialTokens && a.special) continue;
            tokens.push_back(a.content);
        } else if (const std::string* token = model_->idToToken(static_cast<TokenId>(id))) {
            tokens.push_back(*token);
        }
    }
    std::string text;
    if (decoder_) {
        // The decoder rewrites the list in place and takes care of spacing itself, so the results
        // are joined directly. Without a decoder, "a" and "b" are joined as "a b".
        decoder_->decodeChain(tokens);
        for (const auto& t : tokens) text += t;
    } else {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (i) text += ' ';
            text += tokens[i];
        }
    }
    if (cleanUpSpaces_) text = cleanUpTokenization(std::move(text));
    return text;
}

std::optional<std::int64_t> Tokenizer::tokenToId(std::string_view token) const {
    // Looks among the added tokens first, the same precedence as idToToken and decode.
    if (auto it = addedByContent_.find(std::string(token)); it != addedByContent_.end()) return it->second;
    if (auto id = model_->tokenToId(token)) return *id;
    return std::nullopt;
}

std::optional<std::string> Tokenizer::idToToken(std::int64_t id) const {
    if (id < 0 || id > std::numeric_limits<TokenId>::max()) return std::nullopt;
    if (const int index = addedIndex(id); index >= 0) return added_[static_cast<std::size_t>(index)].content;
    if (const std::string* token = model_->idToToken(static_cast<TokenId>(id))) return *token;
    return std::nullopt;
}

// False for unknown and out-of-range ids too, since addedIndex returns -1 for them.
bool Tokenizer::isSpecialToken(std::int64_t id) const {
    const int index = addedIndex(id);
    return index >= 0 && added_[static_cast<std::size_t>(index)].special;
}

std::size_t Tokenizer::vocabSize() const {
    std::size_t n = model_->vocabSize();
    for (const auto& a : added_) {
        // Counts an added token only if the model does not know its id. A model of 100 tokens with
        // three added ones, two of them already in the model, gives 101.
        if (!model_->idToToken(a.id)) ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------------------
// Chat template
void Tokenizer::setChatTemplate(std::string source) {
    // Kept even if compiling fails, so renderChatTemplate can tell "no template" from "broken
    // template".
    chatTemplateSource_ = std::move(source);
    try {
        chatTemplate_ = std::make_unique<jinja::Template>(*chatTemplateSource_);
    } catch (const jinja::TemplateError& e) {
        // The tokenizer stays usable for encoding; the template fails when it is rendered.
        chatTemplateError_ = e.what();
    }
}

// Fills the template's variables and renders it. Having no template, one that did not compile and
// one that fails while rendering each end in a TokenizerError, the first with its own kind.
std::string Tokenizer::renderChatTemplate(const nlohmann::ordered_json& messages,
                                          const std::optional<nlohmann::ordered_json>& tools,
                                          const std::optional<nlohmann::ordered_json>& additionalContext,
                                          bool addGenerationPrompt) const {
    if (!chatTemplateSource_) {
        throw TokenizerError(TokenizerError::Kind::missingChatTemplate,
                             "This tokenizer does not have a chat template.");
    }
    if (!chatTemplate_)
        throw TokenizerError(TokenizerError::Kind::templateError, "chat template: " + chatTemplateError_);
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    context["messages"] = messages;
    if (tools) context["tools"] = *tools;
    context["add_generation_prompt"] = addGenerationPrompt;
    auto special = [&](const char* key, const std::optional<std::string>& value) {
        // A token that is not set is left out of the context instead of being passed as an empty
        // string, so the template sees it as undefined.
        if (value) context[key] = *value;
    };
    special("bos_token", bosToken_);
    special("eos_token", eosToken_);
    special("unk_token", unknownToken_);
    special("pad_token", padToken_);
    if (additionalContext && additionalContext->is_object()) {
        // Comes last, so the caller's values replace any set above with the same key, "messages"
        // included.
        for (const auto& [key, value] : additionalContext->items()) context[key] = value;
    }
    try {
        return chatTemplate_->render(context);
    } catch (const jinja::TemplateError& e) {
        throw TokenizerError(TokenizerError::Kind::templateError, std::string("chat template: ") + e.what());
    }
}

std::vector<std::int64_t> Tokenizer::applyChatTemplate(const nlohmann::ordered_json& messages,
                                                       const std::optional<nlohmann::ordered_json>& tools,
                                                       const std::optional<nlohmann::ordered_json>& additionalContext,
                                                       bool addGenerationPrompt) const {
    // Passes false so the post-processor adds no special tokens on top of those the template
    // writes. Added tokens that appear in the rendered text still become their ids, because
    // encodeInto matches them either way.
    return encode(renderChatTemplate(messages, tools, additionalContext, addGenerationPrompt), false);
}

}  // namespace brevon::tokenizers
