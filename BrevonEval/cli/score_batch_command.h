#pragma once

// "score-batch": many forced-choice requests, one JSON object per input line, scored on one loaded model;
// one compact result line per request.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrevonEval/cli/score_command.h"
#include "support/json/json.h"

namespace CLI {
class App;
}

namespace brevon::cli {

// One input line. Other keys are ignored.
struct BatchScoreRequest {
    std::string user;
    std::vector<std::string> options;
    std::optional<std::vector<std::string>> labelTokens;  // used unchanged when present, even when empty
    std::optional<bool> averageOrders;
    std::optional<std::string> templateText;  // key "template"

    // Throws json::DecodeError naming the key.
    static BatchScoreRequest fromJson(const json::Json& json);
    // The given labels, or the default ones for the options.
    std::vector<std::string> labels() const;
};

// The parsed options of "score-batch" (besides the composition options).
struct ScoreBatchArguments {
    std::optional<std::string> input;
    std::optional<std::string> output;
    bool progress = false;
};

void addScoreBatchOptions(CLI::App& command, ScoreBatchArguments& arguments);

// The input text: the --input file read whole (a read failure throws files::FileError; bytes that are not
// UTF-8 throw brevon::Error naming the file), or `in` read to its end (bytes that are not UTF-8 give "").
std::string readBatchInput(const std::optional<std::string>& input, std::istream& in);

// The requests of the text in order. Lines end at a line feed (a carriage return before it belongs to the line
// end); empty lines are dropped and the rest numbered from 1; spaces and tabs are trimmed and lines left empty
// skipped. Throws CLI::ValidationError "Line N: JSON decode failed: ..." or "No requests parsed from input".
std::vector<BatchScoreRequest> parseBatchRequests(std::string_view text);

// Every request needs at least one option and at least as many labels as options (at most ten options without
// labelTokens). Throws CLI::ValidationError "Request i: ..." for the first one that does not.
void checkBatchRequests(const std::vector<BatchScoreRequest>& requests);

// "ActiveStages(adapterApplied: true, ..., steeringMode: Optional(\"additive\"), ...)": every field in order.
std::string describeStages(const composition::ActiveStages& stages);

// "[score-batch] 1/3 (33%) preferred=0 probs=["0.700", "0.300"]" (without the line feed).
std::string progressLine(std::size_t index, std::size_t count, const ScoreResult& result);

// The command: read and check every request, load once, score each in order writing one line per result (to
// --output, created empty first, or `out`), progress and loading lines on `err`. Lines of finished requests stay
// when a later one fails; the composition's clean-up runs on every path after the load.
void runScoreBatch(const ScoreBatchArguments& arguments, const CompositionLoader& load, std::istream& in,
                   std::ostream& out, std::ostream& err);

// Registers "score-batch" on the root command: the composition options, then its own; requests from `in`
// without --input, result lines to `out` without --output, loading and progress lines to `err`.
CLI::App* addScoreBatchCommand(CLI::App& root, CommandRun& run, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace brevon::cli
