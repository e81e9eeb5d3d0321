#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrevonEval/gateway/openai_wire.h"
#include "BrevonEval/state/state_records.h"
#include "support/http/router.h"

namespace brevon::gateway {
class InferenceQueue;
}
namespace brevon::state {
class ServerStateStore;
}
namespace brevon::audit {
class AuditLogger;
}

namespace brevon::serve {

class LibraryRetriever;

// What the inference handlers work on; built once by serve start-up.
struct InferenceServices {
    std::shared_ptr<gateway::InferenceQueue> queue;  // absent while no model is loaded
    // The model snapshot this process runs; absent without a loaded model.
    std::function<std::optional<state::ModelSnapshot>()> runningSnapshot;
    std::shared_ptr<state::ServerStateStore> stateStore;
    std::shared_ptr<audit::AuditLogger> auditLogger;
    std::shared_ptr<LibraryRetriever> retriever;  // for the two retrieval aliases
};

// The model names offered while no model snapshot runs (model loading skipped).
std::vector<std::string> fixedModelNames();

http::Response healthHandler(http::Request& request);

// Accepts an absent or empty name and the exact aliases of the running snapshot; otherwise 400
// "model_not_found".
void validateRequestedModel(const std::optional<std::string>& model,
                            const std::optional<state::ModelSnapshot>& snapshot);

// The name an answer and its audit line carry: the request's (also when empty), else the snapshot's alias,
// else "brevon".
std::string answerModelName(const std::optional<std::string>& requested,
                            const std::optional<state::ModelSnapshot>& snapshot);

// Registers the five inference routes in serve's order: the listing routes on `api`, the generating routes
// on `inference` (the same group plus the scope check).
void registerInferenceRoutes(http::RouteGroup& api, http::RouteGroup& inference, const InferenceServices& services);

}  // namespace brevon::serve
