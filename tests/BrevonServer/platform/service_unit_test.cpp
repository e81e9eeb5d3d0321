// The background service's unit file: its text, its quoting, and the service manager's own check of it.

#include "BrevonServer/platform/service_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/error.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

namespace fs = std::filesystem;

// Builds settings whose four paths all lie below `root` and all contain a blank, so each test also
// covers paths with spaces. They are absolute only if `root` is. The bundle path is left unset,
// and a test that needs one assigns it.
ServiceUnitSettings settingsUnder(const fs::path& root) {
    ServiceUnitSettings settings;
    settings.daemonExecutable = root / "prefix dir" / "bin" / "brevon-server";
    settings.environmentFile = root / "prefix dir" / "share" / "brevon-halcyra" / "brevon-server.env";
    settings.outputLog = root / "Brevon Server" / "logs" / "brevon-server.out.log";
    settings.errorLog = root / "Brevon Server" / "logs" / "brevon-server.err.log";
    return settings;
}

TEST(ServiceUnit, Text) {
    ServiceUnitSettings settings = settingsUnder("/h me");
    // The value is /models/a "b" 100%\x. Inside the quoted Environment assignment each double
    // quote gains a backslash, the percent sign is doubled and the backslash is doubled, which
    // gives /models/a \"b\" 100%%\\x.
    settings.bundlePath = "/models/a \"b\" 100%\\x";
    // The whole text is compared, so a moved, added or missing directive fails here. Only
    // ExecStart and Environment are quoted, because they split on blanks; the file and log
    // directives take the rest of the line as one path. The dash before the environment file lets
    // the service start when that file is absent.
    EXPECT_EQ(serviceUnitText(settings),
              "[Unit]\n"
              "Description=Brevon Server\n"
              "\n[Service]\n"
              "ExecStart=\"/h me/prefix dir/bin/brevon-server\" serve\n"
              "EnvironmentFile=-/h me/prefix dir/share/brevon-halcyra/brevon-server.env\n"
              "Environment=\"BREVON_BUNDLE_PATH=/models/a \\\"b\\\" 100%%\\\\x\"\n"
              "UnsetEnvironment=BREVON_SERVER_HOME\n"
              "StandardOutput=append:/h me/Brevon Server/logs/brevon-server.out.log\n"
              "StandardError=append:/h me/Brevon Server/logs/brevon-server.err.log\n"
              "UMask=0077\n"
              "\n[Install]\n"
              "WantedBy=default.target\n");
    // Without a bundle path the variable's name must not appear anywhere in the text, so the line
    // is dropped and not written with an empty value.
    settings.bundlePath.reset();
    // Percent signs start specifiers in unquoted paths too, so /100%/out.log has to come out as
    // /100%%/out.log.
    settings.outputLog = "/100%/out.log";
    const std::string text = serviceUnitText(settings);
    EXPECT_EQ(text.find("BREVON_BUNDLE_PATH"), std::string::npos);
    EXPECT_NE(text.find("StandardOutput=append:/100%%/out.log\n"), std::string::npos);
}

TEST(ServiceUnit, ValuesTheSyntaxCannotCarry) {
    struct Case {
        const char* name;
        void (*change)(ServiceUnitSettings&);
    };
    // Each case spoils one field of otherwise valid settings, so a refusal can only come from that
    // field. A line break would end the value: the bundle path case would put ExecStartPre=/x on a
    // line of its own. A trailing blank would be stripped when the unit is parsed, and the log
    // would get another name.
    const Case cases[] = {
        {"relative executable", [](ServiceUnitSettings& s) { s.daemonExecutable = "bin/brevon-server"; }},
        {"line break in the executable", [](ServiceUnitSettings& s) { s.daemonExecutable = "/a\nb/brevon-server"; }},
        {"line break in the bundle path", [](ServiceUnitSettings& s) { s.bundlePath = "/a\nExecStartPre=/x"; }},
        {"relative log", [](ServiceUnitSettings& s) { s.errorLog = "logs/err.log"; }},
        {"log ending in a blank", [](ServiceUnitSettings& s) { s.outputLog = "/logs/out.log "; }},
        {"line break in the environment file", [](ServiceUnitSettings& s) { s.environmentFile = "/a\r/b.env"; }},
    };
    for (const Case& c : cases) {
        ServiceUnitSettings settings = settingsUnder("/root");
        c.change(settings);
        try {
            serviceUnitText(settings);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.errorKind(), ErrorKind::invalidInput) << c.name;
            // Only the opening words shared by the refusals are checked; the part that follows
            // them is free to differ from case to case.
            EXPECT_NE(std::string(error.what()).find("The service unit cannot name the"), std::string::npos) << c.name;
        }
    }
}

// systemd-analyze checks the unit as the user manager would load it, the executable included, with a home
// directory whose name has a space (as the default state directory's has).
TEST(ServiceUnit, PassesTheServiceManagersCheck) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
    brevon::testing::TempDir dir;
    const fs::path home = dir / "home dir";
    const fs::path runtime = dir / "runtime";
    fs::create_directories(home / ".config" / "systemd" / "user");
    fs::create_directories(runtime);
    // A runtime directory is expected to be accessible to its owner alone.
    fs::permissions(runtime, fs::perms::owner_all);
    ServiceUnitSettings settings = settingsUnder(home / ".local" / "share");
    // Replaces the path from settingsUnder, so the executable sits outside the home directory but
    // still below a directory with a blank in its name.
    settings.daemonExecutable = dir / "prefix dir" / "bin" / "brevon-server";
    settings.bundlePath = (home / "Brevon AI").string();
    // The verifier checks that the command exists and is executable, so a stub script with the
    // execute bit is enough; it is not run.
    brevon::testing::writeTextFile(settings.daemonExecutable, "#!/bin/sh\nexit 0\n");
    fs::permissions(settings.daemonExecutable, fs::perms::owner_all);
    const fs::path unit = home / ".config" / "systemd" / "user" / std::string(kServiceUnitName);
    brevon::testing::writeTextFile(unit, serviceUnitText(settings));
    const fs::path output = dir / "verify.log";
    // The paths are in single quotes because of their blanks. Emptying XDG_CONFIG_HOME keeps a
    // value inherited from the caller from taking effect, so the user configuration is looked up
    // in .config below the temporary HOME.
    const std::string command = "env HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + runtime.string() +
                                "' XDG_CONFIG_HOME= systemd-analyze verify --user '" + unit.string() + "' >'" +
                                output.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << brevon::testing::readTextFile(output);
    // The verifier can print warnings and still exit with zero, so its captured output is checked
    // as well as its status.
    EXPECT_EQ(brevon::testing::readTextFile(output), "");

    // The check does look at the executable: a unit naming a missing one fails it.
    fs::remove(settings.daemonExecutable);
    EXPECT_NE(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace brevon::app
