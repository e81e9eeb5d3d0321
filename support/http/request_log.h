#pragma once

#include <spdlog/fwd.h>

#include <memory>

#include "support/http/router.h"

namespace brevon::http {

// Logs each request's method and path at level info before passing it on (never its headers or body).
Middleware requestLogMiddleware(std::shared_ptr<spdlog::logger> logger);

}  // namespace brevon::http
