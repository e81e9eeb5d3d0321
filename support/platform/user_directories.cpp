/*
 * Works out the per-user paths for data, configuration and state from environment variables, with
 * fallbacks. The lookups chain: the default state directory rests on the data directory, which
 * asks for the home directory only when its own variable gives nothing. No result is kept and no
 * directory is created.
 */
#include "support/platform/user_directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace brevon::platform {

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // An empty HOME taken at its word would make the paths built on it relative, such as
    // .local/share.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

std::filesystem::path homeDirectory() {
    if (auto home = environment("HOME")) return *home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    // With neither source, userDataDirectory() falls back to ./.local/share, relative to the
    // working directory.
    return ".";
}

std::filesystem::path userDataDirectory() {
    if (auto data = environment("XDG_DATA_HOME")) return *data;
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path userConfigDirectory() {
    if (auto config = environment("XDG_CONFIG_HOME")) return *config;
    return homeDirectory() / ".config";
}

std::filesystem::path defaultStateDirectory() { return userDataDirectory() / std::string(kStateDirectoryName); }

std::filesystem::path daemonLogsDirectory(const std::filesystem::path& stateDirectory) {
    return stateDirectory / std::string(kDaemonLogsDirectoryName);
}

std::filesystem::path daemonOutputLog(const std::filesystem::path& stateDirectory) {
    return daemonLogsDirectory(stateDirectory) / std::string(kDaemonOutputLogName);
}

std::filesystem::path daemonErrorLog(const std::filesystem::path& stateDirectory) {
    return daemonLogsDirectory(stateDirectory) / std::string(kDaemonErrorLogName);
}

}  // namespace brevon::platform
