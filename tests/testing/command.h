#pragma once

// Runs a program of the system (openssl and the like) for tests that check against an independent tool.

#include <string>
#include <vector>

namespace brevon::testing {

struct CommandResult {
    int status = -1;     // exit status; -1 when it could not run or ended by a signal
    std::string output;  // standard output and standard error together
};

// Runs `arguments[0]` (looked up in PATH) with the arguments and waits for it.
CommandResult runCommand(const std::vector<std::string>& arguments);

}  // namespace brevon::testing
