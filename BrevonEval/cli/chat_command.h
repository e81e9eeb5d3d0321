#pragma once

// "chat": one answer of the composed model to one user message, as a JSON record with the settings and stages.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "BrevonComposition/composition.h"
#include "BrevonEval/cli/command.h"
#include "BrevonEval/cli/composition_loader.h"
#include "model-runtime/generate_parameters.h"
#include "support/json/json.h"

namespace CLI {
class App;
}

namespace brevon::generation {
class ChatSession;
}

namespace brevon::cli {

// The parsed options of "chat" (besides the composition options).
struct ChatArguments {
    std::string user;
    int maxTokens = 512;
    float temperature = 0;
    std::uint64_t seed = 42;
    std::optional<std::string> output;
};

// The written record; every member is always present.
struct ChatOutput {
    std::string response;
    double elapsedSeconds = 0;
    composition::ActiveStages stages{};
    float temperature = 0;
    int maxTokens = 0;
    std::uint64_t seed = 0;

    json::Json toJson() const;
};

// The chat command's generation: an unbounded cache, plain temperature sampling, repetition penalty 1.05 over
// 1024 tokens, the seed as the generation's own sampler seed.
runtime::GenerateParameters chatGenerateParameters(int maxTokens, float temperature, std::uint64_t seed);

// A fresh session on the composition's container with the given instructions, no additional context and no
// tools; input images would be resized to 512 x 512.
generation::ChatSession makeChatSession(const composition::Composition& composition,
                                        std::optional<std::string> instructions,
                                        const runtime::GenerateParameters& parameters);

// The chunks of one user turn joined in order; throws the turn's failure.
std::string streamReply(generation::ChatSession& session, const std::string& text);

// The chat command: load, answer without the prebuilt cache and with the system prompt as instructions, the
// record to `out` with one line feed or to --output without one. Clean-up runs on every path after the load.
void runChat(const ChatArguments& arguments, const CompositionLoader& load, std::ostream& out);

CLI::App* addChatCommand(CLI::App& root, CommandRun& run, std::ostream& out);

}  // namespace brevon::cli
