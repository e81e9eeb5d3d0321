/*
 * Command-line entry point that turns the parsed options into one or both of two jobs, writing the
 * model bundle and writing the retrieval library. Option combinations are checked before anything
 * is written, and a misuse exits with 64. The bundle goes first, then the library; the absolute
 * path of each finished output is printed to stdout, while errors go to stderr. A failure during
 * writing exits with 1.
 */
#include <CLI/CLI.hpp>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "demo/bundle_writer.h"
#include "demo/retrieval_models.h"

// brevon-demo-bundle [DIR --tokenizer-dir T] [--library L --fixtures-dir F]: writes the demo bundle (random
// weights, every stage, both prompt caches) into DIR, and the demo retrieval library into L.
int main(int argc, char** argv) {
    CLI::App app(
        "Writes the demo model bundle: a tiny random-weight Qwen3 in the served layout (its answers are "
        "meaningless text), with an adapter, a soft prompt, a steering vector, a system prompt and both "
        "prebuilt system-prompt caches; and, with --library, a small retrieval library (a few chunks, random-weight "
        "\"bge-small\" and \"reranker\" models) for BREVON_KB_RESOURCES.",
        "brevon-demo-bundle");
    // CLI11 keeps references to these strings and fills them while parsing, so they must outlive
    // the parse. An option left out stays empty, which the checks below read as not requested.
    std::string directory;
    std::string tokenizerDirectory;
    std::string libraryDirectory;
    std::string fixturesDirectory;
    app.add_option("directory", directory, "Where to write the bundle (created if needed).");
    app.add_option("--tokenizer-dir", tokenizerDirectory,
                   "Directory holding the Qwen3 tokenizer.json and tokenizer_config.json.");
    app.add_option("--library", libraryDirectory,
                   "Where to write the demo retrieval library (\"full\", \"bge-small\", \"reranker\").");
    app.add_option("--fixtures-dir", fixturesDirectory,
                   "Directory holding the WordPiece vocabulary \"bert-vocab/vocab.json\" (for --library).");
    // The macro returns from main itself when parsing stops, on a bad argument as well as on
    // --help, with the exit code CLI11 picks.
    CLI11_PARSE(app, argc, argv);
    if (directory.empty() && libraryDirectory.empty()) {
        std::cerr << "Error: give the bundle directory, --library, or both\n";
        return 64;
    }
    if (!directory.empty() && tokenizerDirectory.empty()) {
        std::cerr << "Error: --tokenizer-dir is required to write a bundle\n";
        return 64;
    }
    if (!libraryDirectory.empty() && fixturesDirectory.empty()) {
        std::cerr << "Error: --fixtures-dir is required with --library\n";
        return 64;
    }
    try {
        if (!directory.empty()) {
            brevon::demo::writeDemoBundle(directory, tokenizerDirectory);
            std::cout << std::filesystem::absolute(directory).string() << "\n";
        }
        // Reached only once a requested bundle has succeeded, so if the library then fails, that
        // bundle is already on disk and its path printed.
        if (!libraryDirectory.empty()) {
            if (!brevon::demo::writeModelLibrary(libraryDirectory, brevon::demo::demoLibraryChunks(),
                                                 fixturesDirectory)) {
                std::cerr << "Error: WordPiece vocabulary missing: "
                          << (std::filesystem::path(fixturesDirectory) / "bert-vocab" / "vocab.json").string()
                          << " (run scripts/install-deps)\n";
                return 1;
            }
            std::cout << std::filesystem::absolute(libraryDirectory).string() << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
