/*
 * Gives read-only access to a file's bytes, by mmap when fstat reports a positive size and by a
 * read loop otherwise; the constructor decides, and mapping_ tells the destructor whether there is
 * something to unmap.
 */
#include "support/files/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/files/files.h"

namespace brevon::files {

MappedFile::MappedFile(const std::filesystem::path& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw FileError("open", path, errno);
    const int fd = file.get();
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw FileError("examine", path, errno);
    // Opening a directory for reading can succeed, so it is turned away here.
    if (S_ISDIR(info.st_mode)) throw FileError("read", path, EISDIR);
    if (info.st_size > 0) {
        const auto length = static_cast<std::size_t>(info.st_size);
        void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address == MAP_FAILED) throw FileError("map", path, errno);
        // Set only once the mapping stands. The descriptor closes on return, which leaves the
        // mapping intact.
        mapping_ = address;
        data_ = static_cast<const std::uint8_t*>(address);
        size_ = length;
        return;
    }
    // Empty, or a file whose size the system does not know in advance.
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FileError("read", path, errno);
        }
        if (got == 0) break;
        readBytes_.append(buffer, static_cast<std::size_t>(got));
    }
    // Taken after the last append, since appending may move the string's buffer.
    data_ = reinterpret_cast<const std::uint8_t*>(readBytes_.data());
    size_ = readBytes_.size();
}

MappedFile::~MappedFile() {
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

}  // namespace brevon::files
