/*
 * Settles the start-up values of the daemon by trying their sources in a fixed order: the secret
 * file, options, environment variables, stored preferences and the hardware report. The resolvers
 * keep no state, and those that need the environment read it through a lookup argument that
 * callers can replace. Secrets pass through one normalising step and environment numbers through
 * environmentInt, so an unusable value counts as absent and the next source can be tried. The
 * remaining functions classify a host or produce text for the log.
 */
#include "BrevonEval/serve/startup_config.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "BrevonEval/gateway/internal/text.h"
#include "support/config/config.h"
#include "support/platform/hardware_probe.h"
#include "support/text/trim.h"
#include "support/text/utf8.h"

namespace brevon::serve {

namespace {

// A file that cannot be opened, is not valid UTF-8 or normalises to nothing gives the same empty
// result, so resolveAdminKey moves on to its next source without an error.
std::optional<std::string> readAdminSecretFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) return std::nullopt;
    std::string bytes = std::move(contents).str();
    if (!text::isValidUTF8(bytes)) return std::nullopt;
    return config::normalizeSecret(bytes);
}

std::optional<std::string> normalized(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return config::normalizeSecret(*text);
}

}  // namespace

std::optional<std::string> processEnvironment(const char* name) { return config::environmentValue(name); }

std::optional<std::string> resolveAdminKey(const std::optional<std::string>& cliFlag,
                                           const std::filesystem::path& stateDirectory, spdlog::logger& logger,
                                           const EnvironmentLookup& environment) {
    // A usable file wins silently: an --admin-key value given as well is ignored, and its warning
    // is not logged.
    if (std::optional<std::string> key = readAdminSecretFile(stateDirectory / kAdminSecretFileName)) return key;
    // The warning depends on the normalised value, so a blank option falls through to the variable
    // without one.
    if (std::optional<std::string> key = normalized(cliFlag)) {
        logger.warn(
            "Admin key supplied via --admin-key. This is deprecated and leaks the secret to `ps`. Write the "
            "password to admin.secret in the state directory instead.");
        return key;
    }
    if (std::optional<std::string> key = normalized(environment("BREVON_ADMIN_KEY"))) {
        logger.warn(
            "Admin key supplied via BREVON_ADMIN_KEY env var. This is deprecated and may leak via `ps -E` and "
            "parent-process inheritance. Write the password to admin.secret in the state directory instead.");
        return key;
    }
    return std::nullopt;
}

std::optional<std::string> resolveBootstrapAPIKey(const std::optional<std::string>& cliFlag,
                                                  const EnvironmentLookup& environment) {
    // Returns at once, unlike resolveAdminKey, where an unusable option still lets the variable be
    // tried.
    if (cliFlag) return normalized(cliFlag);
    return normalized(environment("BREVON_API_KEY"));
}

std::optional<std::int64_t> environmentInt(const char* name, const EnvironmentLookup& environment) {
    std::optional<std::string> raw = environment(name);
    if (!raw) return std::nullopt;
    std::optional<std::int64_t> value = gateway::internal::parseDecimalInt64(text::trimWhitespaceAndNewlines(*raw));
    // Zero and negative numbers count as unset and are not clamped. In resolveQueueSizing a
    // variable of "0" therefore gives the hardware's recommendation, while an option of 0 becomes
    // 1.
    if (!value || *value <= 0) return std::nullopt;
    return value;
}

BindAddress resolveBindAddress(const std::string& hostOption, const std::optional<std::int64_t>& portOption,
                               const state::NetworkPreferences& stored) {
    BindAddress address;
    address.host = hostOption != "127.0.0.1" ? hostOption : stored.bindHost;
    address.port = portOption ? *portOption : stored.bindPort;
    return address;
}

// Compares the text exactly, without parsing or name lookup, so the address of one particular
// interface gives false.
bool isLANHost(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

std::string activeStagesLine(const composition::ActiveStages& stages) {
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    // Generic because the optional fields differ in type; text is printed without quotes.
    const auto optional = [](const auto& value) { return value ? fmt::format("{}", *value) : std::string("nil"); };
    return "ActiveStages(adapterApplied: " + flag(stages.adapterApplied) +
           ", softPromptApplied: " + flag(stages.softPromptApplied) +
           ", steeringApplied: " + flag(stages.steeringApplied) + ", steeringMode: " + optional(stages.steeringMode) +
           ", steeringAlpha: " + optional(stages.steeringAlpha) +
           ", systemPromptApplied: " + flag(stages.systemPromptApplied) +
           ", systemPromptChars: " + optional(stages.systemPromptChars) +
           ", systemPromptCacheLoaded: " + flag(stages.systemPromptCacheLoaded) + ")";
}

QueueSizing resolveQueueSizing(const std::optional<std::int64_t>& concurrencyOption,
                               const std::optional<std::int64_t>& depthOption, const platform::HardwareReport& report,
                               const EnvironmentLookup& environment) {
    QueueSizing sizing;
    // value_or evaluates its argument in any case, so the variable is looked up even when the
    // option decides.
    sizing.maxConcurrency = std::max<std::int64_t>(
        1, concurrencyOption.value_or(
               environmentInt("BREVON_MAX_CONCURRENCY", environment).value_or(report.recommendedConcurrency)));
    // Must follow the concurrency, whose clamped value is the lower limit here. With a concurrency
    // of 8 and a recommended depth of 4, the depth becomes 8; an explicit depth of 20 stays 20.
    sizing.maxQueueDepth = std::max<std::int64_t>(
        sizing.maxConcurrency,
        depthOption.value_or(
            environmentInt("BREVON_MAX_QUEUE_DEPTH", environment).value_or(report.recommendedMaxQueueDepth)));
    return sizing;
}

void logHardwareSizing(spdlog::logger& logger, const platform::HardwareReport& report, const QueueSizing& sizing) {
    if (report.isAppleSilicon) {
        logger.info("Hardware: {} tier={} RAM={:.1f} GB \u2192 max-concurrency={}, max-queue-depth={}",
                    report.appleSiliconChip.value_or(report.cpuBrand), report.chipTier, report.totalMemoryGB,
                    sizing.maxConcurrency, sizing.maxQueueDepth);
    } else {
        // Only a warning: start-up goes on with the sizes already worked out.
        logger.warn(
            "Hardware probe did not find a CPU with AVX2 and FMA; using max-concurrency={} anyway. The CPU back end "
            "needs AVX2 and FMA.",
            sizing.maxConcurrency);
    }
}

}  // namespace brevon::serve
