/*
 * Drives the rate limiter with time points chosen by the tests, so nothing waits on a real clock.
 * A check charges one token bucket for the key and one for the client address; a bucket holds as
 * many tokens as its rate per minute and refills evenly. The state stays in the RateLimitBuckets
 * object between calls, so the order of the checks within a test matters. The configuration loader
 * gets its environment through a function, which keeps the process environment out of the tests.
 */
#include "BrevonEval/gateway/rate_limiter.h"

#include <gtest/gtest.h>

#include <map>

namespace brevon::gateway {
namespace {

using namespace std::chrono_literals;
using Buckets = RateLimitBuckets;

// Starts well after the clock's epoch, so that a test can step back 120 s and still have a
// positive time.
const Buckets::TimePoint t0 = Buckets::TimePoint{} + 1000s;
const std::optional<std::string> noKey;
const std::optional<std::string> noIP;

std::optional<std::string> key(const char* id) { return std::string(id); }
std::optional<std::string> ip(const char* address) { return std::string(address); }

TEST(RateLimitBucketsTest, BurstEqualsRateThenOneRequestPerInterval) {
    // The two limits are per key and per address, in this order; the 0 switches the address limit
    // off.
    Buckets buckets({60, 0});
    // All 60 requests carry the same time, so nothing refills in between. A failure stops the
    // test, because the later checks rely on an empty bucket.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(buckets.check(key("k"), noIP, t0).allowed) << "request " << i;
    Buckets::Decision refused = buckets.check(key("k"), noIP, t0);
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retryAfterSeconds, 1);
    EXPECT_EQ(rateLimitMessage(refused.retryAfterSeconds), "Rate limit exceeded. Retry after 1 second.");

    // One token per second comes back.
    EXPECT_TRUE(buckets.check(key("k"), noIP, t0 + 1s).allowed);
    // The token regained after one second was spent by the check before this one.
    EXPECT_FALSE(buckets.check(key("k"), noIP, t0 + 1s).allowed);
    EXPECT_TRUE(buckets.check(key("k"), noIP, t0 + 2s).allowed);
}

TEST(RateLimitBucketsTest, RetryAfterIsTheWholeSecondsUntilOneToken) {
    // At one request per minute a second restores 1/60 of a token, so an empty bucket needs 60 s.
    Buckets buckets({1, 0});
    EXPECT_TRUE(buckets.check(key("k"), noIP, t0).allowed);
    Buckets::Decision first = buckets.check(key("k"), noIP, t0);
    EXPECT_FALSE(first.allowed);
    EXPECT_EQ(first.retryAfterSeconds, 60);
    EXPECT_EQ(rateLimitMessage(60), "Rate limit exceeded. Retry after 60 seconds.");
    Buckets::Decision later = buckets.check(key("k"), noIP, t0 + 30s);
    EXPECT_FALSE(later.allowed);
    // Half a token has come back after 30 s, and the missing half takes another 30 s.
    EXPECT_EQ(later.retryAfterSeconds, 30);
    // 59 s leave 59/60 of a token: one second to go, not two.
    EXPECT_EQ(buckets.check(key("k"), noIP, t0 + 59s).retryAfterSeconds, 1);
    // The refusals at 0, 30 and 59 s did not push the refill back.
    EXPECT_TRUE(buckets.check(key("k"), noIP, t0 + 60s).allowed);
}

TEST(RateLimitBucketsTest, TimeGoingBackwardsRefillsNothing) {
    Buckets buckets({1, 0});
    EXPECT_TRUE(buckets.check(key("k"), noIP, t0).allowed);
    // Nothing is refilled, but the bucket's time moves back to t0 - 120 s. The next check, 30 s
    // later, therefore finds half a token and a wait of 30 s, not 60 s.
    EXPECT_FALSE(buckets.check(key("k"), noIP, t0 - 120s).allowed);
    // Had the step back drained the bucket below zero, the wait would now be 150 s.
    EXPECT_EQ(buckets.check(key("k"), noIP, t0 - 90s).retryAfterSeconds, 30);
}

TEST(RateLimitBucketsTest, LoopbackTextIsExemptButMappedLoopbackIsNot) {
    struct Case {
        const char* address;
        bool exempt;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true}, {"::ffff:127.0.0.1", false}, {"10.0.0.1", false},
    };
    for (const Case& c : cases) {
        // Each address gets new buckets with one token per dimension, so the second check alone
        // decides: it passes only for an exempt client.
        Buckets buckets({1, 1});
        EXPECT_TRUE(buckets.check(key("k"), ip(c.address), t0).allowed) << c.address;
        EXPECT_EQ(buckets.check(key("k"), ip(c.address), t0).allowed, c.exempt) << c.address;
        // An exempt client is not tracked at all, not even under its key; the others leave one
        // bucket for the key and one for the address.
        EXPECT_EQ(buckets.bucketCount(), c.exempt ? 0u : 2u) << c.address;
    }
}

