/*
 * Charges each request to the shared buckets before the rest of the chain runs, and throws instead
 * of answering when it is refused.
 */
#include "BrevonEval/gateway/rate_limit_middleware.h"

#include "BrevonEval/gateway/auth_middleware.h"
#include "BrevonEval/gateway/openai_error.h"

namespace brevon::gateway {

RateLimitMiddleware::RateLimitMiddleware(std::shared_ptr<RateLimitBuckets> buckets, Clock clock)
    : buckets_(std::move(buckets)), clock_(std::move(clock)) {}

http::Response RateLimitMiddleware::operator()(http::Request& request, const http::Next& next) const {
    std::optional<std::string> keyID;
    // The key is read from the request, so authentication must run earlier in the chain; otherwise
    // only the address is limited.
    if (const state::AuthenticatedAPIKey* key = authenticatedAPIKey(request)) keyID = key->id;
    RateLimitBuckets::Decision decision = buckets_->check(keyID, clientAddress(request), clock_());
    if (!decision.allowed) {
        // Thrown, so an error middleware further out must build the response.
        throw OpenAIAbort(429, rateLimitMessage(decision.retryAfterSeconds), "rate_limit_error", "rate_limited",
                          decision.retryAfterSeconds);
    }
    return next(request);
}

}  // namespace brevon::gateway
