/*
 * Filters a streamed reply through a small state machine that holds text until it can tell
 * reasoning from answer. Call feed for each chunk in order, then flush once at the end. Text
 * starts undecided and moves either straight to streaming or through insideThink and afterThink
 * first. Streaming is final, so later tags pass through as ordinary text.
 */
#include "BrevonEval/gateway/think_stripper.h"

#include "BrevonComposition/think_block.h"
#include "model-runtime/generation/tokenizer.h"
#include "support/text/trim.h"

namespace brevon::gateway {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";
constexpr std::string_view kParagraphBreak = "\n\n";

std::string_view trimmed(std::string_view text) { return text::trimWhitespaceAndNewlines(text); }

// The text from its first character that is not white space; empty when it is all blank.
std::string_view withoutLeadingBlanks(std::string_view text) {
    const std::string_view inner = trimmed(text);
    if (inner.empty()) return {};
    // The pointer difference is valid because trimming returns a view into the same text.
    return text.substr(static_cast<std::size_t>(inner.data() - text.data()));
}

// Boundaries include both ends, so two characters have three boundaries.
std::size_t characterCount(std::string_view text) { return generation::graphemeBoundaries(text).size() - 1; }

}  // namespace

std::vector<std::string> StreamingThinkStripper::feed(std::string_view chunk) {
    switch (state_) {
        case State::streaming:
            return {std::string(chunk)};

        case State::afterThink: {
            std::string text = std::move(buffer_) + std::string(chunk);
            buffer_.clear();
            const std::string_view rest = withoutLeadingBlanks(text);
            if (!rest.empty()) {
                state_ = State::streaming;
                return {std::string(rest)};
            }
            // `rest` points into `text`, so the text may be moved back only once `rest` is no
            // longer needed.
            buffer_ = std::move(text);
            return {};
        }

        case State::insideThink: {
            buffer_ += chunk;
            // Searching the whole buffer finds a tag split over chunks, such as "</thi" followed
            // by "nk>".
            const auto close = buffer_.find(kCloseTag);
            if (close == std::string::npos) return {};
            std::string rest = buffer_.substr(close + kCloseTag.size());
            buffer_.clear();
            state_ = State::afterThink;
            if (rest.empty()) return {};
            // The remainder goes through afterThink in the same call, so "</think>\n\nHi" delivers
            // "Hi" at once.
            return feed(rest);
        }

        case State::undecided: {
            buffer_ += chunk;
            if (const auto open = buffer_.find(kOpenTag); open != std::string::npos) {
                state_ = State::insideThink;
                std::string before = buffer_.substr(0, open);
                buffer_.erase(0, open + kOpenTag.size());
                std::vector<std::string> out;
                if (!before.empty()) out.push_back(std::move(before));
                // The rest of the buffer may already contain the closing tag, so an empty feed
                // processes it now: "A<think>x</think> B" returns "A" and "B".
                for (auto& piece : feed({})) out.push_back(std::move(piece));
                return out;
            }
            const auto paragraphBreak = buffer_.find(kParagraphBreak);
            const bool hasBreak = paragraphBreak != std::string::npos;
            // Without a paragraph break, a short start stays held, since more text could still
            // change the decision.
            if (!hasBreak && characterCount(trimmed(buffer_)) < kDecisionCharacters) return {};

            const std::string_view head =
                hasBreak ? trimmed(std::string_view(buffer_).substr(0, paragraphBreak)) : trimmed(buffer_);
            if (!head.empty() && composition::ThinkBlock::startsWithNarration(head)) {
                // Untagged reasoning: everything is held; the closing tag is looked for from the next chunk on.
                state_ = State::insideThink;
                return {};
            }
            state_ = State::streaming;
            std::string content = std::move(buffer_);
            buffer_.clear();
            if (content.empty()) return {};
            return {std::move(content)};
        }
    }
    return {};
}

std::optional<std::string> StreamingThinkStripper::flush() {
    std::string held = std::move(buffer_);
    buffer_.clear();
    switch (state_) {
        case State::undecided:
            // A reply too short to be decided is delivered here untrimmed.
            if (held.empty()) return std::nullopt;
            return held;
        case State::afterThink: {
            const std::string_view rest = trimmed(held);
            if (rest.empty()) return std::nullopt;
            return std::string(rest);
        }
        // A block that never closed is dropped together with its held text, while streaming holds
        // nothing back.
        case State::insideThink:
        case State::streaming:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace brevon::gateway
