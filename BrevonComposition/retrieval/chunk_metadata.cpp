/*
 * Parses the mapped file as one JSON array and turns each object into a record, all or nothing:
 * the first malformed element ends the load with an exception, so a caller gets no partial list.
 */
#include "BrevonComposition/retrieval/chunk_metadata.h"

#include "support/files/mapped_file.h"
#include "support/json/json.h"

namespace brevon::retrieval {

std::vector<ChunkMetadata> ChunkMetadata::loadAll(const std::filesystem::path& path) {
    const files::MappedFile file(path);
    const std::string where = "'" + path.string() + "'";
    const json::Json document = json::parse(file.bytes(), where);
    if (!document.is_array())
        throw json::DecodeError(where + ": expected an array, found " + json::describeType(document));
    std::vector<ChunkMetadata> records;
    records.reserve(document.size());
    std::size_t index = 0;
    for (const json::Json& element : document) {
        try {
            if (!element.is_object())
                throw json::DecodeError("expected an object, found " + json::describeType(element));
            records.push_back(
                {json::required<std::uint32_t>(element, "id"), json::required<std::string>(element, "title"),
                 json::required<std::string>(element, "author"), json::required<std::string>(element, "source"),
                 json::required<std::string>(element, "category")});
        } catch (const json::DecodeError& error) {
            // Covers both the object check above and failures in json::required, and adds the
            // zero-based position: a bad third element is reported as "element 2".
            throw json::DecodeError(where + ": element " + std::to_string(index) + ": " + error.what());
        }
        ++index;
    }
    return records;
}

}  // namespace brevon::retrieval
