/*
 * Decides whether a request may pass by taking one token from the bucket of its key and one from
 * the bucket of its address. The check holds the mutex while each bucket is refilled for the time
 * passed, charged, and, if empty, turned into a waiting time. New buckets occasionally trigger a
 * sweep that removes full ones. The limits come from environment variables, read through a
 * replaceable lookup.
 */
#include "BrevonEval/gateway/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "BrevonEval/gateway/internal/text.h"

namespace brevon::gateway {

namespace {

bool isLoopbackText(const std::string& address) { return address == "::1" || address.starts_with("127."); }

std::int64_t limitFromEnvironment(const EnvironmentLookup& lookup, const char* name, std::int64_t fallback) {
    std::optional<std::string> raw = lookup(name);
    if (!raw) return fallback;
    std::optional<std::int64_t> value = internal::parseDecimalInt64(*raw);
    if (!value || *value < 0) return fallback;
    return *value;
}

}  // namespace

RateLimitBuckets::RateLimitBuckets(Config config) : config_(config) {}

RateLimitBuckets::Decision RateLimitBuckets::check(const std::optional<std::string>& keyID,
                                                   const std::optional<std::string>& clientIP, TimePoint now) {
    // Returns before any bucket is touched, so a loopback caller does not use up its key's tokens
    // either.
    if (clientIP && isLoopbackText(*clientIP)) return {0, true};

    std::lock_guard lock(mutex_);
    bool refused = false;
    std::int64_t retryAfter = 0;
    // Skipping limits of 0 or less also keeps consume from dividing by a zero capacity.
    if (config_.perKeyRequestsPerMinute > 0 && keyID) {
        Consumed consumed = consume(keyBuckets_, *keyID, now, config_.perKeyRequestsPerMinute);
        if (!consumed.taken) {
            refused = true;
            retryAfter = consumed.retryAfterSeconds;
        }
    }
    // The address bucket is charged whatever the key bucket answered.
    if (clientIP && config_.perIPRequestsPerMinute > 0) {
        Consumed consumed = consume(ipBuckets_, *clientIP, now, config_.perIPRequestsPerMinute);
        if (!consumed.taken) {
            refused = true;
            // When both buckets refuse, the longer wait counts: 3 s for the key and 10 s for the
            // address give 10.
            retryAfter = std::max(retryAfter, consumed.retryAfterSeconds);
        }
    }
    if (!refused) return {0, true};
    return {retryAfter, false};
}

std::size_t RateLimitBuckets::bucketCount() const {
    std::lock_guard lock(mutex_);
    return keyBuckets_.buckets.size() + ipBuckets_.buckets.size();
}

// The caller must hold mutex_, since the table is changed without further locking.
RateLimitBuckets::Consumed RateLimitBuckets::consume(Table& table, const std::string& key, TimePoint now,
                                                     std::int64_t capacityPerMinute) {
    const double capacity = static_cast<double>(capacityPerMinute);
    // try_emplace leaves an existing bucket as it is; only a new one starts full.
    auto [it, inserted] = table.buckets.try_emplace(key, Bucket{capacity, now, capacity});
    Bucket& bucket = it->second;

    double elapsed = std::chrono::duration<double>(now - bucket.lastRefillAt).count();
    // The caller reads the clock before the lock is taken, so `now` can be older than the last
    // refill. Without the clamp, that would take tokens away.
    if (elapsed < 0) elapsed = 0;
    // At 60 per minute, an empty bucket gains 2.5 tokens in 2.5 s.
    bucket.tokens = std::min(bucket.capacityPerMinute, bucket.tokens + bucket.capacityPerMinute * elapsed / 60.0);
    bucket.lastRefillAt = now;

    Consumed result;
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        result = {true, 0};
    } else {
        // The tolerance keeps rounding noise in the refill (59 s at 1 per minute leaves 0.98333... tokens)
        // from adding a whole second to an exact answer.
        double seconds = std::ceil((1.0 - bucket.tokens) / bucket.capacityPerMinute * 60.0 - 1e-9);
        // The tolerance can round a tiny shortfall down to 0, so a refusal is raised to at least 1
        // second.
        result = {false, std::max<std::int64_t>(1, static_cast<std::int64_t>(seconds))};
    }

    // The bucket just charged is at least a token short of full, so the sweep keeps it.
    if (inserted && table.buckets.size() >= table.sweepAtSize) dropFullBuckets(table, now);
    return result;
}

// Works out the refill without storing it: 59 of 60 tokens is full after 1 s and is dropped. If
// 800 buckets remain, the next sweep waits for 1600; if 300 remain, for 1024.
void RateLimitBuckets::dropFullBuckets(Table& table, TimePoint now) {
    std::erase_if(table.buckets, [now](const auto& entry) {
        const Bucket& bucket = entry.second;
        double elapsed = std::max(0.0, std::chrono::duration<double>(now - bucket.lastRefillAt).count());
        return bucket.tokens + bucket.capacityPerMinute * elapsed / 60.0 >= bucket.capacityPerMinute;
    });
    // Sweep again only after the table has doubled, so the cost per request stays constant.
    table.sweepAtSize = std::max(kMinSweepSize, table.buckets.size() * 2);
}

RateLimitBuckets::Config loadRateLimitConfig(const EnvironmentLookup& lookup) {
    std::optional<std::string> disabled = lookup("BREVON_RATE_LIMIT_DISABLED");
    // Only the exact text "1" disables both limits; "true" has no effect.
    if (disabled && *disabled == "1") return {0, 0};
    return {limitFromEnvironment(lookup, "BREVON_RATE_LIMIT_PER_KEY", 60),
            limitFromEnvironment(lookup, "BREVON_RATE_LIMIT_PER_IP", 120)};
}

RateLimitBuckets::Config loadRateLimitConfig() {
    return loadRateLimitConfig([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

std::string rateLimitMessage(std::int64_t retryAfterSeconds) {
    return "Rate limit exceeded. Retry after " + std::to_string(retryAfterSeconds) + " second" +
           (retryAfterSeconds == 1 ? "" : "s") + ".";
}

}  // namespace brevon::gateway
