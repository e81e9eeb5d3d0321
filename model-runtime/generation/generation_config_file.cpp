/*
 * Decides which end-of-sequence ids apply to a model directory. resolveEOSTokenIds reads the
 * file's text, parses it as JSON5 and hands the result to fromJson; a standard exception from
 * either step leads back to the caller's ids. toJson turns a decoded value back into the form that
 * fromJson accepts.
 */
#include "model-runtime/generation/generation_config_file.h"

#include <fstream>
#include <sstream>

#include "support/json/json5.h"

namespace brevon::generation {

namespace {

bool isInteger(const brevon::json::Json& value) { return value.is_number_integer(); }

}  // namespace

GenerationConfigFile GenerationConfigFile::fromJson(const brevon::json::Json& json) {
    GenerationConfigFile file;
    if (!json.is_object()) throw brevon::json::DecodeError("generation config: expected an object");
    auto entry = json.find("eos_token_id");
    // Both cases leave eosTokenIds unset, which resolveEOSTokenIds takes as no override and toJson
    // as no key to write.
    if (entry == json.end() || entry->is_null()) return file;
    std::vector<std::int64_t> ids;
    if (isInteger(*entry)) {
        ids.push_back(entry->get<std::int64_t>());
    } else if (entry->is_array()) {
        for (const auto& element : *entry) {
            if (!isInteger(element)) throw brevon::json::DecodeError("Expected Int or [Int]");
            ids.push_back(element.get<std::int64_t>());
        }
    } else {
        throw brevon::json::DecodeError("Expected Int or [Int]");
    }
    // Set only after every element has passed the integer check, so a list such as [1, "x"] throws
    // instead of yielding a partial result.
    file.eosTokenIds = std::move(ids);
    return file;
}

brevon::json::Json GenerationConfigFile::toJson() const {
    brevon::json::Json json = brevon::json::Json::object();
    if (eosTokenIds) {
        // A one-element list is not kept as a list: [7] is written back as 7, which decodes to the
        // same ids.
        if (eosTokenIds->size() == 1) {
            json["eos_token_id"] = eosTokenIds->front();
        } else {
            json["eos_token_id"] = *eosTokenIds;
        }
    }
    return json;
}

std::set<std::int64_t> resolveEOSTokenIds(const std::filesystem::path& modelDirectory,
                                          std::set<std::int64_t> configIds) {
    const auto path = modelDirectory / "generation_config.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) return configIds;
    std::stringstream text;
    text << in.rdbuf();
    try {
        auto file = GenerationConfigFile::fromJson(brevon::json::parseJSON5(text.str(), path.string()));
        // The file's ids replace configIds rather than joining them, and the set drops duplicates:
        // {1, 2} with a file listing [2, 3, 3] gives {2, 3}.
        if (file.eosTokenIds) return {file.eosTokenIds->begin(), file.eosTokenIds->end()};
    } catch (const std::exception&) {
        // A file that does not decode leaves the ids of config.json in force.
    }
    return configIds;
}

}  // namespace brevon::generation
