/*
 * Pins the ordered list of model names built around a snapshot's alias, and the classification of
 * a single name by soft-prompt requirement and retrieval. The classifiers are fed names directly,
 * without a snapshot.
 */
#include "BrevonEval/gateway/model_aliases.h"

#include <gtest/gtest.h>

namespace brevon::gateway {
namespace {

TEST(ModelAliasesTest, EightNamesInOrderWithTheSnapshotAliasThird) {
    // Two different aliases show that the third entry follows the snapshot while the other seven
    // stay constant.
    for (const std::string alias : {"brevon-p5-0123abcd", "brevon-p5-ffffffff"}) {
        state::ModelSnapshot snapshot;
        snapshot.alias = alias;
        EXPECT_EQ(modelAliases(snapshot),
                  (std::vector<std::string>{"brevon", "brevon-latest-visible", alias, "brevon-vantrel-8b", "brevon-app",
                                            "brevon-app-rag", "brevon-app-nosoft", "brevon-app-rag-nosoft"}));
    }
}

TEST(ModelAliasesTest, SoftPromptRequirementComparesExactly) {
    using R = AliasSoftPromptRequirement;
    struct Case {
        const char* name;
        R expected;
        bool retrieval;
    } cases[] = {
        {"brevon-app", R::requiresOn, false},
        {"brevon-app-rag", R::requiresOn, true},
        {"brevon-app-nosoft", R::requiresOff, false},
        {"brevon-app-rag-nosoft", R::requiresOff, true},
        {"brevon", R::any, false},
        {"brevon-latest-visible", R::any, false},
        {"brevon-p5-0123abcd", R::any, false},
        {"brevon-vantrel-8b", R::any, false},
        {"Brevon-App", R::any, false},
        {"brevon-app ", R::any, false},
        {"brevon-app-rag-nosoft-x", R::any, false},
        {"", R::any, false},
    };
    // Both classifiers see the same row. A change of case, a trailing space or an extra suffix
    // drops a name to any and non-retrieval, so "Brevon-App" is not "brevon-app".
    for (const auto& c : cases) {
        EXPECT_EQ(softPromptRequirement(c.name), c.expected) << c.name;
        EXPECT_EQ(isRetrievalAlias(c.name), c.retrieval) << c.name;
    }
}

}  // namespace
}  // namespace brevon::gateway
