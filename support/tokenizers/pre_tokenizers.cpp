/*
 * Cuts text pieces into words, as configured in JSON, before a model turns them into ids.
 * makePreTokenizer picks a class from the "type" field, reads its options and throws
 * TokenizerError on a bad definition. On the common path splitEach walks the pieces, a pattern or
 * a character test yields byte ranges, and splitPiece cuts along those ranges under a Behavior.
 * ByteLevel and Metaspace also rewrite the text, and SequencePreTokenizer chains several steps
 * over the same piece list. The objects hold only settings fixed at construction, so preTokenize
 * changes nothing but the list it is given.
 */
#include "support/tokenizers/pre_tokenizers.h"

#include "support/tokenizers/regex.h"
#include "support/tokenizers/tokenizer_error.h"
#include "support/tokenizers/unicode.h"

namespace brevon::tokenizers {
namespace {

using Json = nlohmann::json;
using Range = std::pair<std::size_t, std::size_t>;

// Being noreturn, it lets readBehavior and makePreTokenizer end on this call without returning a
// value.
[[noreturn]] void invalid(const std::string& message) {
    throw TokenizerError(TokenizerError::Kind::invalidTokenizer, message);
}

// A missing key and an explicit null both give the fallback, while a value of another type throws:
// "invert": null reads as the default, "invert": 1 is an error.
bool flag(const Json& definition, const char* key, bool fallback) {
    auto it = definition.find(key);
    if (it == definition.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) invalid(std::string("pre-tokenizer field \"") + key + "\" is not a boolean");
    return it->get<bool>();
}

std::string text(const Json& definition, const char* key, std::string fallback) {
    auto it = definition.find(key);
    if (it == definition.end() || it->is_null()) return fallback;
    if (!it->is_string()) invalid(std::string("pre-tokenizer field \"") + key + "\" is not a string");
    return it->get<std::string>();
}

// Says what becomes of a delimiter. For "a--b" with each '-' matched on its own: removed gives
// "a", "b"; isolated gives "a", "-", "-", "b"; mergedWithPrevious gives "a-", "-", "b";
// mergedWithNext gives "a", "-", "-b"; contiguous gives "a", "--", "b".
enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

// Names are compared exactly, including case, and an unknown one throws instead of using the
// fallback.
Behavior readBehavior(const Json& definition, Behavior fallback) {
    auto it = definition.find("behavior");
    if (it == definition.end() || it->is_null()) return fallback;
    std::string b = it->is_string() ? it->get<std::string>() : "";
    if (b == "Removed") return Behavior::removed;
    if (b == "Isolated") return Behavior::isolated;
    if (b == "MergedWithPrevious") return Behavior::mergedWithPrevious;
    if (b == "MergedWithNext") return Behavior::mergedWithNext;
    if (b == "Contiguous") return Behavior::contiguous;
    invalid("unknown split behavior \"" + b + "\"");
}

// Splits `piece` at the delimiter ranges `matches` (sorted, disjoint) according to `behavior`; appends the
// non-empty results to `out`.
void splitPiece(const std::string& piece, const std::vector<Range>& matches, Behavior behavior, bool invert,
                std::vector<std::string>& out) {
    // Covers the whole piece in order, gaps included, so the switch below only has to merge or
    // drop neighbours. With `invert` the flags swap: the matches become the text to keep and the
    // gaps become the delimiters.
    std::vector<std::pair<Range, bool>> parts;  // (range, is delimiter)
    std::size_t last = 0;
    for (auto [b, e] : matches) {
        if (b > last) parts.push_back({{last, b}, invert});
        parts.push_back({{b, e}, !invert});
        last = e;
    }
    // The text after the last match is a gap too; with no matches at all this makes the whole
    // piece one part.
    if (last < piece.size()) parts.push_back({{last, piece.size()}, invert});

    std::vector<Range> result;
    switch (behavior) {
        case Behavior::removed:
            for (auto& [r, delim] : parts) {
                if (!delim) result.push_back(r);
            }
            break;
        case Behavior::isolated:
            for (auto& [r, delim] : parts) result.push_back(r);
            break;
        case Behavior::mergedWithPrevious: {
            bool previous = false;
            for (auto& [r, delim] : parts) {
                // Only the first delimiter of a run joins the text before it, as `previous` blocks
                // the next one. A delimiter at the very start has nothing to join and stands
                // alone.
                if (delim && !previous && !result.empty()) {
                    result.back().second = r.second;
                } else {
                    result.push_back(r);
                }
                previous = delim;
            }
            break;
        }
        case Behavior::mergedWithNext: {
            bool previous = false;
            // Walks backwards so that "next" becomes "the one just pushed", which makes this the
            // mirror image of mergedWithPrevious. Merging therefore moves the start of the range,
            // and the result has to be reversed afterwards to restore text order.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
                if (it->second && !previous && !result.empty()) {
                    result.back().first = it->first.first;
                } else {
                    result.push_back(it->first);
                }
                previous = it->second;
            }
            std::reverse(result.begin(), result.end());
            break;
        }
        case Behavior::contiguous: {
            bool previous = false;
            for (auto& [r, delim] : parts) {
                // Here a delimiter joins only another delimiter, so a run becomes one piece and
                // ordinary text stays apart from it.
                if (delim && previous && !result.empty()) {
                    result.back().second = r.second;
                } else {
                    result.push_back(r);
                }
                previous = delim;
            }
            break;
        }
    }
    for (auto [b, e] : result) {
        // Drops empty ranges, which a pattern that matches zero characters can produce, so no
        // empty piece comes from here.
        if (e > b) out.push_back(piece.substr(b, e - b));
    }
}

// Ranges of every single character of `piece` for which `pred` holds.
template <typename Pred>
std::vector<Range> characterMatches(const std::string& piece, Pred pred) {
    std::vector<Range> out;
    std::size_t pos = 0;
    while (pos < piece.size()) {
        std::size_t start = pos;
        // `next` moves `pos` past the code point it reads, so each range spans the full character
        // in bytes. For a digit test on "é1" the range is [2, 3), because "é" takes two bytes.
        char32_t cp = unicode::next(piece, pos);
        if (pred(cp)) out.emplace_back(start, pos);
    }
    return out;
}

// Calls `fn` for each piece with a fresh output list and swaps that list in at the end. `fn` may
// append none, one or many results, and order is kept. Writing into `pieces` directly would
// disturb the loop that reads it.
template <typename Fn>
void splitEach(std::vector<std::string>& pieces, Fn fn) {
    std::vector<std::string> out;
    out.reserve(pieces.size());
    for (const auto& piece : pieces) fn(piece, out);
    pieces = std::move(out);
}

// Cuts by the configured literal or regex. This is the one class here where the definition sets
// both the behavior and `invert`.
class Split final : public PreTokenizer {
public:
    Split(Pattern pattern, Behavior behavior, bool invert)
        : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
    void preTokenize(std::vector<std::string>& pieces, bool) const override {
        splitEach(pieces, [&](const std::string& piece, std::vector<std::string>& out) {
            splitPiece(piece, pattern_.findAll(piece), behavior_, invert_, out);
        });
    }

private:
    Pattern pattern_;
    Behavior behavior_;
    bool invert_;
};

// The GPT-2 word pattern byte-level tokenizers use when "use_regex" is on.
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Splits into words and then replaces each byte with its entry in the byteLevelChars table. With
// the pattern and a prefix space, "hello world" becomes " hello world" and splits into " hello"
// and " world": a single leading space stays with its word. In a run of spaces the last one goes
// to the next word, since `\s+(?!\S)` backs off by one.
class ByteLevel final : public PreTokenizer {
public:
    ByteLevel(bool addPrefixSpace, bool useRegex) : addPrefixSpace_(addPrefixSpace) {
        if (useRegex) regex_ = compileRegex(kByteLevelPattern);
    }
    void preTokenize(std::vector<std::string>& pieces, bool) const override {
        const auto& chars = unicode::byteLevelChars();
        splitEach(pieces, [&](const std::string& input, std::vector<std::string>& out) {
            // Works on a copy because the input is const and a space may have to go in front.
            std::string piece = input;
            // The space goes before each piece that lacks one, not just at the start of the input,
            // which is why the atStart argument is ignored.
            if (addPrefixSpace_ && (piece.empty() || piece[0] != ' ')) piece.insert(piece.begin(), ' ');
            std::vector<std::string> words;
            if (regex_) {
                // Isolated with no inversion keeps both matches and gaps, so the words joined
                // together give back `piece` exactly.
                splitPiece(piece, regex_->findAll(piece), Behavior::isolated, false, words);
            } else {
                words.push_back(std::move(piece));
            }
            for (const auto& word : words) {
                std::string mapped;
                mapped.reserve(word.size() * 2);
                // Goes byte by byte, so a two-byte character such as "é" gives two table entries.
                // The loop variable must be unsigned: a signed char would turn bytes from 0x80 up
                // into negative indexes.
                for (unsigned char c : word) mapped += chars[c];
                out.push_back(std::move(mapped));
            }
        });
    }

private:
    bool addPrefixSpace_;
    // Null when "use_regex" is off; each piece is then mapped whole, as one word.
    std::shared_ptr<const text::Regex> regex_;
};

// The pattern matches what to keep, either a run of word characters or a run of other non-space
// characters. Passing `invert` as true turns the gaps into the delimiters, which `removed` then
// drops: "Hi, you" gives "Hi", ",", "you".
class Whitespace final : public PreTokenizer {
public:
    Whitespace() : regex_(R"(\w+|[^\w\s]+)") {}
    void preTokenize(std::vector<std::string>& pieces, bool) const override {
        splitEach(pieces, [&](const std::string& piece, std::vector<std::string>& out) {
            splitPiece(piece, regex_.findAll(piece), Behavior::removed, true, out);
        });
    }

private:
    text::Regex regex_;
};

class WhitespaceSplit final : public PreTokenizer {
public:
    void preTokenize(std::vector<std::string>& pieces, bool) const override {
        splitEach(pieces, [&](const std::string& piece, std::vector<std::string>& out) {
            // Each whitespace character is its own match, but a run leaves no empty pieces behind:
            // "a  b" gives just "a" and "b".
            splitPiece(piece, characterMatches(piece, unicode::isWhitespace), Behavior::removed, false, out);
        });
    }
};

class CharDelimiterSplit final : public PreTokenizer {
public:
    explicit CharDelimiterSplit(char32_t delimiter) : delimiter_(delimiter) {}
    void preTokenize(std::vector<std::string>& pieces, bool) const override {
        splitEach(pieces, [&](const std::string& piece, std::vector<std::string>& out) {
            // Compares whole code points rather than bytes, so a delimiter outside ASCII works as
            // well.
            splitPiece(piece, characterMatches(piece, [&](char32_t c) { return c == delimiter_; }), Behavior::removed,
                       false, out);
        });
    }

private:
    char32_t delimiter_;
};

class Punctuation final : public PreTokenizer {
public:
    explicit Punctuation(Behavior behavior) : behavior_(behavior) {}
    void preTokenize(std::vector<std::string>& pieces, bool) const override {
        splitEach(pieces, [&](const std::string& piece, std::vector<std::string>& out) {
            splitPiece(piece, characterMatches(piece, unicode::isPunctuation), behavior_, false, out);
        });
    }

private:
    Behavior behavior_;
};

// Separates digits from other text: "ab12" gives "ab", "1", "2" when individual_ is set and "ab",
// "12" when it is not. Only ASCII 0 to 9 count as digits.
class Digits final : public PreTokenizer {
public:
    explicit Digits(bool individual) : individual_(individual) {}
    void preTokenize(std::vector<std::string>& pieces, bool) const override {
        auto isDigit = [](char32_t c) { return c >= '0' && c <= '9'; };
        splitEach(pieces, [&](const std::string& piece, std::vector<std::string>& out) {
            splitPiece(piece, characterMatches(piece, isDigit), individual_ ? Behavior::isolated : Behavior::contiguous,
                       false, out);
        });
    }

private:
    bool individual_;
};

// Whitespace goes first and is dropped, then punctuation is cut out and kept: "Hi, you" becomes
// "Hi,", "you" and then "Hi", ",", "you".
class BertPreTokenizer final : public PreTokenizer {
public:
    void preTokenize(std::vector<std::string>& pieces, bool atStart) const override {
        WhitespaceSplit().preTokenize(pieces, atStart);
        Punctuation(Behavior::isolated).preTokenize(pieces, atStart);
    }
};

// Replaces spaces with a visible marker, may put one in front, and then cuts so that each marker
// starts a word.
class Metaspace final : public PreTokenizer {
public:
    enum class Prepend { always, first, never };
    Metaspace(std::string replacement, Prepend prepend, bool split)
        : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}
    void preTokenize(std::vector<std::string>& pieces, bool atStart) const override {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            std::string piece;
            // Comparing single bytes is enough, because no byte of a multi-byte UTF-8 character
            // equals an ASCII space.
            for (char c : pieces[i]) {
                if (c == ' ') {
                    piece += replacement_;
                } else {
                    piece.push_back(c);
                }
            }
            // `first` needs both tests: i == 0 alone would also hold for the first piece of text
            // that follows an added token.
            bool prepend = prepend_ == Prepend::always || (prepend_ == Prepend::first && i == 0 && atStart);
            // A piece that already starts with the marker gets no second one, so " Hey" and "Hey"
            // both end up as marker plus "Hey".
            if (prepend && piece.compare(0, replacement_.size(), replacement_) != 0) piece = replacement_ + piece;
            if (!split_) {
                if (!piece.empty()) out.push_back(std::move(piece));
                continue;
            }
            std::vector<Range> matches;
            for (std::size_t pos = piece.find(replacement_); pos != std::string::npos;
                 pos = piece.find(replacement_, pos + replacement_.size())) {
                matches.emplace_back(pos, pos + replacement_.size());
            }
            // With the default three-byte marker M, "MHeyMyou" has matches [0, 3) and [6, 9); each
            // joins the text after it, giving "MHey" and "Myou".
            splitPiece(piece, matches, Behavior::mergedWithNext, false, out);
        }
        pieces = std::move(out);
    }

