/*
 * Hands out spdlog loggers by name from spdlog's registry, creating a missing one under a mutex
 * and attaching it to a stderr sink they all share.
 */
#include "support/logging/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace brevon::logging {

namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%eZ [%n] %l: %v";

std::mutex& creationMutex() {
    static std::mutex mutex;
    return mutex;
}

// One sink for all loggers, so lines from different loggers never interleave.
const std::shared_ptr<spdlog::sinks::stderr_sink_mt>& sharedSink() {
    static const auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view subsystem, std::string_view category) {
    std::string name;
    name.reserve(subsystem.size() + 1 + category.size());
    name.append(subsystem).append("/").append(category);

    // Lookup and registration must be one step: two threads that both missed the name would both
    // register it, and spdlog throws on a duplicate.
    const std::lock_guard lock(creationMutex());
    if (auto existing = spdlog::get(name)) return existing;
    auto created = std::make_shared<spdlog::logger>(name, sharedSink());
    spdlog::initialize_logger(created);  // registers it and applies the current level
    // Must follow initialize_logger, which installs the registry's own formatter. UTC matches the
    // literal Z in the pattern.
    created->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
    return created;
}

void setLevel(spdlog::level::level_enum level) { spdlog::set_level(level); }

}  // namespace brevon::logging
