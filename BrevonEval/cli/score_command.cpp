/*
 * Turns a forced-choice question into a probability for each option by reading a language model's
 * logits for the label tokens, and writes the result as JSON. The command path checks the labels,
 * loads a composition, resolves each label to one token id and then runs the scoring coroutine.
 * That coroutine builds one chat prompt per presentation order, runs one forward pass for each
 * inside the model container, and maps the label logits back to the caller's option order before
 * averaging. Registration only stores a closure in the caller's run slot, so loading and scoring
 * start when that closure is invoked.
 */
#include "BrevonEval/cli/score_command.h"

#include <fcntl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <ostream>

#include "BrevonEval/cli/internal/composition_cleanup.h"
#include "model-loading/model_container.h"
#include "model-runtime/language_model.h"
#include "support/files/files.h"
#include "tensor/eval.h"
#include "tensor/ops.h"

namespace brevon::cli {

namespace {

// defaultLabels walks this up to its terminating null, so its length is the upper limit on default
// labels.
constexpr const char* kLabelAlphabet = "ABCDEFGHIJ";

// The search resumes behind the inserted value, so a value that itself contains the placeholder is
// not expanded again and the loop ends. The placeholder must not be empty.
std::string replaceAll(std::string text, const std::string& placeholder, const std::string& value) {
    std::size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        at += value.size();
    }
    return text;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    return joined;
}

// The label entries of the last position's logits of one plain forward pass over `ids`.
std::vector<double> lastPositionLabelLogits(runtime::LanguageModel& model, const std::vector<std::int64_t>& ids,
                                            const std::vector<std::int64_t>& labelTokenIds) {
    std::vector<std::int32_t> narrow(ids.begin(), ids.end());
    const int length = static_cast<int>(narrow.size());
    // The ids go in as a batch of one, and the logits come back indexed by batch, position and
    // vocabulary entry.
    tensor::Array logits = model(tensor::Array(narrow, {1, length}, tensor::int32), {});
    const int vocabulary = logits.shape(2);
    std::vector<std::int32_t> picks;
    picks.reserve(labelTokenIds.size());
    for (const std::int64_t id : labelTokenIds) {
        // The range is tested on the 64-bit id, before the cast below, so an oversized id is
        // reported instead of being narrowed into a different valid one.
        if (id < 0 || id >= vocabulary) {
            throw Error(ErrorKind::invalidInput, "label token id " + std::to_string(id) +
                                                     " lies outside the model's vocabulary of " +
                                                     std::to_string(vocabulary) + " entries");
        }
        picks.push_back(static_cast<std::int32_t>(id));
    }
    // With 12 positions, last is 11 and the slice runs from {0, 11, 0} to {1, 12, vocabulary},
    // which reshapes to one row of vocabulary entries.
    const int last = logits.shape(1) - 1;
    tensor::Array row = tensor::reshape(tensor::slice(logits, {0, last, 0}, {1, last + 1, vocabulary}), {vocabulary});
    tensor::eval(row);
    const int count = static_cast<int>(picks.size());
    // Picks the entries in the order of the label ids, repeats included, and converts them to
    // float32 because toVector<float> reads them below.
    tensor::Array chosen = tensor::take(row, tensor::Array(picks, {count}, tensor::int32), 0).astype(tensor::float32);
    std::vector<double> values;
    for (const float value : chosen.toVector<float>()) values.push_back(static_cast<double>(value));
    return values;
}

// The identity order, plus the reversed one for exactly two options with averaging on.
std::vector<std::vector<std::size_t>> scoreOrders(std::size_t n, bool averageOrders) {
    // Two options with averaging give {0, 1} and {1, 0}; three options give just {0, 1, 2}, even
    // with averaging on.
    std::vector<std::size_t> identity;
    for (std::size_t i = 0; i < n; ++i) identity.push_back(i);
    std::vector<std::vector<std::size_t>> orders{identity};
    if (averageOrders && n == 2) orders.push_back({1, 0});
    return orders;
}

// The chat-template ids of the prompt that presents the options in `order`.
std::vector<std::int64_t> promptIds(const composition::Composition& composition, const std::string& user,
                                    const std::vector<std::string>& options, const std::vector<std::size_t>& order,
                                    const std::vector<std::string>& labels, const std::string& templateText) {
    // The options move while the labels stay in place: options "tea" and "coffee" in order {1, 0}
    // are shown as "A) coffee" and "B) tea". The caller has to undo this when it reads the logits.
    std::vector<std::string> presented;
    for (const std::size_t index : order) presented.push_back(options[index]);
    const std::string prompt = fillScoreTemplate(templateText, user, joinLines(formatOptionLines(labels, presented)));
    std::vector<json::Json> messages;
    if (composition.systemPrompt) {
        json::Json system = json::Json::object();
        system["role"] = "system";
        system["content"] = *composition.systemPrompt;
        messages.push_back(std::move(system));
    }
    json::Json message = json::Json::object();
    message["role"] = "user";
    message["content"] = prompt;
    messages.push_back(std::move(message));
    return composition.tokenizer->applyChatTemplate(messages, std::nullopt, std::nullopt);
}

// The container action of one order's forward pass. (Built outside the coroutine: braced lists and capturing
// lambdas inside a coroutine body are not handled reliably by every compiler.)
std::function<std::vector<double>(loading::ModelContext)> labelLogitPass(std::vector<std::int64_t> ids,
                                                                         std::vector<std::int64_t> labelTokenIds) {
    // The closure owns both id lists, so it does not depend on the caller's variables while the
    // container runs it.
    return [ids = std::move(ids), labelTokenIds = std::move(labelTokenIds)](loading::ModelContext context) {
        return lastPositionLabelLogits(*context.model, ids, labelTokenIds);
    };
}

}  // namespace

