#pragma once

// Forced-choice scoring: one forward pass over a prompt that lists labelled candidate answers, the label
// tokens' logits at the last position, a softmax over them. The routine is shared by "score" (one question)
// and "score-batch" (many questions on one loaded model).

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "BrevonComposition/composition.h"
#include "BrevonEval/cli/command.h"
#include "BrevonEval/cli/composition_loader.h"
#include "BrevonEval/cli/composition_options.h"
#include "support/async/task.h"
#include "support/json/json.h"

namespace CLI {
class App;
}

namespace brevon::cli {

inline constexpr const char* kDefaultScoreTemplate = "{user}\n\n{options}\n\nAnswer with a single letter.";

// One scoring result; every member is always written.
struct ScoreResult {
    std::vector<double> probs;   // softmax of logits, in option order
    std::vector<double> logits;  // each option's label logit averaged over the orders run
    std::int64_t preferredIdx = 0;
    std::vector<std::string> labels;
    std::vector<std::int64_t> labelTokenIds;
    std::int64_t averagedOrders = 1;
    composition::ActiveStages stages{};
    std::string user;
    std::vector<std::string> options;
    double elapsedSeconds = 0;

    json::Json toJson() const;
};

// "label) option" for each pair, up to the end of the shorter list; nothing trimmed or escaped.
std::vector<std::string> formatOptionLines(const std::vector<std::string>& labels,
                                           const std::vector<std::string>& options);

// Softmax in double precision with the largest value subtracted first; empty in, empty out.
std::vector<double> labelLogitSoftmax(const std::vector<double>& logits);

// The first n letters of "ABCDEFGHIJ" (all ten when n is larger).
std::vector<std::string> defaultLabels(std::size_t optionCount);

// The template with every "{user}" replaced by the user message, then every "{options}" by the option block
// (so a user message holding "{options}" receives the block too).
std::string fillScoreTemplate(const std::string& templateText, const std::string& user, const std::string& optionBlock);

// The one token id of " " + label, else of the label alone, under the tokenizer's plain encoding; nothing when
// neither gives exactly one id.
std::optional<std::int64_t> resolveLabelTokenId(const composition::TokenizerBridge& tokenizer,
                                                const std::string& label);

// Scores the options: the identity order, plus the reversed order for exactly two options with averaging on;
// per order one chat-template prompt (the composition's system prompt first when it has one) and one forward
// pass without a cache, of which only the label entries of the last position are read. Needs at least one
// label id per option. Throws what the chat template throws, and brevon::Error (invalid input) for a label
// id outside the model's vocabulary or fewer label ids than options.
async::Task<ScoreResult> score(composition::Composition composition, std::string user, std::vector<std::string> options,
                               std::vector<std::string> labels, std::vector<std::int64_t> labelTokenIds,
                               std::string templateText, bool averageOrders);

// The parsed options of "score" (besides the composition options).
struct ScoreArguments {
    std::string user;
    std::vector<std::string> options;
    std::vector<std::string> labelTokens;
    bool averageOrders = false;
    std::optional<std::string> output;
    std::string templateText = kDefaultScoreTemplate;
};

// Declares the options of "score" on `command`, stored into `arguments`.
void addScoreOptions(CLI::App& command, ScoreArguments& arguments);

// The labels "score" uses after its checks: the given labels, or the defaults for the options. Throws
// CLI::ValidationError for no options or a label count that differs from the option count.
std::vector<std::string> checkedScoreLabels(const ScoreArguments& arguments);

// The score command: checks, load, label resolution, scoring, result to `out` (one line feed after it) or
// to --output (no line feed; the byte count on `err`). The composition's clean-up runs on every path after
// the load. Validation failures are CLI::ValidationError (exit 64); others keep their own errors (exit 1).
void runScore(const ScoreArguments& arguments, const CompositionLoader& load, std::ostream& out, std::ostream& err);

// Registers "score" on the root command: the composition options, then its own; results go to `out`, the
// byte count of --output to `err`.
CLI::App* addScoreCommand(CLI::App& root, CommandRun& run, std::ostream& out, std::ostream& err);

// Writes `bytes` to `path`, creating or replacing the file (not atomically). Throws files::FileError.
void writeResultFile(const std::string& path, std::string_view bytes);

}  // namespace brevon::cli
