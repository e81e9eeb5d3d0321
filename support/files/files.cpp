/*
 * Reads, hashes, copies and writes files on POSIX descriptors, with FileError carrying the errno
 * value of a failure. The writers open, write, close and unlink through a replaceable
 * FileSystemCalls object, so a single step can be made to fail; reads call the system directly.
 * Each writer creates its file exclusively, hands the descriptor to a UniqueFd, writes through
 * writeAll and closes explicitly to see late errors. A local fail lambda closes what is still
 * open, unlinks the unfinished file and throws.
 */
#include "support/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "support/crypto/crypto.h"

namespace brevon::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkSize = 1 << 20;

FileSystemCalls& systemCalls() {
    static FileSystemCalls calls;
    return calls;
}

// Null stands for the system's calls. The pointer is neither atomic nor locked and owns nothing,
// so the object it names must outlive its use.
FileSystemCalls* currentCalls = nullptr;

std::string describe(std::string_view action, const fs::path& path, int errorNumber) {
    return "cannot " + std::string(action) + " '" + path.string() + "': " + std::strerror(errorNumber);
}

int openForReading(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileError("open", path, errno);
    return fd;
}

// Reads up to `size` bytes; 0 at the end of the file.
std::size_t readSome(int fd, char* data, std::size_t size, const fs::path& path) {
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw FileError("read", path, errno);
    }
}

// Writes all of `bytes`, retrying short and interrupted writes; 0, or the errno of the failure.
int writeAll(FileSystemCalls& calls, int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = calls.write(fd, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that accepts nothing sets no errno and could keep this loop spinning, so it is
        // reported as an I/O error.
        if (result == 0) return EIO;
        written += static_cast<std::size_t>(result);
    }
    return 0;
}

void syncDirectory(const fs::path& directory, FileSystemCalls& calls) {
    const int fd = calls.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) throw FileError("open the directory", directory, errno);
    // Some file systems cannot sync a directory; the rename is then as durable as they make it.
    const bool synced = calls.fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    const int syncError = errno;
    calls.close(fd);
    if (!synced) throw FileError("sync the directory", directory, syncError);
}

}  // namespace

FileError::FileError(std::string_view action, const fs::path& path, int errorNumber)
    : Error(ErrorKind::io, describe(action, path, errorNumber)), path_(path), errorNumber_(errorNumber) {}

void createPrivateDirectory(const fs::path& directory) {
    std::error_code error;
    // The parents get the umask's mode; the directory itself is created 0700, so it is never open to others,
    // not even between its creation and the chmod below.
    if (const fs::path parent = directory.parent_path(); !parent.empty()) fs::create_directories(parent, error);
    if (error) throw FileError("create the directory", directory, error.value());
    // EEXIST is let through because the directory may be there already or another process may have
    // just made it; the check below then tells a directory from anything else.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw FileError("create the directory", directory, errno);
    }
    if (!fs::is_directory(directory, error)) {
        throw FileError("create the directory", directory, error ? error.value() : ENOTDIR);
    }
    ::chmod(directory.c_str(), 0700);
}

int FileSystemCalls::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileSystemCalls::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int FileSystemCalls::fsync(int fd) { return ::fsync(fd); }
int FileSystemCalls::close(int fd) { return ::close(fd); }
int FileSystemCalls::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystemCalls::unlink(const char* path) { return ::unlink(path); }
int FileSystemCalls::link(const char* from, const char* to) {
    return ::linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}

FileSystemCalls& defaultFileSystemCalls() { return currentCalls != nullptr ? *currentCalls : systemCalls(); }

// Remembering the previous pointer lets these objects nest, provided they are destroyed in reverse
// order of creation.
ScopedFileSystemCalls::ScopedFileSystemCalls(FileSystemCalls& calls) : previous_(currentCalls) {
    currentCalls = &calls;
}

