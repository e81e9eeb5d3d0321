#pragma once

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace brevon::cli {

// What the chosen subcommand does once parsing has succeeded. A subcommand's registration sets it from its
// parse callback; it may throw CLI::ValidationError (exit 64) or any other error (exit 1).
using CommandRun = std::function<void()>;

// Adds a subcommand whose run fails with "<name> is not yet available" (exit 1).
CLI::App* addUnavailableCommand(CLI::App& root, const std::string& name, const std::string& abstract, CommandRun& run);

}  // namespace brevon::cli
