#include "embedders/embedding_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "BrevonComposition/tokenizer_bridge.h"
#include "embedders/bert.h"
#include "embedders/embedder_error.h"
#include "model-loading/load_weights.h"
#include "tensor/io/safetensors.h"
#include "tensor/nn/quantized.h"
#include "tensor/ops.h"
#include "tests/embedders/reference.h"
#include "tests/testing/embedder_fixtures.h"
#include "tests/testing/test_support.h"

namespace brevon::embedders {
namespace {

using brevon::testing::EmbedderFolderOptions;
using brevon::testing::TempDir;

// A tokenizer loader behind the interface, for the cases the real one cannot produce.
class ScriptedTokenizerLoader : public loading::TokenizerLoader {
public:
    // Both modes end in an exception: fail throws at once, slow first polls until it is cancelled
    // or its deadline passes.
    enum class Mode { fail, slow };
    explicit ScriptedTokenizerLoader(Mode mode) : mode_(mode) {}

    // The co_await below makes this a coroutine, so in either mode the exception is kept in the
    // task and reaches whoever awaits it, not the code that calls load.
    async::Task<loading::Tokenizer> load(std::filesystem::path) override {
        started = true;
        if (mode_ == Mode::fail) throw std::runtime_error("tokenizer files are unreadable");
        // The deadline only stops the test from hanging when no cancellation arrives. It lies well
        // above the 10 seconds the test allows, so running into it still counts as a failure.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // Cancellation is cooperative: nothing interrupts the loop, it has to ask. The sleep
            // below blocks the thread between polls.
            if (co_await async::isCancelled()) {
                sawCancellation = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Set after the loop and just before the throw, so a caller that sees it knows that the
        // load really came to its end.
        finished = true;
        // Thrown after a cancellation as well. The container load must still report the model's
        // own failure and not this one.
        throw std::runtime_error("stopped");
    }

    // Atomic because the load may run on a different thread from the test that reads the flags.
    std::atomic<bool> started{false};
    std::atomic<bool> sawCancellation{false};
    std::atomic<bool> finished{false};

private:
    Mode mode_;
};

// The two folder levels matter: error messages name a model by parent and folder, here "KB/bge".
std::filesystem::path bertFolder(const TempDir& dir, EmbedderFolderOptions options = {},
                                 testing::BertFixtureOptions bert = {}) {
    const auto folder = dir / "KB" / "bge";
    testing::writeEmbedderFolder(folder, testing::bertCheckpoint(bert), options);
    return folder;
}

// Turns the outcome into text so that tables can compare it: the exception's message, or "loaded"
// when nothing was thrown.
std::string failureOf(const std::filesystem::path& folder) {
    try {
        buildEmbeddingModel(folder, loading::directoryDisplayName(folder));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "loaded";
}

TEST(EmbeddingLoader, ConfigurationFailures) {
    TempDir dir;
    const auto folder = bertFolder(dir);
    const struct {
        const char* name;
        std::optional<std::string> config;  // absent: no config.json
        std::string expected;               // the message, or its beginning when it ends with "…"
    } cases[] = {
        {"no config.json", std::nullopt, "Error reading 'config.json' for model 'KB/bge': …"},
        {"no model type", R"({"hidden_size": 16})",
         "Failed to parse config.json for model 'KB/bge': Missing field 'model_type'"},
        {"not JSON", "{model_type: ", "Failed to parse config.json for model 'KB/bge': Invalid JSON"},
        {"architecture refuses", R"({"model_type": "bert", "vocab_size": 0})",
         "Failed to parse config.json for model 'KB/bge': Invalid data at 'vocab_size'"},
        {"unknown type", R"({"model_type": "bort"})", "Unsupported model type: bort"},
    };
    // Kept before the loop, which overwrites the file in each round; the JSON5 case at the end
    // needs the working text again.
    const std::string original = testing::readTextFile(folder / "config.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing first gives the case without a config a truly absent file, not the one left by
        // the previous round.
        std::filesystem::remove(folder / "config.json");
        if (c.config) testing::writeTextFile(folder / "config.json", *c.config);
        const std::string message = failureOf(folder);
        // The ellipsis takes several bytes in UTF-8, so its length is taken from a string and not
        // assumed to be 1. The rest of such a message comes from the system and varies, so it
        // merely has to be non-empty.
        if (c.expected.ends_with("…")) {
            const std::string prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
            EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
            EXPECT_GT(message.size(), prefix.size());
        } else {
            EXPECT_EQ(message, c.expected);
        }
    }
    // JSON5 with comments and trailing commas loads.
    std::string json5 = original;
    json5.insert(1, "\n  // exported by hand\n");
    // The comma goes before the last closing brace, which makes it a trailing comma after the
    // final field.
    json5.insert(json5.rfind('}'), ",");
    testing::writeTextFile(folder / "config.json", json5);
    EXPECT_EQ(failureOf(folder), "loaded");
}

// The weights found in the folder must match the model's parameters exactly, in names and shapes.
// Each case changes a fresh folder, so the changes cannot add up.
TEST(EmbeddingLoader, WeightsLoadStrictly) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        bool loads;
    } cases[] = {
        {"as written", [](const std::filesystem::path&) {}, true},
        {"an extra tensor",
         [](const std::filesystem::path& f) {
             // A second safetensors file in the folder is read along with the first, so its
             // tensor, which no parameter matches, fails the load.
             tensor::io::saveSafetensors((f / "extra.safetensors").string(),
                                         {{"encoder.extra.weight", tensor::ones({2})}});
         },
         false},
        {"a missing parameter",
         [](const std::filesystem::path& f) {
             auto loaded = tensor::io::loadSafetensors((f / "model.safetensors").string());
             loaded.arrays.erase("bert.pooler.dense.bias");
             tensor::nn::ArrayMap copy;
             // The file about to be written is the one these arrays were read from, so they are
             // copied and the originals released first.
             for (auto& [k, v] : loaded.arrays) copy[k] = tensor::contiguous(v);
             loaded.arrays.clear();
             tensor::io::saveSafetensors((f / "model.safetensors").string(), copy);
         },
         false},
        {"a wrong shape",
         [](const std::filesystem::path& f) {
             // Stores a key that model.safetensors also holds, in a file whose name sorts after
             // it, with 3 elements where the bias needs one for each hidden unit.
             tensor::io::saveSafetensors((f / "z.safetensors").string(),
                                         {{"bert.pooler.dense.bias", tensor::ones({3})}});
         },
         false},
        {"no safetensors at all",
         [](const std::filesystem::path& f) { std::filesystem::remove(f / "model.safetensors"); }, false},
        {"only an upper-case extension",
         [](const std::filesystem::path& f) {
             // The extension is matched by case, so this folder counts as having no weights and
             // the parameters are reported missing.
             std::filesystem::rename(f / "model.safetensors", f / "model.SAFETENSORS");
         },
         false},
        {"in a hidden subfolder",
         [](const std::filesystem::path& f) {
             // Weights are searched for recursively, and a leading dot does not exclude a folder.
             std::filesystem::create_directories(f / ".cache" / "deep");
             std::filesystem::rename(f / "model.safetensors", f / ".cache" / "deep" / "model.safetensors");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto folder = bertFolder(dir);
        c.change(folder);
        if (c.loads) {
            EXPECT_EQ(failureOf(folder), "loaded");
        } else {
            EXPECT_THROW(buildEmbeddingModel(folder, "KB/bge"), tensor::nn::ModuleError);
        }
    }
    // A missing folder fails earlier, when its config.json is read, hence the other exception
    // type.
    EXPECT_THROW(buildEmbeddingModel("/nonexistent/embedder", "x/embedder"), EmbedderError);
}

template <class T>
bool isA(const std::shared_ptr<tensor::nn::UnaryLayer>& layer) {
    return std::dynamic_pointer_cast<T>(layer) != nullptr;
}

TEST(EmbeddingLoader, QuantizesOnlyWhatTheWeightsMark) {
    TempDir dir;
    EmbedderFolderOptions options;
    options.quantize = true;
    options.groupSize = 32;
    // These names are the checkpoint's, while skipLayers below uses the model's module paths. The
    // first one is the layer the model calls up in encoder layer 0.
    options.plainLayers = {"bert.encoder.layer.0.intermediate.dense", "bert.pooler.dense"};
    testing::BertFixtureOptions wide;
    // Quantization splits each row into groups of 32, so the width has to be a multiple of 32.
    wide.hidden = 32;
    const auto folder = bertFolder(dir, options, wide);
    const auto model = std::dynamic_pointer_cast<BertModel>(buildEmbeddingModel(folder, "KB/bge"));
    ASSERT_NE(model, nullptr);
    // Layer 0 has one plain and one quantized projection. The choice is thus made for each layer
    // by what the weights hold, not once for the whole model.
    EXPECT_TRUE(isA<tensor::nn::QuantizedLinear>(model->encoder->layers[0]->down));
    EXPECT_TRUE(isA<tensor::nn::QuantizedLinear>(model->encoder->layers[1]->up));
    EXPECT_FALSE(isA<tensor::nn::QuantizedLinear>(model->encoder->layers[0]->up));
    EXPECT_FALSE(isA<tensor::nn::QuantizedLinear>(model->pooler));
    EXPECT_NE(std::dynamic_pointer_cast<tensor::nn::QuantizedEmbedding>(model->embedder->wordEmbeddings), nullptr);

    // Quantized leaves count their full-precision size, so the count matches the plain model's.
    TempDir plainDir;
    const auto plain = buildEmbeddingModel(bertFolder(plainDir, {}, wide), "KB/bge");
    // A quantized linear layer counts scales × group size, its kept bias not included.
    int64_t quantizedBiases = 0;
    for (const auto& [path, leaf] : model->leafModules()) {
        if (const auto* q = dynamic_cast<const tensor::nn::QuantizedLinear*>(leaf); q && q->bias) {
            quantizedBiases += static_cast<int64_t>(q->bias->size());
        }
    }
    // Pinning the sum keeps the next check honest: had no layer been quantized, the sum would be 0
    // and the two counts would agree anyway.
    EXPECT_EQ(quantizedBiases, 352);
    // A 32 by 32 weight in groups of 32 has one scale for each row, and 32 scales × 32 gives back
    // its 1024 elements. The biases are missing from that figure, so they are added here.
    EXPECT_EQ(numParameters(*model) + quantizedBiases, numParameters(*plain));

    // A per-layer skip leaves the layer in float, so its stored scales have nowhere to go.
    TempDir skipDir;
    options.skipLayers = {"encoder.layers.1.linear1"};
    EXPECT_THROW(buildEmbeddingModel(bertFolder(skipDir, options, wide), "KB/bge"), tensor::nn::ModuleError);

    // Without "quantization" nothing is quantized, whatever the weights hold.
    TempDir unmarked;
    options.skipLayers.clear();
    const auto unmarkedFolder = bertFolder(unmarked, options, wide);
    std::string config = testing::readTextFile(unmarkedFolder / "config.json");
    // Cuts the text at the quantization entry and closes the object again. This relies on that
    // entry being the last in the file; otherwise the fields after it would be lost too.
    config = config.substr(0, config.find(",\n  \"quantization\"")) + "\n}\n";
    testing::writeTextFile(unmarkedFolder / "config.json", config);
    EXPECT_THROW(buildEmbeddingModel(unmarkedFolder, "KB/bge"), tensor::nn::ModuleError);
}

TEST(EmbeddingLoader, PoolerFromTheFolderOrTheModel) {
    const struct {
        // A pooling file that cannot be used is no error: it counts as absent. The malformed case
        // asks for the mean but lacks the dimension, and still ends with no pooling.
        const char* name;
        std::optional<std::string> file;
        Pooling::Strategy strategy;
        std::optional<int> dimension;
    } cases[] = {
        {"no pooling file", std::nullopt, Pooling::Strategy::none, std::nullopt},
        {"malformed", R"({"pooling_mode_mean_tokens": true})", Pooling::Strategy::none, std::nullopt},
        {"not JSON", "mean please", Pooling::Strategy::none, std::nullopt},
        {"JSON5", "{word_embedding_dimension: 16, pooling_mode_cls_token: true, /* cls */}", Pooling::Strategy::cls,
         16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EmbedderFolderOptions options;
        options.poolingConfig = c.file;
        const auto folder = bertFolder(dir, options);
        // BertModel names no pooling strategy of its own, so the file alone decides the result in
        // these cases.
        const auto pooler = loadPooling(folder, *buildEmbeddingModel(folder, "KB/bge"));
        EXPECT_EQ(pooler->strategy(), c.strategy);
        EXPECT_EQ(pooler->dimension(), c.dimension);
    }
}

TEST(EmbeddingModelContainer, LoadsWithTheRealTokenizer) {
    if (testing::bertVocabularyFile().empty())
        GTEST_SKIP() << "WordPiece vocabulary fixture missing (run scripts/install-deps)";
    TempDir dir;
    EmbedderFolderOptions options;
    options.tokenizer = "bert";
    options.poolingConfig = R"({"word_embedding_dimension": 16, "pooling_mode_mean_tokens": true})";
    testing::BertFixtureOptions bert;
    // The model's vocabulary has to cover the ids of the real tokenizer, which go up to 20968
    // here; a small fixture vocabulary would be indexed out of range. One layer keeps the larger
    // model cheap.
    bert.vocabulary = 30522;
    bert.layers = 1;
    const auto folder = bertFolder(dir, options, bert);

    composition::HFTokenizerLoader loader;
    auto container = async::syncWait(loadEmbeddingModelContainer(folder, loader));
    EXPECT_EQ(container->pooler().strategy(), Pooling::Strategy::mean);
    const auto [ids, pooled] = async::syncWait(
        container->perform([](EmbeddingModel& model, const loading::Tokenizer& tokenizer, const Pooling& pooler) {
            std::vector<std::vector<int64_t>> encoded = {tokenizer->encode("i like strawberries"),
                                                         tokenizer->encode("Salt March")};
            const auto& first = encoded[0];
            // The tokenizer yields 64-bit ids and the array is built from 32-bit ones; the ids lie
            // far below the limit.
            const tensor::Array input(std::vector<int32_t>(first.begin(), first.end()),
                                      {1, static_cast<int>(first.size())}, tensor::int32);
            // The last argument asks for normalisation, which the length check below confirms. The
            // first text alone goes through the model.
            return std::make_pair(encoded, pooler(model(input), std::nullopt, true));
        }));
    // 101 and 102 are BERT's opening and closing tokens. Three words give four ids between them
    // because the last word splits into two pieces.
    EXPECT_EQ(ids[0], (std::vector<int64_t>{101, 1045, 2066, 13137, 20968, 102}));
    EXPECT_EQ(ids[1], (std::vector<int64_t>{101, 5474, 2233, 102}));
    EXPECT_EQ(pooled.shape(), (tensor::Shape{1, 16}));
    EXPECT_NEAR(tensor::linalg::norm(pooled).item<float>(), 1.0f, 1e-5f);
}

TEST(EmbeddingModelContainer, TokenizerFailuresAndCancellation) {
    TempDir dir;
    const auto folder = bertFolder(dir);

    // A failing tokenizer loader fails the load after the model was built.
    ScriptedTokenizerLoader failing(ScriptedTokenizerLoader::Mode::fail);
    try {
        async::syncWait(loadEmbeddingModelContainer(folder, failing));
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tokenizer files are unreadable");
    }

    // A failing model build cancels a slow tokenizer load and waits for its end before failing.
    std::filesystem::remove(folder / "config.json");
    ScriptedTokenizerLoader slow(ScriptedTokenizerLoader::Mode::slow);
    const auto start = std::chrono::steady_clock::now();
    try {
        async::syncWait(loadEmbeddingModelContainer(folder, slow));
        ADD_FAILURE() << "loaded";
    } catch (const EmbedderError& e) {
        EXPECT_EQ(e.kind(), EmbedderError::Kind::configurationFileError);
    }
    // The loader is a local object used by reference, so a load that outlived the call would touch
    // it after its end. Seeing finished set right after the failure proves that the call waited,
    // and the 10-second limit proves that cancellation, not the 20-second deadline, ended it.
    EXPECT_TRUE(slow.finished.load());
    EXPECT_TRUE(slow.sawCancellation.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(EmbeddingModelContainer, PerformAdmitsOneActionAtATime) {
    TempDir dir;
    auto model = buildEmbeddingModel(bertFolder(dir), "KB/bge");
    // The tokenizer may be null here because the actions never touch it.
    EmbeddingModelContainer container(model, nullptr, std::make_shared<Pooling>(Pooling::Strategy::cls));
    using Clock = std::chrono::steady_clock;
    std::mutex guard;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    const auto action = [&](EmbeddingModel&, const loading::Tokenizer&, const Pooling& pooler) {
        const auto begin = Clock::now();
        // Long enough for overlapping actions to show if perform let two in together.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto end = Clock::now();
        // The lock guards the vector alone. Both times are taken before it, so waiting for it
        // cannot hide an overlap.
        std::lock_guard lock(guard);
        spans.emplace_back(begin, end);
        return pooler.strategy();
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&] {
            for (int j = 0; j < 3; ++j) EXPECT_EQ(async::syncWait(container.perform(action)), Pooling::Strategy::cls);
        });
    }
    for (auto& caller : callers) caller.join();
    ASSERT_EQ(spans.size(), 18u);
    // Sorted by start, the actions ran one at a time exactly when each ends no later than the next
    // begins. Six threads with three calls each give the 18 spans.
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);

    // An action's failure reaches the caller and frees the container.
    const auto failing = [](EmbeddingModel&, const loading::Tokenizer&, const Pooling&) -> int {
        throw std::runtime_error("action failed");
    };
    EXPECT_THROW(async::syncWait(container.perform(failing)), std::runtime_error);
    EXPECT_EQ(async::syncWait(container.perform(action)), Pooling::Strategy::cls);
}

// Records the downloads asked for and serves one local folder.
class RecordingDownloader : public loading::Downloader {
public:
    explicit RecordingDownloader(std::filesystem::path folder) : folder_(std::move(folder)) {}
    struct Call {
        std::string id;
        std::optional<std::string> revision;
        std::vector<std::string> patterns;
        // Recorded with the rest, so a test can tell that the caller's flag was passed on.
        bool useLatest;
    };
    // The strings and the pattern list come by value, so they live in the coroutine for as long as
    // it runs.
    async::Task<std::filesystem::path> download(std::string id, std::optional<std::string> revision,
                                                std::vector<std::string> matching, bool useLatest,
                                                loading::ProgressHandler progress) override {
        calls.push_back({id, revision, matching, useLatest});
        // The handler can be empty, and calling an empty one would throw. One report for each
        // download lets the caller's count show which downloads were given its handler.
        if (progress) progress(loading::Progress{1, 1});
        co_return folder_;
    }
    std::vector<Call> calls;

private:
    std::filesystem::path folder_;
};

TEST(EmbeddingLoader, DownloaderEntryPoints) {
    TempDir dir;
    const auto folder = bertFolder(dir);
    RecordingDownloader downloader(folder);
    // The failing tokenizer loader ends the load after both downloads, so the test needs no
    // tokenizer files in the folder.
    ScriptedTokenizerLoader failing(ScriptedTokenizerLoader::Mode::fail);
    int reports = 0;
    const EmbeddingModelConfiguration configuration("BAAI/bge-small-en-v1.5", "v2",
                                                    loading::TokenizerSource::hub("BAAI/tokenizer", "v1"));
    EXPECT_THROW(async::syncWait(loadEmbeddingModelContainer(downloader, failing, configuration, true,
                                                             [&](const loading::Progress&) { ++reports; })),
                 std::runtime_error);
    // The model comes first and the tokenizer's own source second. The second request leaves out
    // "*.safetensors", so no weights are fetched for a tokenizer.
    ASSERT_EQ(downloader.calls.size(), 2u);
    EXPECT_EQ(downloader.calls[0].id, "BAAI/bge-small-en-v1.5");
    EXPECT_EQ(downloader.calls[0].revision, std::optional<std::string>("v2"));
    EXPECT_EQ(downloader.calls[0].patterns, (std::vector<std::string>{"*.safetensors", "*.json", "*.jinja"}));
    EXPECT_TRUE(downloader.calls[0].useLatest);
    EXPECT_EQ(downloader.calls[1].id, "BAAI/tokenizer");
    EXPECT_EQ(downloader.calls[1].patterns, (std::vector<std::string>{"*.json", "*.jinja"}));
    EXPECT_EQ(reports, 1);  // the tokenizer download reports nothing to the caller

    // A folder configuration downloads nothing; its name is the folder's two-level name.
    RecordingDownloader idle(folder);
    try {
        // The folder does not exist, so the build fails while the configuration is read, and the
        // error carries the name under test.
        async::syncWait(loadEmbeddingModel(idle, failing, EmbeddingModelConfiguration::directory(dir / "KB" / "none")));
        ADD_FAILURE() << "loaded";
    } catch (const EmbedderError& e) {
        EXPECT_EQ(e.modelName(), "KB/none");
    }
    EXPECT_TRUE(idle.calls.empty());
}

}  // namespace
}  // namespace brevon::embedders
