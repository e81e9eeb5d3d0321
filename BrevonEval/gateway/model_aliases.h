#pragma once

// The model names under which the running model is offered, and what a name demands of the soft prompt.

#include <string>
#include <string_view>
#include <vector>

#include "BrevonEval/state/state_records.h"

namespace brevon::gateway {

enum class AliasSoftPromptRequirement { any, requiresOn, requiresOff };

// "brevon", "brevon-latest-visible", the snapshot's alias, "brevon-vantrel-8b", "brevon-app",
// "brevon-app-rag", "brevon-app-nosoft", "brevon-app-rag-nosoft", in that order.
std::vector<std::string> modelAliases(const state::ModelSnapshot& snapshot);

// Exact comparison: "brevon-app" and "brevon-app-rag" require it on, the two "-nosoft" names off, any other
// name (also another letter case) makes no demand.
AliasSoftPromptRequirement softPromptRequirement(std::string_view alias);

// The two names that add retrieved library facts and start from the retrieval prompt cache.
bool isRetrievalAlias(std::string_view alias);

}  // namespace brevon::gateway
