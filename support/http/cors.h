#pragma once

#include <string>
#include <vector>

#include "support/http/router.h"

namespace brevon::http {

struct CorsSettings {
    std::vector<std::string> allowedOrigins;  // exact matches; empty allows none
    std::vector<std::string> allowedMethods;
    std::vector<std::string> allowedHeaders;
    bool allowCredentials = false;
    int maxAgeSeconds = 0;  // preflight cache age; 0 leaves the header out
};

// Answers preflight requests (OPTIONS with Origin and Access-Control-Request-Method) itself with 204 and,
// for an allowed origin, the allow headers. Other requests pass on; for an allowed origin their response
// gets Access-Control-Allow-Origin (the origin itself) and, with credentials, Access-Control-Allow-Credentials.
// A disallowed origin gets no CORS headers, which browsers treat as a refusal.
Middleware corsMiddleware(CorsSettings settings);

}  // namespace brevon::http
