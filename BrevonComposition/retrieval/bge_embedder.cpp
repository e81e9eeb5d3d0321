/*
 * Turns a text into one vector by running it through an embedding model and keeping the first
 * token's hidden state. embed trims the text, then tokenizes it, runs the model and copies the
 * floats out inside a single perform call on the shared container. Only plain floats and a token
 * count leave that call, and the timing is logged afterwards.
 */
#include "BrevonComposition/retrieval/bge_embedder.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "BrevonComposition/tokenizer_bridge.h"
#include "embedders/embedding_loader.h"
#include "support/error.h"
#include "support/logging/log.h"
#include "support/text/trim.h"
#include "tensor/eval.h"
#include "tensor/ops.h"

namespace brevon::retrieval {

std::string formatMilliseconds(double milliseconds) { return fmt::format("{:.1f}", milliseconds); }

BGEEmbedder::BGEEmbedder(std::shared_ptr<embedders::EmbeddingModelContainer> container)
    : container_(std::move(container)) {}

async::Task<std::shared_ptr<BGEEmbedder>> BGEEmbedder::load(std::filesystem::path directory) {
    composition::HFTokenizerLoader loader;
    auto loading = embedders::loadEmbeddingModelContainer(std::move(directory), loader);
    auto container = co_await std::move(loading);
    co_return std::make_shared<BGEEmbedder>(std::move(container));
}

async::Task<std::vector<float>> BGEEmbedder::embed(std::string text) {
    const std::string trimmed(text::trimWhitespaceAndNewlines(text));
    // This return comes before the clock starts, so an empty text produces no log line.
    if (trimmed.empty()) co_return std::vector<float>(outputDim, 0.0f);
    const auto started = std::chrono::steady_clock::now();
    std::size_t tokenCount = 0;
    // The captures refer to locals of this coroutine, which stay alive in its frame while it is
    // suspended waiting for perform.
    const auto action = [&trimmed, &tokenCount](embedders::EmbeddingModel& model, const loading::Tokenizer& tokenizer,
                                                const embedders::Pooling&) {
        std::vector<std::int64_t> ids = tokenizer->encode(trimmed);
        if (ids.size() > maxTokens) ids.resize(maxTokens);
        tokenCount = ids.size();
        const int n = static_cast<int>(ids.size());
        const tensor::Array input(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, n}, tensor::int32);
        // A single sequence has no padding, so each position is marked as real input.
        const tensor::Array mask = tensor::ones({1, n}, tensor::int32);
        const embedders::EmbeddingModelOutput output = model(input, std::nullopt, std::nullopt, mask);
        if (!output.hiddenStates) {
            throw Error(ErrorKind::invalidInput, "the embedding model returned no hidden states");
        }
        const tensor::Array& hidden = *output.hiddenStates;
        const int width = hidden.shape().back();
        // With 12 tokens and a width of 384, the slice takes position 0 of a 1x12x384 array as
        // 1x1x384, and the reshape makes it 1x384.
        const tensor::Array first = tensor::reshape(tensor::slice(hidden, {0, 0, 0}, {1, 1, width}), {1, width});
        const tensor::Array normalized = embedders::l2Normalized(first, -1, 1e-12f);
        tensor::eval(normalized);
        return normalized.toVector<float>();
    };
    auto performing = container_->perform(action);
    std::vector<float> vector = co_await std::move(performing);
    // The clock started before perform, so time spent waiting for the container counts too.
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    logging::logger("com.brevonai.vantrel", "Retrieval.Embed")
        ->info("[BENCH] stage=bge_embed ms={} tokens={}", formatMilliseconds(elapsed), tokenCount);
    co_return vector;
}

}  // namespace brevon::retrieval
