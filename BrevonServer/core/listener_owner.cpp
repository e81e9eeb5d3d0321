/*
 * Reads whole socket tables as text and collects the uid of each row that is in the listening
 * state, has the wanted port and has a local address a loopback connection can reach. The lookup
 * object only loads the files; listenerOwnersInTable does the filtering on plain text, so it needs
 * no real socket. Unusable rows and files are passed over without an error.
 */
#include "BrevonServer/core/listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace brevon::app {

namespace {

constexpr std::string_view kListenState = "0A";

bool parseHexWord(std::string_view text, std::uint32_t& value) {
    // The whole text must be digits: "1F90" gives 8080, while "1F9x", an empty text or a value
    // beyond 32 bits fails. After a failure `value` must not be used, since a valid prefix may
    // already have been stored.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address as the hexadecimal of its in-memory value, so the words
// compare against the words of an address in network order, whatever the host's byte order.
std::vector<std::array<std::uint32_t, 4>> reachableAddresses6() {
    std::vector<std::array<std::uint32_t, 4>> words;
    for (const char* text : {"::", "::1", "::ffff:127.0.0.1", "::ffff:0.0.0.0"}) {
        in6_addr address{};
        inet_pton(AF_INET6, text, &address);
        std::array<std::uint32_t, 4> w{};
        // Copying the bytes unchanged keeps the kernel's view of them. On a little-endian host the
        // last word of ::1 is 0x01000000, which the table prints as "01000000".
        std::memcpy(w.data(), &address, sizeof address);
        words.push_back(w);
    }
    return words;
}

bool isReachableAddress(std::string_view hex) {
    // The length tells the family: 8 digits are one IPv4 word, 32 digits are four IPv6 words, and
    // any other length is rejected.
    if (hex.size() == 8) {
        std::uint32_t word = 0;
        if (!parseHexWord(hex, word)) return false;
        return word == htonl(INADDR_LOOPBACK) || word == htonl(INADDR_ANY);
    }
    if (hex.size() == 32) {
        std::array<std::uint32_t, 4> words{};
        for (std::size_t i = 0; i < 4; ++i) {
            if (!parseHexWord(hex.substr(i * 8, 8), words[i])) return false;
        }
        static const auto reachable = reachableAddresses6();
        for (const auto& candidate : reachable) {
            if (candidate == words) return true;
        }
    }
    return false;
}

}  // namespace

std::vector<uid_t> listenerOwnersInTable(std::string_view table, std::uint16_t port) {
    std::vector<uid_t> owners;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        // The queue pair and the timer pair are each joined by a colon without blanks, so the uid
        // is the eighth field.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != kListenState) continue;
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        // Parsed wider than a port, so an oversized number cannot wrap round to a matching one.
        std::uint32_t localPort = 0;
        if (!parseHexWord(std::string_view(local).substr(colon + 1), localPort) || localPort != port) continue;
        if (!isReachableAddress(std::string_view(local).substr(0, colon))) continue;
        uid_t owner = 0;
        // The uid is decimal, unlike the address and port.
        const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
        if (error != std::errc() || end != uid.data() + uid.size()) continue;
        owners.push_back(owner);
    }
    return owners;
}

ProcNetListenerOwnerLookup::ProcNetListenerOwnerLookup()
    : ProcNetListenerOwnerLookup({"/proc/net/tcp", "/proc/net/tcp6"}) {}

ProcNetListenerOwnerLookup::ProcNetListenerOwnerLookup(std::vector<std::filesystem::path> tables)
    : tables_(std::move(tables)) {}

std::vector<uid_t> ProcNetListenerOwnerLookup::listenerOwners(std::uint16_t port) const {
    std::vector<uid_t> owners;
    for (const std::filesystem::path& path : tables_) {
        std::ifstream file(path);
        if (!file) continue;  // no IPv6 on this machine, for example
        std::ostringstream text;
        text << file.rdbuf();
        // Duplicates stay: a user listening in both tables is listed twice.
        for (const uid_t owner : listenerOwnersInTable(text.str(), port)) owners.push_back(owner);
    }
    return owners;
}

}  // namespace brevon::app
