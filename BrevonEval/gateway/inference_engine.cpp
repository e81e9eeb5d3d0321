/*
 * Gives each session kind a fixed text name.
 */
#include "BrevonEval/gateway/inference_engine.h"

namespace brevon::gateway {

const char* sessionKindName(SessionKind kind) {
    switch (kind) {
        case SessionKind::history:
            return "history";
        case SessionKind::systemPromptCache:
            return "systemPromptCache";
        case SessionKind::ragSystemPromptCache:
            return "ragSystemPromptCache";
        case SessionKind::instructions:
            return "instructions";
    }
    // Reached only by a value outside the enumerators; having no default label lets compilers warn
    // about a missing case.
    return "unknown";
}

}  // namespace brevon::gateway
