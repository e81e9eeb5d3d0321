/*
 * Gives tests scratch directories, temporary environment changes, data locations and whole-file
 * reading and writing. The two scoped classes do their work in the constructor and undo it in the
 * destructor, while the file helpers report failure by throwing.
 */
#include "tests/testing/test_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brevon::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brevon-test-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and
    // pattern then holds the real directory name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory from " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path fixturesDir() {
    // A variable set to an empty string counts as unset and falls back to the path compiled in.
    if (const char* env = std::getenv("BREVON_FIXTURES_DIR"); env != nullptr && *env != '\0') {
        return env;
    }
    return BREVON_FIXTURES_DIR;
}

std::filesystem::path sourceDir() { return BREVON_SOURCE_DIR; }

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // Copied into a string before the change below, since setenv may invalidate the pointer from
    // getenv.
    if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::vector<std::string> entriesWithPrefix(const std::filesystem::path& directory, std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(std::move(name));
    }
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

void writeTextFile(const std::filesystem::path& path, std::string_view text) {
    // A bare file name has an empty parent, for which there is nothing to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string readTextFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream buffer;
    // An empty file sets the failbit on buffer, but str() still returns an empty string.
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace brevon::testing
