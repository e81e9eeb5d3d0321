#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Sets (or, with std::nullopt, unsets) an environment variable for its lifetime and restores the previous
// state after. Not for use while other threads read the environment.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The names of the entries of `directory` that begin with `prefix`, sorted.
std::vector<std::string> entriesWithPrefix(const std::filesystem::path& directory, std::string_view prefix);

// Creates missing parent directories.
void writeTextFile(const std::filesystem::path& path, std::string_view text);
std::string readTextFile(const std::filesystem::path& path);

}  // namespace brevon::testing
