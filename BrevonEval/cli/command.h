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

// Thrown by a run to end the process with `status` and nothing further printed (a check that found drift
// and has reported it itself).
struct CommandExit {
    int status;
};

}  // namespace brevon::cli
