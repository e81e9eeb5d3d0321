/*
 * Builds a middleware that checks each request's Origin against a fixed list, answers preflights
 * without calling `next`, and adds the CORS headers to the response of everything else on its way
 * back.
 */
#include "support/http/cors.h"

#include <algorithm>
#include <memory>

namespace brevon::http {

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += ", ";
        text += item;
    }
    return text;
}

}  // namespace

Middleware corsMiddleware(CorsSettings settings) {
    // Copies of the returned function share this one immutable settings object.
    auto shared = std::make_shared<const CorsSettings>(std::move(settings));
    return [shared](Request& request, const Next& next) -> Response {
        const CorsSettings& s = *shared;
        // This is a view into the request's headers and is read again after next(), so later
        // handlers must leave that field in place.
        auto origin = request.headers.get("Origin");
        bool allowed =
            origin && std::find(s.allowedOrigins.begin(), s.allowedOrigins.end(), *origin) != s.allowedOrigins.end();
        auto decorate = [&](Response& response) {
            // Set for refused origins too, because the response depends on Origin and a cache must
            // not reuse it for another one.
            if (!s.allowedOrigins.empty()) response.headers.set("Vary", "Origin");
            if (!allowed) return;
            response.headers.set("Access-Control-Allow-Origin", std::string(*origin));
            if (s.allowCredentials) response.headers.set("Access-Control-Allow-Credentials", "true");
        };
        // An OPTIONS request lacking either header is an ordinary request and goes to `next`.
        bool preflight =
            request.method == Method::Options && origin && request.headers.contains("Access-Control-Request-Method");
        if (preflight) {
            Response response = Response::noContent();
            decorate(response);
            if (allowed) {
                response.headers.set("Access-Control-Allow-Methods", joined(s.allowedMethods));
                response.headers.set("Access-Control-Allow-Headers", joined(s.allowedHeaders));
                if (s.maxAgeSeconds > 0) {
                    response.headers.set("Access-Control-Max-Age", std::to_string(s.maxAgeSeconds));
                }
            }
            return response;
        }
        Response response = next(request);
        decorate(response);
        return response;
    };
}

}  // namespace brevon::http
