#include "BrevonComposition/think_block.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "support/text/case.h"
#include "support/text/regex.h"
#include "support/text/trim.h"
#include "support/text/utf8.h"

namespace brevon::composition::ThinkBlock {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";
constexpr std::string_view kImEnd = "<|im_end|>";
constexpr std::string_view kImStart = "<|im_start|>";
constexpr std::string_view kParagraphBreak = "\n\n";

// CJK radicals through unified ideographs (with the ideographic space and kana), Hangul syllables and CJK
// compatibility ideographs. Code points outside the Basic Multilingual Plane are left alone.
constexpr std::string_view kCjkPattern = "[\\x{2E80}-\\x{9FFF}\\x{AC00}-\\x{D7AF}\\x{F900}-\\x{FAFF}]+";

// Compiled on first use; null for the life of the process when it does not compile, and cleaning then skips
// the CJK step. Matching treats bytes that are not UTF-8 as characters outside every range.
const text::Regex* cjkPattern() {
    static const std::unique_ptr<const text::Regex> pattern = []() -> std::unique_ptr<const text::Regex> {
        try {
            return std::make_unique<const text::Regex>(kCjkPattern);
        } catch (const text::RegexError&) {
            return nullptr;
        }
    }();
    return pattern.get();
}

std::string removeAll(std::string_view text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (std::size_t hit = text.find(what); hit != std::string_view::npos; hit = text.find(what, last)) {
        out.append(text.substr(last, hit - last));
        last = hit + what.size();
    }
    out.append(text.substr(last));
    return out;
}

std::string removeCjkRuns(std::string_view text) {
    const text::Regex* pattern = cjkPattern();
    if (pattern == nullptr) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (const auto& [begin, end] : pattern->findAll(text)) {
        out.append(text.substr(last, begin - last));
        last = end;
    }
    out.append(text.substr(last));
    return out;
}

std::size_t longestPrefix() {
    static const std::size_t longest = [] {
        std::size_t size = 0;
        for (const std::string& prefix : narrationPrefixes()) size = std::max(size, prefix.size());
        return size;
    }();
    return longest;
}

// The full lower-case mapping of `text`, stopping once `wanted` bytes are out: a prefix test looks no further.
// Code points map one by one; the one mapping that depends on context, the final sigma, only chooses between
// two Greek letters. The full mapping differs from the simple one only at U+0130, which becomes "i" followed by
// U+0307. Bytes that are not UTF-8 are copied as they are.
std::string lowercasedHead(std::string_view text, std::size_t wanted) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size() && out.size() < wanted) {
        const text::CodePoint decoded = text::decodeAt(text, at);
        if (decoded.valid) {
            text::appendLowercase(out, decoded.value);
        } else {
            out.push_back(text[at]);
        }
        at += decoded.length;
    }
    return out;
}

std::string withOpenTag(std::string_view text) {
    std::string out;
    out.reserve(kOpenTag.size() + 1 + text.size());
    out.append(kOpenTag).append("\n").append(text);
    return out;
}

}  // namespace

const std::vector<std::string>& narrationPrefixes() {
    static const std::vector<std::string> prefixes = {
        "okay,",
        "okay so",
        "okay, so",
        "okay ",
        "ok,",
        "ok so",
        "alright,",
        "alright ",
        "hmm,",
        "hmm ",
        "hmmm",
        "well, ",
        "let me ",
        "let's ",
        "first, ",
        "first let me",
        "first i",
        "i need to ",
        "i should ",
        "i'll ",
        "i will ",
        "i must ",
        "i'm going to ",
        "i am going to ",
        "i want to ",
        "i want my ",
        "my response ",
        "my answer ",
        "my rewrite ",
        "the user ",
        "the user's ",
        "so, the user",
        "so the user",
        "they shared",
        "they mentioned",
        "they wrote",
        "they said",
        "they want ",
        "they need ",
        "they're ",
        "they are ",
        "they emphasize",
        "they describe",
        "they're asking",
        "the original text",
        "the original message",
        "the original post",
        "the generic reply",
        "the generic response",
        "the generic message",
        "what they're saying",
        "what they are saying",
        "what they wrote",
        "what they shared",
        "looking at ",
        "let me look",
        "given the ",
        "based on the ",
        "based on their ",
        "now i ",
        "now let ",
    };
    return prefixes;
}

bool startsWithNarration(std::string_view text) {
    const std::string lowered = lowercasedHead(text, longestPrefix());
    return std::any_of(narrationPrefixes().begin(), narrationPrefixes().end(),
                       [&](const std::string& prefix) { return lowered.starts_with(prefix); });
}

std::string wrapUntaggedThinking(std::string_view text) {
    if (text.find(kOpenTag) != std::string_view::npos) return std::string(text);
    if (text.find(kCloseTag) != std::string_view::npos) return withOpenTag(text);
    const std::string_view paragraph = text::trimWhitespaceAndNewlines(text.substr(0, text.find(kParagraphBreak)));
    if (!paragraph.empty() && startsWithNarration(paragraph)) return withOpenTag(text);
    return std::string(text);
}

std::string cleanupArtifacts(std::string_view text) {
    return removeCjkRuns(removeAll(removeAll(text, kImEnd), kImStart));
}

Split split(std::string_view text) {
    const std::string wrapped = wrapUntaggedThinking(text);
    const std::size_t open = wrapped.find(kOpenTag);
    const std::size_t close = wrapped.find(kCloseTag);
    Split result;
    if (open != std::string::npos && close != std::string::npos && open < close) {
        const std::size_t afterClose = close + kCloseTag.size();
        result.thinking = wrapped.substr(open, afterClose - open);
        result.answer = text::trimWhitespaceAndNewlines(std::string_view(wrapped).substr(afterClose));
    } else if (open != std::string::npos) {
        result.thinking = wrapped;
        result.thinking.append("\n").append(kCloseTag);
        result.thinkingUnclosed = true;
    } else {
        result.answer = wrapped;
    }
    const std::string cleanedAnswer = cleanupArtifacts(result.answer);
    result.answer = text::trimWhitespaceAndNewlines(cleanedAnswer);
    result.thinking = cleanupArtifacts(result.thinking);
    return result;
}

}  // namespace brevon::composition::ThinkBlock
