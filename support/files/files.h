#pragma once

// Private directories, atomic file writes, whole-file reads and streamed file digests.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/error.h"

namespace brevon::files {

// A failed file operation; the message names the path and the system's reason.
class FileError : public Error {
public:
    // `action` completes "cannot ...", for example "write" or "create the directory".
    FileError(std::string_view action, const std::filesystem::path& path, int errorNumber);

    const std::filesystem::path& path() const { return path_; }
    // The errno value behind the failure.
    int errorNumber() const { return errorNumber_; }

private:
    std::filesystem::path path_;
    int errorNumber_;
};

// An owned file descriptor, closed when it goes out of scope (a failure to close is then ignored; call close()
// to see it).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the current descriptor (if any) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and returns what the system returns (0 when nothing is open); a late write error shows here.
    int close() noexcept;

private:
    int fd_ = -1;
};

// Creates the directory and any missing parents, then sets the directory itself to 0700 (also when it
// already existed; a failure to set the mode is ignored). Throws FileError when it cannot be created or a
// non-directory stands at the path.
void createPrivateDirectory(const std::filesystem::path& directory);

// The system calls an atomic write makes. Tests derive from it to make one call fail; the defaults call the
// system. Each returns what the system call returns and sets errno the same way.
class FileSystemCalls {
public:
    virtual ~FileSystemCalls() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
    // A hard link to the file `from` names (a symbolic link is followed).
    virtual int link(const char* from, const char* to);
};

// The calls used by writeFileAtomically when none are given: the system's, unless a ScopedFileSystemCalls
// is alive.
FileSystemCalls& defaultFileSystemCalls();

// Makes `calls` the default for its lifetime (for tests of code that saves files deep inside). Not for use
// while other threads write files.
class ScopedFileSystemCalls {
public:
    explicit ScopedFileSystemCalls(FileSystemCalls& calls);
    ~ScopedFileSystemCalls();
    ScopedFileSystemCalls(const ScopedFileSystemCalls&) = delete;
    ScopedFileSystemCalls& operator=(const ScopedFileSystemCalls&) = delete;

private:
    FileSystemCalls* previous_;
};

// Replaces `path` with `bytes` so that readers see the old content or the new, never a part: a temporary
// file in the same directory, created exclusively with `mode` from the start, is written in full, synced,
// renamed over `path`, and the directory is synced. On failure the temporary file is removed, `path` keeps
// its old content, and FileError is thrown.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                         FileSystemCalls& calls);

// Creates `path` exclusively with `mode` (an entry already there, a symbolic link included, is refused and
// never followed) and writes `bytes` to it; on a failed write the file is removed again. For material that
// must never be readable by others, in directories others can write to. Throws FileError.
void writeNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Copies the content of `from` into a new file `to`, created exclusively with `mode` (an entry already there, a
// symbolic link included, is refused and never followed), through the default calls. On failure `to` is
// removed again and FileError is thrown.
void copyFile(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode = 0600);

// True when the file system reports an entry at `path`, following symbolic links; an error counts as absent.
bool entryExists(const std::filesystem::path& path) noexcept;

// The whole content of a file. Throws FileError.
std::string readFile(const std::filesystem::path& path);

// Lower-case hex SHA-256 of the file's content, read in 1 MiB chunks (never held whole). Throws FileError.
std::string fileSHA256Hex(const std::filesystem::path& path);

// The size in bytes. Throws FileError (a missing file, a directory).
std::uint64_t fileSize(const std::filesystem::path& path);

}  // namespace brevon::files