// Entries of probs, logits and options share one index, the caller's option order, and
// preferredIdx points into it. Entries of labels and labelTokenIds follow the position in the
// prompt instead, so after averaging a label no longer stands for one fixed option.
json::Json ScoreResult::toJson() const {
    json::Json object = json::Json::object();
    object["probs"] = probs;
    object["logits"] = logits;
    object["preferredIdx"] = preferredIdx;
    object["labels"] = labels;
    object["labelTokenIds"] = labelTokenIds;
    object["averagedOrders"] = averagedOrders;
    object["stages"] = stages.toJson();
    object["user"] = user;
    object["options"] = options;
    object["elapsedSeconds"] = elapsedSeconds;
    return object;
}

std::vector<std::string> formatOptionLines(const std::vector<std::string>& labels,
                                           const std::vector<std::string>& options) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < labels.size() && i < options.size(); ++i)
        lines.push_back(labels[i] + ") " + options[i]);
    return lines;
}

// Subtracting the largest value keeps every exponent at or below zero, so finite logits cannot
// overflow, and the largest term is 1, so the sum is never zero. Logits {2, 1} become terms {1,
// 0.368}, sum 1.368, and probabilities of about {0.731, 0.269}.
std::vector<double> labelLogitSoftmax(const std::vector<double>& logits) {
    if (logits.empty()) return {};
    double largest = logits[0];
    for (const double value : logits) largest = std::max(largest, value);
    std::vector<double> result;
    result.reserve(logits.size());
    double sum = 0;
    for (const double value : logits) {
        result.push_back(std::exp(value - largest));
        sum += result.back();
    }
    for (double& value : result) value /= sum;
    return result;
}

std::vector<std::string> defaultLabels(std::size_t optionCount) {
    std::vector<std::string> labels;
    // The terminator test ends the loop for counts beyond the alphabet: 12 options yield ten
    // labels, and callers have to notice the shortfall.
    for (std::size_t i = 0; i < optionCount && kLabelAlphabet[i] != '\0'; ++i)
        labels.emplace_back(1, kLabelAlphabet[i]);
    return labels;
}

