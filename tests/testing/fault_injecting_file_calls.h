#pragma once

// The fault-injecting implementation of the file-calls seam of support/files, for tests of code that saves
// files.

#include <cerrno>
#include <cstddef>
#include <limits>

#include "support/files/files.h"

namespace brevon::files {

// Fails the n-th call (counting from 1) of one kind with `errorNumber`; the others reach the system.
// `maxWriteSize` makes every write a short one, so a failing write can come half-way through the data.
class FaultInjectingFileSystemCalls : public FileSystemCalls {
public:
    enum class Call { open, write, fsync, close, rename, link };

    FaultInjectingFileSystemCalls(Call call, int nth, int errorNumber = EIO);

    std::size_t maxWriteSize = std::numeric_limits<std::size_t>::max();

    int open(const char* path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, std::size_t size) override;
    int fsync(int fd) override;
    int close(int fd) override;
    int rename(const char* from, const char* to) override;
    int link(const char* from, const char* to) override;

    // Calls of the failing kind seen so far.
    int count() const { return count_; }

private:
    bool failNow(Call call);

    Call call_;
    int nth_;
    int errorNumber_;
    int count_ = 0;
};

}  // namespace brevon::files
