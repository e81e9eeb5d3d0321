#pragma once

// The small rules of serve start-up: where secrets come from, the bind address, environment integers.

#include <spdlog/fwd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "BrevonComposition/composition.h"
#include "BrevonEval/state/state_records.h"

namespace brevon::platform {
struct HardwareReport;
}

namespace brevon::serve {

// A variable's value, absent when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> processEnvironment(const char* name);

inline constexpr const char* kAdminSecretFileName = "admin.secret";

// The admin key from, in order: "admin.secret" in the state directory; the --admin-key value; the
// BREVON_ADMIN_KEY variable. Each is trimmed and skipped when blank or a placeholder. The two deprecated
// sources log a warning (never the key). Absent: the admin API is disabled.
std::optional<std::string> resolveAdminKey(const std::optional<std::string>& cliFlag,
                                           const std::filesystem::path& stateDirectory, spdlog::logger& logger,
                                           const EnvironmentLookup& environment = processEnvironment);

// The bootstrap API key: the --api-key value when the option was given (even if it normalises to nothing),
// else BREVON_API_KEY; trimmed, absent when blank or a placeholder.
std::optional<std::string> resolveBootstrapAPIKey(const std::optional<std::string>& cliFlag,
                                                  const EnvironmentLookup& environment = processEnvironment);

// A positive decimal integer from the variable (trimmed; optional sign); absent when unset, not a number,
// out of range, or not above 0.
std::optional<std::int64_t> environmentInt(const char* name, const EnvironmentLookup& environment = processEnvironment);

// The inference queue's limits.
struct QueueSizing {
    std::int64_t maxConcurrency = 1;
    std::int64_t maxQueueDepth = 1;
    bool operator==(const QueueSizing&) const = default;
};

// Concurrency: the option, else BREVON_MAX_CONCURRENCY, else the hardware's recommendation; below 1 becomes 1.
// Depth: the option, else BREVON_MAX_QUEUE_DEPTH, else the recommended depth (four times the recommended
// concurrency, whatever concurrency was chosen); below the concurrency it is raised to it.
QueueSizing resolveQueueSizing(const std::optional<std::int64_t>& concurrencyOption,
                               const std::optional<std::int64_t>& depthOption, const platform::HardwareReport& report,
                               const EnvironmentLookup& environment = processEnvironment);

// "Hardware: <CPU> tier=<tier> RAM=<GB> GB → max-concurrency=<n>, max-queue-depth=<d>" at info level with a
// supported CPU; otherwise a warning that the CPU lacks AVX2 and FMA and the sizes are used anyway.
void logHardwareSizing(spdlog::logger& logger, const platform::HardwareReport& report, const QueueSizing& sizing);

// The record in one line, for the "Composition loaded: " line: "ActiveStages(adapterApplied: true, ...)" with
// every field in declaration order, an absent one as nil.
std::string activeStagesLine(const composition::ActiveStages& stages);

struct BindAddress {
    std::string host;
    std::int64_t port = 0;
};

// The host option counts only when it differs from "127.0.0.1"; the port option when given. Otherwise the
// stored preferences.
BindAddress resolveBindAddress(const std::string& hostOption, const std::optional<std::int64_t>& portOption,
                               const state::NetworkPreferences& stored);

// True for the wildcard hosts that expose the daemon on every interface.
bool isLANHost(const std::string& host);

}  // namespace brevon::serve
