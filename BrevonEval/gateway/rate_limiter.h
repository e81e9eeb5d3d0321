#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace brevon::gateway {

// Token buckets per API key and per client address. Each bucket holds at most its per-minute rate and
// refills continuously, so burst and steady rate both equal the configured number per minute. Loopback
// clients are never limited.
//
// Thread safety: every public call runs under one mutex, so the refill, the decision and the update of
// both buckets of a request happen as one step.
class RateLimitBuckets {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // A value of 0 or less switches that dimension off.
    struct Config {
        std::int64_t perKeyRequestsPerMinute = 60;
        std::int64_t perIPRequestsPerMinute = 120;
    };

    struct Bucket {
        double tokens = 0;  // never above capacityPerMinute
        TimePoint lastRefillAt;
        double capacityPerMinute = 0;
    };

    struct Decision {
        std::int64_t retryAfterSeconds = 0;
        bool allowed = true;
    };

    explicit RateLimitBuckets(Config config);

    const Config& config() const { return config_; }

    Decision check(const std::optional<std::string>& keyID, const std::optional<std::string>& clientIP, TimePoint now);

    // Number of buckets currently held (both tables).
    std::size_t bucketCount() const;

private:
    using BucketTable = std::unordered_map<std::string, Bucket>;

    struct Consumed {
        bool taken = false;
        std::int64_t retryAfterSeconds = 0;
    };

    // A table remembers when to look for buckets that have refilled completely. Such a bucket behaves
    // exactly like a missing one (a missing bucket starts full), so dropping it changes no decision and
    // keeps memory proportional to the clients seen within about a minute.
    struct Table {
        BucketTable buckets;
        std::size_t sweepAtSize = kMinSweepSize;
    };

    static constexpr std::size_t kMinSweepSize = 1024;

    Consumed consume(Table& table, const std::string& key, TimePoint now, std::int64_t capacityPerMinute);
    static void dropFullBuckets(Table& table, TimePoint now);

    const Config config_;
    mutable std::mutex mutex_;
    Table keyBuckets_;
    Table ipBuckets_;
};

// Limits from BREVON_RATE_LIMIT_DISABLED ("1" turns both off), BREVON_RATE_LIMIT_PER_KEY (default 60) and
// BREVON_RATE_LIMIT_PER_IP (default 120). A value that is unset, empty, not a decimal integer or negative
// gives the default; 0 switches that limit off. `lookup` returns a variable's value, absent when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
RateLimitBuckets::Config loadRateLimitConfig(const EnvironmentLookup& lookup);
RateLimitBuckets::Config loadRateLimitConfig();

// The message of the 429 answer: "Rate limit exceeded. Retry after N second(s)."
std::string rateLimitMessage(std::int64_t retryAfterSeconds);

}  // namespace brevon::gateway
