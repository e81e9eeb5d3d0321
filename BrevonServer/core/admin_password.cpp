#include "BrevonServer/core/admin_password.h"

#include "support/text/trim.h"

namespace brevon::app {

std::optional<std::string> adminPasswordProblem(std::string_view text) {
    if (text.empty()) return "Enter a password.";
    // The daemon's own trim (white space and line ends, Unicode included).
    if (text::trimWhitespaceAndNewlines(text) != text) {
        return "The password cannot begin or end with a space or a line break.";
    }
    if (text.starts_with("REPLACE_WITH_")) return "The password cannot begin with \"REPLACE_WITH_\".";
    return std::nullopt;
}

}  // namespace brevon::app