std::string fillScoreTemplate(const std::string& templateText, const std::string& user,
                              const std::string& optionBlock) {
    // The user text goes in first, so a "{user}" inside an option stays as written.
    return replaceAll(replaceAll(templateText, "{user}", user), "{options}", optionBlock);
}

std::optional<std::int64_t> resolveLabelTokenId(const composition::TokenizerBridge& tokenizer,
                                                const std::string& label) {
    // The spelling with a leading space is tried first and wins when both give a single id, which
    // decides whose logit is read later.
    for (const std::string& text : {" " + label, label}) {
        const auto ids = tokenizer.encode(text, true);
        if (ids.size() == 1) return ids[0];
    }
    return std::nullopt;
}

// The parameters are taken by value so that the coroutine frame owns them; references could dangle
// once the coroutine is suspended at co_await.
async::Task<ScoreResult> score(composition::Composition composition, std::string user, std::vector<std::string> options,
                               std::vector<std::string> labels, std::vector<std::int64_t> labelTokenIds,
                               std::string templateText, bool averageOrders) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = options.size();
    // The summing loop reads one logit per option, so fewer ids would make it read past the end.
    // Surplus ids are evaluated but do not enter the sums.
    if (labelTokenIds.size() < n) {
        throw Error(ErrorKind::invalidInput, std::to_string(labelTokenIds.size()) + " label token ids cannot cover " +
                                                 std::to_string(n) + " options");
    }

    const std::vector<std::vector<std::size_t>> orders = scoreOrders(n, averageOrders);

    std::vector<double> sums(n, 0.0);
    for (const auto& order : orders) {
        auto pass = labelLogitPass(promptIds(composition, user, options, order, labels, templateText), labelTokenIds);
        const std::vector<double> labelLogits = co_await composition.container->perform(std::move(pass));
        // Position j showed option order[j]. If the order {1, 0} gives logits {3, 1}, then 3 is
        // added to option 1 and 1 to option 0.
        for (std::size_t j = 0; j < n; ++j) sums[order[j]] += labelLogits[j];
    }

    ScoreResult result;
    // The mean is taken over logits, before the softmax. Passes that give {2, 1} in identity order
    // and {3, 1} in reversed order sum to {3, 4}, average to {1.5, 2} and yield probabilities of
    // about {0.378, 0.622}.
    for (const double sum : sums) result.logits.push_back(sum / static_cast<double>(orders.size()));
    result.probs = labelLogitSoftmax(result.logits);
    for (std::size_t i = 1; i < result.probs.size(); ++i) {
        // The strict comparison leaves a tie with the lower index; with no options the index stays
        // 0.
        if (result.probs[i] > result.probs[static_cast<std::size_t>(result.preferredIdx)]) {
            result.preferredIdx = static_cast<std::int64_t>(i);
        }
    }
    result.labels = std::move(labels);
    result.labelTokenIds = std::move(labelTokenIds);
    result.averagedOrders = static_cast<std::int64_t>(orders.size());
    result.stages = composition.stages;
    result.user = std::move(user);
    result.options = std::move(options);
    // Covers prompt building and the forward passes, not the model load, which happened before the
    // call.
    result.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_return result;
}

// The options are bound to the fields of `arguments` by reference, so that object must stay alive
// until parsing is done.
void addScoreOptions(CLI::App& command, ScoreArguments& arguments) {
    command
        .add_option("-u,--user", arguments.user,
                    "User message presented to the model. Should set up the choice (e.g. 'Which would you prefer?').")
        ->required();
    command
        .add_option("-o,--options", arguments.options,
                    "Candidate options, in order. Each will be presented as 'A) ...', 'B) ...', etc.")
        ->required();
    command.add_option("--label-tokens", arguments.labelTokens,
                       "Override label tokens (default: A B C D ... matching number of options).");
    command.add_flag(
        "--average-orders", arguments.averageOrders,
        "Run forward + reverse orderings and average to cancel positional bias (recommended for publication numbers).");
    command.add_option("--output", arguments.output, "Optional path to write the JSON result to (default: stdout).");
    command
        .add_option("--template", arguments.templateText,
                    "Custom prompt template. Use {user} and {options}. Default mirrors paper eq. 1.")
        ->capture_default_str();
}

