#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BrevonComposition/retrieval/retriever.h"
#include "support/async/task.h"

namespace brevon::embedders {
class EmbeddingModelContainer;
}

namespace brevon::retrieval {

// Milliseconds with one decimal, as every retrieval timing is logged ("12.3").
std::string formatMilliseconds(double milliseconds);

// The query embedder: the first token's hidden state of a BERT-family model, L2-normalised. Logs each
// embedding's time and token count through "com.brevonai.vantrel/Retrieval.Embed".
// Thread safety: any number of callers; the model is reached only inside the container's perform, which
// admits one holder at a time (waiters are suspended, no thread blocks).
class BGEEmbedder : public QueryEmbedding {
public:
    // The length of the vector of an empty text.
    static constexpr int outputDim = 384;
    // Token ids kept of a longer text.
    static constexpr std::size_t maxTokens = 512;

    explicit BGEEmbedder(std::shared_ptr<embedders::EmbeddingModelContainer> container);

    // Loads the model folder with the local tokenizer loader; the loader's errors pass on unchanged.
    static async::Task<std::shared_ptr<BGEEmbedder>> load(std::filesystem::path directory);

    // outputDim zeros for a text that is empty after trimming (the model is not touched); otherwise the
    // normalised embedding of the trimmed text's first 512 token ids. Throws the tokenizer's or the model's
    // error, and an Error when the model returns no hidden states.
    async::Task<std::vector<float>> embed(std::string text) override;

private:
    std::shared_ptr<embedders::EmbeddingModelContainer> container_;
};

}  // namespace brevon::retrieval
