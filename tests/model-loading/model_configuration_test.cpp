/*
 * Checks how a model configuration gets its name, how it compares, when its directory accessors
 * throw, and how the registry finds configurations by that name. The name links the two halves: a
 * configuration derives it from a hub id or a directory path, and the registry uses it as its key.
 * Resolving takes a model directory and a tokenizer directory and gives a separate type that
 * carries the name and settings along. The registry tests then cover replacement, the fallback for
 * unknown names, parallel use and duplicates at construction.
 */
#include "model-loading/model_configuration.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "model-loading/model_registry.h"

namespace brevon::loading {
namespace {

using DirectoryError = ModelConfiguration::DirectoryError;

TEST(ModelConfiguration, NamesAndEquality) {
    auto main = ModelConfiguration::fromId("org/Qwen3-8B", "main");
    auto other = ModelConfiguration::fromId("org/Qwen3-8B", "v2");
    EXPECT_EQ(main.name(), "org/Qwen3-8B");
    EXPECT_EQ(other.name(), main.name());
    EXPECT_NE(main, other);
    EXPECT_TRUE(main.eosTokenIds.empty());

    // A directory's name is its last two path components, so "/models/org/Qwen3-8B" gives
    // "org/Qwen3-8B", and a trailing slash does not change that.
    auto local = ModelConfiguration::fromDirectory("/models/org/Qwen3-8B");
    EXPECT_EQ(local.name(), "org/Qwen3-8B");
    EXPECT_EQ(ModelConfiguration::fromDirectory("/models/org/Qwen3-8B/").name(), "org/Qwen3-8B");
    EXPECT_EQ(local, ModelConfiguration::fromDirectory("/models/org/Qwen3-8B"));
    // Equality covers the settings as well as the identifier: a different tool call format alone
    // makes two configurations unequal.
    auto withFormat = local;
    withFormat.toolCallFormat = ToolCallFormat::glm4;
    EXPECT_NE(withFormat, local);

    // A hub source without a revision differs from one that spells out "main", and the kind of
    // source counts too, so the same text "/t" as a directory and as a hub id is unequal.
    EXPECT_NE(TokenizerSource::hub("t"), TokenizerSource::hub("t", "main"));
    EXPECT_EQ(TokenizerSource::hub("t", "main"), TokenizerSource::hub("t", "main"));
    EXPECT_NE(TokenizerSource::directory("/t"), TokenizerSource::hub("/t"));
}

// Runs both accessors over the four pairings of hub and directory. Without a tokenizer source of
// its own, a configuration takes the tokenizer from the model, which is why the first row expects
// the model's error from both accessors and the last row expects none.
TEST(ModelConfiguration, DirectoryAccessorsFailUntilResolved) {
    struct Case {
        const char* name;
        ModelConfiguration configuration;
        std::optional<std::string> modelError;  // description, or nothing when it succeeds
        std::optional<std::string> tokenizerError;
    };
    const std::string unresolvedModel = "Model configuration 'org/m' has not been resolved to a local directory.";
    const Case cases[] = {
        {"hub", ModelConfiguration::fromId("org/m"), unresolvedModel, unresolvedModel},
        {"directory with hub tokenizer", ModelConfiguration::fromDirectory("/a/b", TokenizerSource::hub("org/t")),
         std::nullopt, "Tokenizer source 'org/t' has not been resolved to a local directory."},
        {"hub with directory tokenizer", ModelConfiguration::fromId("org/m", "main", TokenizerSource::directory("/t")),
         unresolvedModel, std::nullopt},
        {"directory", ModelConfiguration::fromDirectory("/a/b"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            auto dir = c.configuration.modelDirectory();
            // Reached when the accessor returned, so a row that expects an error fails here and
            // prints the directory it got.
            EXPECT_FALSE(c.modelError) << dir;
        } catch (const DirectoryError& e) {
            EXPECT_EQ(e.kind(), DirectoryError::Kind::unresolvedModelDirectory);
            // A row that expects success has no text to compare, so "(none)" stands in and an
            // unexpected throw fails on the mismatch.
            EXPECT_EQ(std::string(e.what()), c.modelError.value_or("(none)"));
        }
        try {
            auto dir = c.configuration.tokenizerDirectory();
            EXPECT_FALSE(c.tokenizerError) << dir;
        } catch (const DirectoryError& e) {
            EXPECT_EQ(std::string(e.what()), c.tokenizerError.value_or("(none)"));
        }
    }
    EXPECT_EQ(DirectoryError(DirectoryError::Kind::unresolvedModelDirectory, "x"),
              DirectoryError(DirectoryError::Kind::unresolvedModelDirectory, "x"));
}

TEST(ModelConfiguration, ResolvedFormsKeepTheNameAndSettings) {
    auto config = ModelConfiguration::fromId("org/m", "main", std::nullopt, "Hi", {"<end>"}, ToolCallFormat::json);
    // The end token ids are not among the arguments passed above, so they are set on the finished
    // object and must still reach the resolved form.
    config.eosTokenIds = {7};
    auto resolved = config.resolved("/x/y", "/x/t");
    EXPECT_EQ(resolved.name, "org/m");
    EXPECT_EQ(resolved.modelDirectory, "/x/y");
    EXPECT_EQ(resolved.tokenizerDirectory, "/x/t");
    EXPECT_EQ(resolved.defaultPrompt, "Hi");
    EXPECT_EQ(resolved.extraEOSTokens, std::set<std::string>{"<end>"});
    EXPECT_EQ(resolved.eosTokenIds, std::set<std::int64_t>{7});
    EXPECT_EQ(resolved.toolCallFormat, ToolCallFormat::json);

    // Built from a directory alone: the tokenizer directory falls back to the model directory, the
    // name comes from the path, and the settings stay empty.
    ResolvedModelConfiguration bare("/models/org/Qwen3-8B");
    EXPECT_EQ(bare.modelDirectory, "/models/org/Qwen3-8B");
    EXPECT_EQ(bare.tokenizerDirectory, bare.modelDirectory);
    EXPECT_EQ(bare.name, "org/Qwen3-8B");
    EXPECT_TRUE(bare.defaultPrompt.empty());
    EXPECT_TRUE(bare.extraEOSTokens.empty() && bare.eosTokenIds.empty());
    EXPECT_FALSE(bare.toolCallFormat);
}

TEST(AbstractModelRegistry, LooksUpByNameWithAHubFallback) {
    AbstractModelRegistry registry(
        {ModelConfiguration::fromId("org/a", "v3"), ModelConfiguration::fromDirectory("/models/org/local")});
    // The registered revision "v3" comes back, which tells a real hit from the fallback, since
    // that would carry "main".
    EXPECT_EQ(registry.configuration("org/a").id, ModelConfiguration::Identifier::hub("org/a", "v3"));
    EXPECT_TRUE(registry.contains("org/local"));
    // The key is the derived name, not the path the configuration was made from.
    EXPECT_FALSE(registry.contains("/models/org/local"));

    // An unknown name yields a fresh hub configuration at "main" without storing it, so a lookup
    // leaves the count at 2.
    auto fallback = registry.configuration("org/unknown");
    EXPECT_EQ(fallback, ModelConfiguration::fromId("org/unknown", "main"));
    EXPECT_FALSE(registry.contains("org/unknown"));
    EXPECT_EQ(registry.models().size(), 2u);

    // Both entries share a name, so the later one replaces the earlier and the count grows by one,
    // from 2 to 3.
    registry.registerConfigurations({ModelConfiguration::fromId("org/b", "main", std::nullopt, "first"),
                                     ModelConfiguration::fromId("org/b", "main", std::nullopt, "second")});
    EXPECT_EQ(registry.configuration("org/b").defaultPrompt, "second");
    EXPECT_EQ(registry.models().size(), 3u);
}

TEST(AbstractModelRegistry, ConcurrentRegistrationsAndLookupsAllLand) {
    AbstractModelRegistry registry;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // The names t * 100 + i cover 0 to 399 without overlap, so a lost registration
                // shows up as a count below 400. The two reads after it run while other threads
                // write.
                registry.registerConfigurations({ModelConfiguration::fromId("m" + std::to_string(t * 100 + i))});
                (void)registry.contains("m0");
                (void)registry.models();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(registry.models().size(), 400u);
}

// Unlike a later registration, which replaces, a repeated name in the constructor's list ends the
// process with a message naming the key.
TEST(AbstractModelRegistryDeathTest, DuplicateNamesAtConstructionStop) {
    EXPECT_DEATH(
        AbstractModelRegistry({ModelConfiguration::fromId("org/a"), ModelConfiguration::fromId("org/a", "v2")}),
        "duplicate key 'org/a'");
}

}  // namespace
}  // namespace brevon::loading
