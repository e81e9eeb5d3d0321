/*
 * Checks how start-up settings are settled when command-line options, environment variables,
 * stored values and probed hardware compete. Most tests are tables of cases, each row run through
 * one resolver and compared with the expected outcome. The environment is handed in as a lookup
 * built from a map, so a row states exactly which variables are set. Log output goes through an
 * spdlog sink into a string stream and is compared as whole text, so a changed level or wording
 * fails here as surely as a changed value.
 */
#include "BrevonEval/serve/startup_config.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <sstream>

#include "support/platform/hardware_probe.h"
#include "tests/testing/test_support.h"

namespace brevon::serve {
namespace {

// The lambda takes the map over by move, so the lookup stays usable after the argument is gone. A
// name missing from the map gives nullopt, which differs from a variable set to empty text.
EnvironmentLookup fakeEnvironment(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// Compared in full with the logged line, so this text and the resolver's message have to change
// together.
const std::string kOptionWarning =
    "Admin key supplied via --admin-key. This is deprecated and leaks the secret to `ps`. Write the password to "
    "admin.secret in the state directory instead.";
const std::string kEnvironmentWarning =
    "Admin key supplied via BREVON_ADMIN_KEY env var. This is deprecated and may leak via `ps -E` and "
    "parent-process inheritance. Write the password to admin.secret in the state directory instead.";

// Every fake key contains "zq" so that the search of the log at the end can spot any of them.
TEST(ResolveAdminKeyTest, TakesTheFirstSourceThatYieldsAKey) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // contents of admin.secret, absent: no file
        std::optional<std::string> option;
        std::map<std::string, std::string> environment;
        std::optional<std::string> key;
        std::string warning;  // empty: none
    };
    // The rows fix the order file, option, environment. A blank value, a REPLACE_WITH placeholder
    // or a file that is not UTF-8 counts as no key, and the next source is tried. The winner is
    // trimmed: " env-zq3 " comes back as "env-zq3". A key from the file logs nothing, while one
    // from the option or the environment logs its own warning.
    const Case cases[] = {
        {"file with newline wins silently",
         "file-zq1\n",
         "option-zq2",
         {{"BREVON_ADMIN_KEY", "env-zq3"}},
         "file-zq1",
         ""},
        {"placeholder file falls to the option",
         "REPLACE_WITH_PASSWORD\n",
         "option-zq2",
         {},
         "option-zq2",
         kOptionWarning},
        {"blank file falls to the environment",
         " \n",
         std::nullopt,
         {{"BREVON_ADMIN_KEY", " env-zq3 "}},
         "env-zq3",
         kEnvironmentWarning},
        {"invalid UTF-8 file is skipped",
         std::string("\xff\xfe", 2),
         std::nullopt,
         {{"BREVON_ADMIN_KEY", "env-zq3"}},
         "env-zq3",
         kEnvironmentWarning},
        {"blank option falls to the environment",
         std::nullopt,
         "  ",
         {{"BREVON_ADMIN_KEY", "env-zq3"}},
         "env-zq3",
         kEnvironmentWarning},
        {"placeholder environment gives nothing",
         std::nullopt,
         std::nullopt,
         {{"BREVON_ADMIN_KEY", "REPLACE_WITH_ADMIN"}},
         std::nullopt,
         ""},
        {"no source", std::nullopt, std::nullopt, {}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        // A new directory for each case keeps an admin.secret written by one row from being found
        // by the next.
        testing::TempDir dir;
        if (c.file) testing::writeTextFile(dir / "admin.secret", *c.file);
        std::ostringstream lines;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
        spdlog::logger logger("test", sink);
        // Only level and message are printed, with no time or logger name, which makes an exact
        // comparison possible.
        logger.set_pattern("%l|%v");

        std::optional<std::string> key = resolveAdminKey(c.option, dir.path(), logger, fakeEnvironment(c.environment));
        EXPECT_EQ(key, c.key) << c.name;
        // An empty warning means that nothing at all may be logged, not merely no warning.
        std::string expected = c.warning.empty() ? "" : "warning|" + c.warning + "\n";
        EXPECT_EQ(lines.str(), expected) << c.name;
        // Neither a key nor a rejected placeholder may be echoed. Searching for fragments also
        // catches a value that was trimmed or cut before logging.
        for (const char* secret : {"zq", "REPLACE_WITH"}) {
            EXPECT_EQ(lines.str().find(secret), std::string::npos) << c.name;
        }
    }
}

// The source is picked first and cleaned afterwards. An option of "" therefore hides brvn_env and
// ends as no key, unlike the admin key, where a blank option falls through to the environment.
TEST(ResolveBootstrapAPIKeyTest, TheOptionWinsBeforeNormalisation) {
    struct Case {
        const char* name;
        std::optional<std::string> option;
        std::map<std::string, std::string> environment;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"option", " brvn_opt ", {{"BREVON_API_KEY", "brvn_env"}}, "brvn_opt"},
        {"empty option hides the environment", "", {{"BREVON_API_KEY", "brvn_env"}}, std::nullopt},
        {"environment", std::nullopt, {{"BREVON_API_KEY", "brvn_env\n"}}, "brvn_env"},
        {"placeholder environment", std::nullopt, {{"BREVON_API_KEY", "REPLACE_WITH_KEY"}}, std::nullopt},
        {"blank environment", std::nullopt, {{"BREVON_API_KEY", "   "}}, std::nullopt},
        {"nothing", std::nullopt, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolveBootstrapAPIKey(c.option, fakeEnvironment(c.environment)), c.key) << c.name;
    }
}

TEST(EnvironmentIntTest, AcceptsOnlyPositiveIntegers) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::int64_t> result;
    };
    // Surrounding white space and a plus sign are accepted, so " 6\n" gives 6. The twenty-digit
    // value exceeds the int64 maximum of about 9.2e18 and gives nothing rather than a clamped
    // number.
    const Case cases[] = {
        {"4", 4},
        {" 6\n", 6},
        {"+3", 3},
        {"0", std::nullopt},
        {"-2", std::nullopt},
        {"four", std::nullopt},
        {"", std::nullopt},
        {"3.5", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> environment;
        // An absent value leaves the variable unset, whereas "" sets it to empty text; both must
        // give nullopt.
        if (c.value) environment["BREVON_MAX_CONCURRENCY"] = *c.value;
        EXPECT_EQ(environmentInt("BREVON_MAX_CONCURRENCY", fakeEnvironment(environment)), c.result)
            << c.value.value_or("(unset)");
    }
}

