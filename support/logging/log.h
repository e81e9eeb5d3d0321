#pragma once

// Named loggers, one per "subsystem/category" (for example "com.brevonai.vantrel/Retrieval"), writing to
// stderr. Include <spdlog/spdlog.h> where lines are written.

#include <spdlog/fwd.h>

#include <memory>
#include <string_view>

namespace brevon::logging {

// The logger named "subsystem/category", created on first use with the current level. Thread-safe.
std::shared_ptr<spdlog::logger> logger(std::string_view subsystem, std::string_view category);

// Sets the level of every logger, existing and future.
void setLevel(spdlog::level::level_enum level);

}  // namespace brevon::logging
