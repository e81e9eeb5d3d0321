/*
 * Tests the two lookups that lead to a language model: from an architecture type string to a
 * constructed model, and from a model id to its stored configuration. The type registry receives
 * raw configuration text, so its tests separate an unknown type, reported as ModelFactoryError,
 * from text that cannot be decoded, reported as DecodingError. The model registry is checked for
 * its size, unique names and a sample of per-model settings.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "architectures/llm_registry.h"
#include "architectures/llm_type_registry.h"
#include "architectures/qwen3.h"
#include "support/async/task.h"
#include "tests/testing/qwen3_fixture.h"

namespace brevon::architectures {
namespace {

using loading::ToolCallFormat;

// Waits for the asynchronous creation on the calling thread and lets its exceptions through, which
// the failure tests below rely on.
std::shared_ptr<runtime::LanguageModel> create(const std::string& configuration, const std::string& type) {
    return async::syncWait(LLMTypeRegistry::shared().createModel(configuration, type));
}

TEST(LLMTypeRegistry, Qwen3BuildsTheServedModelFromJsonOrJson5) {
    brevon::testing::TinyQwen3Options options;
    const std::string json = brevon::testing::tinyQwen3Config(options);
    // The registry returns the general LanguageModel type; the cast yields null if the creator
    // built something other than Qwen3Model.
    auto model = std::dynamic_pointer_cast<Qwen3Model>(create(json, "qwen3"));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->configuration().hiddenSize, 64);

    // Strict JSON allows neither comments nor trailing commas. The newline ends the comment, so
    // the object itself is still read.
    std::string json5 = "// a comment\n" + json;
    // The last closing brace belongs to the outermost object, so the comma lands after its final
    // member.
    json5.insert(json5.rfind('}'), ",");  // a trailing comma
    auto again = std::dynamic_pointer_cast<Qwen3Model>(create(json5, "qwen3"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->configuration().vocabularySize, 512);
}

TEST(LLMTypeRegistry, UnknownTypesFailNamingTheType) {
    const std::string json = brevon::testing::tinyQwen3Config({});
    // Types match exactly: a capital letter, a trailing space or an empty string is unknown. The
    // configuration is valid, so the type alone causes the failure.
    for (const char* type : {"Qwen3", "", "qwen3 ", "no_such_architecture"}) {
        try {
            create(json, type);
            ADD_FAILURE() << "created " << type;
        } catch (const loading::ModelFactoryError& e) {
            EXPECT_EQ(e.kind(), loading::ModelFactoryError::Kind::unsupportedModelType);
            // The subject is the string as passed in, so the trailing space of "qwen3 " survives.
            EXPECT_EQ(e.subject(), type);
            EXPECT_EQ(std::string(e.what()), std::string("Unsupported model type: ") + type);
        }
    }
}

TEST(LLMTypeRegistry, BadConfigurationsFailInTheCreatorWithDecodingErrors) {
    // Empty text, a non-object, an object lacking required keys and unparsable text all end in the
    // same exception type, because the type is known and the failure comes from reading the
    // configuration.
    for (const char* text : {"", "[1, 2]", "{\"hidden_size\": 64}", "not json"}) {
        EXPECT_THROW(create(text, "qwen3"), loading::DecodingError) << text;
    }
}

TEST(LLMRegistry, SharedHoldsTheKnownConfigurations) {
    const auto all = LLMRegistry::all();
    // Adding or removing a shared configuration means changing this number and the one for
    // distinct names below. That second count catches two entries with the same name, which the
    // set would merge.
    ASSERT_EQ(all.size(), 49u);
    std::set<std::string> names;
    for (const auto& c : all) {
        names.insert(c.name());
        EXPECT_TRUE(LLMRegistry::shared().contains(c.name())) << c.name();
        EXPECT_EQ(c.id.hubId()->revision, "main");
        EXPECT_FALSE(c.tokenizerSource.has_value());
    }
    EXPECT_EQ(names.size(), 49u);
    // Ids are case-sensitive: the same id with capitals is found in the cases below.
    EXPECT_FALSE(LLMRegistry::shared().contains("mlx-community/qwen3-8b-4bit"));
    // A newly constructed registry starts empty; the known configurations belong to the shared
    // instance.
    EXPECT_FALSE(LLMRegistry().contains("mlx-community/Qwen3-8B-4bit"));
    EXPECT_TRUE(LLMRegistry().models().empty());

    struct Case {
        const char* id;
        const char* prompt;
        std::set<std::string> extraEOS;
        std::optional<ToolCallFormat> format;
    };
    // The sample mixes entries with and without a default prompt, extra end tokens and a tool-call
    // format; an empty prompt or nullopt means that nothing is set.
    const Case cases[] = {
        {"mlx-community/Qwen3-8B-4bit", "Why is the sky blue?", {}, std::nullopt},
        {"mlx-community/LFM2-1.2B-4bit", "Why is the sky blue?", {}, ToolCallFormat::lfm2},
        {"mlx-community/LFM2-8B-A1B-3bit-MLX", "", {}, ToolCallFormat::lfm2},
        {"mlx-community/GLM-4-9B-0414-4bit", "Why is the sky blue?", {}, ToolCallFormat::glm4},
        {"mlx-community/Phi-3.5-mini-instruct-4bit",
         "What is the gravity on Mars and the moon?",
         {"<|end|>"},
         std::nullopt},
        {"mlx-community/gemma-3n-E2B-it-lm-4bit",
         "What is the difference between a fruit and a vegetable?",
         {"<end_of_turn>"},
         std::nullopt},
        {"mlx-community/Qwen1.5-0.5B-Chat-4bit", "why is the sky blue?", {}, std::nullopt},
        {"mlx-community/quantized-gemma-2b-it",
         "what is the difference between lettuce and cabbage?",
         {},
         std::nullopt},
        {"pelmur/nanochat-d20-mlx", "", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto configuration = LLMRegistry::shared().configuration(c.id);
        EXPECT_EQ(configuration.defaultPrompt, c.prompt) << c.id;
        EXPECT_EQ(configuration.extraEOSTokens, c.extraEOS) << c.id;
        EXPECT_EQ(configuration.toolCallFormat, c.format) << c.id;
    }
    EXPECT_EQ(LLMRegistry::qwen3_0_6b_4bit().name(), "mlx-community/Qwen3-0.6B-4bit");
}

}  // namespace
}  // namespace brevon::architectures
