/*
 * Builds the command tree, parses the arguments and turns the outcome into an exit status. Parsing
 * and running are two separate phases: while parsing, the chosen command stores its work in the
 * shared `run`, and that work starts after the help cases have been dealt with. Errors from the
 * two phases are therefore caught in different places, though a validation error gives the same
 * status in both. The helpers above the entry point rebuild full command names, so that help and
 * error texts name the command the user had reached.
 */
#include "BrevonEval/cli/root_command.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <ostream>
#include <sstream>

#include "BrevonEval/cli/chat_command.h"
#include "BrevonEval/cli/command.h"
#include "BrevonEval/cli/diag_rerank_command.h"
#include "BrevonEval/cli/info_command.h"
#include "BrevonEval/cli/parity_command.h"
#include "BrevonEval/cli/score_batch_command.h"
#include "BrevonEval/cli/score_command.h"
#include "BrevonEval/serve/serve_command.h"
#include "BrevonEval/updates/update_command.h"
#include "support/error.h"

namespace brevon::cli {

namespace {

constexpr const char* kAbstract = "Probe Brevon's production model with the same code path the iOS/Mac app uses.";

constexpr const char* kDiscussion =
    "Loads the bundled Brevon model + QLoRA adapter + soft prompt + steering vector exactly\n"
    "the way the deployed app loads them, then exposes generation, forced-choice scoring,\n"
    "and metadata. Used to produce publication-grade numbers traceable to a specific git SHA.\n"
    "\n"
    "The CLI does not bundle model weights \u2014 it reads them from an BrevonAI/ resource\n"
    "directory passed via --bundle-path (default: ../BrevonAI/). On a developer machine\n"
    "that directory exists in the repo. On end-user machines a future \"brevon-eval init\"\n"
    "could symlink to /Applications/BrevonAI.app/Contents/Resources/.";

// Shared by parse errors, unknown help topics and validation errors thrown by a running command,
// which keeps them apart from the 1 of a failed run.
constexpr int kUsageError = 64;

// Declared ahead because helpOf needs it before its definition.
std::string fullName(const CLI::App* app);

// The help text of exactly this command (CLI::App::help would show a selected subcommand's instead).
std::string helpOf(const CLI::App& app) {
    std::string prefix;
    if (const CLI::App* parent = app.get_parent()) prefix = fullName(parent);
    std::string prev = prefix.empty() ? app.get_name() : prefix + " " + app.get_name();
    return app.get_formatter()->make_help(&app, prev, CLI::AppFormatMode::Normal);
}

// The usage line of a command's help text.
std::string usageLine(const CLI::App& app) {
    std::istringstream help(helpOf(app));
    std::string line;
    // Takes the first line that starts with "Usage:"; the line built below covers help text that
    // has none.
    while (std::getline(help, line)) {
        if (line.rfind("Usage:", 0) == 0) return line;
    }
    return "Usage: " + app.get_name();
}

std::string fullName(const CLI::App* app) {
    std::string name = app->get_name();
    // Walks up to the root and puts each parent in front: "sign", then "update sign", then
    // "brevon-eval update sign".
    for (const CLI::App* parent = app->get_parent(); parent; parent = parent->get_parent()) {
        name = parent->get_name() + " " + name;
    }
    return name;
}

// The deepest subcommand that the parser chose ("sign" of "update sign"), or the root.
CLI::App* selectedCommand(CLI::App& root) {
    CLI::App* target = &root;
    while (!target->get_subcommands().empty()) target = target->get_subcommands().back();
    return target;
}

}  // namespace

int runRootCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    CLI::App app(std::string(kAbstract) + "\n\n" + kDiscussion + "\n", kRootCommandName);
    // Zero is allowed so that a bare call can print the root help. One is the limit because `run`
    // holds a single action.
    app.require_subcommand(0, 1);
    app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
        // Point at the deepest subcommand the parser had chosen.
        while (!failed->get_subcommands().empty()) failed = failed->get_subcommands().front();
        return "Error: " + std::string(error.what()) + "\n" + usageLine(*failed) + "\n  See '" + fullName(failed) +
               " --help' for more information.\n";
    });

    CommandRun run;
    addInfoCommand(app, run, out);
    addScoreCommand(app, run, out, err);
    addScoreBatchCommand(app, run, std::cin, out, err);
    addChatCommand(app, run, out);
    serve::addServeCommand(app, run);
    updates::addUpdateCommand(app, run, out);
    addParityCommand(app, run, out, err);
    addDiagRerankCommand(app, run, out, err);

    // "help [subcommand]" prints that help; hidden so that the list shows exactly the eight commands.
    std::vector<std::string> helpTopic;
    CLI::App* help = app.add_subcommand("help", "Show help for a subcommand.");
    help->group("");
    help->add_option("topic", helpTopic);

    // CLI11 wants the arguments in reverse order in a vector.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    // The two help requests derive from ParseError in CLI11, so their handlers have to come first;
    // otherwise --help would end as a usage error.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << helpOf(*selectedCommand(app));
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::ParseError& error) {
        app.exit(error, out, err);
        return kUsageError;
    }

    if (help->parsed()) {
        const CLI::App* target = &app;
        // Descends one level per word: "help update sign" goes from the root to "update" and then
        // to "sign". Without words the target stays the root.
        for (const auto& topic : helpTopic) {
            const CLI::App* next = nullptr;
            // CLI11 throws for an unknown name. Catching it here leaves `next` null, so the user
            // gets the message below instead of an exception leaving this function.
            try {
                next = target->get_subcommand(topic);
            } catch (const CLI::OptionNotFound&) {
            }
            if (!next) {
                err << "Error: Unknown subcommand '" << topic << "'\n" << usageLine(app) << "\n";
                return kUsageError;
            }
            target = next;
        }
        out << helpOf(*target);
        return 0;
    }
    if (!run) {
        // No subcommand: the root help. A group invoked alone (no run of its own) shows its own help.
        out << helpOf(*selectedCommand(app));
        return 0;
    }
    // The order of the handlers matters: ParseError is itself a std::exception and would otherwise
    // return 1 without the usage line. Commands throw it for input they can judge only while
    // running; an empty score-batch input, for example, returns 64 with that command's usage.
    // CommandExit prints nothing here, as its status is the whole message.
    try {
        run();
    } catch (const CommandExit& exit) {
        return exit.status;
    } catch (const CLI::ParseError& error) {
        const CLI::App* failed = selectedCommand(app);
        err << "Error: " << error.what() << "\n" << usageLine(*failed) << "\n";
        return kUsageError;
    } catch (const std::exception& error) {
        err << "Error: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace brevon::cli
