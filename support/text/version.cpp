/*
 * Splits dotted version texts into lists of integers and orders them number by number.
 * compareVersions runs both texts through versionNumbers, which hands each part to versionNumber
 * and keeps the parts that parse. An unreadable part vanishes, so the numbers after it move up one
 * position.
 */
#include "support/text/version.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace brevon::text {

namespace {

std::optional<std::int64_t> versionNumber(std::string_view part) {
    std::string_view digits = part;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Checking the digits here rejects "", "+" and "+-5", so part.front() exists below and the
    // read can then fail only on overflow, which drops the part too.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars reads a leading "-" but not "+".
    const std::string_view text = part.front() == '+' ? digits : part;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::int64_t> versionNumbers(std::string_view version) {
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    // start == size still counts as a round: "1." gives "1" and then an empty part, which is
    // dropped.
    while (start <= version.size()) {
        std::size_t end = version.find('.', start);
        if (end == std::string_view::npos) end = version.size();
        if (auto number = versionNumber(version.substr(start, end - start))) numbers.push_back(*number);
        start = end + 1;
    }
    return numbers;
}

int compareVersions(std::string_view first, std::string_view second) {
    const std::vector<std::int64_t> left = versionNumbers(first);
    const std::vector<std::int64_t> right = versionNumbers(second);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::int64_t x = i < left.size() ? left[i] : 0;
        const std::int64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace brevon::text
