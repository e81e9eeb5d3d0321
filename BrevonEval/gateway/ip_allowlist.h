#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/http/message.h"
#include "support/http/router.h"

namespace brevon::gateway {

// One allow-list entry: a single IPv4 or IPv6 address or a CIDR block. Values are numbers in host order
// (a.b.c.d is a*2^24 + b*2^16 + c*2^8 + d; an IPv6 address's first eight bytes, big-endian, are its high
// half); the network never has bits set outside its mask.
struct IPAccessEntry {
    struct V4 {
        std::uint32_t network = 0;
        std::uint32_t mask = 0;
        bool operator==(const V4&) const = default;
    };
    struct V6 {
        std::uint64_t networkHigh = 0;
        std::uint64_t networkLow = 0;
        std::uint64_t maskHigh = 0;
        std::uint64_t maskLow = 0;
        bool operator==(const V6&) const = default;
    };
    using Kind = std::variant<V4, V6>;

    std::string raw;  // the entry text, trimmed
    Kind kind;

    // Absent when the text is no address, has a bad prefix length, or more than one "/". An IPv4-mapped
    // IPv6 text stays an IPv6 entry.
    static std::optional<IPAccessEntry> parseEntry(std::string_view text);
};

// Admits a client when its peer address matches an entry of its own family; loopback always passes.
// Immutable after construction, so any number of requests may check at once.
class IPAllowlistMiddleware {
public:
    enum class Verdict { allowed, unknownClient, notListed };

    // Absent when no entry is valid: then no allow-list is enforced at all. Blank texts are skipped.
    static std::optional<IPAllowlistMiddleware> make(const std::vector<std::string>& entries);

    const std::vector<IPAccessEntry>& entries() const { return entries_; }
    const std::vector<std::string>& rawEntries() const { return rawEntries_; }
    const std::vector<std::string>& invalidEntries() const { return invalidEntries_; }

    // `peer` is the text form of the connection's peer address; an IPv4-mapped IPv6 peer counts as IPv4.
    Verdict check(std::optional<std::string_view> peer) const;

    // The 403 message for a refused verdict.
    static std::string refusalMessage(Verdict verdict, std::string_view peer);

    // Passes admitted requests on; refuses the others with 403 "ip_not_allowed".
    http::Response operator()(http::Request& request, const http::Next& next) const;

private:
    IPAllowlistMiddleware() = default;

    std::vector<IPAccessEntry> entries_;
    std::vector<std::string> rawEntries_;
    std::vector<std::string> invalidEntries_;
};

}  // namespace brevon::gateway
