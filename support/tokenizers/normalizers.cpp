/*
 * Builds text normalizers from a JSON definition and runs them. makeNormalizer reads "type",
 * checks the fields that type needs and returns an object holding its settings, so malformed
 * settings tend to surface at load time and not during normalize. Each normalize call reads a
 * string_view and returns a new string, leaving the object unchanged. A "Sequence" definition
 * makes makeNormalizer call itself for the parts and chains their outputs in list order.
 */
#include "support/tokenizers/normalizers.h"

#include <utf8proc.h>

#include <vector>

#include "support/text/case.h"
#include "support/tokenizers/regex.h"
#include "support/tokenizers/tokenizer_error.h"
#include "support/tokenizers/unicode.h"

namespace brevon::tokenizers {
namespace {

using Json = nlohmann::json;

// Being noreturn, this can end a factory function or stand as a guard with no return statement
// after it.
[[noreturn]] void invalid(const std::string& message) {
    throw TokenizerError(TokenizerError::Kind::invalidTokenizer, message);
}

// A JSON null counts as absent and yields the fallback; a present value of another type, such as 1
// or "true", is rejected and not converted.
bool flag(const Json& definition, const char* key, bool fallback) {
    auto it = definition.find(key);
    if (it == definition.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) invalid(std::string("normalizer field \"") + key + "\" is not a boolean");
    return it->get<bool>();
}

// One class serves the four Unicode forms; the utf8proc option bits chosen in makeNormalizer are
// the sole difference between them.
class UnicodeForm final : public Normalizer {
public:
    explicit UnicodeForm(int options) : options_(options) {}
    std::string normalize(std::string_view text) const override { return unicode::normalize(text, options_); }

private:
    int options_;
};

class Lowercase final : public Normalizer {
public:
    std::string normalize(std::string_view text) const override { return text::toLower(text); }
};

class Strip final : public Normalizer {
public:
    Strip(bool left, bool right) : left_(left), right_(right) {}
    // Trimming works on code points and not bytes, because a whitespace character can take several
    // bytes in UTF-8. For " a " the range starts as [0, 3) and ends as [1, 2), giving "a".
    std::string normalize(std::string_view text) const override {
        auto cps = text::decodeLossy(text);
        std::size_t b = 0, e = cps.size();
        if (left_)
            while (b < e && unicode::isWhitespace(cps[b])) ++b;
        // The e > b bound matters for text made up of whitespace: the left pass has already moved
        // b to e, so this loop stops at once and the result is empty.
        if (right_)
            while (e > b && unicode::isWhitespace(cps[e - 1])) --e;
        return text::encodeUTF8(cps, b, e);
    }

private:
    bool left_, right_;
};

// Removes nonspacing marks that stand as their own code points. A precomposed U+00E9 is a letter
// and passes through unchanged, while "e" followed by U+0301 becomes "e", so a decomposing form
// has to run earlier for accents to go.
class StripAccents final : public Normalizer {
public:
    std::string normalize(std::string_view text) const override {
        std::string out;
        out.reserve(text.size());
        std::size_t pos = 0;
        while (pos < text.size()) {
            // next() moves pos past the character it returns; the loop has no other step that
            // advances.
            char32_t cp = unicode::next(text, pos);
            if (utf8proc_category(static_cast<utf8proc_int32_t>(cp)) != UTF8PROC_CATEGORY_MN) text::appendUTF8(out, cp);
        }
        return out;
    }
};

class Replace final : public Normalizer {
public:
    Replace(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
    std::string normalize(std::string_view text) const override { return pattern_.replaceAll(text, content_); }

private:
    Pattern pattern_;
    std::string content_;
};

class Prepend final : public Normalizer {
public:
    explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
    std::string normalize(std::string_view text) const override {
        // Empty input stays empty, so the prefix never appears without text behind it.
        if (text.empty()) return {};
        return prefix_ + std::string(text);
    }

private:
    std::string prefix_;
};

class Bert final : public Normalizer {
public:
    Bert(bool cleanText, bool chineseChars, bool stripAccents, bool lowercase)
        : cleanText_(cleanText), chineseChars_(chineseChars), stripAccents_(stripAccents), lowercase_(lowercase) {}
    // Cleaning and CJK spacing happen in one pass over the code points; accent stripping and
    // lowercasing then run over the whole result.
    std::string normalize(std::string_view text) const override {
        std::string out;
        out.reserve(text.size());
        std::size_t pos = 0;
        while (pos < text.size()) {
            char32_t cp = unicode::next(text, pos);
            if (cleanText_) {
                // Dropping comes before the whitespace test, so a character that isControl accepts
                // vanishes instead of becoming a space.
                if (cp == 0 || cp == 0xFFFD || unicode::isControl(cp)) continue;
                if (unicode::isWhitespace(cp)) cp = ' ';
            }
            // Spaces on both sides make each such character a separate word for later splitting.
            // Neighbours get two spaces between them: "a" plus two CJK characters gives a, space,
            // first, space, space, second, space.
            if (chineseChars_ && unicode::isCjk(cp)) {
                out.push_back(' ');
                text::appendUTF8(out, cp);
                out.push_back(' ');
                continue;
            }
            text::appendUTF8(out, cp);
        }
        // Decomposition has to come first, since StripAccents drops standalone marks alone: U+00E9
        // becomes "e" plus U+0301, then "e". Nothing recomposes the text afterwards.
        if (stripAccents_)
            out = StripAccents().normalize(unicode::normalize(out, UTF8PROC_DECOMPOSE | UTF8PROC_STABLE));
        if (lowercase_) out = text::toLower(out);
        return out;
    }

private:
    bool cleanText_, chineseChars_, stripAccents_, lowercase_;
};

class SequenceNormalizer final : public Normalizer {
public:
    explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
    // Each part sees the output of the one before, so order changes results: NFD before
    // StripAccents removes accents from precomposed letters, the reverse order leaves them. With
    // no parts the text comes back unchanged.
    std::string normalize(std::string_view text) const override {
        std::string current(text);
        for (const auto& part : parts_) current = part->normalize(current);
        return current;
    }

private:
    std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

std::unique_ptr<Normalizer> makeNormalizer(const Json& definition) {
    if (definition.is_null()) return nullptr;
    // The checks run left to right and rely on short-circuiting: operator[] on a const JSON object
    // requires the key to exist, so contains() must come first. The same pattern guards the fields
    // read below.
    if (!definition.is_object() || !definition.contains("type") || !definition["type"].is_string()) {
        invalid("normalizer is not an object with a \"type\"");
    }
    const std::string type = definition["type"].get<std::string>();
    if (type == "NFC") return std::make_unique<UnicodeForm>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
    if (type == "NFD") return std::make_unique<UnicodeForm>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
    // COMPAT also folds compatibility characters, for example the ligature U+FB01 into "fi", which
    // the two forms above keep.
    if (type == "NFKC") return std::make_unique<UnicodeForm>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
    if (type == "NFKD") return std::make_unique<UnicodeForm>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
    if (type == "Lowercase") return std::make_unique<Lowercase>();
    if (type == "Strip")
        return std::make_unique<Strip>(flag(definition, "strip_left", true), flag(definition, "strip_right", true));
    if (type == "StripAccents") return std::make_unique<StripAccents>();
    if (type == "Prepend") {
        if (!definition.contains("prepend") || !definition["prepend"].is_string())
            invalid("Prepend normalizer has no \"prepend\"");
        return std::make_unique<Prepend>(definition["prepend"].get<std::string>());
    }
    if (type == "Replace") {
        if (!definition.contains("content") || !definition["content"].is_string())
            invalid("Replace normalizer has no \"content\"");
        Pattern pattern = readPattern(definition, "Replace normalizer");
        return std::make_unique<Replace>(std::move(pattern), definition["content"].get<std::string>());
    }
    if (type == "BertNormalizer") {
        // Read first because it is also the fallback for "strip_accents". With "lowercase": false
        // and "strip_accents" null or absent, accents are kept; an explicit boolean overrides
        // this.
        bool lowercase = flag(definition, "lowercase", true);
        return std::make_unique<Bert>(flag(definition, "clean_text", true),
                                      flag(definition, "handle_chinese_chars", true),
                                      flag(definition, "strip_accents", lowercase), lowercase);
    }
    if (type == "Sequence") {
        if (!definition.contains("normalizers") || !definition["normalizers"].is_array()) {
            invalid("Sequence normalizer has no \"normalizers\" list");
        }
        std::vector<std::unique_ptr<Normalizer>> parts;
        for (const auto& part : definition["normalizers"]) {
            // A JSON null part yields a null pointer and is skipped; normalize() dereferences the
            // stored parts without checking them.
            if (auto n = makeNormalizer(part)) parts.push_back(std::move(n));
        }
        return std::make_unique<SequenceNormalizer>(std::move(parts));
    }
    invalid("unknown normalizer type \"" + type + "\"");
}

}  // namespace brevon::tokenizers
