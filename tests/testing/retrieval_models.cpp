#include "tests/testing/retrieval_models.h"

#include <string>

#include "BrevonComposition/retrieval/bge_embedder.h"
#include "BrevonComposition/tokenizer_bridge.h"
#include "embedders/embedding_loader.h"
#include "tensor/eval.h"
#include "tensor/ops.h"
#include "tests/testing/embedder_fixtures.h"

namespace brevon::testing {

std::vector<LibraryChunk> strikeLibraryChunks(std::size_t count) {
    std::vector<LibraryChunk> result;
    for (std::uint32_t id = 0; id < count; ++id) {
        result.push_back({id, "Report " + std::to_string(id) + " on the general strike in the textile mills.",
                          "Title " + std::to_string(id), "Author " + std::to_string(id), "case-studies", "history"});
    }
    return result;
}

bool writeModelLibrary(const std::filesystem::path& root, const std::vector<LibraryChunk>& chunks) {
    if (bertVocabularyFile().empty()) return false;
    BertFixtureOptions bert;
    bert.hidden = 384;
    bert.heads = 4;
    bert.intermediate = 64;
    bert.layers = 1;
    bert.vocabulary = 30522;
    bert.positions = 512;
    EmbedderFolderOptions options;
    options.tokenizer = "bert";
    writeEmbedderFolder(root / "bge-small", bertCheckpoint(bert), options);
    options.poolingConfig = R"({"word_embedding_dimension": 384, "pooling_mode_mean_tokens": true})";
    bert.seed = 9;
    writeEmbedderFolder(root / "reranker", bertCheckpoint(bert), options);

    const auto embedder = async::syncWait(retrieval::BGEEmbedder::load(root / "bge-small"));
    composition::HFTokenizerLoader loader;
    const auto reranker = async::syncWait(embedders::loadEmbeddingModelContainer(root / "reranker", loader));
    std::vector<std::vector<float>> dense, rows;
    for (const auto& chunk : chunks) {
        dense.push_back(async::syncWait(embedder->embed(chunk.text)));
        rows.push_back(
            async::syncWait(reranker->perform([&](embedders::EmbeddingModel& model, const loading::Tokenizer& tokenizer,
                                                  const embedders::Pooling& pooler) {
                std::vector<std::int64_t> ids = tokenizer->encode(chunk.text);
                if (ids.size() > 384) ids.resize(384);
                const int n = static_cast<int>(ids.size());
                const tensor::Array input(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, n}, tensor::int32);
                const tensor::Array mask = tensor::ones({1, n}, tensor::int32);
                const tensor::Array pooled = pooler(model(input, std::nullopt, std::nullopt, mask), mask, true);
                tensor::eval(pooled);
                return pooled.toVector<float>();
            })));
    }
    // One sub-quantizer whose codebook holds every chunk's vector: dense scores are exact inner products.
    std::vector<float> codebooks;
    for (const auto& v : dense) codebooks.insert(codebooks.end(), v.begin(), v.end());
    const std::vector<std::vector<float>> centroids{dense.empty() ? std::vector<float>(384, 0.0f) : dense[0]};
    const auto ivf = IVFPQContent::encode(dense, centroids, codebooks, 1, static_cast<std::uint32_t>(dense.size()));
    writeFullLibrary(root / "full", chunks, ivf, rows);
    return true;
}

}  // namespace brevon::testing
