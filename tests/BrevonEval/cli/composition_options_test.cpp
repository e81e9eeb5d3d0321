/*
 * Checks how the shared composition options get from a command line to a request and then to a
 * loaded composition. The first tests cover the default bundle path: version comparison, the
 * search through installed apps, and the order in which the places are tried. The later ones parse
 * argument lists through a small CLI11 command and compare the resulting request, source by
 * source, with the expected one. Environment, applications folder and working folder are passed in
 * through BundleDiscovery, so the lookups run on folders and variables the tests set up. The last
 * test loads a real tiny bundle.
 */
#include "BrevonEval/cli/composition_options.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <map>
#include <string>
#include <vector>

#include "BrevonComposition/pipeline.h"
#include "tests/testing/bundle_fixture.h"
#include "tests/testing/staged_bundle_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::cli {
namespace {

namespace fs = std::filesystem;
using composition::AdapterSource;
using composition::CompositionError;
using composition::CompositionRequest;
using composition::SoftPromptSource;
using composition::SteeringRequest;
using composition::SystemPromptSource;
using testing::TempDir;
using testing::writeTextFile;

std::function<std::optional<std::string>(const char*)> environment(std::map<std::string, std::string> values) {
    // The closure owns the map, so it can outlive the call. A name that is absent gives nullopt
    // while a name mapped to "" gives an empty string, which lets a test tell unset from empty.
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

// An app directly in `root`: its Info.plist (none when absent) and, when asked, the weights file.
void writeApp(const fs::path& root, const std::string& name, const std::optional<std::string>& plist,
              bool withWeights = true) {
    // The Resources folder is made in every case, so an app written without a list or without
    // weights lacks just that one thing.
    const fs::path app = root / name;
    fs::create_directories(app / "Contents" / "Resources");
    if (plist) writeTextFile(app / "Contents" / "Info.plist", *plist);
    if (withWeights) writeTextFile(app / "Contents" / "Resources" / "model.safetensors", "weights");
}

std::string plist(const std::string& identifier, const std::optional<std::string>& version) {
    // Identifier and version go into the XML unescaped, so they must hold no markup characters.
    // Without a version the key is left out altogether, not written empty.
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>)" +
                       identifier + "</string>";
    if (version) text += "<key>CFBundleShortVersionString</key><string>" + *version + "</string>";
    return text + "</dict></plist>\n";
}

// The bundle identifier the app search accepts; the tests also install an app with a different one
// to see it passed over.
const std::string kModelApp = "com.brevonai.vantrel";

TEST(CompareVersions, NumbersPositionByPositionAndDropsWhatIsNoNumber) {
    struct Row {
        const char* first;
        const char* second;
        int expected;
    };
    // "1.10" beats "1.9" because 10 > 9 as numbers, though it would sort lower as text. Missing
    // positions count as 0, so "2.0" equals "2". In "2.0b1" the piece "0b1" is no number and is
    // dropped, leaving 2; the empty piece in "1..2" goes the same way, leaving 1 and 2. "dev"
    // drops to nothing and equals "0.0".
    for (const Row& row : std::vector<Row>{{"1.10", "1.9", 1},
                                           {"2.0", "2", 0},
                                           {"2.0b1", "2", 0},
                                           {"1.6.0", "1.6.1", -1},
                                           {"1..2", "1.2", 0},
                                           {"+3", "3", 0},
                                           {"-1", "0", -1},
                                           {"", "0", 0},
                                           {"dev", "0.0", 0}}) {
        EXPECT_EQ(CompositionOptions::compareVersions(row.first, row.second), row.expected)
            << row.first << " vs " << row.second;
        // Swapping the sides must flip the sign, and equal versions must stay at 0.
        EXPECT_EQ(CompositionOptions::compareVersions(row.second, row.first), -row.expected)
            << row.second << " vs " << row.first;
    }
}

TEST(FindInstalledAppResources, PicksTheNewestModelAppThatHoldsTheWeights) {
    TempDir apps;
    writeApp(apps.path(), "Old.app", plist(kModelApp, "1.9"));
    writeApp(apps.path(), "New.app", plist(kModelApp, "1.10"));
    writeApp(apps.path(), "Newest.app", plist(kModelApp, "9.0"), /*withWeights=*/false);
    writeApp(apps.path(), "Companion.app", plist("com.brevonai.server.gui", "99"));
    writeApp(apps.path(), "Broken.app", std::string("not a property list"));
    writeApp(apps.path(), "NoList.app", std::nullopt);
    writeApp(apps.path(), "Folder", plist(kModelApp, "50"));  // not an app
    // Only Old.app and New.app qualify, and 1.10 beats 1.9. The higher versions lose before any
    // comparison: 9.0 has no weights, 99 carries another identifier, and 50 sits in a folder
    // without the .app ending. The unreadable list and the absent one are skipped without an
    // error.
    EXPECT_EQ(CompositionOptions::findInstalledAppResources(apps.path()),
              (apps.path() / "New.app" / "Contents" / "Resources").string());
}

TEST(FindInstalledAppResources, NothingWithoutACandidateOrAListing) {
    TempDir apps;
    EXPECT_EQ(CompositionOptions::findInstalledAppResources(apps.path()), std::nullopt);
    // A folder that cannot be listed gives no result rather than an error, just like an empty one.
    EXPECT_EQ(CompositionOptions::findInstalledAppResources(apps / "missing"), std::nullopt);
    // A missing version counts as "0": still a candidate.
    writeApp(apps.path(), "Unversioned.app", plist(kModelApp, std::nullopt));
    EXPECT_EQ(CompositionOptions::findInstalledAppResources(apps.path()),
              (apps.path() / "Unversioned.app" / "Contents" / "Resources").string());
    // 0.1 is above the 0 that a missing version counts as, so the new app takes over while the
    // unversioned one is still there.
    writeApp(apps.path(), "Versioned.app", plist(kModelApp, "0.1"));
    EXPECT_EQ(CompositionOptions::findInstalledAppResources(apps.path()),
              (apps.path() / "Versioned.app" / "Contents" / "Resources").string());
}

TEST(ResolveBundlePath, VariableThenInstalledAppThenRelativeFoldersThenTheFixedText) {
    TempDir dir;
    const fs::path apps = dir / "Applications";
    fs::create_directories(apps);
    const fs::path work = dir / "a" / "b";
    fs::create_directories(work);
    // The test climbs from the weakest source to the strongest. Each step adds a candidate and
    // leaves the earlier ones in place, so a changed result proves that the new one ranks higher.
    BundleDiscovery discovery{environment({}), apps, work};

    // With no variable, no app and no folder found, the fixed relative text comes back although
    // nothing exists there.
    EXPECT_EQ(CompositionOptions::resolveBundlePath(discovery), "../BrevonAI");

    fs::create_directories(dir / "BrevonAI");  // work/../../BrevonAI
    // The result keeps its ".." parts: work is dir/a/b, so the path reaches dir/BrevonAI but is
    // not normalised. Comparing with a cleaned-up path would fail.
    EXPECT_EQ(CompositionOptions::resolveBundlePath(discovery), work.string() + "/../../BrevonAI");
    writeTextFile(dir / "a" / "BrevonAI", "a file counts too");  // work/../BrevonAI, earlier in the list
    EXPECT_EQ(CompositionOptions::resolveBundlePath(discovery), work.string() + "/../BrevonAI");
    fs::create_directories(work / "ios-native" / "BrevonAI");
    EXPECT_EQ(CompositionOptions::resolveBundlePath(discovery), work.string() + "/ios-native/BrevonAI");

    // An installed app outranks all the relative folders, which still exist at this point.
    writeApp(apps, "BrevonAI.app", plist(kModelApp, "1.6.0"));
    EXPECT_EQ(CompositionOptions::resolveBundlePath(discovery),
              (apps / "BrevonAI.app" / "Contents" / "Resources").string());

    discovery.environment = environment({{"BREVON_BUNDLE_PATH", ""}});  // empty counts as unset
    EXPECT_EQ(CompositionOptions::resolveBundlePath(discovery),
              (apps / "BrevonAI.app" / "Contents" / "Resources").string());
    // The variable wins over the installed app and is returned exactly as set: it is not made
    // absolute, and the test never creates the folder it names.
    discovery.environment = environment({{"BREVON_BUNDLE_PATH", "relative/Bundle"}});
    EXPECT_EQ(CompositionOptions::resolveBundlePath(discovery), "relative/Bundle");
}

// The options parsed from `arguments` as a command that embeds the group.
CompositionOptions parse(const std::vector<std::string>& arguments,
                         BundleDiscovery discovery = {[](const char*) { return std::optional<std::string>(); },
                                                      "/nonexistent-apps", "/nonexistent-work"}) {
    // The default discovery has no variables and points at folders that should not exist, so a
    // test that passes none does not depend on what is installed on the machine. The command
    // writes into options while parsing, so options has to be alive until parse is done.
    CompositionOptions options;
    CLI::App command("test", "info");
    addCompositionOptions(command, options, std::move(discovery));
    // CLI11 expects a vector of arguments in reverse order and takes them from the back, so the
    // list is turned round here and tests can write it in normal order.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    command.parse(reversed);
    return options;
}

TEST(CompositionOptionsParsing, DefaultsAskForEveryBundledStage) {
    TempDir dir;
    // The weights file inside ModelResources is what makes that subfolder the model directory in
    // the request below.
    testing::writeTextFile(dir / "Bundle" / "ModelResources" / "model.safetensors", "w");
    const CompositionOptions options =
        parse({}, {environment({{"BREVON_BUNDLE_PATH", (dir / "Bundle").string()}}), dir / "apps", dir.path()});
    EXPECT_EQ(options.bundlePath, (dir / "Bundle").string());
    const CompositionRequest request = options.compositionRequest();
    EXPECT_EQ(request.bundlePath, dir / "Bundle");
    EXPECT_EQ(request.modelDir, dir / "Bundle" / "ModelResources");
    EXPECT_EQ(request.modelHubID, composition::BrevonPipeline::modelHubID);
    // The default equals 256 * 1024 * 1024.
    EXPECT_EQ(request.cacheLimit, 268435456);
    EXPECT_EQ(request.systemPrompt, SystemPromptSource::bundled());
    EXPECT_EQ(request.adapter, AdapterSource::bundled());
    EXPECT_EQ(request.softPrompt, SoftPromptSource::bundled());
    EXPECT_EQ(request.steering, SteeringRequest(composition::SteeringFeature::revolutionary, 0.5f,
                                                SteeringRequest::Mode::additive, std::nullopt));
    EXPECT_EQ(request.systemPromptCache, composition::SystemPromptCacheSource::bundled());
    EXPECT_EQ(request.ragSystemPromptCache, composition::SystemPromptCacheSource::bundled());

    // Without "ModelResources/model.safetensors" the bundle is the model directory; a relative path is taken
    // against the current directory; --bundle-path wins over the discovered default.
    const CompositionRequest flat = parse({"-b", "flat"}).compositionRequest();
    EXPECT_EQ(flat.bundlePath, fs::current_path() / "flat");
    EXPECT_EQ(flat.modelDir, fs::current_path() / "flat");
}

TEST(CompositionOptionsParsing, FilesWinOverFlagsAndTheLastSwitchWins) {
    const fs::path cwd = fs::current_path();
    struct Row {
        std::vector<std::string> arguments;
        SystemPromptSource systemPrompt;
        AdapterSource adapter;
        SoftPromptSource softPrompt;
    };
    // The three sources do not follow one rule. For the system prompt and the soft prompt a file
    // wins even next to the --no- switch, but --no-adapter wins over --adapter-dir. When a switch
    // and its opposite are both given, the later one counts. The relative "s.safetensors" is
    // expected under the current directory, while absolute paths stay as they are.
    const std::vector<Row> rows = {
        {{"--no-system-prompt", "--system-prompt-file", "/p.txt"},
         SystemPromptSource::file("/p.txt"),
         AdapterSource::bundled(),
         SoftPromptSource::bundled()},
        {{"--no-system-prompt"}, SystemPromptSource::disabled(), AdapterSource::bundled(), SoftPromptSource::bundled()},
        {{"--no-soft-prompt", "--soft-prompt-file", "s.safetensors"},
         SystemPromptSource::bundled(),
         AdapterSource::bundled(),
         SoftPromptSource::file(cwd / "s.safetensors")},
        {{"--no-soft-prompt"}, SystemPromptSource::bundled(), AdapterSource::bundled(), SoftPromptSource::disabled()},
        {{"--no-adapter", "--adapter-dir", "/ad"},
         SystemPromptSource::bundled(),
         AdapterSource::disabled(),
         SoftPromptSource::bundled()},
        {{"--adapter-dir", "/ad"},
         SystemPromptSource::bundled(),
         AdapterSource::directory("/ad"),
         SoftPromptSource::bundled()},
        {{"--adapter", "--no-adapter"},
         SystemPromptSource::bundled(),
         AdapterSource::disabled(),
         SoftPromptSource::bundled()},
        {{"--no-adapter", "--adapter"},
         SystemPromptSource::bundled(),
         AdapterSource::bundled(),
         SoftPromptSource::bundled()},
        {{"--no-system-prompt", "--system-prompt"},
         SystemPromptSource::bundled(),
         AdapterSource::bundled(),
         SoftPromptSource::bundled()},
    };
    for (const Row& row : rows) {
        // The joined arguments name the row in a failure message, since the rows have no names of
        // their own.
        std::string label;
        for (const auto& argument : row.arguments) label += argument + " ";
        const CompositionRequest request = parse(row.arguments).compositionRequest();
        EXPECT_EQ(request.systemPrompt, row.systemPrompt) << label;
        EXPECT_EQ(request.adapter, row.adapter) << label;
        EXPECT_EQ(request.softPrompt, row.softPrompt) << label;
    }
}

TEST(CompositionOptionsParsing, SteeringModeFlagAlphaAndFile) {
    using Mode = SteeringRequest::Mode;
    const auto revolutionary = composition::SteeringFeature::revolutionary;
    struct Row {
        std::vector<std::string> arguments;
        SteeringRequest expected;
    };
    // The mode is matched without regard to case. An alpha of 0 still asks for steering at
    // strength 0, which is not the same request as disabled. With --no-steering last, the alpha,
    // file and mode given before it are all dropped and the plain disabled request remains.
    const std::vector<Row> rows = {
        {{"--steering-mode", "ROTATION"}, SteeringRequest(revolutionary, 0.5f, Mode::rotation, std::nullopt)},
        {{"--no-steering", "--steering", "--steering-alpha", "0"},
         SteeringRequest(revolutionary, 0.0f, Mode::additive, std::nullopt)},
        {{"--steering-alpha", "1.25", "--steering-file", "/v.safetensors"},
         SteeringRequest(revolutionary, 1.25f, Mode::additive, fs::path("/v.safetensors"))},
        {{"--steering-alpha", "2", "--steering-file", "/v", "--steering-mode", "rotation", "--no-steering"},
         SteeringRequest::disabled()},
    };
    for (const Row& row : rows) {
        std::string label;
        for (const auto& argument : row.arguments) label += argument + " ";
        EXPECT_EQ(parse(row.arguments).compositionRequest().steering, row.expected) << label;
    }

    // The mode is checked before the flag: an unknown one fails with steering off too, naming it as typed.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--no-steering", "--steering-mode", "sideways"}, {"--steering-mode", "Sideways"}}) {
        // Parsing accepts any text as the mode, so this line stays outside the try block; the
        // error comes only when the request is built.
        const CompositionOptions options = parse(arguments);
        try {
            options.compositionRequest();
            ADD_FAILURE() << "no error for " << options.steeringMode;
        } catch (const CompositionError& error) {
            EXPECT_EQ(error.kind(), CompositionError::Kind::unknownSteeringMode);
            EXPECT_EQ(std::string(error.what()),
                      "Unknown steering mode '" + options.steeringMode + "' (expected 'additive' or 'rotation')");
        }
    }
    // Unlike the mode, a strength that is not a number is already refused by CLI11 during parsing,
    // before a request exists.
    EXPECT_THROW(parse({"--steering-alpha", "strong"}), CLI::ParseError);
}

