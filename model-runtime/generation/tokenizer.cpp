#include "model-runtime/generation/tokenizer.h"

#include <utf8proc.h>

namespace brevon::generation {

TokenizerError TokenizerError::missingChatTemplate() {
    return TokenizerError(Kind::missingChatTemplate, "This tokenizer does not have a chat template.");
}

std::optional<TokenId> Tokenizer::eosTokenId() const {
    auto token = eosToken();
    if (!token) return std::nullopt;
    return convertTokenToId(*token);
}

std::optional<TokenId> Tokenizer::unknownTokenId() const {
    auto token = unknownToken();
    if (!token) return std::nullopt;
    return convertTokenToId(*token);
}

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::size_t> starts;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t position = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (position < size) {
        utf8proc_int32_t codepoint = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + position, size - position, &codepoint);
        if (length <= 0) {  // not UTF-8: count the byte as a character of its own
            length = 1;
            codepoint = -1;
        }
        if (previous < 0 || codepoint < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
            starts.push_back(static_cast<std::size_t>(position));
            if (codepoint < 0) state = 0;
        }
        previous = codepoint < 0 ? -1 : codepoint;
        position += length;
    }
    starts.push_back(text.size());
    return starts;
}

NaiveStreamingDetokenizer::NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {}

std::optional<std::string> NaiveStreamingDetokenizer::next() {
    std::string decoded = tokenizer_->decode(segmentTokens_, false);
    const auto newBounds = graphemeBoundaries(decoded);
    const auto newCount = static_cast<std::ptrdiff_t>(newBounds.size()) - 1;
    const auto oldCount = static_cast<std::ptrdiff_t>(graphemeBoundaries(segment_).size()) - 1;
    const std::ptrdiff_t n = newCount - oldCount;
    // A decoding shorter than what was handed out gives nothing new; it becomes the segment.
    std::string chunk = n > 0 ? decoded.substr(newBounds[static_cast<std::size_t>(newCount - n)]) : std::string();

    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    if (!chunk.empty() && chunk.ends_with(kReplacement)) return std::nullopt;

    const bool endsWithLineFeed = n > 0 && decoded.substr(newBounds[static_cast<std::size_t>(newCount - 1)]) == "\n";
    if (endsWithLineFeed) {
        if (!segmentTokens_.empty()) {
            segmentTokens_ = {segmentTokens_.back()};
            segment_ = tokenizer_->decode(segmentTokens_, false);
        } else {
            segment_.clear();
        }
    } else {
        segment_ = std::move(decoded);
    }
    return chunk;
}

}  // namespace brevon::generation
