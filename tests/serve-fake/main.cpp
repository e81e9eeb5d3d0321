// brevon-serve-fake: the daemon of "brevon-server serve" with its model replaced by a scripted engine, for
// tests of the inference routes over real HTTP. Built with the tests, never installed.

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "BrevonEval/serve/library_retrieval.h"
#include "BrevonEval/serve/serve_command.h"
#include "BrevonEval/serve/shutdown_signals.h"
#include "support/config/config.h"
#include "support/json/json.h"
#include "tests/testing/scripted_engine.h"

namespace {

using namespace brevon;

// Help text printed after the options. The defaults it quotes are set in overridesFromEnvironment
// and the alias in fakeSnapshot, so a change there must be repeated here.
constexpr const char* kFooter = R"(Environment (the script of the engine):
  BREVON_FAKE_PIECES            JSON array of text pieces, played in order as every reply (default ["Hello."])
  BREVON_FAKE_REPEAT=1          play the pieces again and again until the request's token limit
  BREVON_FAKE_PIECE_DELAY_MS    delay before each piece (default 0)
  BREVON_FAKE_SYSTEM_PROMPT     the bundle's system prompt (default "You are the test host.")
  BREVON_FAKE_LIBRARY_FACTS     the "Library facts" block the retriever returns for every query (default: the
                                library is unavailable)
  BREVON_FAKE_RETRIEVAL_DELAY_MS  how long each retrieval takes (default 0)
  BREVON_FAKE_WRITE_TIMEOUT_MS  the server's write timeout (default 30000)
  BREVON_FAKE_LOAD_MS           how long the model load takes (default 0), with a cancellation point every 20 ms
Every piece counts as one generated token towards the limit; token counts in answers and usage are word
counts (a word is a run of characters that are not ASCII white space). The running model snapshot is fixed:
alias "brevon-p5-0123abcd".)";

// Unset and empty both give nullopt, which lets the caller pick the default. Text that does not
// start with a number makes std::stoll throw; main catches that and exits with 1.
std::optional<std::int64_t> milliseconds(const char* name) {
    auto value = config::environmentValue(name);
    if (!value || value->empty()) return std::nullopt;
    return std::stoll(*value);
}

class FakeLibrary final : public serve::LibraryRetriever {
public:
    FakeLibrary(std::string block, std::chrono::milliseconds delay) : block_(std::move(block)), delay_(delay) {}
    // The query is ignored. The sleep blocks the calling thread for the whole delay, then every
    // query gets the same block.
    std::optional<std::string> libraryFacts(const std::string&) noexcept override {
        std::this_thread::sleep_for(delay_);
        return block_;
    }

private:
    std::string block_;
    std::chrono::milliseconds delay_;
};

// The id and the model hash are the same 64 digits, and the alias ends in the first eight of them,
// so the three should change together.
state::ModelSnapshot fakeSnapshot() {
    state::ModelSnapshot snapshot;
    snapshot.id = "0123abcd0123abcd0123abcd0123abcd0123abcd0123abcd0123abcd0123abcd";
    snapshot.alias = "brevon-p5-0123abcd";
    snapshot.modelSha256 = snapshot.id;
    snapshot.manifestPipelineVersion = 5;
    snapshot.sourceBundlePath = "/nonexistent/source";
    snapshot.stagedBundlePath = "/nonexistent/staged";
    snapshot.importedAt = "2026-01-01T00:00:00.000Z";
    return snapshot;
}

// Sets either a ready engine or a loader, never both. It is called inside main's try block, so a
// malformed variable ends in an error message instead of an uncaught exception.
serve::ServeOverrides overridesFromEnvironment() {
    testing::ScriptedEngineOptions script;
    script.pieces = {"Hello."};
    // Only an unset variable keeps the default piece. One that is set, even to an empty text, goes
    // to the parser, and the result must be an array of strings.
    if (auto pieces = config::environmentValue("BREVON_FAKE_PIECES")) {
        script.pieces = json::parse(*pieces, "BREVON_FAKE_PIECES").get<std::vector<std::string>>();
    }
    // Only the exact value "1" turns repetition on; an unset variable compares unequal.
    script.repeat = config::environmentValue("BREVON_FAKE_REPEAT") == "1";
    script.pieceDelay = std::chrono::milliseconds(milliseconds("BREVON_FAKE_PIECE_DELAY_MS").value_or(0));
    script.systemPrompt = config::environmentValue("BREVON_FAKE_SYSTEM_PROMPT").value_or("You are the test host.");

    serve::ServeOverrides overrides;
    auto engine = std::make_shared<testing::ScriptedEngine>(std::move(script));
    // An unset, empty, zero or negative load time hands the engine over at once.
    if (auto load = milliseconds("BREVON_FAKE_LOAD_MS"); load && *load > 0) {
        overrides.loadEngine = [engine,
                                load = std::chrono::milliseconds(*load)](const std::function<void()>& checkpoint) {
            // The checkpoint runs before each 20 ms sleep, and an exception from it would leave
            // the loop and abandon the load. With a load of 50 ms it runs at about 0, 20 and 40
            // ms, and the engine is returned at about 60 ms, since the last sleep is not
            // shortened.
            const auto end = std::chrono::steady_clock::now() + load;
            while (std::chrono::steady_clock::now() < end) {
                checkpoint();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return std::shared_ptr<gateway::InferenceEngine>(engine);
        };
    } else {
        overrides.engine = engine;
    }
    overrides.runningSnapshot = fakeSnapshot();
    // The retrieval delay is read only here, so it has no effect unless the facts block is set as
    // well.
    if (auto block = config::environmentValue("BREVON_FAKE_LIBRARY_FACTS")) {
        overrides.retriever = std::make_shared<FakeLibrary>(
            *block, std::chrono::milliseconds(milliseconds("BREVON_FAKE_RETRIEVAL_DELAY_MS").value_or(0)));
    }
    // When the variable is missing, the field keeps the default of ServeOverrides; nothing is
    // written over it.
    if (auto timeout = milliseconds("BREVON_FAKE_WRITE_TIMEOUT_MS")) {
        overrides.writeTimeout = std::chrono::milliseconds(*timeout);
    }
    return overrides;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before any thread is started here: on POSIX systems a new thread inherits the signal
    // mask of its creator, so a later call would not cover threads that already run.
    serve::blockShutdownSignals();
    CLI::App app("The serve daemon with a scripted engine in place of the model (tests only).", "brevon-serve-fake");
    app.footer(kFooter);
    serve::ServeOptions options;
    serve::addServeOptions(app, options);
    // The macro returns from main on a parse error and also after --help, so the environment is
    // not read in those cases.
    CLI11_PARSE(app, argc, argv);
    // As the program does: the run on a task thread, the signals on the main thread.
    serve::runMainTask([&options] {
        // The overrides are built within this try block too. Failures of either call become one
        // line on stderr and the result 1.
        try {
            serve::runServe(options, overridesFromEnvironment());
        } catch (const std::exception& error) {
            std::cerr << "Error: " << error.what() << "\n";
            return 1;
        }
        return 0;
    });
}