TEST(CompositionOptionsParsing, TheDefaultIsResolvedOnlyWhenTheCommandIsChosen) {
    CompositionOptions options;
    CLI::App root("test", "root");
    CLI::App* info = root.add_subcommand("info");
    CLI::App* other = root.add_subcommand("other");
    int lookups = 0;
    // The counting lambda stands in for the environment and answers at once, so a resolution ends
    // at the variable and never goes on to the folders.
    addCompositionOptions(*info, options,
                          {[&lookups](const char*) {
                               ++lookups;
                               return std::optional<std::string>("/from/env");
                           },
                           "/nonexistent-apps", "/nonexistent-work"});
    std::vector<std::string> arguments = {"other"};
    // Choosing the sibling command must not trigger a lookup, even though the options were
    // registered on info beforehand.
    root.parse(arguments);
    EXPECT_EQ(lookups, 0);
    EXPECT_TRUE(other->parsed());
    // CLI11 consumes the vector it is given, so it is filled anew for the second parse. Read from
    // the back, the line is: info -b /given.
    arguments = {"/given", "-b", "info"};  // reversed
    root.parse(arguments);
    EXPECT_EQ(lookups, 1);  // worked out although --bundle-path was given
    EXPECT_EQ(options.bundlePath, "/given");
}

TEST(CompositionOptionsLoad, LoadsTheTinyBundleWithEveryStageAndFailsOnAnUnknownModeFirst) {
    TempDir dir;
    const testing::TinyBundle bundle = testing::writeTinyBundle(dir / "Bundle");
    // Only the bundle path is given, so the stages checked below come from the defaults: additive
    // steering at 0.5 and every bundled source.
    CompositionOptions options = parse({"-b", bundle.bundlePath.string()});
    // loadComposition is asynchronous; syncWait blocks until it is done and passes its error on to
    // the caller, which the failing cases below rely on.
    composition::Composition composed = async::syncWait(options.loadComposition());
    EXPECT_TRUE(composed.stages.adapterApplied);
    EXPECT_TRUE(composed.stages.softPromptApplied);
    EXPECT_TRUE(composed.stages.steeringApplied);
    EXPECT_EQ(composed.stages.steeringMode, "additive");
    EXPECT_EQ(composed.stages.steeringAlpha, 0.5f);
    EXPECT_TRUE(composed.stages.systemPromptApplied);

    // Here both the path and the mode are wrong, and the load must fail with a CompositionError.
    options = parse({"-b", (dir / "missing").string(), "--steering-mode", "sideways"});
    EXPECT_THROW(async::syncWait(options.loadComposition()), CompositionError);
    // The same missing path with the default mode must still fail, but with a message that says
    // nothing about the steering mode. The text is searched because the error type caught here is
    // the general one.
    options = parse({"-b", (dir / "missing").string()});
    try {
        async::syncWait(options.loadComposition());
        ADD_FAILURE() << "a missing bundle composed";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()).find("steering mode"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace brevon::cli
