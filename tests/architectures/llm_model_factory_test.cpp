/*
 * Loads model directories through the LLM factory and checks what comes out or which error is
 * raised. Tests write a tiny Qwen3 directory, or just a config.json, then run the asynchronous
 * load to its end with a tokenizer loader that counts its calls. The factory has to turn
 * config.json into a model, fill it with weights, combine end-of-sequence ids from several sources
 * and attach a tokenizer and a processor. The call counter and the error texts show how far a
 * failed load got and which failure was reported.
 */
#include "architectures/llm_model_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>

#include "architectures/llm_registry.h"
#include "architectures/llm_type_registry.h"
#include "architectures/qwen3.h"
#include "model-loading/model_container.h"
#include "model-runtime/generation/user_input.h"
#include "support/tokenizers/tokenizer.h"
#include "tensor/io/safetensors.h"
#include "tests/model-runtime/generation/library_tokenizer.h"
#include "tests/testing/qwen3_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::architectures {
namespace {

using brevon::testing::FixtureWeights;
using brevon::testing::TempDir;
using brevon::testing::TinyQwen3Options;
using brevon::testing::writeTextFile;
using loading::ModelContext;
using loading::ModelFactoryError;

// Loads the tokenizer files of the directory it is given; counts its calls and can be told to fail.
class DirectoryTokenizerLoader : public loading::TokenizerLoader {
public:
    // A coroutine, so a requested failure is stored in the task and reaches whoever awaits it. The
    // call is counted first and therefore includes failed attempts.
    async::Task<loading::Tokenizer> load(std::filesystem::path from) override {
        ++calls;
        if (fail) throw std::runtime_error("tokenizer refused");
        if (sharedFixture) co_return generation::testing::qwen3Tokenizer();
        co_return std::make_shared<generation::testing::LibraryTokenizer>(tokenizers::Tokenizer::fromFolder(from));
    }
    // Atomic so that the count stays correct if the load runs on another thread than the test.
    std::atomic<int> calls = 0;
    bool fail = false;
    bool sharedFixture = false;  // the fixture tokenizer, parsed once per test program
};

// The real vocabulary size, so that the chat template's special tokens have rows; tied and 4-bit to stay small.
TinyQwen3Options servedShape() {
    TinyQwen3Options options;
    options.vocabularySize = 151936;
    options.tieWordEmbeddings = true;
    options.weights = FixtureWeights::affine4;
    return options;
}

// Calls the factory directly, without the container, and blocks until the task ends; exceptions
// from the load come out of syncWait. The optional ids stand for those already resolved before the
// factory runs.
ModelContext load(const std::filesystem::path& directory, loading::TokenizerLoader& tokenizers,
                  std::set<std::int64_t> resolvedEOS = {}) {
    loading::ResolvedModelConfiguration resolved(directory);
    resolved.eosTokenIds = std::move(resolvedEOS);
    return async::syncWait(LLMModelFactory::shared()->_load(resolved, tokenizers));
}

TEST(LLMModelFactory, LoadsAFixtureDirectoryIntoAContainerThatAnswersAChatPrompt) {
    TempDir dir;
    auto options = servedShape();
    // Written into config.json. There is no separate resolved set in this test, so this is where
    // the expected id comes from.
    options.extraConfigMembers = R"("eos_token_id": 151645)";
    brevon::testing::writeTinyQwen3(dir.path(), options);
    DirectoryTokenizerLoader tokenizers;

    // Through the free loading function, which finds this factory by its class name.
    auto container = async::syncWait(loading::loadModelContainer(dir.path(), tokenizers));
    auto configuration = async::syncWait(container->configuration());
    EXPECT_EQ(configuration.eosTokenIds, (std::set<std::int64_t>{151645}));
    // The tokenizer was read from the model directory itself, so no separate source is recorded.
    EXPECT_FALSE(configuration.tokenizerSource.has_value());
    EXPECT_FALSE(configuration.toolCallFormat.has_value());
    EXPECT_EQ(tokenizers.calls, 1);

    auto logits = async::syncWait(container->perform([](ModelContext context) {
        auto model = std::dynamic_pointer_cast<Qwen3Model>(context.model);
        // A non-fatal check, because GoogleTest's ASSERT macros return void and cannot be used in
        // a lambda that returns logits. For the same reason the processor below is guarded by an
        // if.
        EXPECT_TRUE(model);
        generation::UserInput input(std::vector<generation::Chat::Message>{
            generation::Chat::Message::system("You are terse."), generation::Chat::Message::user("Hello")});
        const auto prepared = context.processor->prepare(input);
        const auto ids = prepared.text.tokens.toVector<int32_t>();
        // Shows that the chat template was applied: plain encoding of "Hello" would not begin with
        // the message marker.
        EXPECT_EQ(ids.front(), *context.tokenizer->convertTokenToId("<|im_start|>"));
        // The processor carries the context's configuration.
        auto processor = std::dynamic_pointer_cast<const LLMUserInputProcessor>(context.processor);
        EXPECT_TRUE(processor);
        if (processor) {
            EXPECT_EQ(processor->configuration().name(), context.configuration.name());
            EXPECT_EQ(processor->configuration().eosTokenIds, (std::set<std::int64_t>{151645}));
        }
        // The prepared tokens are one-dimensional; expandDims turns {n} into the {1, n} batch that
        // the model expects. The empty cache list makes this a single uncached pass.
        return (*model)(tensor::expandDims(prepared.text.tokens, 0), {});
    }));
    ASSERT_EQ(logits.ndim(), 3);
    EXPECT_EQ(logits.shape(2), 151936);
    // Unusable weights would show up here as infinities or NaNs even when the shapes are right.
    EXPECT_TRUE(tensor::all(tensor::isfinite(logits)).item<bool>());
}

TEST(LLMModelFactory, EndOfSequenceIdsPreferGenerationConfig) {
    struct Case {
        const char* name;
        const char* generationConfig;  // nullptr: no file
        std::set<std::int64_t> resolved;
        std::set<std::int64_t> expected;
    };
    // config.json supplies id 2 in these cases. Ids in generation_config.json replace it and are
    // not merged, so [1, 2] gives {1, 2} and [5, 6] drops the 2. A missing, id-less or undecodable
    // generation config falls back to {2} without failing the load. Ids resolved earlier are also
    // replaced: {7} ends as {2}.
    const Case cases[] = {
        {"generation config list", R"({"eos_token_id": [1, 2]})", {}, {1, 2}},
        {"generation config without ids", R"({"temperature": 0.6})", {}, {2}},
        {"no generation config", nullptr, {}, {2}},
        {"JSON5 generation config", "{\n// ids\neos_token_id: [5, 6,],\n}", {}, {5, 6}},
        {"undecodable generation config", "{not json", {}, {2}},
        {"resolved ids are replaced", nullptr, {7}, {2}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        TinyQwen3Options options;
        options.extraConfigMembers = R"("eos_token_id": 2)";
        // No tokenizer files are written; the shared fixture set below stands in for them and
        // saves parsing a tokenizer for each case.
        options.withTokenizer = false;
        brevon::testing::writeTinyQwen3(dir.path(), options);
        if (c.generationConfig) writeTextFile(dir / "generation_config.json", c.generationConfig);
        DirectoryTokenizerLoader tokenizers;
        tokenizers.sharedFixture = true;
        EXPECT_EQ(load(dir.path(), tokenizers, c.resolved).configuration.eosTokenIds, c.expected) << c.name;
    }
}

TEST(LLMModelFactory, ConfigurationFailuresNameTheFileTheModelAndTheType) {
    struct Case {
        const char* name;
        const char* config;  // nullptr: no config.json
        ModelFactoryError::Kind kind;
        const char* message;  // part of what()
    };
    // The cases follow the stages of reading config.json: open the file, parse it, find the model
    // type, look the type up, decode the architecture's keys. The last case shows that the lookup
    // is case-sensitive, and the message repeats the type as it was written.
    const Case cases[] = {
        {"missing file", nullptr, ModelFactoryError::Kind::configurationFileError, "Error reading 'config.json'"},
        {"not JSON", "{oops", ModelFactoryError::Kind::configurationDecodingError, "Failed to parse config.json"},
        {"no model type", R"({"hidden_size": 64})", ModelFactoryError::Kind::configurationDecodingError,
         "Failed to parse config.json"},
        {"architecture keys missing", R"({"model_type": "qwen3", "hidden_size": 64})",
         ModelFactoryError::Kind::configurationDecodingError, "Missing field"},
        {"unknown type", R"({"model_type": "no_such_type"})", ModelFactoryError::Kind::unsupportedModelType,
         "Unsupported model type: no_such_type"},
        {"capitalised type", R"({"model_type": "Qwen3"})", ModelFactoryError::Kind::unsupportedModelType,
         "Unsupported model type: Qwen3"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // With no text given the directory stays empty, which is the missing-file case.
        if (c.config) writeTextFile(dir / "config.json", c.config);
        DirectoryTokenizerLoader tokenizers;
        try {
            load(dir.path(), tokenizers);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const ModelFactoryError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            // Matches a part of the message, leaving room for details such as paths around it.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_EQ(tokenizers.calls, 0) << c.name << ": nothing past config.json is read";
    }
}

TEST(LLMModelFactory, WeightFailuresWinOverTokenizerFailures) {
    TempDir dir;
    brevon::testing::writeTinyQwen3(dir.path(), TinyQwen3Options{});
    DirectoryTokenizerLoader failing;
    failing.fail = true;
    // With intact weights the tokenizer's failure is what the caller sees, so a load without a
    // tokenizer does not succeed.
    EXPECT_THROW(load(dir.path(), failing), std::runtime_error);
    EXPECT_EQ(failing.calls, 1);

    // A checkpoint without one of the model's weights fails the verified update, whatever the tokenizer does.
    auto weights = tensor::io::loadSafetensors((dir / "model.safetensors").string()).arrays;
    // Removes one tensor and overwrites the same file, leaving config.json as it was, so the model
    // still expects the norm weight.
    weights.erase("model.norm.weight");
    tensor::io::saveSafetensors((dir / "model.safetensors").string(), weights);
    for (bool tokenizerFails : {false, true}) {
        DirectoryTokenizerLoader tokenizers;
        tokenizers.fail = tokenizerFails;
        try {
            load(dir.path(), tokenizers);
            ADD_FAILURE() << "loaded without model.norm.weight";
        } catch (const std::exception& e) {
            // The message decides which failure won. "tokenizer refused" does not contain the
            // weight's name, so the case where both fail passes only if the weight error is
            // reported.
            EXPECT_NE(std::string(e.what()).find("model.norm.weight"), std::string::npos) << e.what();
        }
    }
}

TEST(LLMModelFactory, ToolCallFormatAndTokenizerSource) {
    // A registry that builds the Qwen3 fixture under other architectures' type names.
    auto creator = makeModelCreator<Qwen3Configuration, Qwen3Model>();
    loading::ModelTypeRegistry types({{"qwen3", creator}, {"glm4_moe", creator}, {"gemma3", creator}});
    LLMRegistry known;
    // A factory with its own registries, so the extra type names do not touch the shared factory.
    LLMModelFactory factory(types, known);

    struct Case {
        const char* modelType;
        std::optional<loading::ToolCallFormat> configured;
        std::optional<loading::ToolCallFormat> expected;
    };
    // A configured format wins over the one derived from the type: glm4_moe alone gives glm4, but
    // lfm2 when that is configured. A type without a derived format leaves the field empty, as for
    // qwen3 and gemma3.
    const Case cases[] = {
        {"qwen3", std::nullopt, std::nullopt},
        {"glm4_moe", std::nullopt, loading::ToolCallFormat::glm4},
        {"gemma3", std::nullopt, std::nullopt},
        {"glm4_moe", loading::ToolCallFormat::lfm2, loading::ToolCallFormat::lfm2},
    };
    for (const auto& c : cases) {
        TempDir dir;
        TempDir tokenizerDir;
        TinyQwen3Options options;
        options.withTokenizer = false;
        brevon::testing::writeTinyQwen3(dir.path(), options);
        std::string config = brevon::testing::readTextFile(dir / "config.json");
        // The 7 characters replaced are the name with both quotes. If the text were not found,
        // replace would throw instead of leaving the type unchanged.
        config.replace(config.find("\"qwen3\""), 7, std::string("\"") + c.modelType + "\"");
        writeTextFile(dir / "config.json", config);

        DirectoryTokenizerLoader tokenizers;
        // The tokenizer directory stays empty, so the loader must not try to read it.
        tokenizers.sharedFixture = true;
        loading::ResolvedModelConfiguration resolved(dir.path(), tokenizerDir.path(), "org/tiny", "Hi", {"<end>"}, {},
                                                     c.configured);
        const auto context = async::syncWait(factory._load(resolved, tokenizers));
        EXPECT_EQ(context.configuration.toolCallFormat, c.expected) << c.modelType;
        // Fatal, because the next line dereferences the optional. The source must name the
        // separate tokenizer directory and not the model's, and the prompt and extra stop strings
        // must come through the load unchanged.
        ASSERT_TRUE(context.configuration.tokenizerSource.has_value());
        EXPECT_EQ(*context.configuration.tokenizerSource->directoryPath(), tokenizerDir.path());
        EXPECT_EQ(context.configuration.defaultPrompt, "Hi");
        EXPECT_EQ(context.configuration.extraEOSTokens, (std::set<std::string>{"<end>"}));
    }
}

}  // namespace
}  // namespace brevon::architectures