// Depth is four times the concurrency, so recommending(3) stands for 3 and 12, the figures seen
// wherever a row falls back to the hardware.
platform::HardwareReport recommending(std::int64_t concurrency) {
    platform::HardwareReport report;
    report.recommendedConcurrency = concurrency;
    report.recommendedMaxQueueDepth = 4 * concurrency;
    return report;
}

TEST(ResolveQueueSizingTest, OptionsThenEnvironmentThenTheHardware) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> concurrency, depth;
        std::map<std::string, std::string> environment;
        QueueSizing sizing;
    };
    // Unusable input is treated differently by source: a variable of 0 is ignored and leaves 3,
    // while an option of 0 or -4 is raised to 1. Depth is never below the final concurrency, so 6
    // with depth 2 becomes 6 and 6. An unset depth stays at the report's 12 and is not rescaled,
    // as 10 alone gives 10 and 12.
    const Case cases[] = {
        {"recommendation", {}, {}, {}, {3, 12}},
        {"variable 0 ignored", {}, {}, {{"BREVON_MAX_CONCURRENCY", "0"}}, {3, 12}},
        {"variable letters ignored", {}, {}, {{"BREVON_MAX_CONCURRENCY", "many"}}, {3, 12}},
        {"variables", {}, {}, {{"BREVON_MAX_CONCURRENCY", "5"}, {"BREVON_MAX_QUEUE_DEPTH", "7"}}, {5, 7}},
        {"variable depth raised", {}, {}, {{"BREVON_MAX_CONCURRENCY", "5"}, {"BREVON_MAX_QUEUE_DEPTH", "3"}}, {5, 5}},
        {"option 0", 0, {}, {}, {1, 12}},
        {"option negative", -4, {}, {}, {1, 12}},
        {"option wins over the variable", 2, {}, {{"BREVON_MAX_CONCURRENCY", "9"}}, {2, 12}},
        {"6 with depth 2", 6, 2, {}, {6, 6}},
        {"10 alone", 10, {}, {}, {10, 12}},
        {"depth option wins", {}, 20, {{"BREVON_MAX_QUEUE_DEPTH", "30"}}, {3, 20}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolveQueueSizing(c.concurrency, c.depth, recommending(3), fakeEnvironment(c.environment)), c.sizing)
            << c.name;
    }
}

TEST(LogHardwareSizingTest, NoticeWithASupportedCPUWarningOtherwise) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    spdlog::logger logger("sizing", sink);
    platform::HardwareReport report = recommending(3);
    report.isAppleSilicon = true;
    report.cpuBrand = "AMD EPYC 7B13";
    report.appleSiliconChip = report.cpuBrand;
    report.chipTier = "pro";
    report.totalMemoryGB = 15.96;
    logHardwareSizing(logger, report, {3, 12});
    report.isAppleSilicon = false;
    logHardwareSizing(logger, report, {2, 8});
    // 15.96 is rounded to one decimal, 16.0. The flag alone changes between the two calls' reports
    // and selects the level; the warning names the concurrency of 2 but not the depth of 8.
    EXPECT_EQ(
        out.str(),
        "info Hardware: AMD EPYC 7B13 tier=pro RAM=16.0 GB \u2192 max-concurrency=3, max-queue-depth=12\n"
        "warning Hardware probe did not find a CPU with AVX2 and FMA; using max-concurrency=2 anyway. The CPU back "
        "end needs AVX2 and FMA.\n");
}

TEST(ResolveBindAddressTest, TheHostOptionCountsOnlyWhenNotTheDefault) {
    state::NetworkPreferences stored;
    stored.bindHost = "0.0.0.0";
    stored.bindPort = 9000;
    struct Case {
        std::string host;
        std::optional<std::int64_t> port;
        std::string expectedHost;
        std::int64_t expectedPort;
    };
    const Case cases[] = {
        {"127.0.0.1", std::nullopt, "0.0.0.0", 9000},
        {"192.168.1.5", std::nullopt, "192.168.1.5", 9000},
        {"127.0.0.1", 8080, "0.0.0.0", 8080},
        {"::1", 8081, "::1", 8081},
    };
    for (const Case& c : cases) {
        BindAddress address = resolveBindAddress(c.host, c.port, stored);
        EXPECT_EQ(address.host, c.expectedHost) << c.host;
        EXPECT_EQ(address.port, c.expectedPort) << c.host;
    }
    // The wildcard addresses of IPv4 and IPv6 count, but a single private address does not.
    EXPECT_TRUE(isLANHost("0.0.0.0"));
    EXPECT_TRUE(isLANHost("::"));
    EXPECT_FALSE(isLANHost("192.168.1.5"));
}

}  // namespace
}  // namespace brevon::serve