ScopedFileSystemCalls::~ScopedFileSystemCalls() { currentCalls = previous_; }

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() noexcept {
    if (fd_ < 0) return 0;
    // The descriptor is given up before the call, so the destructor cannot close it a second time
    // even when close reports an error; by then the number may belong to another file.
    return ::close(release());
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    writeFileAtomically(path, bytes, mode, defaultFileSystemCalls());
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode, FileSystemCalls& calls) {
    if (!path.has_filename()) throw FileError("write", path, EISDIR);
    // A bare name such as "a.txt" has no parent path. The temporary file must lie beside the
    // target, since rename works only within one file system.
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");

    // A fresh name each time, so a leftover of a crashed writer never blocks the next save.
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // For "a.txt" and a UUID starting with 1B4E28BA this gives ".a.txt.tmp-1B4E28BA". O_EXCL
        // makes a clash fail with EEXIST, and then another name is tried, up to eight in all.
        temporary = directory / ("." + path.filename().string() + ".tmp-" + crypto::uuidV4().substr(0, 8));
        fd = calls.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw FileError("create a temporary file for", path, errno);

    UniqueFd file(fd);
    const auto fail = [&](std::string_view action, int errorNumber) {
        // Once the close step below has released the descriptor, a later failure skips this and
        // only unlinks. The errno value arrives by value, so these calls cannot overwrite the one
        // reported.
        if (file) calls.close(file.release());
        calls.unlink(temporary.c_str());
        throw FileError(action, path, errorNumber);
    };

    // Exactly `mode`, whatever the umask took away at creation; best effort.
    ::fchmod(fd, mode);

    if (const int error = writeAll(calls, fd, bytes); error != 0) fail("write", error);
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // an empty or partial file.
    if (calls.fsync(fd) != 0) fail("sync", errno);
    if (calls.close(file.release()) != 0) fail("write", errno);
    if (calls.rename(temporary.c_str(), path.c_str()) != 0) fail("replace", errno);
    // The rename changes the directory, which needs a sync of its own for the new entry to survive
    // a crash.
    syncDirectory(directory, calls);
}

void writeNewFile(const fs::path& path, std::string_view bytes, mode_t mode) {
    FileSystemCalls& calls = defaultFileSystemCalls();
    const int fd = calls.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw FileError("create", path, errno);
    UniqueFd file(fd);
    const auto fail = [&](int errorNumber) {
        if (file) calls.close(file.release());
        // Unlinking is right here because O_EXCL means this call created the file; a refused open
        // has thrown earlier, so an entry that was already there is not removed.
        calls.unlink(path.c_str());
        throw FileError("write", path, errorNumber);
    };
    if (const int error = writeAll(calls, fd, bytes); error != 0) fail(error);
    if (calls.close(file.release()) != 0) fail(errno);
}

void copyFile(const fs::path& from, const fs::path& to, mode_t mode) {
    FileSystemCalls& calls = defaultFileSystemCalls();
    UniqueFd source(openForReading(from));
    const int fd = calls.open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw FileError("create", to, errno);
    UniqueFd file(fd);
    const auto fail = [&](std::string_view action, const fs::path& path, int errorNumber) {
        if (file) calls.close(file.release());
        calls.unlink(to.c_str());
        throw FileError(action, path, errorNumber);
    };
    ::fchmod(fd, mode);
    std::vector<char> chunk(kChunkSize);
    for (;;) {
        std::size_t got = 0;
        // An exception from readSome would otherwise leave a partial copy behind; catching it
        // sends the failure through fail, which unlinks `to` before throwing again.
        try {
            got = readSome(source.get(), chunk.data(), chunk.size(), from);
        } catch (const FileError& error) {
            fail("read", from, error.errorNumber());
        }
        if (got == 0) break;
        if (const int error = writeAll(calls, fd, std::string_view(chunk.data(), got)); error != 0) {
            fail("write", to, error);
        }
    }
    if (calls.close(file.release()) != 0) fail("write", to, errno);
}

bool entryExists(const fs::path& path) noexcept {
    std::error_code error;
    return fs::exists(path, error);
}

std::string readFile(const fs::path& path) {
    UniqueFd file(openForReading(path));
    std::string content;
    struct stat info {};
    // The size is only a hint for reserve; the loop reads to the end, so a file that reports 0 or
    // has grown since is still read whole.
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const std::size_t got = readSome(file.get(), buffer.data(), buffer.size(), path);
        if (got == 0) break;
        content.append(buffer.data(), got);
    }
    return content;
}

std::string fileSHA256Hex(const fs::path& path) {
    UniqueFd file(openForReading(path));
    crypto::Sha256Hasher hasher;
    std::vector<char> chunk(kChunkSize);
    for (;;) {
        const std::size_t got = readSome(file.get(), chunk.data(), chunk.size(), path);
        if (got == 0) break;
        hasher.update(std::string_view(chunk.data(), got));
    }
    // An empty file never reaches update and gives the digest of no bytes.
    return crypto::hexEncode(hasher.finish());
}

std::uint64_t fileSize(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) throw FileError("read the size of", path, error.value());
    return size;
}

}  // namespace brevon::files
