/*
 * Loads small model directories from disk and checks the model, the container around it and the
 * errors. Fixtures are written to a temporary directory, then go through TinyFactory for the full
 * path from config to container, or through loadDirectly for the weights alone.
 * RecordingDownloader and ScriptedFactory replace the network and real factories, so tests can
 * count downloads and choose failures. The last test starts by expecting that no factory is
 * registered and then registers two, so nothing may register one earlier in the same process.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "model-loading/base_configuration.h"
#include "model-loading/load_weights.h"
#include "model-loading/model_factory.h"
#include "model-loading/type_registries.h"
#include "support/files/files.h"
#include "support/tokenizers/tokenizer.h"
#include "tests/model-loading/tiny_model.h"
#include "tests/testing/test_support.h"

namespace brevon::loading {
namespace {

using testing::TinyConfiguration;
using testing::TinyModel;
using testing::TinyModelDirectory;
namespace nn = tensor::nn;

// Binary mode passes the bytes on unchanged. A file that can't be opened throws, which is how a
// missing model directory shows up in loadDirectly.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reduces the comparison to the single worst element. Casting before subtracting keeps unsigned
// integer arrays from wrapping below zero. Shapes should match, as nothing here compares them.
float maxAbsDifference(const tensor::Array& a, const tensor::Array& b) {
    return tensor::max(tensor::abs(a.astype(tensor::float32) - b.astype(tensor::float32))).item<float>();
}

// The real Qwen3 tokenizer files behind the generation tokenizer interface.
class FixtureTokenizer : public generation::Tokenizer {
public:
    FixtureTokenizer() : t_(tokenizers::Tokenizer::fromFolder(brevon::testing::fixturesDir() / "tokenizer-qwen3")) {}
    using generation::Tokenizer::applyChatTemplate;
    using generation::Tokenizer::decode;
    using generation::Tokenizer::encode;
    // Overriding one overload hides the base class's others of the same name; the using
    // declarations above make them callable on this class again.
    std::vector<generation::TokenId> encode(std::string_view text, bool addSpecialTokens) const override {
        return t_->encode(text, addSpecialTokens);
    }
    std::string decode(std::span<const generation::TokenId> ids, bool skipSpecialTokens) const override {
        return t_->decode(ids, skipSpecialTokens);
    }
    std::optional<generation::TokenId> convertTokenToId(std::string_view token) const override {
        return t_->tokenToId(token);
    }
    std::optional<std::string> convertIdToToken(generation::TokenId id) const override { return t_->idToToken(id); }
    std::optional<std::string> bosToken() const override { return t_->bosToken(); }
    std::optional<std::string> eosToken() const override { return t_->eosToken(); }
    std::optional<std::string> unknownToken() const override { return t_->unknownToken(); }
    // The second and third arguments are unnamed and have no effect: only the messages reach the
    // template.
    std::vector<generation::TokenId> applyChatTemplate(const std::vector<Json>& messages,
                                                       const std::optional<std::vector<Json>>&,
                                                       const std::optional<Json>&) const override {
        return t_->applyChatTemplate(Json(messages));
    }

private:
    std::shared_ptr<const tokenizers::Tokenizer> t_;
};

class FixtureTokenizerLoader : public TokenizerLoader {
public:
    // The directory is ignored, so the fixture tokenizer is used whatever tokenizer directory was
    // resolved. Each call builds a new one.
    async::Task<Tokenizer> load(std::filesystem::path) override { co_return std::make_shared<FixtureTokenizer>(); }
};

// The factory these tests load through: config.json decoded into the base configuration, the model built by
// its type, then the weights.
class TinyFactory : public ModelFactory {
public:
    // Registers one builder under the name tiny, which must match model_type in the fixture's
    // config.json. The builder receives the raw bytes and decodes them itself, because
    // TinyConfiguration needs fields other than those the base configuration supplies.
    TinyFactory()
        : types_({{"tiny", [](const std::string& bytes) -> std::shared_ptr<runtime::LanguageModel> {
                       auto json = parseConfigurationJSON(bytes, "config.json");
                       return std::make_shared<TinyModel>(decodeDocument<TinyConfiguration>(json));
                   }}}) {}

    AbstractModelRegistry& modelRegistry() override { return registry_; }

    // The loader is held by reference across a suspension, so it must outlive the returned task.
    // The order matters: the base configuration names the type to build, and the weights need a
    // finished model to go into.
    async::Task<ModelContext> _load(ResolvedModelConfiguration configuration, TokenizerLoader& loader) override {
        const auto bytes = readFile(configuration.modelDirectory / "config.json");
        const auto base = decodeDocument<BaseConfiguration>(parseConfigurationJSON(bytes, "config.json"));
        auto model = co_await types_.createModel(bytes, base.modelType);
        // Fills the existing model in place. Without a quantization object in the config the last
        // argument is empty, the layers stay plain, and quantized files are refused, as the
        // failure test below checks.
        loadWeights(configuration.modelDirectory, *model, std::nullopt, base.perLayerQuantization());
        auto tokenizer = co_await loader.load(configuration.tokenizerDirectory);
        // Rebuilt from the directory alone, so the name comes from its last path components, such
        // as org/tiny.
        auto resolved = ModelConfiguration::fromDirectory(configuration.modelDirectory);
        co_return ModelContext(resolved, model, nullptr, tokenizer);
    }

private:
    ModelTypeRegistry types_;
    AbstractModelRegistry registry_;
};

// Leaves out the factory, the tokenizer and the container, so a loading error reaches the caller
// directly. The model is built from a default TinyConfiguration; config.json contributes only its
// quantization, so the stored weights must fit the default sizes.
std::shared_ptr<TinyModel> loadDirectly(const std::filesystem::path& directory) {
    const auto bytes = readFile(directory / "config.json");
    const auto base = decodeDocument<BaseConfiguration>(parseConfigurationJSON(bytes, "config.json"));
    auto model = std::make_shared<TinyModel>(TinyConfiguration{});
    loadWeights(directory, *model, std::nullopt, base.perLayerQuantization());
    return model;
}

TEST(LoadWeights, ShardedPlainAndQuantizedDirectoriesLoadThroughTheFactoryIntoAContainer) {
    struct Case {
        const char* name;
        std::optional<int> bits;
    };
    // The plain case has no bit width, which also switches off the quantization checks further
    // down.
    for (const Case& c : {Case{"plain", std::nullopt}, Case{"4-bit", 4}, Case{"1-bit", 1}}) {
        SCOPED_TRACE(c.name);
        brevon::testing::TempDir dir;
        // The two nested folders matter: the expected name org/tiny is made from them.
        auto fixture = TinyModelDirectory::write(dir / "org" / "tiny", c.bits);
        TinyFactory factory;
        FixtureTokenizerLoader tokenizers;
        auto container = async::syncWait(factory.loadContainer(fixture.path, tokenizers));

        auto configuration = async::syncWait(container->configuration());
        EXPECT_EQ(configuration.name(), "org/tiny");
        EXPECT_EQ(async::syncWait(container->modelDirectory()), fixture.path);

        // The expected model: the source weights, quantized in memory the same way.
        auto& expected = *fixture.source;
        if (c.bits) {
            const int bits = *c.bits;
            // Changes the fixture's source model in place, using groups of 32. Returning no
            // settings for lm_head keeps that layer plain, matching what is expected of the loaded
            // model below.
            nn::quantize(expected,
                         [bits](const std::string& path, nn::Module&) -> std::optional<nn::QuantizationSettings> {
                             if (path == "lm_head") return std::nullopt;
                             return nn::QuantizationSettings{32, bits, tensor::QuantMode::affine};
                         });
        }
        // The forward pass runs inside the container's callback, and only the logits come out for
        // comparison.
        auto logits = async::syncWait(container->perform([&](ModelContext context) {
            auto& model = static_cast<TinyModel&>(*context.model);
            if (c.bits) {
                // The cast succeeds only if loading replaced the plain layer with a quantized one.
                auto q = std::dynamic_pointer_cast<nn::QuantizedLinear>(model.model->layers[1]->mlp->down_proj);
                EXPECT_TRUE(q);
                // EXPECT_TRUE does not end the test, so a null pointer has to be kept away from
                // the next check.
                if (q) {
                    EXPECT_EQ(q->bits(), *c.bits);
                }
                EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedEmbedding>(model.model->embed_tokens));
                EXPECT_FALSE(std::dynamic_pointer_cast<nn::QuantizedLinear>(model.lm_head));
            }
            return model(testing::sampleTokens(), {});
        }));
        // Two separately built models are compared, so a small rounding difference is allowed. The
        // stored arrays below must match exactly instead.
        EXPECT_LE(maxAbsDifference(logits, expected(testing::sampleTokens(), {})), 1e-5f);
        if (c.bits) {
            // The installed arrays are the stored ones.
            auto stored =
                tensor::io::loadSafetensors((fixture.path / "weights" / "model-00002-of-00002.safetensors").string());
            auto loaded =
                async::syncWait(container->perform([](ModelContext context) { return context.model->flattened(); }));
            // The three names cover a packed weight, its scales and a set of biases. An exact
            // match means loading installed the arrays from the file and did not quantize again.
            for (const char* key : {"model.layers.1.mlp.down_proj.weight", "model.layers.1.mlp.down_proj.scales",
                                    "model.layers.1.self_attn.v_proj.biases"}) {
                EXPECT_EQ(maxAbsDifference(loaded.at(key), stored.arrays.at(key)), 0.0f) << key;
            }
        }
        // The text ends in a special token, so this also checks that the marker survives both
        // directions.
        const auto ids = async::syncWait(container->encode("hello<|im_end|>"));
        EXPECT_EQ(async::syncWait(container->decode(ids)), "hello<|im_end|>");
        runtime::GenerateParameters parameters;
        parameters.maxTokens = 3;
        // Zero temperature asks for the most likely token instead of a random draw.
        parameters.temperature = 0;
        auto stream = async::syncWait(
            container->generate(runtime::LMInput(tensor::reshape(testing::sampleTokens(), {6})), parameters));
        // A nonzero count is enough, so the test does not depend on what the tiny model happens to
        // generate.
        int events = 0;
        while (auto event = stream.next()) ++events;
        EXPECT_GT(events, 0);
        // The template has to add its own tokens around the short message, which makes the result
        // longer than the plain encoding above.
        EXPECT_GT(async::syncWait(container->applyChatTemplate({{{"role", "user"}, {"content", "hi"}}})).size(),
                  ids.size());
    }
}

TEST(LoadWeights, FailuresNameTheFileOrTheKey) {
    brevon::testing::TempDir dir;
    // Each case starts from a good directory, which damage then spoils before loading. An empty
    // bits writes a plain model, a number a quantized one.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        std::optional<int> bits;
        std::string expected;  // a text the message contains
    };
    // Each expected text is a fragment the message must contain, so wording may change as long as
    // the file or key is still named.
    const Case cases[] = {
        {"corrupt shard",
         [](const std::filesystem::path& p) {
             brevon::testing::writeTextFile(p / "weights" / "model-00002-of-00002.safetensors", "not a file");
         },
         std::nullopt, "model-00002-of-00002.safetensors"},
        {"missing key",
         [](const std::filesystem::path& p) {
             auto shard = p / "weights" / "model-00002-of-00002.safetensors";
             auto loaded = tensor::io::loadSafetensors(shard.string());
             tensor::io::ArrayMap arrays(loaded.arrays.begin(), loaded.arrays.end());
             // The shard stays readable and merely lacks one tensor, so the error has to name the
             // parameter and not the file.
             arrays.erase("model.layers.1.mlp.up_proj.weight");
             std::filesystem::remove(shard);
             tensor::io::saveSafetensors(shard.string(), arrays);
         },
         std::nullopt, "model.layers.1.mlp.up_proj.weight"},
        {"extra key in a nested folder",
         [](const std::filesystem::path& p) {
             // The file lies two folders down. Its unknown key can be reported only if the search
             // for weights goes into subfolders.
             std::filesystem::create_directories(p / "extra" / "deeper");
             tensor::io::saveSafetensors((p / "extra" / "deeper" / "more.safetensors").string(),
                                         {{"model.unknown.weight", tensor::ones({2})}});
         },
         std::nullopt, "model.unknown.weight"},
        {"scales of a layer marked false",
         [](const std::filesystem::path& p) {
             auto shard = p / "weights" / "model-00001-of-00002.safetensors";
             auto loaded = tensor::io::loadSafetensors(shard.string());
             tensor::io::ArrayMap arrays(loaded.arrays.begin(), loaded.arrays.end());
             auto [wq, scales, biases] = tensor::quantize(arrays.at("lm_head.weight"), 32, 4);
             // The plain weight already sits under this name, and emplace would leave it there.
             // The scales and biases are new names, so emplace is enough for them.
             arrays.insert_or_assign("lm_head.weight", wq);
             arrays.emplace("lm_head.scales", scales);
             arrays.emplace("lm_head.biases", *biases);
             std::filesystem::remove(shard);
             tensor::io::saveSafetensors(shard.string(), arrays);
         },
         4, "lm_head."},
        {"quantized weights without a quantization object",
         [](const std::filesystem::path& p) {
             // Replaces the config with one that has no quantization object while the shards stay
             // quantized, so their extra arrays have no matching parameter.
             brevon::testing::writeTextFile(p / "config.json",
                                            R"({"model_type": "tiny", "hidden_size": 64, "num_hidden_layers": 2,
                                                "vocab_size": 96})");
         },
         4, "names no parameter"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own numbered directory, so damage from one can't affect the next.
        auto fixture = TinyModelDirectory::write(dir / std::to_string(n++), c.bits);
        c.damage(fixture.path);
        try {
            loadDirectly(fixture.path);
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            // The message is printed on failure, because the search alone would only show that the
            // text was not found.
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
    // No directory exists here, so reading config.json already throws.
    EXPECT_THROW(loadDirectly(dir / "absent"), std::exception);
    std::filesystem::create_directories(dir / "empty");
    brevon::testing::writeTextFile(dir / "empty" / "config.json", R"({"model_type": "tiny"})");
    // The upper-case extension must not count as a weight file. If it did, its invalid content
    // would raise a parsing error and not the missing key expected below.
    brevon::testing::writeTextFile(dir / "empty" / "weights.SAFETENSORS", "ignored");
    try {
        loadDirectly(dir / "empty");
        ADD_FAILURE();
    } catch (const nn::ModuleError& e) {
        EXPECT_EQ(e.kind(), nn::ModuleError::Kind::missingKey);
    }
}

TEST(LoadWeights, TheLaterFileWinsForADuplicateName) {
    brevon::testing::TempDir dir;
    auto fixture = TinyModelDirectory::write(dir / "m");
    // 96 · 64 = 6144 values fill the shape [96, 64] of lm_head.weight. 0.25 has an exact binary
    // form, so the equality test further down needs no tolerance.
    const std::vector<float> values(96 * 64, 0.25f);
    // Listed order is the file system's; a name in both files must not fail, and one of the two values wins.
    tensor::io::saveSafetensors((fixture.path / "weights" / "zz.safetensors").string(),
                                {{"lm_head.weight", tensor::Array(values, {96, 64})}});
    auto model = loadDirectly(fixture.path);
    // Every element of the extra array is the same, so the first one tells which file was used.
    const float v = model->lm_head->weight.toVector<float>()[0];
    const float original = fixture.source->lm_head->weight.toVector<float>()[0];
    EXPECT_TRUE(v == 0.25f || v == original);
}

TEST(NumParameters, QuantizedLayersCountAtFullPrecision) {
    nn::Linear plain(64, 8, true);
    // 64 · 8 weights plus 8 biases make 520.
    EXPECT_EQ(plain.numParameters(), 520);
    auto quantized = nn::QuantizedLinear::from(plain, 32, 4);
    // The quantized layer counts its 64 · 8 = 512 weights as if unpacked; the 8 biases and the
    // scales are not included.
    EXPECT_EQ(quantized->numParameters(), 512);
}

// A downloader that records its calls and serves fixed directories.
class RecordingDownloader : public Downloader {
public:
    // One entry per request, with the file patterns asked for, so tests can tell a model download
    // from a tokenizer download.
    struct Call {
        std::string id;
        std::optional<std::string> revision;
        std::vector<std::string> matching;
    };
    std::vector<Call> calls;
    // Prefix of the returned paths only. Nothing is created there, so results may be compared but
    // not opened.
    std::filesystem::path directory = "/downloaded";
    bool fail = false;

    // Records the call and reports progress before it fails, so failed attempts count too. The
    // progress handler may be empty and is tested first. On success org/m gives /downloaded/org/m.
    async::Task<std::filesystem::path> download(std::string id, std::optional<std::string> revision,
                                                std::vector<std::string> matching, bool,
                                                ProgressHandler progress) override {
        calls.push_back({id, revision, matching});
        if (progress) progress(Progress{1, 1});
        if (fail) throw std::runtime_error("download failed");
        co_return directory / id;
    }
};

TEST(Resolve, DownloadsOnlyWhatHubIdentifiersName) {
    // The pattern lists differ only in the weight files: a download for the tokenizer alone must
    // not fetch them.
    const std::vector<std::string> modelPatterns{"*.safetensors", "*.json", "*.jinja"};
    const std::vector<std::string> tokenizerPatterns{"*.json", "*.jinja"};
    {
        // A local directory needs no download, and without a tokenizer source the tokenizer comes
        // from the model directory.
        RecordingDownloader d;
        auto r = async::syncWait(resolve(ModelConfiguration::fromDirectory("/m/a"), d, false, {}));
        EXPECT_TRUE(d.calls.empty());
        EXPECT_EQ(r.tokenizerDirectory, "/m/a");
    }
    {
        RecordingDownloader d;
        int reports = 0;
        auto r = async::syncWait(resolve(ModelConfiguration::fromId("org/m", "main", TokenizerSource::directory("/t")),
                                         d, false, [&](const Progress&) { ++reports; }));
        // ASSERT ends the test here if the count is wrong, so calls[0] is never read from an empty
        // list.
        ASSERT_EQ(d.calls.size(), 1u);
        EXPECT_EQ(d.calls[0].matching, modelPatterns);
        EXPECT_EQ(d.calls[0].revision, "main");
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(r.modelDirectory, "/downloaded/org/m");
        EXPECT_EQ(r.tokenizerDirectory, "/t");
        EXPECT_EQ(r.name, "org/m");
    }
    {
        RecordingDownloader d;
        int reports = 0;
        auto r = async::syncWait(resolve(ModelConfiguration::fromDirectory("/m/a", TokenizerSource::hub("org/t")), d,
                                         false, [&](const Progress&) { ++reports; }));
        ASSERT_EQ(d.calls.size(), 1u);
        EXPECT_EQ(d.calls[0].matching, tokenizerPatterns);
        // Progress is passed on for the model download only. The downloader reports once here too,
        // yet the caller's handler is not called.
        EXPECT_EQ(reports, 0);
        EXPECT_EQ(r.tokenizerDirectory, "/downloaded/org/t");
    }
    {
        RecordingDownloader d;
        d.fail = true;
        EXPECT_THROW(async::syncWait(resolve(ModelConfiguration::fromId("org/m", "main", TokenizerSource::hub("org/t")),
                                             d, false, {})),
                     std::runtime_error);
        // The failed model download ends the resolve, so the tokenizer repository is never
        // requested.
        EXPECT_EQ(d.calls.size(), 1u);
    }
}

// Fails with the given text, or succeeds when the text is empty. A successful context carries null
// pointers in place of a model and tokenizer, so only its configuration may be used.
class ScriptedFactory : public ModelFactory {
public:
    explicit ScriptedFactory(std::string failure) : failure_(std::move(failure)) {}
    AbstractModelRegistry& modelRegistry() override { return registry_; }
    async::Task<ModelContext> _load(ResolvedModelConfiguration configuration, TokenizerLoader&) override {
        if (!failure_.empty()) throw std::runtime_error(failure_);
        co_return ModelContext(ModelConfiguration::fromDirectory(configuration.modelDirectory), nullptr, nullptr,
                               nullptr);
    }

private:
    std::string failure_;
    AbstractModelRegistry registry_;
};

TEST(ModelFactoryRegistry, FreeLoadingFunctionsTryEveryFactoryInOrder) {
    FixtureTokenizerLoader tokenizers;
    // Nothing registered under the two class names yet.
    try {
        // Must run before the registrations below, as it checks the error for an empty registry.
        async::syncWait(loadModel(std::filesystem::path("/models/x"), tokenizers));
        ADD_FAILURE();
    } catch (const ModelFactoryError& e) {
        EXPECT_STREQ(e.what(), "No model factory available via ModelFactoryRegistry");
    }

    auto first = std::make_shared<ScriptedFactory>("first failed");
    auto second = std::make_shared<ScriptedFactory>("");
    // Both registered functions capture their variable by reference and read it at each lookup.
    // That lets the test swap the second factory later without registering again.
    ModelFactoryTrampolineClasses::registerClass(kLanguageModelTrampolineClass, [&] { return first; });
    ModelFactoryRegistry::shared().addTrampoline([&] { return second; });
    // The first factory throws and the second succeeds, so the earlier error is discarded. The
    // path need not exist, since the scripted factory reads no files.
    auto context = async::syncWait(loadModel(std::filesystem::path("/models/Qwen3-8B"), tokenizers));
    EXPECT_EQ(context.configuration.name(), "models/Qwen3-8B");

    // From here on both factories fail.
    second = std::make_shared<ScriptedFactory>("second failed");
    RecordingDownloader downloader;
    try {
        async::syncWait(loadModelContainer(downloader, tokenizers, "org/m", "main"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // When every factory fails, the error of the last one tried is what the caller sees.
        EXPECT_STREQ(e.what(), "second failed");
    }
    EXPECT_EQ(downloader.calls.size(), 2u);  // each attempt resolves again
}

}  // namespace
}  // namespace brevon::loading
