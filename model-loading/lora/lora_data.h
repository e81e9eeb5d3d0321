#pragma once

// Training and validation texts for LoRA fine-tuning: a data set is "<name>.jsonl" (one JSON object per
// line, its "text" member taken) or "<name>.txt" (one text per non-empty line) in a directory. Files are
// read as UTF-8 and split into lines at every newline character (U+000A to U+000D, U+0085, U+2028,
// U+2029), so a CR LF pair leaves an empty line between its two characters.

#include <filesystem>
#include <string>
#include <vector>

#include "support/error.h"

namespace brevon::loading {

class LoRADataError : public Error {
public:
    enum class Kind { fileNotFound };
    // "Could not find data file '<name>' in directory '<directory as a URL path>'."
    static LoRADataError fileNotFound(const std::filesystem::path& directory, const std::string& name);

    Kind kind() const { return kind_; }
    const std::filesystem::path& directory() const { return directory_; }
    const std::string& name() const { return name_; }

private:
    LoRADataError(Kind kind, std::filesystem::path directory, std::string name, const std::string& message)
        : Error(ErrorKind::notFound, message), kind_(kind), directory_(std::move(directory)), name_(std::move(name)) {}
    Kind kind_;
    std::filesystem::path directory_;
    std::string name_;
};

// "<directory>/<name>.jsonl" when it exists, else "<directory>/<name>.txt", read with loadLoRAData(path);
// LoRADataError::fileNotFound when neither exists.
std::vector<std::string> loadLoRAData(const std::filesystem::path& directory, const std::string& name);

// One data file by its extension ("jsonl" or "txt", exactly). Another extension throws std::runtime_error
// "Unable to load data file, unknown type: <path>"; a file that cannot be read or is not UTF-8 throws the
// reading error, and a kept JSON line that does not decode (or whose "text" is not a string) the decoder's
// error, without a partial result.
std::vector<std::string> loadLoRAData(const std::filesystem::path& path);

}  // namespace brevon::loading
