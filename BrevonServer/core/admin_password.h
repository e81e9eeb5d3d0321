#pragma once

// Whether a password can serve as the daemon's admin password. The daemon trims "admin.secret" and ignores a
// "REPLACE_WITH_" placeholder, so such a password could never match what the app sends. The wizard and the
// Diagnostics tab check it before saving; the wizard adds its own length rule on top.

#include <optional>
#include <string>
#include <string_view>

namespace brevon::app {

// The user text of why `text` cannot be used, or nothing when it can.
std::optional<std::string> adminPasswordProblem(std::string_view text);

}  // namespace brevon::app
