/*
 * Turns a complete string into a signed 64-bit number, or nothing if any part of it does not fit.
 */
#include "BrevonEval/gateway/internal/text.h"

#include <charconv>

namespace brevon::gateway::internal {

std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        // from_chars accepts a minus but no plus, so the plus is cut off here; the next check
        // stops "+-5" from passing as -5.
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test refuses trailing text: "8/9" parses 8 but stops at the slash.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace brevon::gateway::internal