std::vector<std::string> checkedScoreLabels(const ScoreArguments& arguments) {
    if (arguments.options.empty()) throw CLI::ValidationError("--options requires at least one value");
    std::vector<std::string> labels =
        arguments.labelTokens.empty() ? defaultLabels(arguments.options.size()) : arguments.labelTokens;
    // Surplus labels are refused as well as missing ones. Eleven options without given labels also
    // end here, since only ten defaults exist.
    if (labels.size() != arguments.options.size()) {
        throw CLI::ValidationError("--label-tokens count (" + std::to_string(labels.size()) +
                                   ") must match --options count (" + std::to_string(arguments.options.size()) + ")");
    }
    return labels;
}

void runScore(const ScoreArguments& arguments, const CompositionLoader& load, std::ostream& out, std::ostream& err) {
    // Runs before the load, so a bad argument list fails without waiting for a model.
    std::vector<std::string> labels = checkedScoreLabels(arguments);
    const composition::Composition composition = load();
    // Declared after the composition and therefore destroyed before it, so the clean-up runs while
    // the composition still exists.
    internal::CompositionCleanup cleanup(composition);

    std::vector<std::int64_t> ids;
    // All labels are resolved before the first forward pass; one that has no single-token form
    // ends the command here.
    for (const std::string& label : labels) {
        const auto id = resolveLabelTokenId(*composition.tokenizer, label);
        if (!id) {
            throw CLI::ValidationError("Label '" + label +
                                       "' does not encode to a single token under the model's tokenizer");
        }
        ids.push_back(*id);
    }
    const ScoreResult result = async::syncWait(score(composition, arguments.user, arguments.options, std::move(labels),
                                                     std::move(ids), arguments.templateText, arguments.averageOrders));
    // Encoding comes before the output file is opened, so a failure up to this point leaves an
    // existing file untouched.
    const std::string bytes = json::makeJSONEncoder().encode(result.toJson());
    if (arguments.output) {
        writeResultFile(*arguments.output, bytes);
        err << "[score] Wrote " << bytes.size() << " bytes to " << *arguments.output << "\n";
    } else {
        out << bytes << "\n";
        out.flush();
    }
}

// The loader holds a reference, so the options must outlive it. Each call performs a new load.
CompositionLoader loaderOf(const CompositionOptions& options) {
    return [&options] { return async::syncWait(options.loadComposition()); };
}

CLI::App* addScoreCommand(CLI::App& root, CommandRun& run, std::ostream& out, std::ostream& err) {
    struct Options {
        CompositionOptions composition;
        ScoreArguments arguments;
    };
    // Parsing fills these fields after this function has returned, so the closures below share
    // ownership to keep them alive.
    auto options = std::make_shared<Options>();
    CLI::App* command = root.add_subcommand("score", "Forced-choice logit scoring over candidate label tokens.");
    addCompositionOptions(*command, options->composition);
    addScoreOptions(*command, options->arguments);
    // The callback just hands over the work; run, out and err are captured by reference and must
    // outlive their use.
    command->callback([&run, &out, &err, options] {
        run = [&out, &err, options] { runScore(options->arguments, loaderOf(options->composition), out, err); };
    });
    return command;
}

void writeResultFile(const std::string& path, std::string_view bytes) {
    // Existing content is cut off at open, and an empty `bytes` still leaves an empty file behind.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw files::FileError("open for writing", path, errno);
    while (!bytes.empty()) {
        // A write may take fewer bytes than offered: if 4096 of 10000 are accepted, the loop goes
        // on with the remaining 5904. An interrupted call is repeated with the same bytes.
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw files::FileError("write", path, error);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) throw files::FileError("write", path, errno);
}

}  // namespace brevon::cli
