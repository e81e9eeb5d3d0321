#include "model-runtime/tools/tool_call_processor.h"

#include <algorithm>

#include "support/check.h"

namespace brevon::tools {

namespace {

// True when the two agree on the length of the shorter (so also when either is empty).
bool partialMatch(std::string_view buffer, std::string_view tag) {
    const auto length = std::min(buffer.size(), tag.size());
    return buffer.substr(0, length) == tag.substr(0, length);
}

// The first position of `tag` in `held` followed by `rest`, without joining the two.
std::size_t findInConcatenation(std::string_view held, std::string_view rest, std::string_view tag) {
    if (const auto hit = held.find(tag); hit != std::string_view::npos) return hit;
    if (tag.size() > 1 && !held.empty()) {
        const auto from = held.size() - std::min(held.size(), tag.size() - 1);
        const std::string window = std::string(held.substr(from)) + std::string(rest.substr(0, tag.size() - 1));
        if (const auto hit = window.find(tag); hit != std::string::npos) return from + hit;
    }
    if (const auto hit = rest.find(tag); hit != std::string_view::npos) return held.size() + hit;
    return std::string::npos;
}

std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

ToolCallProcessor::ToolCallProcessor(ToolCallFormat format, ToolSchemas tools)
    : ToolCallProcessor(format.createParser(), std::move(tools)) {}

ToolCallProcessor::ToolCallProcessor(std::unique_ptr<ToolCallParser> parser, ToolSchemas tools)
    : parser_(std::move(parser)), tools_(std::move(tools)) {
    BREVON_CHECK(parser_ != nullptr, "tool-call processor needs a parser");
}

std::optional<std::string> ToolCallProcessor::processChunk(std::string chunk) {
    const auto& startTag = parser_->startTag();
    if (!startTag) return processUntagged(std::move(chunk));
    if (startTag->empty() || (state_ == State::normal && chunk.find(startTag->front()) == std::string::npos)) {
        return chunk;
    }
    // Text after a completed call is processed like a chunk of its own, so that a further call in the same
    // chunk is recognised; a loop rather than recursion keeps a chunk of many calls off the stack.
    std::optional<std::string> result;
    std::string spill;
    for (std::string_view pending = chunk;;) {
        Step step = processTagged(pending, spill);
        if (step.text) {
            if (result) {
                result->append(*step.text);
            } else {
                result = std::move(step.text);
            }
        }
        if (!step.trailing) break;
        pending = *step.trailing;
    }
    return result;
}

std::optional<std::string> ToolCallProcessor::processUntagged(std::string chunk) {
    toolCallBuffer_ += chunk;
    if (auto call = parser_->parse(toolCallBuffer_, tools_)) {
        toolCalls_.push_back(std::move(*call));
        toolCallBuffer_.clear();
        return std::nullopt;
    }
    return chunk;
}

// The held buffer is logically toolCallBuffer_ followed by `rest`; only as much of `rest` as belongs to the
// buffer is copied into it, so the buffer never holds more than one call.
ToolCallProcessor::Step ToolCallProcessor::processTagged(std::string_view chunk, std::string& spill) {
    const std::string& startTag = *parser_->startTag();
    const char first = startTag.front();
    if (state_ == State::normal && chunk.find(first) == std::string_view::npos) return {std::string(chunk), {}};

    std::string_view rest = chunk;
    std::string leading;
    if (state_ == State::normal) {
        state_ = State::potentialToolCall;
        const auto candidate = chunk.find(first);
        leading = chunk.substr(0, candidate);
        rest = chunk.substr(candidate);
    }

    if (state_ == State::potentialToolCall) {
        const auto wanted = std::min(rest.size(), startTag.size() - std::min(startTag.size(), toolCallBuffer_.size()));
        toolCallBuffer_.append(rest.substr(0, wanted));
        rest.remove_prefix(wanted);
        if (!partialMatch(toolCallBuffer_, startTag)) {
            // Not a call after all: everything held goes out, and the rest is not searched again.
            state_ = State::normal;
            std::string text = std::move(leading) + toolCallBuffer_ + std::string(rest);
            toolCallBuffer_.clear();
            return {std::move(text), {}};
        }
        if (!toolCallBuffer_.starts_with(startTag)) return {nonEmpty(std::move(leading)), {}};
        state_ = State::collectingToolCall;
    }

    // Collecting: wait for the end tag (a format without one collects until processEOS).
    const auto& endTag = parser_->endTag();
    const auto end = endTag ? findInConcatenation(toolCallBuffer_, rest, *endTag) : std::string::npos;
    if (end == std::string::npos) {
        toolCallBuffer_.append(rest);
        return {nonEmpty(std::move(leading)), {}};
    }

    const auto callEnd = end + endTag->size();
    std::optional<std::string_view> trailing;
    if (callEnd >= toolCallBuffer_.size()) {
        const auto used = callEnd - toolCallBuffer_.size();
        toolCallBuffer_.append(rest.substr(0, used));
        if (used < rest.size()) trailing = rest.substr(used);
    } else {
        // The end tag lies wholly in the held text (a tag pair where the end tag is part of the start tag).
        spill = toolCallBuffer_.substr(callEnd) + std::string(rest);
        toolCallBuffer_.resize(callEnd);
        if (!spill.empty()) trailing = spill;
    }
    if (auto call = parser_->parse(toolCallBuffer_, tools_)) toolCalls_.push_back(std::move(*call));
    state_ = State::normal;
    toolCallBuffer_.clear();
    return {nonEmpty(std::move(leading)), trailing};
}

void ToolCallProcessor::processEOS() {
    if (state_ == State::normal) return;
    if (!toolCallBuffer_.empty()) {
        for (auto& call : parser_->parseEOS(toolCallBuffer_, tools_)) toolCalls_.push_back(std::move(call));
        toolCallBuffer_.clear();
    }
    state_ = State::normal;
}

}  // namespace brevon::tools
