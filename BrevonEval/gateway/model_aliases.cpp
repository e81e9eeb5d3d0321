/*
 * Lists the names offered for the running model and classifies a requested name by exact,
 * case-sensitive comparison.
 */
#include "BrevonEval/gateway/model_aliases.h"

namespace brevon::gateway {

// No duplicates are removed: a snapshot alias equal to one of the fixed names appears twice.
std::vector<std::string> modelAliases(const state::ModelSnapshot& snapshot) {
    return {"brevon",     "brevon-latest-visible", snapshot.alias,      "brevon-vantrel-8b",
            "brevon-app", "brevon-app-rag",        "brevon-app-nosoft", "brevon-app-rag-nosoft"};
}

// Unknown names, the snapshot's alias among them unless it equals a listed name, fall through to
// any rather than fail.
AliasSoftPromptRequirement softPromptRequirement(std::string_view alias) {
    if (alias == "brevon-app" || alias == "brevon-app-rag") return AliasSoftPromptRequirement::requiresOn;
    if (alias == "brevon-app-nosoft" || alias == "brevon-app-rag-nosoft")
        return AliasSoftPromptRequirement::requiresOff;
    return AliasSoftPromptRequirement::any;
}

bool isRetrievalAlias(std::string_view alias) { return alias == "brevon-app-rag" || alias == "brevon-app-rag-nosoft"; }

}  // namespace brevon::gateway
