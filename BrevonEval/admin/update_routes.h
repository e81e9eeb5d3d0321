#pragma once

#include <memory>

#include "support/http/router.h"

namespace brevon::updates {
class UpdaterService;
}

namespace brevon::admin {

// GET /updates, POST /updates/check, /updates/download and /updates/clear on the admin group: one updater
// operation each; clearing answers 204. The updater's errors pass through to the error middleware.
void registerUpdateRoutes(http::RouteGroup& group, std::shared_ptr<updates::UpdaterService> updater);

}  // namespace brevon::admin
