/*
 * Scores a list of JSONL requests against one loaded composition and emits one JSON line per
 * result, in input order. The input is read to its end, parsed and checked before the load, so a
 * malformed request costs no model start. Labels are turned into token ids later, request by
 * request, because that needs the composition's tokenizer. Results go to the output file or `out`,
 * while status and progress go to `err`, which keeps the result stream pure JSONL. Problems in the
 * requests are thrown as CLI11 validation errors, which the root command reports as usage errors.
 */
#include "BrevonEval/cli/score_batch_command.h"

#include <fcntl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <sstream>

#include "BrevonEval/cli/internal/composition_cleanup.h"
#include "support/files/files.h"
#include "support/text/trim.h"
#include "support/text/utf8.h"

namespace brevon::cli {

namespace {

// The result lines' file: created empty (replacing any file) before the first request, each line written
// whole as its request finishes, closed when the command ends (a close error is ignored).
class OutputFile {
public:
    explicit OutputFile(std::string path) : path_(std::move(path)) {
        // O_CLOEXEC keeps the descriptor from being inherited by programs the process starts. If
        // opening fails, the constructor throws and the destructor does not run, so no invalid
        // descriptor is closed.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw files::FileError("open for writing", path_, errno);
    }
    ~OutputFile() { ::close(fd_); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view bytes) {
        // One call may accept fewer bytes than offered: if 60 of 100 are taken, the next round
        // offers the remaining 40. A call interrupted by a signal is repeated; other errors throw,
        // and what was already written stays in the file.
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                throw files::FileError("write", path_, errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

std::string describeFloat(float value) {
    char buffer[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same float,
    // which fits well within 32 characters.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    // A point, an exponent, "nan" or "inf" already marks the text as a float, so 1 becomes "1.0"
    // while "1e+20" and "inf" stay as they are.
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";  // 0.5 and 1.0, as floats read
    return text;
}

}  // namespace

BatchScoreRequest BatchScoreRequest::fromJson(const json::Json& json) {
    BatchScoreRequest request;
    request.user = json::required<std::string>(json, "user");
    request.options = json::required<std::vector<std::string>>(json, "options");
    // The three optional members stay empty when absent. Their defaults are chosen at use:
    // labels() supplies the labels, and runScoreBatch the template and an averageOrders of false.
    request.labelTokens = json::optional<std::vector<std::string>>(json, "labelTokens");
    request.averageOrders = json::optional<bool>(json, "averageOrders");
    request.templateText = json::optional<std::string>(json, "template");
    return request;
}

std::vector<std::string> BatchScoreRequest::labels() const {
    // Given labels are returned whole, even when there are more of them than options. The check
    // and the scoring both call this, so they see the same list.
    return labelTokens ? *labelTokens : defaultLabels(options.size());
}

void addScoreBatchOptions(CLI::App& command, ScoreBatchArguments& arguments) {
    command.add_option("-i,--input", arguments.input,
                       "Input JSONL file (one BatchScoreRequest per line). If omitted, reads stdin.");
    command.add_option("-o,--output", arguments.output,
                       "Output JSONL file (one ScoreResult per line). If omitted, writes stdout.");
    command.add_flag("--progress", arguments.progress, "Print one-line progress per request to stderr.");
}

std::string readBatchInput(const std::optional<std::string>& input, std::istream& in) {
    if (input) {
        std::string text = files::readFile(*input);
        if (!text::isValidUTF8(text)) throw Error(ErrorKind::invalidInput, "'" + *input + "' is not valid UTF-8 text");
        return text;
    }
    std::string text(std::istreambuf_iterator<char>(in), {});
    // Stdin that is not UTF-8 yields an empty text, which parseBatchRequests then rejects as
    // having no requests; a named file fails above with its own message.
    return text::isValidUTF8(text) ? text : std::string();
}

std::vector<BatchScoreRequest> parseBatchRequests(std::string_view text) {
    std::vector<BatchScoreRequest> requests;
    std::size_t number = 0;
    std::size_t start = 0;
    // The last piece sets `start` past the end, which ends the loop. For "a\n" the pieces are "a"
    // and an empty one, and the empty one is skipped.
    while (start <= text.size()) {
        const std::size_t feed = text.find('\n', start);
        const bool lastPiece = feed == std::string_view::npos;
        std::string_view line = text.substr(start, lastPiece ? std::string_view::npos : feed - start);
        if (!lastPiece && !line.empty() && line.back() == '\r') line.remove_suffix(1);  // CRLF line end
        start = lastPiece ? text.size() + 1 : feed + 1;
        if (line.empty()) continue;
        // Numbers count the non-empty lines: empty ones are skipped before this point, while lines
        // of just spaces or tabs are counted and then skipped.
        ++number;
        const std::string_view trimmed = text::trimSpacesAndTabs(line);
        if (trimmed.empty()) continue;
        try {
            requests.push_back(BatchScoreRequest::fromJson(json::parse(trimmed, "request")));
        } catch (const json::DecodeError& error) {
            // Rethrown as a validation error so that the root command answers with the usage line
            // and status 64.
            throw CLI::ValidationError("Line " + std::to_string(number) + ": JSON decode failed: " + error.what());
        }
    }
    if (requests.empty()) throw CLI::ValidationError("No requests parsed from input");
    return requests;
}

void checkBatchRequests(const std::vector<BatchScoreRequest>& requests) {
    // Indexes in these messages start at 0. Three options with two labels in the first request
    // give "Request 0: labelTokens count (2) must cover options count (3)"; surplus labels pass.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& request = requests[i];
        const std::string prefix = "Request " + std::to_string(i) + ": ";
        if (request.options.empty()) throw CLI::ValidationError(prefix + "options must not be empty");
        const std::size_t labels = request.labels().size();
        if (labels < request.options.size()) {
            throw CLI::ValidationError(prefix + "labelTokens count (" + std::to_string(labels) +
                                       ") must cover options count (" + std::to_string(request.options.size()) + ")");
        }
    }
}

std::string describeStages(const composition::ActiveStages& stages) {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    std::ostringstream text;
    text << "ActiveStages(adapterApplied: " << flag(stages.adapterApplied)
         << ", softPromptApplied: " << flag(stages.softPromptApplied)
         << ", steeringApplied: " << flag(stages.steeringApplied) << ", steeringMode: ";
    if (stages.steeringMode) {
        text << "Optional(\"" << *stages.steeringMode << "\")";
    } else {
        text << "nil";
    }
    text << ", steeringAlpha: ";
    if (stages.steeringAlpha) {
        text << "Optional(" << describeFloat(*stages.steeringAlpha) << ")";
    } else {
        text << "nil";
    }
    text << ", systemPromptApplied: " << flag(stages.systemPromptApplied) << ", systemPromptChars: ";
    if (stages.systemPromptChars) {
        text << "Optional(" << *stages.systemPromptChars << ")";
    } else {
        text << "nil";
    }
    text << ", systemPromptCacheLoaded: " << flag(stages.systemPromptCacheLoaded) << ")";
    return text.str();
}

std::string progressLine(std::size_t index, std::size_t count, const ScoreResult& result) {
    // Multiplies before dividing and drops the fraction: with three requests the lines show 33, 66
    // and 100. `count` must not be zero, which holds because the caller is looping over the
    // requests.
    const auto percent = static_cast<long long>(static_cast<double>(index + 1) * 100.0 / static_cast<double>(count));
    std::string probs = "[";
    for (std::size_t i = 0; i < result.probs.size(); ++i) {
        char buffer[64];
        // Three decimals, each value in quotes: 0.12345 appears as "0.123".
        std::snprintf(buffer, sizeof buffer, "%.3f", result.probs[i]);
        if (i > 0) probs += ", ";
        probs += "\"" + std::string(buffer) + "\"";
    }
    probs += "]";
    return "[score-batch] " + std::to_string(index + 1) + "/" + std::to_string(count) + " (" + std::to_string(percent) +
           "%) preferred=" + std::to_string(result.preferredIdx) + " probs=" + probs;
}

void runScoreBatch(const ScoreBatchArguments& arguments, const CompositionLoader& load, std::istream& in,
                   std::ostream& out, std::ostream& err) {
    const std::vector<BatchScoreRequest> requests = parseBatchRequests(readBatchInput(arguments.input, in));
    checkBatchRequests(requests);

    err << "[score-batch] Loading model...\n" << std::flush;
    const composition::Composition composition = load();
    // Placed right after the load, so an error in a later request still runs the clean-up.
    internal::CompositionCleanup cleanup(composition);
    err << "[score-batch] Model ready. Stages: " << describeStages(composition.stages) << "\n" << std::flush;

    std::optional<OutputFile> file;
    // Opened after the load because opening truncates: a failed load leaves an existing file as it
    // was.
    if (arguments.output) file.emplace(*arguments.output);

    for (std::size_t i = 0; i < requests.size(); ++i) {
        const BatchScoreRequest& request = requests[i];
        std::vector<std::string> labels = request.labels();
        std::vector<std::int64_t> ids;
        // Every label needs an id, including those beyond the number of options. A failure here
        // ends the batch, but the lines of earlier requests have already been written.
        for (const std::string& label : labels) {
            const auto id = resolveLabelTokenId(*composition.tokenizer, label);
            if (!id) {
                throw CLI::ValidationError("Label '" + label + "' did not encode to a single token (request " +
                                           std::to_string(i) + ")");
            }
            ids.push_back(*id);
        }
        // Waits for each score before the next request starts, which keeps the results in input
        // order. `labels` and `ids` are moved away here and are rebuilt for the next request.
        const ScoreResult result = async::syncWait(
            score(composition, request.user, request.options, std::move(labels), std::move(ids),
                  request.templateText.value_or(kDefaultScoreTemplate), request.averageOrders.value_or(false)));
        // The compact form has no line breaks between members, and JSON escapes those inside
        // strings, so one result is exactly one line.
        const std::string line = json::writeCompactSorted(result.toJson()) + "\n";
        if (file) {
            file->write(line);
        } else {
            // Flushed per result, so a reader on a pipe gets it without waiting for the batch to
            // end.
            out << line << std::flush;
        }
        if (arguments.progress) err << progressLine(i, requests.size(), result) << "\n" << std::flush;
    }
}

CLI::App* addScoreBatchCommand(CLI::App& root, CommandRun& run, std::istream& in, std::ostream& out,
                               std::ostream& err) {
    struct Options {
        CompositionOptions composition;
        ScoreBatchArguments arguments;
    };
    // Parsing fills these members after this function has returned, so the callback and the stored
    // action share ownership of them. The streams are captured by reference and must outlive
    // `run`.
    auto options = std::make_shared<Options>();
    CLI::App* command = root.add_subcommand(
        "score-batch", "Run many score requests against a single loaded model. Reads JSONL from stdin or --input.");
    addCompositionOptions(*command, options->composition);
    addScoreBatchOptions(*command, options->arguments);
    command->callback([&run, &in, &out, &err, options] {
        run = [&in, &out, &err, options] {
            runScoreBatch(options->arguments, loaderOf(options->composition), in, out, err);
        };
    });
    return command;
}

}  // namespace brevon::cli
