#include <CLI/CLI.hpp>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "demo/bundle_writer.h"

// brevon-demo-bundle DIR --tokenizer-dir T: writes the demo bundle (random weights, every stage, both
// prompt caches) into DIR.
int main(int argc, char** argv) {
    CLI::App app(
        "Writes the demo model bundle: a tiny random-weight Qwen3 in the served layout (its answers are "
        "meaningless text), with an adapter, a soft prompt, a steering vector, a system prompt and both "
        "prebuilt system-prompt caches.",
        "brevon-demo-bundle");
    std::string directory;
    std::string tokenizerDirectory;
    app.add_option("directory", directory, "Where to write the bundle (created if needed).")->required();
    app.add_option("--tokenizer-dir", tokenizerDirectory,
                   "Directory holding the Qwen3 tokenizer.json and tokenizer_config.json.")
        ->required();
    CLI11_PARSE(app, argc, argv);
    try {
        brevon::demo::writeDemoBundle(directory, tokenizerDirectory);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << "\n";
        return 1;
    }
    std::cout << std::filesystem::absolute(directory).string() << "\n";
    return 0;
}
