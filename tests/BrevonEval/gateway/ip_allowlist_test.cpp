/*
 * Checks how allowlist entries are parsed and how peers are judged against them. Text is first
 * parsed into a masked IPv4 or IPv6 block; the middleware is then built from the entries that
 * parse and keeps the rejected ones for reporting. A check compares the peer only with entries of
 * its own family and yields allowed, not listed or unknown client, and the last two have their own
 * refusal messages.
 */
#include "BrevonEval/gateway/ip_allowlist.h"

#include <gtest/gtest.h>

namespace brevon::gateway {
namespace {

using Verdict = IPAllowlistMiddleware::Verdict;

TEST(IPAccessEntryTest, ParsesAddressesAndBlocks) {
    using V4 = IPAccessEntry::V4;
    using V6 = IPAccessEntry::V6;
    // An empty kind means that the text must be refused.
    struct Case {
        const char* text;
        std::optional<IPAccessEntry::Kind> kind;
    };
    // All 64 bits set, which is half of an IPv6 mask: a single address has this in both halves,
    // and a /64 only in the first.
    const std::uint64_t ones = ~std::uint64_t{0};
    const Case cases[] = {
        {"10.0.0.0/8", V4{0x0A000000u, 0xFF000000u}},
        {"192.168.1.77/24", V4{0xC0A80100u, 0xFFFFFF00u}},
        {"  192.168.1.5 \n", V4{0xC0A80105u, 0xFFFFFFFFu}},
        {"0.0.0.0/0", V4{0, 0}},
        {"1.2.3.4/+32", V4{0x01020304u, 0xFFFFFFFFu}},
        {"1.2.3.4/1", V4{0, 0x80000000u}},
        {"2001:db8::/32", V6{0x20010DB800000000ull, 0, 0xFFFFFFFF00000000ull, 0}},
        {"::/0", V6{0, 0, 0, 0}},
        {"::1", V6{0, 1, ones, ones}},
        {"fe80::1/64", V6{0xFE80000000000000ull, 0, ones, 0}},
        {"2001:db8::ff/120", V6{0x20010DB800000000ull, 0, ones, 0xFFFFFFFFFFFFFF00ull}},
        {"::ffff:10.1.2.3", V6{0, 0x0000FFFF0A010203ull, ones, ones}},
        {"10.0.0.1/33", std::nullopt},
        {"fe80::/129", std::nullopt},
        {"10.0.0.0/-1", std::nullopt},
        {"10.0.0.0/", std::nullopt},
        {"1.2.3.4/8/9", std::nullopt},
        {"10.0.0.0/8x", std::nullopt},
        {"10.0.0.0/+-0", std::nullopt},
        {"10.0.0", std::nullopt},
        {"10.0.0.256", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"localhost", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<IPAccessEntry> entry = IPAccessEntry::parseEntry(c.text);
        ASSERT_EQ(entry.has_value(), c.kind.has_value()) << c.text;
        if (!entry) continue;
        EXPECT_EQ(entry->kind, *c.kind) << c.text;
    }
    // The raw text is trimmed but otherwise kept as written, so the host part 77 survives here
    // although the parsed block drops it.
    EXPECT_EQ(IPAccessEntry::parseEntry(" 192.168.1.77/24\t")->raw, "192.168.1.77/24");
}

// An empty list and one with only unusable entries give the same result: no middleware object at
// all, rather than one that refuses everybody.
TEST(IPAllowlistMiddlewareTest, NoValidEntryMeansNoAllowList) {
    EXPECT_FALSE(IPAllowlistMiddleware::make({}));
    EXPECT_FALSE(IPAllowlistMiddleware::make({"  ", "not an address"}));
}

// Both lists keep the input order and hold trimmed text. A blank entry is dropped without being
// reported as invalid, so five inputs give two valid and two invalid entries.
TEST(IPAllowlistMiddlewareTest, KeepsValidAndInvalidEntriesApart) {
    auto allowlist = IPAllowlistMiddleware::make({" 10.0.0.0/8 ", "", "nonsense\n", "192.168.1.77/24", "fe80::/129"});
    ASSERT_TRUE(allowlist);
    EXPECT_EQ(allowlist->rawEntries(), (std::vector<std::string>{"10.0.0.0/8", "192.168.1.77/24"}));
    EXPECT_EQ(allowlist->invalidEntries(), (std::vector<std::string>{"nonsense", "fe80::/129"}));
    EXPECT_EQ(allowlist->entries().size(), 2u);
}

TEST(IPAllowlistMiddlewareTest, ChecksPeersAgainstEntriesOfTheirFamily) {
    struct Case {
        std::vector<std::string> entries;
        // Absent, empty and unparsable peers all give unknownClient. A zone is cut off only from
        // an IPv6 address; behind an IPv4 address it makes the peer unknown.
        std::optional<std::string_view> peer;
        Verdict verdict;
    };
    const Case cases[] = {
        {{"10.0.0.0/8", "junk"}, "10.20.30.40", Verdict::allowed},
        {{"10.0.0.0/8", "junk"}, "192.168.1.5", Verdict::notListed},
        {{"192.168.1.77/24"}, "192.168.1.1", Verdict::allowed},
        {{"192.168.1.77/24"}, "192.168.2.1", Verdict::notListed},
        {{"0.0.0.0/0"}, "203.0.113.9", Verdict::allowed},
        {{"0.0.0.0/0"}, "2001:db8::1", Verdict::notListed},
        {{"::/0"}, "2001:db8::1", Verdict::allowed},
        {{"::/0"}, "::ffff:10.1.2.3", Verdict::notListed},
        {{"10.0.0.0/8"}, "::ffff:10.1.2.3", Verdict::allowed},
        {{"::ffff:10.1.2.3"}, "::ffff:10.1.2.3", Verdict::notListed},
        {{"::ffff:10.1.2.3"}, "10.1.2.3", Verdict::notListed},
        {{"2001:db8::/32"}, "2001:db8:1::5", Verdict::allowed},
        {{"2001:db8::/32"}, "2001:db9::1", Verdict::notListed},
        {{"2001:db8::5"}, "2001:db8::5", Verdict::allowed},
        {{"2001:db8::5"}, "2001:db8::6", Verdict::notListed},
        {{"10.0.0.1"}, "127.0.0.1", Verdict::allowed},
        {{"10.0.0.1"}, "127.9.9.9", Verdict::allowed},
        {{"10.0.0.1"}, "::ffff:127.0.0.1", Verdict::allowed},
        {{"10.0.0.1"}, "::1", Verdict::allowed},
        {{"10.0.0.1"}, std::nullopt, Verdict::unknownClient},
        {{"10.0.0.1"}, "", Verdict::unknownClient},
        {{"10.0.0.1"}, "somehost", Verdict::unknownClient},
        // A link-local peer with its zone is matched by its address alone.
        {{"10.0.0.1"}, "fe80::1%eth0", Verdict::notListed},
        {{"fe80::/10"}, "fe80::1%eth0", Verdict::allowed},
        {{"fe80::1"}, "fe80::1%en0", Verdict::allowed},
        {{"fe80::2"}, "fe80::1%eth0", Verdict::notListed},
        {{"fe80::/10"}, "fe80::1%", Verdict::allowed},
        {{"10.0.0.0/8"}, "10.0.0.1%eth0", Verdict::unknownClient},
        {{"fe80::/10"}, "%eth0", Verdict::unknownClient},
    };
    for (const Case& c : cases) {
        auto allowlist = IPAllowlistMiddleware::make(c.entries);
        // Each row needs at least one valid entry, since otherwise there would be no object to
        // check against.
        ASSERT_TRUE(allowlist);
        EXPECT_EQ(allowlist->check(c.peer), c.verdict) << c.entries.front() << " vs " << c.peer.value_or("(none)");
    }
}

// Only the notListed message contains the address; for an unknown client there is none to name.
TEST(IPAllowlistMiddlewareTest, RefusalMessagesNameTheClient) {
    EXPECT_EQ(IPAllowlistMiddleware::refusalMessage(Verdict::notListed, "192.168.1.5"),
              "Client IP 192.168.1.5 is not in the configured allowlist.");
    EXPECT_EQ(IPAllowlistMiddleware::refusalMessage(Verdict::unknownClient, ""),
              "Could not determine client IP for allowlist enforcement.");
}

}  // namespace
}  // namespace brevon::gateway
