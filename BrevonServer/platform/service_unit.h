#pragma once

// The daemon's systemd user unit: the background service that the user's session starts at every login.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brevon::app {

inline constexpr std::string_view kServiceUnitName = "com.brevonai.server.service";

struct ServiceUnitSettings {
    std::filesystem::path daemonExecutable;  // run with the one argument "serve"
    std::filesystem::path environmentFile;   // read when present
    std::optional<std::string> bundlePath;   // BREVON_BUNDLE_PATH, when set
    std::filesystem::path outputLog;         // standard output, appended
    std::filesystem::path errorLog;          // standard error, appended
};

// The unit file's text. Every value is quoted or escaped for the unit syntax ("%" included), so paths
// with spaces work. Throws brevon::Error (invalid input) naming the value when the syntax cannot carry it: a
// path that is not absolute, or a value with a line break or with blanks at its end.
std::string serviceUnitText(const ServiceUnitSettings& settings);

}  // namespace brevon::app
