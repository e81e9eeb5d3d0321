/*
 * Decides whether a request may go on to the next handler, based on its bearer secret and, for API
 * keys, the scopes attached to them. API key authentication leaves the verified key in the
 * request's storage, and the scope check reads it from there, so authentication has to run first.
 * The admin check stands apart: it compares the secret with one configured key and stores nothing.
 * Refusals leave as exceptions, so the next handler is not called.
 */
#include "BrevonEval/gateway/auth_middleware.h"

#include <cctype>

#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/state/state_store.h"
#include "support/config/config.h"
#include "support/crypto/crypto.h"
#include "support/text/trim.h"

namespace brevon::gateway {

namespace {

// Must stay lower case, because bearerSecret lowers just the incoming characters before comparing.
constexpr std::string_view kBearer = "bearer ";

[[noreturn]] void refuse(int status, std::string message, std::string type, std::string code) {
    throw OpenAIAbort(status, std::move(message), std::move(type), std::move(code));
}

}  // namespace

std::optional<std::string> bearerSecret(std::optional<std::string_view> authorization) {
    // "Bearer" without the space is 6 characters and counts as absent, while "Bearer " passes and
    // gives an empty secret.
    if (!authorization || authorization->size() < kBearer.size()) return std::nullopt;
    for (std::size_t i = 0; i < kBearer.size(); ++i) {
        // The cast matters because std::tolower is undefined for negative values other than EOF,
        // which a plain char can hold.
        if (std::tolower(static_cast<unsigned char>((*authorization)[i])) != kBearer[i]) return std::nullopt;
    }
    return std::string(text::trimWhitespaceAndNewlines(authorization->substr(kBearer.size())));
}

// The type and storage key must match what APIKeyAuthMiddleware sets.
const state::AuthenticatedAPIKey* authenticatedAPIKey(const http::Request& request) {
    return request.storage.get<state::AuthenticatedAPIKey>(AuthenticatedAPIKeyStorageKey);
}

std::optional<std::string> clientAddress(const http::Request& request) {
    if (request.peerAddress.empty()) return std::nullopt;
    return request.peerAddress;
}

APIKeyAuthMiddleware::APIKeyAuthMiddleware(std::shared_ptr<state::ServerStateStore> stateStore)
    : stateStore_(std::move(stateStore)) {}

http::Response APIKeyAuthMiddleware::operator()(http::Request& request, const http::Next& next) const {
    std::optional<std::string> secret = bearerSecret(request.headers.get("Authorization"));
    if (!secret) {
        refuse(401, "Missing Authorization header. Expected `Authorization: Bearer <key>`.", "invalid_request_error",
               "missing_api_key");
    }
    // No result is checked here, so a rejected key has to surface as an exception from
    // authenticate. An empty secret is passed on too.
    state::AuthenticatedAPIKey key = stateStore_->authenticate(*secret, clientAddress(request));
    // Has to precede next, since later stages look the key up.
    request.storage.set(AuthenticatedAPIKeyStorageKey, std::move(key));
    return next(request);
}

http::Response RequireScopeMiddleware::operator()(http::Request& request, const http::Next& next) const {
    const state::AuthenticatedAPIKey* key = authenticatedAPIKey(request);
    if (!key) {
        refuse(401, "API key authentication is required for this route.", "invalid_request_error", "missing_api_key");
    }
    if (!key->scopes.contains(required_)) {
        refuse(403, "This API key does not have the required scope '" + std::string(state::toString(required_)) + "'.",
               "invalid_request_error", "insufficient_scope");
    }
    return next(request);
}

http::Response AdminAuthMiddleware::operator()(http::Request& request, const http::Next& next) const {
    // Tested before the header, so a missing configuration gives 503 whatever the client sent.
    // Excluding an empty key also keeps an empty secret from matching it.
    if (!expectedKey_ || expectedKey_->empty()) {
        refuse(503, "Admin API is disabled because BREVON_ADMIN_KEY or --admin-key is not configured.", "server_error",
               "admin_api_disabled");
    }
    std::optional<std::string> secret = bearerSecret(request.headers.get("Authorization"));
    if (!secret) {
        refuse(401, "Missing Authorization header. Expected `Authorization: Bearer <admin-key>`.",
               "invalid_request_error", "missing_admin_key");
    }
    // The time taken does not reveal how much of the secret matched. An empty secret ends here as
    // invalid, not as missing.
    if (!crypto::constantTimeEquals(*secret, *expectedKey_)) {
        refuse(401, "Invalid admin key.", "invalid_request_error", "invalid_admin_key");
    }
    return next(request);
}

}  // namespace brevon::gateway
