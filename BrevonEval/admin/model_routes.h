#pragma once

#include <memory>

#include "support/http/router.h"

namespace brevon::models {
class ServerModelManager;
}

namespace brevon::admin {

// GET /model (the model status), POST /model/promote and POST /model/rollback.
void registerModelRoutes(http::RouteGroup& group, std::shared_ptr<models::ServerModelManager> manager);

}  // namespace brevon::admin
