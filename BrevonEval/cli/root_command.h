#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace brevon::cli {

inline constexpr const char* kRootCommandName = "brevon-eval";

// Parses `arguments` (without the program name) against the root command "brevon-eval" and its eight
// subcommands and runs the chosen one. Returns the exit status: 0 after a run or a help request (help on
// `out`), 64 for a command-line or validation error, 1 when the run throws ("Error: " and the description
// on `err`). Without a subcommand it prints the root help.
int runRootCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace brevon::cli
