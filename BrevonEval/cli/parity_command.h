#pragma once

// "parity record" and "parity check": a golden answer stored with its generation settings and stages, and the
// check that regenerates it under the daemon's settings and fails when the stages or the text drifted.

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

namespace brevon::cli {

// The stages a golden records: a subset of ActiveStages (soft prompt, steering mode and alpha are not compared).
struct ParityStages {
    bool adapterApplied = false;
    bool steeringApplied = false;
    bool systemPromptApplied = false;
    bool systemPromptCacheLoaded = false;
    std::optional<std::int64_t> systemPromptChars;

    static ParityStages of(const composition::ActiveStages& stages);
    json::Json toJson() const;
    // Requires the four Booleans; other keys are ignored. Throws json::DecodeError naming the key.
    static ParityStages fromJson(const json::Json& json);
    // "ParityStages(adapterApplied: true, ..., systemPromptChars: Optional(1800))", or "... nil)".
    std::string describe() const;
    bool operator==(const ParityStages&) const = default;
};

struct ParityGolden {
    std::string prompt;
    std::uint64_t seed = 42;
    float temperature = 0;
    int maxTokens = 64;
    std::string expected;
    std::optional<ParityStages> stages;

    json::Json toJson() const;
    // Requires prompt, seed, temperature, maxTokens and expected; other keys are ignored.
    static ParityGolden fromJson(const json::Json& json);
};

struct ParityResult {
    std::string text;  // the answer, reasoning removed
    composition::ActiveStages stages;
};

// The daemon's generation settings: a cache of at most 61440 positions, plain temperature sampling, repetition
// penalty 1.2 over 1024 tokens, the seed as the generation's own sampler seed.
runtime::GenerateParameters parityGenerateParameters(int maxTokens, float temperature, std::uint64_t seed);

// Loads, generates from the prebuilt system-prompt cache when one loads (else with the system prompt as
// instructions), keeps the answer part and the stages; the composition's clean-up runs on every path after the
// load.
ParityResult runParityGeneration(const CompositionLoader& load, const std::string& prompt, std::uint64_t seed,
                                 int maxTokens, float temperature);

struct ParityRecordArguments {
    std::string prompt;
    std::uint64_t seed = 42;
    float temperature = 0;
    int maxTokens = 64;
    std::string out;
};

struct ParityCheckArguments {
    std::string golden;
    bool verbose = false;
};

// Writes the golden (pretty, sorted, no final line feed) and "Recorded golden to <out> (N chars)." on `out`.
void runParityRecord(const ParityRecordArguments& arguments, const CompositionLoader& load, std::ostream& out);

// The golden file decoded. Throws files::FileError or json::DecodeError naming the file or key.
ParityGolden readGolden(const std::string& path);

// The check of a generated result against a golden; returns the exit status: 0 when stages (if recorded) and
// text match (the OK line on `out`, the text after it when `verbose`), 2 with the two stage lines on `err` when
// the stages differ (texts not compared), 1 with the diff and the re-record hint on `err` when the texts are not
// canonically equivalent. The hint quotes the prompt and `goldenPath` as shell words.
int compareWithGolden(const ParityGolden& golden, const ParityResult& result, const std::string& goldenPath,
                      bool verbose, std::ostream& out, std::ostream& err);

// Reads the golden (failures thrown before anything loads), regenerates and compares; returns the exit status.
int runParityCheck(const ParityCheckArguments& arguments, const CompositionLoader& load, std::ostream& out,
                   std::ostream& err);

// Registers the group "parity" with "record" and "check".
CLI::App* addParityCommand(CLI::App& root, CommandRun& run, std::ostream& out, std::ostream& err);

}  // namespace brevon::cli
