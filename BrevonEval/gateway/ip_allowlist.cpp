/*
 * Decides by peer address whether a request may go on. Configured texts are parsed once into
 * network and mask pairs, and each request's peer is parsed into the same numeric form, so a match
 * is one AND and one comparison per word. The middleware call turns the verdict into either the
 * next handler's response or a thrown 403. IPv4 and IPv6 are kept apart throughout, except that an
 * IPv4-mapped peer is first reduced to IPv4.
 */
#include "BrevonEval/gateway/ip_allowlist.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "BrevonEval/gateway/internal/text.h"
#include "BrevonEval/gateway/openai_error.h"
#include "support/config/config.h"
#include "support/text/trim.h"

namespace brevon::gateway {

namespace {

// A parsed peer: v4 counts when isV4 is set, otherwise high and low do.
struct ParsedAddress {
    bool isV4 = false;
    std::uint32_t v4 = 0;
    std::uint64_t high = 0;
    std::uint64_t low = 0;
};

std::optional<std::uint32_t> parseV4(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

std::optional<std::array<std::uint64_t, 2>> parseV6(const std::string& text) {
    in6_addr address{};
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
    std::array<std::uint64_t, 2> halves{0, 0};
    // Bytes 0 to 7 are shifted into the first half and 8 to 15 into the second, most significant
    // first, so ::1 becomes {0, 1}.
    for (int i = 0; i < 16; ++i) halves[i / 8] = (halves[i / 8] << 8) | address.s6_addr[i];
    return halves;
}

// A scoped IPv6 peer (a link-local address) is written with its zone, "fe80::1%eth0"; the zone names the
// local interface and is not part of the address that is matched.
std::string withoutZone(const std::string& text) {
    const std::size_t percent = text.find('%');
    return percent == std::string::npos ? text : text.substr(0, percent);
}

// A mask with the given number of leading ones. Both ends are handled separately because shifting
// a 64-bit value by 64 is undefined, and parseEntry() passes negative counts for the low half of
// short prefixes.
std::uint64_t topBits64(std::int64_t count) {
    if (count <= 0) return 0;
    if (count >= 64) return ~std::uint64_t{0};
    return ~std::uint64_t{0} << (64 - count);
}

}  // namespace

std::optional<IPAccessEntry> IPAccessEntry::parseEntry(std::string_view text) {
    std::string_view trimmed = text::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) return std::nullopt;

    std::string_view addressText = trimmed;
    std::optional<std::int64_t> prefix;
    if (std::size_t slash = trimmed.find('/'); slash != std::string_view::npos) {
        addressText = trimmed.substr(0, slash);
        // Only the first slash splits the text, so a second one ends up in the prefix and fails to
        // parse, as does an empty prefix. "/+8" is read as 8.
        prefix = internal::parseDecimalInt64(trimmed.substr(slash + 1));
        if (!prefix) return std::nullopt;
    }
    const std::string address(addressText);

    if (std::optional<std::uint32_t> v4 = parseV4(address)) {
        std::int64_t bits = prefix.value_or(32);
        if (bits < 0 || bits > 32) return std::nullopt;
        std::uint32_t mask = bits == 0 ? 0 : static_cast<std::uint32_t>(0xFFFFFFFFull << (32 - bits));
        return IPAccessEntry{std::string(trimmed), V4{*v4 & mask, mask}};
    }
    if (auto v6 = parseV6(address)) {
        std::int64_t bits = prefix.value_or(128);
        if (bits < 0 || bits > 128) return std::nullopt;
        std::uint64_t maskHigh = topBits64(bits);
        // The low half gets what is left after 64 bits: /72 gives a full high mask and 8 leading
        // ones here, while /48 passes -16 and gives 0.
        std::uint64_t maskLow = topBits64(bits - 64);
        return IPAccessEntry{std::string(trimmed), V6{(*v6)[0] & maskHigh, (*v6)[1] & maskLow, maskHigh, maskLow}};
    }
    return std::nullopt;
}

std::optional<IPAllowlistMiddleware> IPAllowlistMiddleware::make(const std::vector<std::string>& entries) {
    IPAllowlistMiddleware result;
    for (const std::string& text : entries) {
        std::string_view trimmed = text::trimWhitespaceAndNewlines(text);
        if (trimmed.empty()) continue;
        if (std::optional<IPAccessEntry> entry = IPAccessEntry::parseEntry(trimmed)) {
            // The raw text is copied before the next line moves the entry away, so these two must
            // keep their order.
            result.rawEntries_.push_back(entry->raw);
            result.entries_.push_back(std::move(*entry));
        } else {
            result.invalidEntries_.emplace_back(trimmed);
        }
    }
    if (result.entries_.empty()) return std::nullopt;
    return result;
}

IPAllowlistMiddleware::Verdict IPAllowlistMiddleware::check(std::optional<std::string_view> peer) const {
    if (!peer) return Verdict::unknownClient;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(*peer);

    ParsedAddress client;
    if (std::optional<std::uint32_t> v4 = parseV4(text)) {
        client.isV4 = true;
        client.v4 = *v4;
    } else if (auto v6 = parseV6(withoutZone(text))) {
        // ::ffff:a.b.c.d is that IPv4 address.
        if ((*v6)[0] == 0 && ((*v6)[1] >> 32) == 0x0000FFFFull) {
            client.isV4 = true;
            client.v4 = static_cast<std::uint32_t>((*v6)[1]);
        } else {
            client.high = (*v6)[0];
            client.low = (*v6)[1];
        }
    } else {
        return Verdict::unknownClient;
    }

    if (client.isV4 && (client.v4 >> 24) == 127) return Verdict::allowed;
    if (!client.isV4 && client.high == 0 && client.low == 1) return Verdict::allowed;

    for (const IPAccessEntry& entry : entries_) {
        if (const auto* v4 = std::get_if<IPAccessEntry::V4>(&entry.kind)) {
            // Only the client needs masking, because parseEntry() stored the network already
            // masked.
            if (client.isV4 && (client.v4 & v4->mask) == v4->network) return Verdict::allowed;
        } else if (const auto* v6 = std::get_if<IPAccessEntry::V6>(&entry.kind)) {
            if (!client.isV4 && (client.high & v6->maskHigh) == v6->networkHigh &&
                (client.low & v6->maskLow) == v6->networkLow) {
                return Verdict::allowed;
            }
        }
    }
    return Verdict::notListed;
}

std::string IPAllowlistMiddleware::refusalMessage(Verdict verdict, std::string_view peer) {
    if (verdict == Verdict::unknownClient) return "Could not determine client IP for allowlist enforcement.";
    return "Client IP " + std::string(peer) + " is not in the configured allowlist.";
}

http::Response IPAllowlistMiddleware::operator()(http::Request& request, const http::Next& next) const {
    std::optional<std::string_view> peer;
    // An empty peer address is passed on as absent, which check() reports as unknownClient.
    if (!request.peerAddress.empty()) peer = request.peerAddress;
    Verdict verdict = check(peer);
    if (verdict != Verdict::allowed) {
        // Thrown before next() is called, so nothing further down the chain sees a refused
        // request.
        throw OpenAIAbort(403, refusalMessage(verdict, request.peerAddress), "invalid_request_error", "ip_not_allowed");
    }
    return next(request);
}

}  // namespace brevon::gateway
