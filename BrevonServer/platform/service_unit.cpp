#include "BrevonServer/platform/service_unit.h"

#include "support/error.h"

namespace brevon::app {

namespace {

[[noreturn]] void refuse(std::string_view what, std::string_view value, std::string_view reason) {
    throw Error(ErrorKind::invalidInput, "The service unit cannot name the " + std::string(what) + " \"" +
                                             std::string(value) + "\": " + std::string(reason));
}

void checkLine(std::string_view what, std::string_view value) {
    if (value.find_first_of("\n\r") != std::string_view::npos) refuse(what, value, "it contains a line break");
}

// A path given as the whole of a setting's value: the value is taken as it stands (no quotes), so only "%"
// needs escaping; blanks at either end would be dropped.
std::string plainPath(std::string_view what, const std::filesystem::path& path) {
    const std::string text = path.string();
    checkLine(what, text);
    if (!path.is_absolute()) refuse(what, text, "it is not an absolute path");
    if (text.back() == ' ' || text.back() == '\t') refuse(what, text, "it ends in a blank");
    std::string out;
    for (char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// A double-quoted word of a command line or an assignment list, with C escapes for "\" and the quote. "$"
// stays as it is: the executable's path and Environment= expand no variables.
std::string quotedWord(std::string_view what, std::string_view text) {
    checkLine(what, text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string serviceUnitText(const ServiceUnitSettings& settings) {
    const std::string executable = settings.daemonExecutable.string();
    if (!settings.daemonExecutable.is_absolute()) refuse("daemon executable", executable, "it is not an absolute path");
    std::string unit;
    unit += "[Unit]\n";
    unit += "Description=Brevon Server\n";
    unit += "\n[Service]\n";
    unit += "ExecStart=" + quotedWord("daemon executable", executable) + " serve\n";
    unit += "EnvironmentFile=-" + plainPath("environment file", settings.environmentFile) + "\n";
    if (settings.bundlePath) {
        unit += "Environment=" + quotedWord("bundle path", "BREVON_BUNDLE_PATH=" + *settings.bundlePath) + "\n";
    }
    unit += "UnsetEnvironment=BREVON_SERVER_HOME\n";
    unit += "StandardOutput=append:" + plainPath("output log", settings.outputLog) + "\n";
    unit += "StandardError=append:" + plainPath("error log", settings.errorLog) + "\n";
    unit += "UMask=0077\n";
    unit += "\n[Install]\n";
    unit += "WantedBy=default.target\n";
    return unit;
}

}  // namespace brevon::app
