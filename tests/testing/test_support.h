#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brevon::testing {

// A fresh directory under the system temporary directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Where scripts/install-deps unpacks shared test data (real tokenizer files); BREVON_FIXTURES_DIR overrides.
std::filesystem::path fixturesDir();

// The source tree, for small committed test data.
std::filesystem::path sourceDir();

void writeTextFile(const std::filesystem::path& path, std::string_view text);
std::string readTextFile(const std::filesystem::path& path);

}  // namespace brevon::testing
