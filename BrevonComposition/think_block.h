#pragma once

// Splits a finished generated text into its reasoning block and its answer.
//
// With thinking enabled the prompt ends inside an opened "<think>" block, so the generated text carries the
// reasoning, "</think>" and the answer, without the opening tag. With thinking disabled reasoning can still
// leak as untagged prose, recognised by a fixed list of lead-in phrases. Chat-control tokens and runs of CJK
// characters are removed from both parts.
//
// Thread safety: every operation is a pure function and may run on any number of threads at once. The CJK
// pattern is compiled once, on first use, and shared read-only.

#include <string>
#include <string_view>
#include <vector>

namespace brevon::composition::ThinkBlock {

struct Split {
    // The reasoning block, "<think>" and "</think>" included, cleaned; empty when there is none.
    std::string thinking;
    // The answer, cleaned and trimmed; empty when the whole text is an unclosed reasoning block.
    std::string answer;
    // The text opened a reasoning block and did not close it after the opening tag.
    bool thinkingUnclosed = false;

    bool operator==(const Split&) const = default;
};

// Never fails; invalid UTF-8 passes through as opaque bytes.
Split split(std::string_view text);

// True when the lower-cased text begins with one of narrationPrefixes(). The text is not trimmed.
bool startsWithNarration(std::string_view text);

// The text with "<think>" and a line feed in front when its reasoning block lacks the opening tag: it has a
// "</think>" but no "<think>", or its trimmed first paragraph starts with narration.
std::string wrapUntaggedThinking(std::string_view text);

// The text without "<|im_end|>", "<|im_start|>" and runs of CJK characters; nothing is trimmed.
std::string cleanupArtifacts(std::string_view text);

// The lower-case lead-in phrases of leaked reasoning, in the order they are tested.
const std::vector<std::string>& narrationPrefixes();

}  // namespace brevon::composition::ThinkBlock