TEST(RateLimitBucketsTest, KeysShareAnAddressBucketAndAddressesShareAKeyBucket) {
    {
        Buckets buckets({60, 120});
        for (int i = 0; i < 120; ++i) {
            // Alternating keys spend 60 tokens each, exactly their limit, so no key refuses before
            // the address has used up its 120.
            ASSERT_TRUE(buckets.check(key(i % 2 ? "a" : "b"), ip("10.0.0.5"), t0).allowed) << i;
        }
        // Key "c" is new, so the refusal comes from the address. Its next token is half a second
        // away, which is rounded up to 1.
        Buckets::Decision refused = buckets.check(key("c"), ip("10.0.0.5"), t0);
        EXPECT_FALSE(refused.allowed);
        EXPECT_EQ(refused.retryAfterSeconds, 1);
        EXPECT_TRUE(buckets.check(key("c"), ip("10.0.0.6"), t0).allowed);
    }
    {
        Buckets buckets({60, 120});
        for (int i = 0; i < 60; ++i) {
            // The reverse case: each address spends 30 of its 120 tokens, while key "a" spends all
            // of its 60.
            ASSERT_TRUE(buckets.check(key("a"), ip(i % 2 ? "10.0.0.1" : "10.0.0.2"), t0).allowed) << i;
        }
        EXPECT_FALSE(buckets.check(key("a"), ip("10.0.0.3"), t0).allowed);
        // The same address passes with another key, so the refusal before was due to the key.
        EXPECT_TRUE(buckets.check(key("b"), ip("10.0.0.3"), t0).allowed);
    }
}

TEST(RateLimitBucketsTest, BothBucketsAreChargedWhicheverRefuses) {
    Buckets buckets({1, 3});
    EXPECT_TRUE(buckets.check(key("k"), ip("10.0.0.1"), t0).allowed);
    // Refused by the key bucket, yet the address bucket loses a token each time.
    EXPECT_FALSE(buckets.check(key("k"), ip("10.0.0.1"), t0).allowed);
    EXPECT_FALSE(buckets.check(key("k"), ip("10.0.0.1"), t0).allowed);
    // The three checks above emptied the address bucket, while "other" still had its single token.
    Buckets::Decision both = buckets.check(key("other"), ip("10.0.0.1"), t0);
    EXPECT_FALSE(both.allowed);
    // Address bucket: 0 tokens of 3 per minute, 20 s to the next; the key "other" was charged all the same.
    EXPECT_EQ(both.retryAfterSeconds, 20);
    // Without an address only the key bucket is asked, and its token went with the refused request
    // above.
    EXPECT_FALSE(buckets.check(key("other"), noIP, t0).allowed);

    // Refused by both: the larger wait is reported (key 45 s, address 5 s).
    Buckets::Decision larger = buckets.check(key("k"), ip("10.0.0.1"), t0 + 15s);
    EXPECT_FALSE(larger.allowed);
    // After 15 s the key has 0.25 of a token and lacks 0.75 at 60 s each, which is 45 s. The
    // address has 0.75 and lacks 0.25 at 20 s each, which is 5 s.
    EXPECT_EQ(larger.retryAfterSeconds, 45);
}

TEST(RateLimitBucketsTest, DisabledDimensionsAndMissingIdentitiesLimitNothing) {
    struct Case {
        const char* name;
        Buckets::Config config;
        std::optional<std::string> keyID;
        std::optional<std::string> clientIP;
        bool limited;
    };
    const Case cases[] = {
        {"both off", {0, 0}, key("k"), ip("10.0.0.1"), false},
        {"negative is off", {-5, -1}, key("k"), ip("10.0.0.1"), false},
        {"key off, address on", {0, 1}, key("k"), ip("10.0.0.1"), true},
        {"no key, key limit only", {1, 0}, noKey, ip("10.0.0.1"), false},
        {"no address, address limit only", {0, 1}, key("k"), noIP, false},
        {"no key and no address", {1, 1}, noKey, noIP, false},
    };
    for (const Case& c : cases) {
        Buckets buckets(c.config);
        EXPECT_TRUE(buckets.check(c.keyID, c.clientIP, t0).allowed) << c.name;
        // The limits in use are 1, so the first check passes in each row and the second tells
        // whether something is limiting.
        EXPECT_EQ(!buckets.check(c.keyID, c.clientIP, t0).allowed, c.limited) << c.name;
    }
}

