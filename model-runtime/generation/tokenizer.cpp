#include "model-runtime/generation/tokenizer.h"

#include "support/text/graphemes.h"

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

std::vector<std::size_t> graphemeBoundaries(std::string_view text) { return text::graphemeBoundaries(text); }

NaiveStreamingDetokenizer::NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {}

std::optional<std::string> NaiveStreamingDetokenizer::next() {
    std::string decoded = tokenizer_->decode(segmentTokens_, false);
    std::string chunk;
    if (decoded.starts_with(segment_)) {
        // The usual case: everything beyond the text handed out, also bytes that only extend the last
        // character (a combining mark, the line feed of a carriage return) and would otherwise be lost.
        chunk = decoded.substr(segment_.size());
    } else {
        // The decoder rewrote earlier text: hand out the characters beyond the count already handed out;
        // a shorter decoding gives nothing and becomes the segment.
        const auto bounds = graphemeBoundaries(decoded);
        const auto newCount = static_cast<std::ptrdiff_t>(bounds.size()) - 1;
        const auto n = newCount - (static_cast<std::ptrdiff_t>(graphemeBoundaries(segment_).size()) - 1);
        if (n > 0) chunk = decoded.substr(bounds[static_cast<std::size_t>(newCount - n)]);
    }

    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    if (!chunk.empty() && chunk.ends_with(kReplacement)) return std::nullopt;

    bool endsWithLineFeed = false;
    if (!chunk.empty()) {
        const auto bounds = graphemeBoundaries(chunk);
        endsWithLineFeed = chunk.substr(bounds[bounds.size() - 2]) == "\n";
    }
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