private:
    std::string replacement_;
    Prepend prepend_;
    bool split_;
};

// Each part works on the pieces the part before it left, so the order of parts matters. atStart is
// passed on unchanged and then refers to whatever pieces[0] is by that time.
class SequencePreTokenizer final : public PreTokenizer {
public:
    explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
    void preTokenize(std::vector<std::string>& pieces, bool atStart) const override {
        for (const auto& part : parts_) part->preTokenize(pieces, atStart);
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

}  // namespace

std::unique_ptr<PreTokenizer> makePreTokenizer(const Json& definition) {
    if (definition.is_null()) return nullptr;
    // These checks must come before the read of "type" below, since operator[] on a const Json
    // must not be used with a missing key.
    if (!definition.is_object() || !definition.contains("type") || !definition["type"].is_string()) {
        invalid("pre-tokenizer is not an object with a \"type\"");
    }
    const std::string type = definition["type"].get<std::string>();
    if (type == "Split") {
        return std::make_unique<Split>(readPattern(definition, "Split pre-tokenizer"),
                                       readBehavior(definition, Behavior::isolated), flag(definition, "invert", false));
    }
    if (type == "ByteLevel") {
        return std::make_unique<ByteLevel>(flag(definition, "add_prefix_space", true),
                                           flag(definition, "use_regex", true));
    }
    if (type == "Whitespace") return std::make_unique<Whitespace>();
    if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
    if (type == "CharDelimiterSplit") {
        auto cps = text::decodeLossy(text(definition, "delimiter", ""));
        // The class compares one code point at a time, so the delimiter has to decode to exactly
        // one.
        if (cps.size() != 1) invalid("CharDelimiterSplit needs a one-character \"delimiter\"");
        return std::make_unique<CharDelimiterSplit>(cps[0]);
    }
    if (type == "Punctuation") return std::make_unique<Punctuation>(readBehavior(definition, Behavior::isolated));
    if (type == "Digits") return std::make_unique<Digits>(flag(definition, "individual_digits", false));
    if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
    if (type == "Metaspace") {
        std::string replacement = text(definition, "replacement", "\xE2\x96\x81");
        // "add_prefix_space" only sets the starting choice; a string in "prepend_scheme" overrides
        // it. With false and "first" the result is `first`.
        Metaspace::Prepend prepend =
            flag(definition, "add_prefix_space", true) ? Metaspace::Prepend::always : Metaspace::Prepend::never;
        if (auto it = definition.find("prepend_scheme"); it != definition.end() && it->is_string()) {
            std::string scheme = it->get<std::string>();
            if (scheme == "always") {
                prepend = Metaspace::Prepend::always;
            } else if (scheme == "first") {
                prepend = Metaspace::Prepend::first;
            } else if (scheme == "never") {
                prepend = Metaspace::Prepend::never;
            } else {
                invalid("unknown Metaspace prepend_scheme \"" + scheme + "\"");
            }
        }
        return std::make_unique<Metaspace>(replacement, prepend, flag(definition, "split", true));
    }
    if (type == "Sequence") {
        if (!definition.contains("pretokenizers") || !definition["pretokenizers"].is_array()) {
            invalid("Sequence pre-tokenizer has no \"pretokenizers\" list");
        }
        std::vector<std::unique_ptr<PreTokenizer>> parts;
        for (const auto& part : definition["pretokenizers"]) {
            // Entries are built by recursion, so sequences can nest. A null entry yields no object
            // and is left out, which lets SequencePreTokenizer call each part without a null
            // check.
            if (auto p = makePreTokenizer(part)) parts.push_back(std::move(p));
        }
        return std::make_unique<SequencePreTokenizer>(std::move(parts));
    }
    invalid("unknown pre-tokenizer type \"" + type + "\"");
}

}  // namespace brevon::tokenizers
