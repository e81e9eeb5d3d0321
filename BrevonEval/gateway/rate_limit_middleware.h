#pragma once

#include <functional>
#include <memory>

#include "BrevonEval/gateway/rate_limiter.h"
#include "support/http/message.h"
#include "support/http/router.h"

namespace brevon::gateway {

// Applies the shared buckets to each request by its authenticated key (when one is stored) and its peer
// address; a refused request gets 429 "rate_limited" with "Retry-After".
class RateLimitMiddleware {
public:
    using Clock = std::function<RateLimitBuckets::TimePoint()>;

    explicit RateLimitMiddleware(std::shared_ptr<RateLimitBuckets> buckets, Clock clock = RateLimitBuckets::Clock::now);
    http::Response operator()(http::Request& request, const http::Next& next) const;

private:
    std::shared_ptr<RateLimitBuckets> buckets_;
    Clock clock_;
};

}  // namespace brevon::gateway
