#include "embedders/embedding_configuration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace brevon::embedders {
namespace {

using C = EmbeddingModelConfiguration;

std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& c : C::models()) out.insert(c.name());
    return out;
}

// One test, since the table is process-wide and its first use matters.
TEST(EmbeddingModelConfiguration, KnownConfigurations) {
    // Replacing the table before first use loses nothing; registering an empty list fills it.
    C::setRegistry({});
    C::registerConfigurations({});
    const std::set<std::string> builtIn = {
        "TaylorAI/bge-micro-v2",
        "TaylorAI/gte-tiny",
        "sentence-transformers/all-MiniLM-L6-v2",
        "Snowflake/snowflake-arctic-embed-xs",
        "sentence-transformers/all-MiniLM-L12-v2",
        "BAAI/bge-small-en-v1.5",
        "tarnwick/multilingual-e5-small",
        "BAAI/bge-base-en-v1.5",
        "nomic-ai/nomic-embed-text-v1",
        "nomic-ai/nomic-embed-text-v1.5",
        "BAAI/bge-large-en-v1.5",
        "Snowflake/snowflake-arctic-embed-l",
        "BAAI/bge-m3",
        "mixedbread-ai/mxbai-embed-large-v1",
        "mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ",
    };
    EXPECT_EQ(C::models().size(), 15u);
    EXPECT_EQ(names(), builtIn);
    for (const auto& c : C::models()) {
        ASSERT_NE(c.hubId(), nullptr);
        EXPECT_EQ(c.hubId()->revision, "main");
        EXPECT_FALSE(c.tokenizerSource);
    }

    EXPECT_EQ(C::configuration("BAAI/bge-m3"), C::bge_m3());
    EXPECT_EQ(&C::bge_m3(), &C::bge_m3());
    const C unknown = C::configuration("acme/embedder");
    EXPECT_EQ(unknown.hubId()->id, "acme/embedder");
    EXPECT_EQ(unknown.hubId()->revision, "main");
    EXPECT_FALSE(unknown.tokenizerSource);
    EXPECT_EQ(C::models().size(), 15u);

    // The name ignores the revision, so another revision replaces the built-in entry.
    C::registerConfigurations({C("BAAI/bge-m3", "v2")});
    EXPECT_EQ(C::configuration("BAAI/bge-m3").hubId()->revision, "v2");
    EXPECT_EQ(C::models().size(), 15u);

    // Folders are stored under "parent/name"; the last of a name wins.
    const C first = C::directory("/data/KB/bge", loading::TokenizerSource::directory("/data/tok"));
    const C second = C::directory("/other/KB/bge/");
    EXPECT_EQ(first.name(), "KB/bge");
    EXPECT_EQ(second.name(), "KB/bge");
    C::registerConfigurations({first, second});
    EXPECT_EQ(C::configuration("KB/bge"), second);
    EXPECT_EQ(C::models().size(), 16u);

    // Replacing the table after first use drops the built-ins.
    C::setRegistry({});
    EXPECT_TRUE(C::models().empty());
}

}  // namespace
}  // namespace brevon::embedders
