#pragma once

// Helpers shared by the fuzz targets. A target must never crash, leak or hit undefined behaviour; every
// exception the code under test documents is an acceptable outcome and is swallowed here.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace brevon::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A scratch directory of this process (in memory when /dev/shm exists), created once.
inline const std::filesystem::path& scratchDirectory() {
    static const std::filesystem::path directory = [] {
        std::filesystem::path base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                         : std::filesystem::temp_directory_path();
        auto dir = base / ("brevon-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir;
    }();
    return directory;
}

// Writes `bytes` to `name` in the scratch directory and returns its path.
inline std::filesystem::path writeScratchFile(const std::string& name, std::string_view bytes) {
    const auto path = scratchDirectory() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace brevon::fuzz
