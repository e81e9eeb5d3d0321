/*
 * Formats the timing summary of a generation and gathers stream events into vectors. Both summary
 * methods pass their counts and times to completionSummary, so the two kinds of record share one
 * text layout.
 */
#include "model-runtime/generation/generation_events.h"

#include <fmt/format.h>

namespace brevon::generation {

std::string completionSummary(int promptTokenCount, int generationTokenCount, double promptTime, double generateTime) {
    // An int divided by a double is a floating-point division: 50 tokens in 0.5 s print as 100
    // tokens/s.
    return fmt::format("Prompt:     {} tokens, {} tokens/s, {}s\nGeneration: {} tokens, {} tokens/s, {}s",
                       promptTokenCount, promptTokenCount / promptTime, promptTime, generationTokenCount,
                       generationTokenCount / generateTime, generateTime);
}

std::string GenerateCompletionInfo::summary() const {
    return completionSummary(promptTokenCount, generationTokenCount, promptTime, generateTime);
}

std::vector<Generation> Generation::collect(std::optional<std::vector<Generation>> list, Generation event) {
    // The list arrives by value and is moved on, so a caller that moves its list in and feeds each
    // result back appends without copying earlier events.
    std::vector<Generation> out = list ? std::move(*list) : std::vector<Generation>{};
    out.push_back(std::move(event));
    return out;
}

std::optional<TokenId> TokenGeneration::token() const {
    // get_if gives null when the event holds the closing info, which becomes nullopt instead of an
    // exception.
    if (const auto* id = std::get_if<TokenId>(&value)) return *id;
    return std::nullopt;
}

std::vector<TokenGeneration> TokenGeneration::collect(std::optional<std::vector<TokenGeneration>> list,
                                                      TokenGeneration event) {
    std::vector<TokenGeneration> out = list ? std::move(*list) : std::vector<TokenGeneration>{};
    out.push_back(std::move(event));
    return out;
}

std::vector<TokenId> GenerateResult::promptTokenIds() const { return inputText.tokens.toVector<TokenId>(); }

std::string GenerateResult::summary() const {
    return completionSummary(promptTokenCount(), generationTokenCount(), promptTime, generateTime);
}

}  // namespace brevon::generation
