/*
 * Turns one prompt into a reproducible answer and keeps it as a JSON golden, or regenerates the
 * answer from such a golden and compares. Both directions meet in runParityGeneration, which loads
 * a composition, seeds, generates and returns the answer with the composition's stages. Recording
 * joins the inputs to that result and writes them out; checking takes the inputs back from the
 * golden, so both runs use the same settings. Stages are compared before text, because a changed
 * composition can already explain a changed answer. The commands registered at the end store their
 * work in the shared `run`, which the root command calls after parsing.
 */
#include "BrevonEval/cli/parity_command.h"

#include <CLI/CLI.hpp>

#include <ostream>
#include <sstream>

#include "BrevonComposition/think_block.h"
#include "BrevonEval/cli/chat_command.h"
#include "BrevonEval/cli/composition_options.h"
#include "BrevonEval/cli/internal/composition_cleanup.h"
#include "BrevonEval/cli/score_command.h"
#include "model-loading/model_container.h"
#include "model-runtime/generation/chat_session.h"
#include "support/files/files.h"
#include "support/text/graphemes.h"
#include "support/text/properties.h"
#include "support/text/shell.h"
#include "tensor/random.h"

namespace brevon::cli {

// Recording and checking both reduce ActiveStages here, so a golden and a fresh run are compared
// on the same members. A member added to ParityStages has to be carried through here, toJson,
// fromJson and describe; the defaulted equality picks it up by itself.
ParityStages ParityStages::of(const composition::ActiveStages& stages) {
    return ParityStages{.adapterApplied = stages.adapterApplied,
                        .steeringApplied = stages.steeringApplied,
                        .systemPromptApplied = stages.systemPromptApplied,
                        .systemPromptCacheLoaded = stages.systemPromptCacheLoaded,
                        .systemPromptChars = stages.systemPromptChars};
}

json::Json ParityStages::toJson() const {
    json::Json object = json::Json::object();
    object["adapterApplied"] = adapterApplied;
    object["steeringApplied"] = steeringApplied;
    object["systemPromptApplied"] = systemPromptApplied;
    object["systemPromptCacheLoaded"] = systemPromptCacheLoaded;
    json::setOptional(object, "systemPromptChars", systemPromptChars);
    return object;
}

// A missing Boolean throws instead of counting as false, which would otherwise surface later as a
// stage difference that no run produced.
ParityStages ParityStages::fromJson(const json::Json& json) {
    return ParityStages{.adapterApplied = json::required<bool>(json, "adapterApplied"),
                        .steeringApplied = json::required<bool>(json, "steeringApplied"),
                        .systemPromptApplied = json::required<bool>(json, "systemPromptApplied"),
                        .systemPromptCacheLoaded = json::required<bool>(json, "systemPromptCacheLoaded"),
                        .systemPromptChars = json::optional<std::int64_t>(json, "systemPromptChars")};
}

std::string ParityStages::describe() const {
    // Spells the Booleans out, since a stream prints them as 1 and 0 by default.
    auto flag = [](bool value) { return value ? "true" : "false"; };
    std::ostringstream text;
    text << "ParityStages(adapterApplied: " << flag(adapterApplied) << ", steeringApplied: " << flag(steeringApplied)
         << ", systemPromptApplied: " << flag(systemPromptApplied)
         << ", systemPromptCacheLoaded: " << flag(systemPromptCacheLoaded) << ", systemPromptChars: ";
    if (systemPromptChars) {
        text << "Optional(" << *systemPromptChars << ")";
    } else {
        text << "nil";
    }
    text << ")";
    return text.str();
}

json::Json ParityGolden::toJson() const {
    json::Json object = json::Json::object();
    object["prompt"] = prompt;
    object["seed"] = seed;
    object["temperature"] = json::jsonFloat(temperature);
    object["maxTokens"] = maxTokens;
    object["expected"] = expected;
    // A golden without stages gets no such key. fromJson then leaves `stages` empty, and
    // compareWithGolden goes straight to the text.
    if (stages) object["stages"] = stages->toJson();
    return object;
}

ParityGolden ParityGolden::fromJson(const json::Json& json) {
    ParityGolden golden;
    golden.prompt = json::required<std::string>(json, "prompt");
    golden.seed = json::required<std::uint64_t>(json, "seed");
    golden.temperature = json::required<float>(json, "temperature");
    golden.maxTokens = json::required<int>(json, "maxTokens");
    golden.expected = json::required<std::string>(json, "expected");
    if (const auto stages = json::optional<json::Json>(json, "stages")) golden.stages = ParityStages::fromJson(*stages);
    return golden;
}

runtime::GenerateParameters parityGenerateParameters(int maxTokens, float temperature, std::uint64_t seed) {
    // Starts from the chat command's parameters and overrides two, so a change to
    // chatGenerateParameters reaches the parity runs as well. The golden file records neither of
    // the two numbers below; changing one can make existing goldens mismatch.
    runtime::GenerateParameters parameters = chatGenerateParameters(maxTokens, temperature, seed);
    parameters.maxKVSize = 61440;
    parameters.repetitionPenalty = 1.2f;
    return parameters;
}

ParityResult runParityGeneration(const CompositionLoader& load, const std::string& prompt, std::uint64_t seed,
                                 int maxTokens, float temperature) {
    const composition::Composition composition = load();
    // Declared after the composition it refers to, so it is destroyed first, while the composition
    // still exists. The cache and the sessions below are declared later still and are gone before
    // the clean-up runs.
    internal::CompositionCleanup cleanup(composition);
    // Seeding follows the load, so random numbers drawn while loading cannot shift those drawn
    // while generating. The same seed also goes into the parameters.
    tensor::random::seed(seed);
    const auto parameters = parityGenerateParameters(maxTokens, temperature, seed);

    std::optional<runtime::KVCacheList> cache;
    // A cache that fails to load does not fail the run: the exception stops here and `cache` stays
    // empty, which selects the second branch below.
    try {
        cache = composition.loadSystemPromptCacheCopy();
    } catch (const std::exception&) {
        cache.reset();  // generate from the system prompt as text instead
    }
    std::string text;
    if (cache) {
        generation::ChatSession::Options options;
        options.generateParameters = parameters;
        options.processing.resize = generation::UserInput::Processing::Size{512, 512};
        // The cache stands in for the system prompt, so no prompt text is passed to this session;
        // the other branch has no cache and passes the text. `cache` is moved from here and must
        // not be read afterwards.
        generation::ChatSession session(loading::chatModelSource(composition.container), std::move(*cache),
                                        std::move(options));
        text = streamReply(session, prompt);
    } else {
        generation::ChatSession session = makeChatSession(composition, composition.systemPrompt, parameters);
        text = streamReply(session, prompt);
    }
    // The result is built before the locals are destroyed, so the stages are read ahead of the
    // clean-up. Since just the answer part is kept, a change confined to the reasoning does not
    // count as drift.
    return ParityResult{.text = composition::ThinkBlock::split(text).answer, .stages = composition.stages};
}

void runParityRecord(const ParityRecordArguments& arguments, const CompositionLoader& load, std::ostream& out) {
    const ParityResult result =
        runParityGeneration(load, arguments.prompt, arguments.seed, arguments.maxTokens, arguments.temperature);
    ParityGolden golden;
    golden.prompt = arguments.prompt;
    golden.seed = arguments.seed;
    golden.temperature = arguments.temperature;
    golden.maxTokens = arguments.maxTokens;
    golden.expected = result.text;
    golden.stages = ParityStages::of(result.stages);
    // The file is written before the message, so a write that throws leaves no claim of a recorded
    // golden on `out`.
    writeResultFile(arguments.out, json::makeJSONEncoder().encode(golden.toJson()));
    out << "Recorded golden to " << arguments.out << " (" << text::characterCount(golden.expected) << " chars).\n"
        << std::flush;
}

int compareWithGolden(const ParityGolden& golden, const ParityResult& result, const std::string& goldenPath,
                      bool verbose, std::ostream& out, std::ostream& err) {
    const ParityStages actual = ParityStages::of(result.stages);
    // One differing member is enough: a golden with systemPromptCacheLoaded true against a run
    // with false returns 2, even if both answers are identical.
    if (golden.stages && *golden.stages != actual) {
        err << "Stages differ from golden \u2014 composition has drifted:\n"
            << "  expected: " << golden.stages->describe() << "\n"
            << "  actual:   " << actual.describe() << "\n"
            << std::flush;
        return 2;
    }
    // Canonical equivalence is looser than byte equality: an é stored as one code point matches an
    // e followed by a combining acute accent, while a changed letter or an added space still
    // fails.
    if (text::canonicallyEquivalent(result.text, golden.expected)) {
        out << "OK: output matches golden (" << text::characterCount(result.text) << " chars).\n";
        if (verbose) out << result.text << "\n";
        out << std::flush;
        return 0;
    }
    err << "MISMATCH: server output diverges from golden\n"
        << "--- expected ---\n"
        << golden.expected << "\n"
        << "--- actual ---\n"
        << result.text << "\n"
        << "--- end ---\n"
        << "If this drift is intentional (model/prompt/adapter update), regenerate the golden:\n"
        << "  brevon-eval parity record --prompt " << text::shellQuoted(golden.prompt) << " --out "
        << text::shellQuoted(goldenPath) << "\n"
        << std::flush;
    return 1;
}

ParityGolden readGolden(const std::string& path) {
    return ParityGolden::fromJson(json::parse(files::readFile(path), path));
}

int runParityCheck(const ParityCheckArguments& arguments, const CompositionLoader& load, std::ostream& out,
                   std::ostream& err) {
    const ParityGolden golden = readGolden(arguments.golden);
    // Seed, token limit and temperature come from the golden and not from the command line, so a
    // check repeats what was recorded even if the defaults of `parity record` change later.
    const ParityResult result =
        runParityGeneration(load, golden.prompt, golden.seed, golden.maxTokens, golden.temperature);
    return compareWithGolden(golden, result, arguments.golden, arguments.verbose, out, err);
}

CLI::App* addParityCommand(CLI::App& root, CommandRun& run, std::ostream& out, std::ostream& err) {
    CLI::App* parity = root.add_subcommand(
        "parity", "Record and check golden outputs to detect voice/quality drift between the Mac app and the server.");

    struct RecordOptions {
        CompositionOptions composition;
        ParityRecordArguments arguments;
    };
    // CLI11 keeps references to these members and fills them during parsing, after this function
    // has returned. The callback shares ownership, so they live until the stored action has used
    // them.
    auto record = std::make_shared<RecordOptions>();
    CLI::App* recordCommand = parity->add_subcommand(
        "record",
        "Run a prompt through the production composition with deterministic params and write a golden JSON file.");
    addCompositionOptions(*recordCommand, record->composition);
    recordCommand->add_option("--prompt", record->arguments.prompt, "User prompt.")->required();
    recordCommand->add_option("--seed", record->arguments.seed, "Generation seed (default 42 for reproducibility).")
        ->check(CLI::NonNegativeNumber);
    recordCommand->add_option("--temperature", record->arguments.temperature,
                              "Sampling temperature (default 0 for determinism).");
    recordCommand->add_option("--max-tokens", record->arguments.maxTokens, "Max output tokens.");
    recordCommand->add_option("--out", record->arguments.out, "Output JSON file path.")->required();
    // Parsing calls this callback, which merely stores the action. Loading and generating start
    // when the root command calls `run`.
    recordCommand->callback([&run, &out, record] {
        run = [&out, record] { runParityRecord(record->arguments, loaderOf(record->composition), out); };
    });

    struct CheckOptions {
        CompositionOptions composition;
        ParityCheckArguments arguments;
    };
    auto check = std::make_shared<CheckOptions>();
    CLI::App* checkCommand = parity->add_subcommand(
        "check", "Re-run a recorded golden and assert the output still matches. Exits non-zero on mismatch.");
    addCompositionOptions(*checkCommand, check->composition);
    checkCommand
        ->add_option("--golden", check->arguments.golden, "Path to a golden JSON file produced by `parity record`.")
        ->required();
    checkCommand->add_flag("--verbose", check->arguments.verbose, "Print the actual output even on success.");
    checkCommand->callback([&run, &out, &err, check] {
        run = [&out, &err, check] {
            const int status = runParityCheck(check->arguments, loaderOf(check->composition), out, err);
            // `run` hands back no status, so a nonzero one travels as an exception. The root
            // command turns it into the exit status without printing more: 1 for differing text, 2
            // for differing stages.
            if (status != 0) throw CommandExit{status};
        };
    });
    return parity;
}

}  // namespace brevon::cli
