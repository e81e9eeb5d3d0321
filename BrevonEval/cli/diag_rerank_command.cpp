/*
 * Runs one sentence through an embedding model and prints a few leading values from the hidden
 * states and the pooled vector. The stored run blocks on a coroutine that loads the model
 * container and does the tokenizing, model call and pooling inside the container's perform();
 * plain vectors come back for printing. Progress goes to `err` and results to `out`, so the
 * results can be captured alone.
 */
#include "BrevonEval/cli/diag_rerank_command.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <memory>
#include <ostream>

#include "BrevonComposition/tokenizer_bridge.h"
#include "embedders/embedding_loader.h"
#include "support/error.h"
#include "tensor/eval.h"
#include "tensor/ops.h"

namespace brevon::cli {
namespace {

// Calls `format` on each value and puts separators only between elements: {101, 7} gives "[101,
// 7]" and an empty vector gives "[]".
template <class T, class Format>
std::string list(const std::vector<T>& values, Format format) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += format(values[i]);
    }
    return text + "]";
}

std::vector<float> leading(const tensor::Array& row, std::size_t count) {
    tensor::eval(row);
    std::vector<float> values = row.toVector<float>();
    // Only ever shortens. Without the test, resizing three values to four would append a zero that
    // looks like model output.
    if (values.size() > count) values.resize(count);
    return values;
}

struct DiagRerankOptions {
    std::string modelDir = kDefaultRerankModelDir;
    std::string text = kDefaultRerankSentence;
};

}  // namespace

// Without a format or precision, to_chars picks the shortest text that reads back to the same
// float: 0.1f gives "0.1", where widening to double would show 0.10000000149011612. It writes no
// terminator, so the end comes from result.ptr; 64 bytes exceed the longest such text.
std::string shortestFloat(float value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

async::Task<RerankFingerprint> rerankFingerprint(std::filesystem::path modelDir, std::string text) {
    composition::HFTokenizerLoader loader;
    auto loading = embedders::loadEmbeddingModelContainer(std::move(modelDir), loader);
    const std::shared_ptr<embedders::EmbeddingModelContainer> container = co_await std::move(loading);
    // The lambda refers to `text` in this coroutine's frame, so its work has to be awaited below
    // before the frame ends.
    const auto action = [&text](embedders::EmbeddingModel& model, const loading::Tokenizer& tokenizer,
                                const embedders::Pooling& pooler) {
        RerankFingerprint fingerprint{text, tokenizer->encode(text), {}, {}, {}};
        const int n = static_cast<int>(fingerprint.tokenIds.size());
        // The ids are narrowed from 64 to 32 bits and laid out as a batch of one row with n
        // columns.
        const tensor::Array input(std::vector<std::int32_t>(fingerprint.tokenIds.begin(), fingerprint.tokenIds.end()),
                                  {1, n}, tensor::int32);
        // A single sentence has no padding, so each position is marked as real.
        const tensor::Array mask = tensor::ones({1, n}, tensor::int32);
        const embedders::EmbeddingModelOutput output = model(input, std::nullopt, std::nullopt, mask);
        if (!output.hiddenStates) {
            throw Error(ErrorKind::invalidInput,
                        "The embedding model returned no hidden states; cannot print the reranker fingerprint.");
        }
        const tensor::Array& hidden = *output.hiddenStates;
        const int width = hidden.shape().back();
        fingerprint.firstHidden = leading(tensor::slice(hidden, {0, 0, 0}, {1, 1, width}), 4);
        // Slice ends are exclusive: with n = 12 this takes position 11 alone. With one token it is
        // the same row as firstHidden.
        fingerprint.lastHidden = leading(tensor::slice(hidden, {0, n - 1, 0}, {1, n, width}), 4);
        fingerprint.pooled = leading(pooler(output, mask, true, false), 8);
        return fingerprint;
    };
    auto performing = container->perform(action);
    co_return co_await std::move(performing);
}

void printFingerprint(const RerankFingerprint& fingerprint, std::ostream& out) {
    const auto integer = [](std::int64_t value) { return std::to_string(value); };
    // Sums only the stored values, at most eight, so the printed norm is that of a prefix: 0.3 and
    // 0.4 alone would give 0.5. A longer unit vector normally shows less than 1 here.
    float squares = 0;
    for (float value : fingerprint.pooled) squares += value * value;
    out << "Test sentence: " << fingerprint.text << "\n";
    out << "Token IDs (count=" << fingerprint.tokenIds.size() << "): " << list(fingerprint.tokenIds, integer) << "\n";
    out << "Raw CLS hidden (first 4): " << list(fingerprint.firstHidden, shortestFloat) << "\n";
    out << "Raw last-token hidden (first 4): " << list(fingerprint.lastHidden, shortestFloat) << "\n";
    out << "Pooled+normalized (first 8): " << list(fingerprint.pooled, shortestFloat) << "\n";
    out << "Pooled norm of first 8 elements: " << shortestFloat(std::sqrt(squares))
        << "  (full vec should L2-norm to 1.0)\n";
}

void addDiagRerankCommand(CLI::App& root, CommandRun& run, std::ostream& out, std::ostream& err) {
    CLI::App* command = root.add_subcommand(
        "diag-rerank", "Print this implementation's fingerprint of the MiniLM reranker on a fixed sentence.");
    // Shared with both closures because parsing and the run use it after this function has
    // returned. default_str() below only sets the text shown in the help; the actual defaults are
    // the field initialisers.
    auto options = std::make_shared<DiagRerankOptions>();
    command->add_option("--model-dir", options->modelDir, "Path to the reranker model directory.")
        ->default_str(kDefaultRerankModelDir);
    command->add_option("--text", options->text, "Test sentence to embed.")->default_str(kDefaultRerankSentence);
    command->callback([&run, &out, &err, options] {
        run = [&out, &err, options] {
            err << "loading model from " << options->modelDir << "\n";
            // Flushed so the notice is visible while the blocking load runs.
            err.flush();
            const RerankFingerprint fingerprint = async::syncWait(rerankFingerprint(options->modelDir, options->text));
            printFingerprint(fingerprint, out);
        };
    });
}

}  // namespace brevon::cli
