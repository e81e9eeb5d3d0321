#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "BrevonEval/state/admin_bodies.h"
#include "support/http/message.h"
#include "support/http/router.h"

namespace brevon::state {
class ServerStateStore;
}

namespace brevon::gateway {

// Where APIKeyAuthMiddleware leaves the state::AuthenticatedAPIKey of a request; the rate limiter, the scope
// check and the handlers read it from there.
inline const std::string AuthenticatedAPIKeyStorageKey = "brevon.authenticatedAPIKey";

// The secret of an "Authorization" value: absent unless the value starts with "bearer " in any letter case;
// otherwise everything after those 7 characters, trimmed (possibly empty).
std::optional<std::string> bearerSecret(std::optional<std::string_view> authorization);

// The key that authenticated the request, or null when none did.
const state::AuthenticatedAPIKey* authenticatedAPIKey(const http::Request& request);

// The connection's peer address as text, absent when unknown.
std::optional<std::string> clientAddress(const http::Request& request);

// Verifies the bearer API key against the state store and stores the authenticated key in the request.
class APIKeyAuthMiddleware {
public:
    explicit APIKeyAuthMiddleware(std::shared_ptr<state::ServerStateStore> stateStore);
    http::Response operator()(http::Request& request, const http::Next& next) const;

private:
    std::shared_ptr<state::ServerStateStore> stateStore_;
};

// Requires one scope of the authenticated key; 401 without an authenticated key, 403 without the scope.
class RequireScopeMiddleware {
public:
    explicit RequireScopeMiddleware(state::APIKeyScope required) : required_(required) {}
    http::Response operator()(http::Request& request, const http::Next& next) const;

private:
    state::APIKeyScope required_;
};

// Guards the admin routes with the one admin key, compared in constant time. Without a key (absent or
// empty) every request is refused with 503.
class AdminAuthMiddleware {
public:
    explicit AdminAuthMiddleware(std::optional<std::string> expectedKey) : expectedKey_(std::move(expectedKey)) {}
    http::Response operator()(http::Request& request, const http::Next& next) const;

private:
    std::optional<std::string> expectedKey_;
};

}  // namespace brevon::gateway
