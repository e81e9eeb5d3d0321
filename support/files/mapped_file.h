#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brevon::files {

// The whole content of a file, read-only: a private read-only mapping of it, or, for a file that reports a
// size of 0, its bytes read plainly (a mapping cannot be empty). The bytes carry no alignment promise: read
// multi-byte values with memcpy.
// Thread safety: immutable after construction; reading from several threads at once is safe.
class MappedFile {
public:
    // Throws FileError naming the path when the file cannot be opened, examined, mapped or read.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    // Whether the bytes are a read-only mapping of the file (not a copy read into memory).
    bool mapped() const noexcept { return mapping_ != nullptr; }
    std::string_view bytes() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;  // the mapped region, or null when the bytes were read into `readBytes_`
    std::string readBytes_;
};

}  // namespace brevon::files
