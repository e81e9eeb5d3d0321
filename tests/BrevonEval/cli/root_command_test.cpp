/*
 * Checks the top level of the command line: the help text, the list of subcommands and the exit
 * statuses of good and bad arguments. Each test passes an argument list to runRootCommand and
 * inspects the status and two captured streams, without loading a model. Requested help goes to
 * the output stream with status 0, while usage mistakes go to the error stream with status 64.
 */
#include "BrevonEval/cli/root_command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brevon::cli {
namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run(std::vector<std::string> arguments) {
    std::ostringstream out, err;
    int status = runRootCommand(arguments, out, err);
    return {status, out.str(), err.str()};
}

TEST(RootCommandTest, HelpListsTheEightSubcommandsInOrder) {
    // No arguments, both options and the help subcommand are four ways to ask for the same text.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"help"}}) {
        auto outcome = run(arguments);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(outcome.err.empty());
        const std::string& help = outcome.out;
        EXPECT_NE(help.find("Probe Brevon's production model with the same code path the iOS/Mac app uses."),
                  std::string::npos);
        EXPECT_NE(help.find("could symlink to /Applications/BrevonAI.app/Contents/Resources/."), std::string::npos);
        std::size_t at = help.find("Subcommands:");
        ASSERT_NE(at, std::string::npos);
        std::vector<std::string> listed;
        std::istringstream lines(help.substr(at));
        std::string line;
        // Skips the "Subcommands:" heading itself, so that it is not taken for a name.
        std::getline(lines, line);
        // The section ends at an empty line or at the end of the text; the first word of each line
        // in between is the name.
        while (std::getline(lines, line) && !line.empty()) {
            std::istringstream words(line);
            std::string name;
            words >> name;
            listed.push_back(name);
        }
        // Compares the complete list, so an added, missing or moved subcommand fails.
        EXPECT_EQ(listed, (std::vector<std::string>{"info", "score", "score-batch", "chat", "serve", "update", "parity",
                                                    "diag-rerank"}));
    }
}

TEST(RootCommandTest, DiscussionIsTheEightLines) {
    auto help = run({}).out;
    std::size_t begin = help.find("Loads the bundled");
    // The end lies just behind the closing phrase, so that phrase is part of the measured length.
    std::size_t end = help.find("Resources/.") + std::string("Resources/.").size();
    ASSERT_NE(begin, std::string::npos);
    // Measured in bytes with line breaks included, so a change of wording or wrapping that alters
    // the length shows up.
    EXPECT_EQ(end - begin, 576u);
    EXPECT_NE(help.find("a future \"brevon-eval init\"\n"), std::string::npos);
}

TEST(RootCommandTest, ExitStatusesFollowTheCase) {
    // The two null pointers differ in meaning: a null errContains demands an empty error stream,
    // whereas a null outContains leaves the output unchecked.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        const char* errContains;  // null: err stays empty
        const char* outContains;
    } cases[] = {
        {"unknown subcommand", {"bogus"}, 64, "Error: ", nullptr},
        {"unknown option", {"--bogus"}, 64, "Error: ", nullptr},
        {"unknown serve option", {"serve", "--bogus"}, 64, "Error: ", nullptr},
        {"malformed serve value", {"serve", "--port", "eighty"}, 64, "Usage: ", nullptr},
        {"serve help", {"serve", "--help"}, 0, nullptr, "--allow-unauthenticated-local-dev"},
        {"help subcommand for serve", {"help", "serve"}, 0, nullptr, "Bind host"},
        {"help for an unknown topic", {"help", "bogus"}, 64, "Error: ", nullptr},
        {"parity alone shows its help", {"parity"}, 0, nullptr, "check"},
    };
    // The name is added to each failure message, since all cases share these lines. A malformed
    // value is recognised by the usage text, the other mistakes by "Error: "; parity without a
    // subcommand is no mistake and shows its help.
    for (const auto& c : cases) {
        auto outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << c.name;
        if (c.errContains) {
            EXPECT_NE(outcome.err.find(c.errContains), std::string::npos) << c.name << ": " << outcome.err;
        } else {
            EXPECT_TRUE(outcome.err.empty()) << c.name << ": " << outcome.err;
        }
        if (c.outContains) {
            EXPECT_NE(outcome.out.find(c.outContains), std::string::npos) << c.name;
        }
    }
}

}  // namespace
}  // namespace brevon::cli
