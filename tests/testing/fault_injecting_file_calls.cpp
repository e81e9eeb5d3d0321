/*
 * Hands file calls on to the real implementation in the base class, except for one chosen call
 * that reports failure. Each override asks failNow() first, which counts the matching calls and
 * sets errno.
 */
#include "tests/testing/fault_injecting_file_calls.h"

#include <algorithm>

namespace brevon::files {

FaultInjectingFileSystemCalls::FaultInjectingFileSystemCalls(Call call, int nth, int errorNumber)
    : call_(call), nth_(nth), errorNumber_(errorNumber) {}

// Other kinds are not counted. With nth 2 the second matching call fails, and the third reaches
// the system again.
bool FaultInjectingFileSystemCalls::failNow(Call call) {
    if (call != call_) return false;
    if (++count_ != nth_) return false;
    errno = errorNumber_;
    return true;
}

int FaultInjectingFileSystemCalls::open(const char* path, int flags, mode_t mode) {
    return failNow(Call::open) ? -1 : FileSystemCalls::open(path, flags, mode);
}

ssize_t FaultInjectingFileSystemCalls::write(int fd, const void* data, std::size_t size) {
    // With maxWriteSize 4 and nth 3, a 10-byte save fails after 8 bytes.
    return failNow(Call::write) ? -1 : FileSystemCalls::write(fd, data, std::min(size, maxWriteSize));
}

int FaultInjectingFileSystemCalls::fsync(int fd) { return failNow(Call::fsync) ? -1 : FileSystemCalls::fsync(fd); }

int FaultInjectingFileSystemCalls::close(int fd) {
    if (failNow(Call::close)) {
        FileSystemCalls::close(fd);  // the descriptor is gone either way, as with a real failing close
        // Set again because the real close may have changed errno.
        errno = errorNumber_;
        return -1;
    }
    return FileSystemCalls::close(fd);
}

int FaultInjectingFileSystemCalls::rename(const char* from, const char* to) {
    return failNow(Call::rename) ? -1 : FileSystemCalls::rename(from, to);
}

int FaultInjectingFileSystemCalls::link(const char* from, const char* to) {
    return failNow(Call::link) ? -1 : FileSystemCalls::link(from, to);
}

}  // namespace brevon::files
