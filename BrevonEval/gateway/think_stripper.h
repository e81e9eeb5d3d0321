#pragma once

// Removes the reasoning block from a reply while it streams. The model may open its reply with a tagged
// block ("<think>" ... "</think>") or with an untagged paragraph of narration; text is held back until it
// is clear which, the reasoning is dropped and the answer passes through.
//
// White space means the Unicode white-space and line-break characters; characters are user-perceived
// characters (extended grapheme clusters).
//
// Thread safety: one stripper belongs to one streaming request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::gateway {

class StreamingThinkStripper {
public:
    enum class State {
        undecided,    // nothing decided yet
        insideThink,  // inside a reasoning block: text is held and will be dropped
        afterThink,   // a block has just closed: leading blank text is skipped
        streaming,    // answer text: everything passes
    };

    // A trimmed undecided buffer of this many characters is decided without a paragraph break.
    static constexpr std::size_t kDecisionCharacters = 200;

    // The strings to deliver now, in order (often none).
    std::vector<std::string> feed(std::string_view chunk);
    // After the last chunk: the held text still to deliver, or nothing. Empties the buffer.
    std::optional<std::string> flush();

    State state() const { return state_; }
    const std::string& buffer() const { return buffer_; }

private:
    State state_ = State::undecided;
    std::string buffer_;
};

}  // namespace brevon::gateway
