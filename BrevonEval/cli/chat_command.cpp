/*
 * Generates one answer to one user message and writes it, with the settings used, as a JSON
 * record. Parsing only stores a closure in `run`; when that closure is called, the loader builds
 * the composition, a session is made from its container and system prompt, and the streamed chunks
 * are joined into the reply. The random state is seeded after the load and before the session
 * exists, and the timer covers session creation and generation but not the load.
 */
#include "BrevonEval/cli/chat_command.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <ostream>

#include "BrevonEval/cli/composition_options.h"
#include "BrevonEval/cli/internal/composition_cleanup.h"
#include "BrevonEval/cli/score_command.h"
#include "model-loading/model_container.h"
#include "model-runtime/generation/chat_session.h"
#include "tensor/random.h"

namespace brevon::cli {

json::Json ChatOutput::toJson() const {
    json::Json object = json::Json::object();
    object["response"] = response;
    object["elapsedSeconds"] = elapsedSeconds;
    object["stages"] = stages.toJson();
    // A 32-bit 0.7 widened to double reads 0.699999988079071, so the float takes its own
    // conversion instead of the plain assignment used for the double above.
    object["temperature"] = json::jsonFloat(temperature);
    object["maxTokens"] = maxTokens;
    object["seed"] = seed;
    return object;
}

runtime::GenerateParameters chatGenerateParameters(int maxTokens, float temperature, std::uint64_t seed) {
    runtime::GenerateParameters parameters;
    parameters.maxTokens = maxTokens;
    parameters.maxKVSize = std::nullopt;
    parameters.kvBits = std::nullopt;
    parameters.kvGroupSize = 64;
    parameters.quantizedKVStart = 0;
    parameters.temperature = temperature;
    parameters.topP = 1.0f;
    parameters.topK = 0;
    parameters.minP = 0.0f;
    parameters.repetitionPenalty = 1.05f;
    parameters.repetitionContextSize = 1024;
    parameters.presencePenalty = std::nullopt;
    parameters.presenceContextSize = 20;
    parameters.frequencyPenalty = std::nullopt;
    parameters.frequencyContextSize = 20;
    parameters.prefillStepSize = 512;
    parameters.seed = seed;
    return parameters;
}

generation::ChatSession makeChatSession(const composition::Composition& composition,
                                        std::optional<std::string> instructions,
                                        const runtime::GenerateParameters& parameters) {
    generation::ChatSession::Options options;
    options.instructions = std::move(instructions);
    options.generateParameters = parameters;
    options.processing.resize = generation::UserInput::Processing::Size{512, 512};
    return generation::ChatSession(loading::chatModelSource(composition.container), std::move(options));
}

// Pulls chunks until next() returns an empty optional; a turn without chunks gives an empty
// string. If next() throws, the text gathered so far is dropped with the local.
std::string streamReply(generation::ChatSession& session, const std::string& text) {
    auto stream = session.streamResponse(text, generation::Chat::Message::Role::user);
    std::string reply;
    while (auto chunk = stream.next()) reply += *chunk;
    return reply;
}

void runChat(const ChatArguments& arguments, const CompositionLoader& load, std::ostream& out) {
    const composition::Composition composition = load();
    // Declared after the composition and before the session: locals are destroyed in reverse, so
    // the session goes first, then the clean-up runs while the composition it refers to still
    // exists.
    internal::CompositionCleanup cleanup(composition);

    const auto parameters = chatGenerateParameters(arguments.maxTokens, arguments.temperature, arguments.seed);
    // The same seed goes to the tensor library's random state here and to the generation
    // parameters above.
    tensor::random::seed(arguments.seed);
    const auto start = std::chrono::steady_clock::now();
    generation::ChatSession session = makeChatSession(composition, composition.systemPrompt, parameters);

    ChatOutput output;
    output.response = streamReply(session, arguments.user);
    output.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    output.stages = composition.stages;
    output.temperature = arguments.temperature;
    output.maxTokens = arguments.maxTokens;
    output.seed = arguments.seed;
    // Encoding finishes before either destination is touched, so a failure while generating or
    // encoding writes no partial record.
    const std::string bytes = json::makeJSONEncoder().encode(output.toJson());
    if (arguments.output) {
        writeResultFile(*arguments.output, bytes);
    } else {
        out << bytes << "\n" << std::flush;
    }
}

CLI::App* addChatCommand(CLI::App& root, CommandRun& run, std::ostream& out) {
    struct Options {
        CompositionOptions composition;
        ChatArguments arguments;
    };
    // The parser keeps references to these fields and the run reads them after this function has
    // returned, so both closures share ownership. That also meets loaderOf()'s demand that the
    // options outlive the loader.
    auto options = std::make_shared<Options>();
    CLI::App* command =
        root.add_subcommand("chat", "Generate a response to a user message using the production composition.");
    addCompositionOptions(*command, options->composition);
    command->add_option("-u,--user", options->arguments.user, "User message.")->required();
    command->add_option("--max-tokens", options->arguments.maxTokens, "Maximum tokens to generate (default 512).");
    command->add_option("--temperature", options->arguments.temperature,
                        "Sampling temperature (0 = greedy, deterministic).");
    // The parser would wrap a negative value into the unsigned range.
    command->add_option("--seed", options->arguments.seed, "Random seed for sampling. Ignored when temperature == 0.")
        ->check(CLI::NonNegativeNumber);
    command->add_option("--output", options->arguments.output, "Optional output file (default: stdout JSON).");
    command->callback([&run, &out, options] {
        run = [&out, options] { runChat(options->arguments, loaderOf(options->composition), out); };
    });
    return command;
}

}  // namespace brevon::cli
