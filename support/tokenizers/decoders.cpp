/*
 * Turns the "decoder" object of a tokenizer file into rewriting steps over a list of token texts.
 * makeDecoder picks a class by "type", reads its fields through text, flag and count, which throw
 * on a wrong JSON type, and calls itself for the parts of a Sequence. Each decodeChain edits the
 * caller's vector in place. Some keep one text per token while ByteLevel and Fuse leave exactly
 * one, so the order of parts in a Sequence decides what the later ones can match.
 */
#include "support/tokenizers/decoders.h"

#include "support/tokenizers/regex.h"
#include "support/tokenizers/tokenizer_error.h"
#include "support/tokenizers/unicode.h"

namespace brevon::tokenizers {
namespace {

using Json = nlohmann::json;

[[noreturn]] void invalid(const std::string& message) {
    throw TokenizerError(TokenizerError::Kind::invalidTokenizer, message);
}

std::string text(const Json& definition, const char* key, std::string fallback) {
    auto it = definition.find(key);
    if (it == definition.end() || it->is_null()) return fallback;
    if (!it->is_string()) invalid(std::string("decoder field \"") + key + "\" is not a string");
    return it->get<std::string>();
}

bool flag(const Json& definition, const char* key, bool fallback) {
    auto it = definition.find(key);
    if (it == definition.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) invalid(std::string("decoder field \"") + key + "\" is not a boolean");
    return it->get<bool>();
}

// Resumes after the inserted text, so a replacement is not searched again. An empty `from` matches
// at every position and the loop would never finish, hence the early return.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

// Byte-level characters back to bytes; a token with any other character keeps its own UTF-8 bytes.
class ByteLevelDecoder final : public Decoder {
public:
    void decodeChain(std::vector<std::string>& tokens) const override {
        // Bytes of all tokens are gathered before UTF-8 is checked, because a character may be
        // split over tokens: one ending in E2 96 and one starting with 81 together give U+2581.
        std::string bytes;
        for (const auto& token : tokens) {
            std::size_t mark = bytes.size();
            std::size_t pos = 0;
            bool mapped = true;
            while (pos < token.size()) {
                int b = unicode::byteLevelByte(unicode::next(token, pos));
                if (b < 0) {
                    mapped = false;
                    break;
                }
                bytes.push_back(static_cast<char>(b));
            }
            if (!mapped) {
                // Takes back the bytes already mapped for this token, so a token is either mapped
                // whole or copied whole.
                bytes.resize(mark);
                bytes += token;
            }
        }
        // `text::` still names the namespace, since lookup of a name before `::` passes over the
        // function text above.
        tokens.assign(1, text::toValidUTF8(bytes));
    }
};

// Turns each replacement mark into a space and, with stripFirst_, takes one space off the first
// token only: "▁Hello", "▁world" become "Hello", " world".
class MetaspaceDecoder final : public Decoder {
public:
    MetaspaceDecoder(std::string replacement, bool stripFirst)
        : replacement_(std::move(replacement)), stripFirst_(stripFirst) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            replaceAll(tokens[i], replacement_, " ");
            if (i == 0 && stripFirst_ && !tokens[i].empty() && tokens[i][0] == ' ') tokens[i].erase(0, 1);
        }
    }

private:
    std::string replacement_;
    bool stripFirst_;
};

// Tokens after the first either lose the continuation prefix or gain a space: "un", "##able",
// "now" become "un", "able", " now". A first token that starts with the prefix keeps it.
class WordPieceDecoder final : public Decoder {
public:
    WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            auto& t = tokens[i];
            if (i != 0) {
                if (!prefix_.empty() && t.compare(0, prefix_.size(), prefix_) == 0) {
                    t.erase(0, prefix_.size());
                } else {
                    t.insert(t.begin(), ' ');
                }
            }
            // Runs after the space was inserted, so a "." that became " ." turns back into "."; a
            // pattern spread over two tokens is not seen.
            if (cleanup_) t = cleanUpTokenization(std::move(t));
        }
    }

private:
    std::string prefix_;
    bool cleanup_;
};

// Runs of "<0xXX>" tokens become the bytes they stand for; a run that is not valid UTF-8 becomes one
// U+FFFD per byte.
class ByteFallbackDecoder final : public Decoder {
public:
    void decodeChain(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        out.reserve(tokens.size());
        std::string bytes;
        std::size_t count = 0;
        // Closes the current run, if there is one. The run is judged as a whole: "<0x41>",
        // "<0xFF>" give two U+FFFD, and the "A" is lost with the bad byte.
        auto flush = [&] {
            if (count == 0) return;
            if (text::isValidUTF8(bytes)) {
                out.push_back(bytes);
            } else {
                for (std::size_t i = 0; i < count; ++i) out.emplace_back("\xEF\xBF\xBD");
            }
            bytes.clear();
            count = 0;
        };
        for (auto& token : tokens) {
            int b = byteOf(token);
            if (b >= 0) {
                bytes.push_back(static_cast<char>(b));
                ++count;
            } else {
                flush();
                out.push_back(std::move(token));
            }
        }
        flush();
        tokens = std::move(out);
    }

private:
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }
    // The byte that a "<0xXX>" token names, or -1: "<0x4A>" gives 4 * 16 + 10 = 74. The size test
    // comes first so that t[3] to t[5] exist.
    static int byteOf(const std::string& t) {
        if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return -1;
        int hi = hex(t[3]), lo = hex(t[4]);
        return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    }
};

