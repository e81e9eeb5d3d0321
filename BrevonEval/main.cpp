#include <iostream>
#include <string>
#include <vector>

#include "BrevonEval/cli/root_command.h"
#include "BrevonEval/serve/shutdown_signals.h"

// The program entry: the root command runs on a task thread while the main thread only takes signals.
int main(int argc, char** argv) {
    brevon::serve::blockShutdownSignals();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    brevon::serve::runMainTask([arguments] { return brevon::cli::runRootCommand(arguments, std::cout, std::cerr); });
}