TEST(RateLimitBucketsTest, RefilledBucketsAreDroppedWithoutChangingDecisions) {
    Buckets buckets({0, 2});
    // A drained client that keeps its state across the sweeps below.
    EXPECT_TRUE(buckets.check(noKey, ip("10.9.9.9"), t0).allowed);
    EXPECT_TRUE(buckets.check(noKey, ip("10.9.9.9"), t0).allowed);

    // Many one-off clients, each seen once per second of a long run.
    for (int i = 0; i < 20000; ++i) {
        // The checks are 10 ms apart, so 20000 of them span 200 s. With 100 new clients a second
        // and 30 s to refill, about 3000 buckets are not yet full at the end; the bound of 8000
        // leaves room for full ones not dropped yet.
        Buckets::TimePoint now = t0 + std::chrono::milliseconds(i * 10);
        std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        ASSERT_TRUE(buckets.check(noKey, address, now).allowed);
    }
    // A one-off client needs 30 s to refill, so only the last few thousand may still be held.
    EXPECT_LT(buckets.bucketCount(), 8000u);

    // The drained client would still be refused had no time passed: its bucket kept its state until full.
    Buckets fresh({0, 2});
    EXPECT_TRUE(fresh.check(noKey, ip("10.9.9.9"), t0).allowed);
    EXPECT_TRUE(fresh.check(noKey, ip("10.9.9.9"), t0).allowed);
    for (int i = 0; i < 3000; ++i) {
        std::string address = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        fresh.check(noKey, address, t0 + 1s);
    }
    // One second restores only 1/30 of a token. Had the bucket been dropped while the other
    // clients came in, a new full one would have let this request through.
    EXPECT_FALSE(fresh.check(noKey, ip("10.9.9.9"), t0 + 1s).allowed);
}

TEST(LoadRateLimitConfigTest, ReadsTheEnvironment) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::int64_t perKey;
        std::int64_t perIP;
    };
    const Case cases[] = {
        {"defaults", {}, 60, 120},
        {"disabled by 1", {{"BREVON_RATE_LIMIT_DISABLED", "1"}, {"BREVON_RATE_LIMIT_PER_KEY", "5"}}, 0, 0},
        {"the word true does not disable", {{"BREVON_RATE_LIMIT_DISABLED", "true"}}, 60, 120},
        {"1 with a space does not disable", {{"BREVON_RATE_LIMIT_DISABLED", " 1"}}, 60, 120},
        {"explicit values", {{"BREVON_RATE_LIMIT_PER_KEY", "10"}, {"BREVON_RATE_LIMIT_PER_IP", "+20"}}, 10, 20},
        {"zero switches off per key", {{"BREVON_RATE_LIMIT_PER_KEY", "0"}}, 0, 120},
        {"negative gives default", {{"BREVON_RATE_LIMIT_PER_KEY", "-5"}}, 60, 120},
        {"text gives default", {{"BREVON_RATE_LIMIT_PER_KEY", "ten"}, {"BREVON_RATE_LIMIT_PER_IP", "5x"}}, 60, 120},
        {"empty gives default", {{"BREVON_RATE_LIMIT_PER_IP", ""}}, 60, 120},
        {"no trimming", {{"BREVON_RATE_LIMIT_PER_KEY", " 7"}}, 60, 120},
        {"overflow gives default", {{"BREVON_RATE_LIMIT_PER_IP", "99999999999999999999"}}, 60, 120},
        {"sign pair gives default", {{"BREVON_RATE_LIMIT_PER_IP", "+-0"}}, 60, 120},
    };
    for (const Case& c : cases) {
        // An unset name gives nullopt and a name set to "" gives an empty string; the loader falls
        // back to the default for both.
        RateLimitBuckets::Config config = loadRateLimitConfig([&](const char* name) -> std::optional<std::string> {
            auto it = c.environment.find(name);
            if (it == c.environment.end()) return std::nullopt;
            return it->second;
        });
        // Disabling wins over an explicit limit and yields 0, which the buckets treat as off. A
        // negative text gives the default of 60 here, whereas a negative number put directly into
        // the configuration switches the limit off.
        EXPECT_EQ(config.perKeyRequestsPerMinute, c.perKey) << c.name;
        EXPECT_EQ(config.perIPRequestsPerMinute, c.perIP) << c.name;
    }
}

}  // namespace
}  // namespace brevon::gateway
