/*
 * Produces chunk lists for test and demo libraries, and turns such a list into a library on disk
 * together with two small BERT models. The models are written first, then loaded back from their
 * folders, and each chunk's text is run through both. The resulting vectors become the dense index
 * and the reranker rows, so the stored numbers come from the very files that sit beside them.
 * Position ties the parts together: entry i of the chunks, of the dense vectors and of the
 * reranker rows belongs to the same chunk.
 */
#include "demo/retrieval_models.h"

#include <array>
#include <string>

#include "BrevonComposition/retrieval/bge_embedder.h"
#include "BrevonComposition/tokenizer_bridge.h"
#include "demo/embedder_folders.h"
#include "embedders/embedding_loader.h"
#include "tensor/eval.h"
#include "tensor/ops.h"

namespace brevon::demo {

// Ids count up from 0 in step with the position, as the text store needs. The id also keeps the
// texts distinct: chunk 3 reads "Report 3 on the general strike in the textile mills."
std::vector<LibraryChunk> strikeLibraryChunks(std::size_t count) {
    std::vector<LibraryChunk> result;
    for (std::uint32_t id = 0; id < count; ++id) {
        result.push_back({id, "Report " + std::to_string(id) + " on the general strike in the textile mills.",
                          "Title " + std::to_string(id), "Author " + std::to_string(id), "case-studies", "history"});
    }
    return result;
}

std::vector<LibraryChunk> demoLibraryChunks() {
    // Every chunk mentions a strike: a question needs at least five lexical hits before any passage is used.
    const std::vector<std::array<const char*, 5>> rows{
        {"The general strike of 1926 began on 4 May and closed the textile mills, the docks and the railways for "
         "nine days.",
         "The Nine Days", "M. Hale", "case-studies", "history"},
        {"The match workers' strike of 1888 won better pay and an end to fines after three weeks out.", "Matchgirls",
         "R. Osei", "case-studies", "history"},
        {"A picket line is a group of strikers standing outside a workplace during a strike to ask others not to go "
         "in.",
         "Pickets", "J. Varga", "encyclopedia", "glossary"},
        {"Strike funds collected weekly dues so that members could be paid while a strike lasted.", "Strike Funds",
         "L. Brandt", "curated-zines", "economics"},
        {"The dock strike of 1889 ended with the docker's tanner, sixpence an hour.", "The Docker's Tanner", "P. Nwosu",
         "case-studies", "history"},
        {"A sit-down strike keeps the workers inside the plant, so that it cannot be restarted without them.",
         "Sit-Down", "A. Lindqvist", "encyclopedia", "glossary"},
        {"Songs sung on the picket line carried news of the strike from one town to the next.", "Strike Songs",
         "E. Marsh", "curated-zines", "culture"},
        {"A general strike stops work across many trades at once rather than in a single workplace.", "General Strike",
         "K. Tanaka", "encyclopedia", "glossary"},
    };
    std::vector<LibraryChunk> chunks;
    for (const auto& [text, title, author, source, category] : rows) {
        // The size is read before the push, so the first row gets id 0 and the eighth id 7. The
        // five columns must stay in the order of LibraryChunk's fields after id.
        chunks.push_back({static_cast<std::uint32_t>(chunks.size()), text, title, author, source, category});
    }
    return chunks;
}

bool writeModelLibrary(const std::filesystem::path& root, const std::vector<LibraryChunk>& chunks,
                       const std::filesystem::path& fixtures) {
    if (bertVocabularyFile(fixtures).empty()) return false;
    BertFixtureOptions bert;
    // The width has to match the 384 floats of a reranker row; 4 heads then get 96 dimensions
    // each. The 512 positions leave room for the 384-token cut below.
    bert.hidden = 384;
    bert.heads = 4;
    bert.intermediate = 64;
    bert.layers = 1;
    bert.vocabulary = 30522;
    bert.positions = 512;
    EmbedderFolderOptions options;
    options.tokenizer = "bert";
    options.fixturesDirectory = fixtures;
    writeEmbedderFolder(root / "bge-small", bertCheckpoint(bert), options);
    // Both settings objects are reused, so mean pooling and the new seed are set only after the
    // first folder is written. Set earlier, they would change "bge-small" as well.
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
                // A longer text keeps its first 384 tokens: 400 ids lose the last 16.
                if (ids.size() > 384) ids.resize(384);
                const int n = static_cast<int>(ids.size());
                const tensor::Array input(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, n}, tensor::int32);
                // One text at a time needs no padding, so the mean covers all n positions.
                const tensor::Array mask = tensor::ones({1, n}, tensor::int32);
                const tensor::Array pooled = pooler(model(input, std::nullopt, std::nullopt, mask), mask, true);
                tensor::eval(pooled);
                return pooled.toVector<float>();
            })));
    }
    // One sub-quantizer whose codebook holds every chunk's vector: dense scores are exact inner products.
    std::vector<float> codebooks;
    // Row c is chunk c's own vector, so encoding finds it at distance 0 and loses nothing. A code
    // is one byte, so this holds for up to 256 chunks.
    for (const auto& v : dense) codebooks.insert(codebooks.end(), v.begin(), v.end());
    // With a single centroid all vectors share one list, whatever its values are. The zero row
    // covers an empty chunk list, where dense[0] does not exist.
    const std::vector<std::vector<float>> centroids{dense.empty() ? std::vector<float>(384, 0.0f) : dense[0]};
    const auto ivf = IVFPQContent::encode(dense, centroids, codebooks, 1, static_cast<std::uint32_t>(dense.size()));
    writeFullLibrary(root / "full", chunks, ivf, rows);
    return true;
}

}  // namespace brevon::demo
