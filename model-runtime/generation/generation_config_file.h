#pragma once

// "generation_config.json" beside a model's "config.json": only its end-of-sequence ids are used.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "support/json/json.h"

namespace brevon::generation {

struct GenerationConfigFile {
    // "eos_token_id": one integer or a list of integers; absent when missing or null.
    std::optional<std::vector<std::int64_t>> eosTokenIds;

    // Throws json::DecodeError "Expected Int or [Int]" for any other value of "eos_token_id".
    static GenerationConfigFile fromJson(const brevon::json::Json& json);
    // Writes "eos_token_id" only when present: a single id as an integer, else the list.
    brevon::json::Json toJson() const;
};

// The end-of-sequence ids of a model directory: those of its "generation_config.json" (JSON5 accepted)
// when it names any, else `configIds` (from "config.json"). A missing, unreadable or malformed file is
// ignored.
std::set<std::int64_t> resolveEOSTokenIds(const std::filesystem::path& modelDirectory,
                                          std::set<std::int64_t> configIds);

}  // namespace brevon::generation