// Later parts of a Sequence then see one text, so a Strip placed after it trims the ends of the
// whole text rather than of each token.
class FuseDecoder final : public Decoder {
public:
    void decodeChain(std::vector<std::string>& tokens) const override {
        std::string joined;
        for (const auto& t : tokens) joined += t;
        tokens.assign(1, std::move(joined));
    }
};

// start_ and stop_ limit how many copies of the content are removed from each end of a token; they
// are not positions. Content " " with start 1 turns "  a" into " a".
class StripDecoder final : public Decoder {
public:
    StripDecoder(std::string content, std::size_t start, std::size_t stop)
        : content_(std::move(content)), start_(start), stop_(stop) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        if (content_.empty()) return;
        for (auto& t : tokens) {
            for (std::size_t i = 0; i < start_ && t.compare(0, content_.size(), content_) == 0; ++i) {
                t.erase(0, content_.size());
            }
            // The size test must come first: for a token shorter than the content the unsigned
            // subtraction would wrap and compare would throw std::out_of_range.
            for (std::size_t i = 0; i < stop_ && t.size() >= content_.size() &&
                                    t.compare(t.size() - content_.size(), content_.size(), content_) == 0;
                 ++i) {
                t.erase(t.size() - content_.size());
            }
        }
    }

private:
    std::string content_;
    std::size_t start_, stop_;
};

class ReplaceDecoder final : public Decoder {
public:
    ReplaceDecoder(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (auto& t : tokens) t = pattern_.replaceAll(t, content_);
    }

private:
    Pattern pattern_;
    std::string content_;
};

// The suffix marks the end of a word, so it becomes a space, except in the last token, where it is
// dropped: "low</w>", "er</w>" become "low ", "er".
class BpeSuffixDecoder final : public Decoder {
public:
    explicit BpeSuffixDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            replaceAll(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
        }
    }

private:
    std::string suffix_;
};

class SequenceDecoder final : public Decoder {
public:
    explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> parts) : parts_(std::move(parts)) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (const auto& part : parts_) part->decodeChain(tokens);
    }

private:
    std::vector<std::unique_ptr<Decoder>> parts_;
};

std::size_t count(const Json& definition, const char* key) {
    auto it = definition.find(key);
    if (it == definition.end() || it->is_null()) return 0;
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<long long>() >= 0)) {
        invalid(std::string("decoder field \"") + key + "\" is not a count");
    }
    return it->get<std::size_t>();
}

}  // namespace

// The rules run one after another, each on the result of those before: "do n't ." becomes "do
// n't." and then "don't.".
std::string cleanUpTokenization(std::string s) {
    static const std::pair<const char*, const char*> kRules[] = {
        {" .", "."},     {" ?", "?"},   {" !", "!"},   {" ,", ","},     {" ' ", "'"},
        {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    for (auto [from, to] : kRules) replaceAll(s, from, to);
    return s;
}

std::unique_ptr<Decoder> makeDecoder(const Json& definition) {
    if (definition.is_null()) return nullptr;
    // contains is asked first because operator[] on a const object has undefined behaviour for a
    // missing key.
    if (!definition.is_object() || !definition.contains("type") || !definition["type"].is_string()) {
        invalid("decoder is not an object with a \"type\"");
    }
    const std::string type = definition["type"].get<std::string>();
    if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
    if (type == "Metaspace") {
        bool strip = flag(definition, "add_prefix_space", true);
        // A text in "prepend_scheme" overrides "add_prefix_space": "never" turns the strip off,
        // any other text turns it on.
        if (auto it = definition.find("prepend_scheme"); it != definition.end() && it->is_string()) {
            strip = it->get<std::string>() != "never";
        }
        return std::make_unique<MetaspaceDecoder>(text(definition, "replacement", "\xE2\x96\x81"), strip);
    }
    if (type == "WordPiece") {
        return std::make_unique<WordPieceDecoder>(text(definition, "prefix", "##"), flag(definition, "cleanup", true));
    }
    if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
    if (type == "Fuse") return std::make_unique<FuseDecoder>();
    if (type == "Strip") {
        return std::make_unique<StripDecoder>(text(definition, "content", " "), count(definition, "start"),
                                              count(definition, "stop"));
    }
    if (type == "Replace") {
        return std::make_unique<ReplaceDecoder>(readPattern(definition, "Replace decoder"),
                                                text(definition, "content", ""));
    }
    if (type == "BPEDecoder") return std::make_unique<BpeSuffixDecoder>(text(definition, "suffix", "</w>"));
    if (type == "Sequence") {
        if (!definition.contains("decoders") || !definition["decoders"].is_array()) {
            invalid("Sequence decoder has no \"decoders\" list");
        }
        std::vector<std::unique_ptr<Decoder>> parts;
        for (const auto& part : definition["decoders"]) {
            // A null part yields no decoder and is left out, since SequenceDecoder calls its parts
            // without a null check.
            if (auto d = makeDecoder(part)) parts.push_back(std::move(d));
        }
        return std::make_unique<SequenceDecoder>(std::move(parts));
    }
    invalid("unknown decoder type \"" + type + "\"");
}

}  // namespace brevon::tokenizers
