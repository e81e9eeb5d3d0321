#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tensor/function_ref.h"

namespace tensor {

// Byte counters of the array allocator. Active memory counts live array buffers that the allocator owns
// (memory-mapped files are not counted); the peak is the largest active value since the last reset.
// Thread safety: all functions may be called from any thread.
size_t activeMemory();
size_t peakMemory();
void resetPeakMemory();

// Freed buffers are kept for reuse up to the cache limit (bytes); cacheMemory() is what is held now.
size_t cacheMemory();
size_t setCacheLimit(size_t bytes);  // returns the previous limit
void clearCache();

// A recorded limit that callers may read back; the CPU allocator does not refuse allocations above it.
size_t setMemoryLimit(size_t bytes);  // returns the previous limit
size_t memoryLimit();

// What the machine reports about a device with wired memory. The CPU has none: type "cpu" and a
// recommended working set of 0. Tests inject another report and a limit setter.
struct DeviceReport {
    std::string type = "cpu";
    size_t maxRecommendedWorkingSetSize = 0;
};
DeviceReport deviceInfo();

// Sets the wired-memory limit; returns the previous limit or throws std::runtime_error when the device
// refuses, leaving the limit unchanged. On the CPU there is nothing to wire: the call records the value.
size_t setWiredLimit(size_t bytes);

// Test seams: replace the device report and the limit setter (an empty function restores the default).
void setDeviceReportForTesting(std::function<DeviceReport()> report);
void setWiredLimitSetterForTesting(std::function<size_t(size_t)> setter);

namespace detail {

// A block of array memory: owned by the allocator (counted, cached on release) or borrowed from another
// owner such as a file mapping (kept alive by `keeper`; never written to, unless adopted as writable: a
// private copy-on-write mapping that this storage alone uses).
class Storage {
public:
    // streamed: bytes written once and then read whole, again and again (a copy of weights): from 2 MiB up
    // they are a mapping of their own, aligned and advised as transparent huge pages, never cached on release.
    static std::shared_ptr<Storage> allocate(size_t bytes, bool streamed = false);
    // fileMapping: the bytes are a read-only mapping of a file (see releasePages).
    static std::shared_ptr<Storage> borrow(void* data, size_t bytes, std::shared_ptr<const void> keeper,
                                           bool fileMapping = false);
    static std::shared_ptr<Storage> adoptWritable(void* data, size_t bytes, std::shared_ptr<const void> keeper);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    void* data() const { return data_; }
    size_t bytes() const { return bytes_; }
    bool writable() const { return !keeper_ || writableBorrow_; }
    bool fileMapping() const { return fileMapping_; }

    // Data derived from these bytes (a kernel's own layout of them), made by `make` on the first request
    // and kept as long as the storage; a null result is kept too. Thread-safe: concurrent first requests
    // wait for one `make`. The pointer is valid while the storage lives: the products of a decode step ask
    // for it every time, and copying the owner's count (a locked add) was most of what the ask cost.
    const void* derived(FunctionRef<std::shared_ptr<const void>()> make) const;
    // Gives the resident pages that lie wholly inside a read-only file mapping's bytes back to the system:
    // a later read finds the file's bytes again. Does nothing for any other storage.
    void releasePages() const;

private:
    Storage() = default;
    void* data_ = nullptr;
    size_t bytes_ = 0;
    size_t capacity_ = 0;
    std::shared_ptr<const void> keeper_;
    bool writableBorrow_ = false;
    bool fileMapping_ = false;
    bool mapped_ = false;  // allocated as a mapping of its own (streamed)
    mutable std::shared_ptr<const void> derived_;
    mutable std::atomic<bool> derivedMade_{false};  // set once derived_ holds its final value
};

}  // namespace detail
}  // namespace tensor
