/*
 * Prints digests and sizes of the bundle's artifacts as one JSON record and, unless loading is
 * skipped, the stages of the loaded composition. Each file is probed on its own and a failed probe
 * becomes an absent value, so an incomplete bundle still gives a record. The system prompt is read
 * first, then the composition is loaded and released, and the files are hashed last; a failed load
 * ends the command before anything is printed.
 */
#include "BrevonEval/cli/info_command.h"

#include <CLI/CLI.hpp>

#include <ostream>

#include "BrevonEval/cli/composition_options.h"
#include "BrevonEval/cli/internal/composition_cleanup.h"
#include "support/crypto/crypto.h"
#include "support/files/files.h"
#include "support/text/graphemes.h"
#include "support/text/utf8.h"

namespace brevon::cli {

namespace {

// Turns a missing or unreadable file into an absent value. The size is queried separately, so a
// file that can be examined but not read may have a size without a digest.
std::optional<std::string> digestOf(const std::filesystem::path& path) {
    try {
        return files::fileSHA256Hex(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> sizeOf(const std::filesystem::path& path) {
    try {
        return static_cast<std::int64_t>(files::fileSize(path));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

json::Json InfoOutput::toJson() const {
    json::Json object = json::Json::object();
    object["bundlePath"] = bundlePath;
    json::setOptional(object, "modelSha", modelSha);
    json::setOptional(object, "modelBytes", modelBytes);
    json::setOptional(object, "adapterEncSha", adapterEncSha);
    json::setOptional(object, "adapterEncBytes", adapterEncBytes);
    json::setOptional(object, "softPromptEncSha", softPromptEncSha);
    json::setOptional(object, "softPromptEncBytes", softPromptEncBytes);
    json::setOptional(object, "steeringSha", steeringSha);
    json::setOptional(object, "systemPromptSha", systemPromptSha);
    json::setOptional(object, "systemPromptChars", systemPromptChars);
    // Absent after --no-load; the key is then left out of the record.
    if (stages) object["stages"] = stages->toJson();
    return object;
}

// A missing file, a failed read and invalid UTF-8 all give an absent result. An empty file does
// not: it gives an empty string, which still gets a digest and a count.
std::optional<std::string> readInfoSystemPrompt(const std::filesystem::path& bundle) {
    const auto path = bundle / kInfoSystemPromptFile;
    if (!files::entryExists(path)) return std::nullopt;
    try {
        std::string text = files::readFile(path);
        // Invalid text is rejected whole rather than repaired, so a reported digest matches the
        // bytes in the file.
        if (!text::isValidUTF8(text)) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

InfoOutput describeBundle(const std::filesystem::path& bundle, const std::optional<std::string>& systemPrompt,
                          std::optional<composition::ActiveStages> stages) {
    InfoOutput output;
    output.bundlePath = bundle.string();
    output.modelSha = digestOf(bundle / kInfoModelFile);
    output.modelBytes = sizeOf(bundle / kInfoModelFile);
    output.adapterEncSha = digestOf(bundle / kInfoAdapterFile);
    output.adapterEncBytes = sizeOf(bundle / kInfoAdapterFile);
    output.softPromptEncSha = digestOf(bundle / kInfoSoftPromptFile);
    output.softPromptEncBytes = sizeOf(bundle / kInfoSoftPromptFile);
    output.steeringSha = digestOf(bundle / kInfoSteeringFile);
    if (systemPrompt) {
        // The digest covers the UTF-8 bytes while the count is in characters: "é" stored as C3 A9
        // is two bytes but one character.
        output.systemPromptSha = crypto::sha256Hex(*systemPrompt);
        output.systemPromptChars = static_cast<std::int64_t>(text::characterCount(*systemPrompt));
    }
    output.stages = std::move(stages);
    return output;
}

void runInfo(const std::string& bundlePath, bool noLoad, const CompositionLoader& load, std::ostream& out) {
    // Made absolute once, so the files probed and the path printed agree even for a relative
    // argument.
    const std::filesystem::path bundle = std::filesystem::absolute(bundlePath);
    const std::optional<std::string> systemPrompt = readInfoSystemPrompt(bundle);
    std::optional<composition::ActiveStages> stages;
    if (!noLoad) {
        // The block limits the composition's lifetime: its stages are copied out, then the
        // clean-up runs and the composition is destroyed before the artifacts are hashed. The
        // clean-up is declared second so that it goes first, while the composition still exists.
        const composition::Composition composition = load();
        internal::CompositionCleanup cleanup(composition);
        stages = composition.stages;
    }
    const std::string bytes = json::makeJSONEncoder().encode(describeBundle(bundle, systemPrompt, stages).toJson());
    out << bytes << "\n" << std::flush;
}

CLI::App* addInfoCommand(CLI::App& root, CommandRun& run, std::ostream& out) {
    struct Options {
        CompositionOptions composition;
        bool noLoad = false;
    };
    // Shared by both closures, since the parser fills the fields and the run reads them after this
    // function has returned.
    auto options = std::make_shared<Options>();
    CLI::App* command =
        root.add_subcommand("info", "Print SHA-256 hashes of the bundled artifacts and the active composition stages.");
    addCompositionOptions(*command, options->composition);
    command->add_flag("--no-load", options->noLoad,
                      "Skip loading the model \u2014 only print artifact metadata. Faster.");
    command->callback([&run, &out, options] {
        run = [&out, options] {
            // The bundle path is read when the run starts, so it holds either the discovered
            // default or the value given with -b. The loader uses the same options object, so the
            // record and the load refer to one bundle.
            runInfo(options->composition.bundlePath, options->noLoad, loaderOf(options->composition), out);
        };
    });
    return command;
}

}  // namespace brevon::cli
