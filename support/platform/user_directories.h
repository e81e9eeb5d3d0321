#pragma once

// Where the daemon and the app keep their files for this user: the XDG base directories and the state
// directory both programs share by default.

#include <filesystem>
#include <string_view>

namespace brevon::platform {

inline constexpr std::string_view kStateDirectoryName = "Brevon Server";
// The daemon's standard output and error when the app starts it (as a service or as its child), kept in the
// state directory's "logs" directory.
inline constexpr std::string_view kDaemonLogsDirectoryName = "logs";
inline constexpr std::string_view kDaemonOutputLogName = "brevon-server.out.log";
inline constexpr std::string_view kDaemonErrorLogName = "brevon-server.err.log";

// $HOME when set and not empty, else the password database's home directory, else ".".
std::filesystem::path homeDirectory();
// ${XDG_DATA_HOME:-$HOME/.local/share} (an empty variable counts as unset).
std::filesystem::path userDataDirectory();
// ${XDG_CONFIG_HOME:-$HOME/.config} (an empty variable counts as unset).
std::filesystem::path userConfigDirectory();
// "Brevon Server" in userDataDirectory(): the daemon's default state directory and the app's only one.
std::filesystem::path defaultStateDirectory();
// `stateDirectory`/logs and the two log files in it.
std::filesystem::path daemonLogsDirectory(const std::filesystem::path& stateDirectory);
std::filesystem::path daemonOutputLog(const std::filesystem::path& stateDirectory);
std::filesystem::path daemonErrorLog(const std::filesystem::path& stateDirectory);

}  // namespace brevon::platform
