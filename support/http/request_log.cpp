/*
 * Builds a middleware that logs one line per request before calling the rest of the chain, so a
 * request whose handler throws is logged too.
 */
#include "support/http/request_log.h"

#include <spdlog/spdlog.h>

namespace brevon::http {

Middleware requestLogMiddleware(std::shared_ptr<spdlog::logger> logger) {
    return [logger](Request& request, const Next& next) {
        logger->info("{} {}", request.methodName.empty() ? methodText(request.method) : request.methodName,
                     request.path);
        return next(request);
    };
}

}  // namespace brevon::http
