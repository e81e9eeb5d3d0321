#include "tensor/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace tensor {
namespace {

std::atomic<size_t> gActive{0};
std::atomic<size_t> gPeak{0};
std::atomic<size_t> gMemoryLimit{std::numeric_limits<size_t>::max()};
std::atomic<size_t> gWiredLimit{0};

// Freed blocks by capacity. Small blocks go straight back to malloc, which is fast for them already;
// larger ones are worth keeping: fresh pages cost a fault each, and a decode step allocates and frees the
// same activation sizes (a few KiB) on every layer, which in malloc means splitting and merging free chunks
// (and consolidating its fast bins on every request from 1 KiB up).
constexpr size_t kCachedMinimum = 1024;
constexpr size_t kAlignment = 64;
constexpr size_t kPage = 4096;  // cached capacities are whole pages
// Capacities up to this many pages find their free list by index, larger ones in a tree. A decode step
// allocates and frees a few activation sizes on every op, and each product's weights streaming through
// the caches leave a tree's nodes cold: a miss per level, on the thread that the next op waits for.
constexpr size_t kIndexedPages = 1024;
// Streamed storages from this size up are mappings of their own, aligned to it and advised as transparent
// huge pages: a decode step reads every weight once, and in 4 KiB pages each page costs a translation miss
// and stops the hardware prefetchers at its end (8B 1- and 4-bit decode, two models alternated in one
// process: 1.06x at 8 threads, 1.04-1.09x at 2; 1.7B level). Only storages written whole are: a huge page is
// cleared and resident from its first touch, so a cache's reserved positions would cost memory and time.
constexpr size_t kHugePage = size_t{2} << 20;

// A mapping of `capacity` bytes (whole pages) starting on a huge page boundary, advised as huge pages.
void* mapStreamed(size_t capacity) {
    // A huge page to spare, so that an aligned start lies inside; the spare ends are unmapped.
    void* raw = ::mmap(nullptr, capacity + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<uintptr_t>(raw), end = begin + capacity + kHugePage;
    const uintptr_t start = (begin + kHugePage - 1) / kHugePage * kHugePage;
    if (start > begin) ::munmap(raw, start - begin);
    if (end > start + capacity) ::munmap(reinterpret_cast<void*>(start + capacity), end - start - capacity);
    // Advice only: a kernel without huge pages, or with them switched off, gives 4 KiB pages.
    ::madvise(reinterpret_cast<void*>(start), capacity, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

struct BufferCache {
    // Thread safety: every member is guarded by mutex.
    std::mutex mutex;
    // Per capacity, its free blocks: a capacity's list keeps its storage while empty, so taking and
    // returning blocks of sizes seen before allocates nothing.
    std::vector<std::vector<void*>> indexed = std::vector<std::vector<void*>>(kIndexedPages + 1);  // by pages
    std::map<size_t, std::vector<void*>> blocks;  // capacities beyond kIndexedPages pages
    size_t held = 0;
    size_t limit = size_t{1} << 30;

    std::vector<void*>& listFor(size_t capacity) {
        return capacity / kPage <= kIndexedPages ? indexed[capacity / kPage] : blocks[capacity];
    }
    // The free list of capacity, null where there has been none.
    std::vector<void*>* findList(size_t capacity) {
        if (capacity / kPage <= kIndexedPages) return &indexed[capacity / kPage];
        auto it = blocks.find(capacity);
        return it == blocks.end() ? nullptr : &it->second;
    }
};

BufferCache& cache() {
    static BufferCache* c = new BufferCache();  // never destroyed: arrays may outlive static destructors
    return *c;
}

std::mutex gDeviceMutex;
std::function<DeviceReport()> gReport;
std::function<size_t(size_t)> gWiredSetter;

size_t roundCapacity(size_t bytes) {
    if (bytes < kCachedMinimum) {
        return (bytes + kAlignment - 1) / kAlignment * kAlignment;
    }
    return (bytes + kPage - 1) / kPage * kPage;
}

void* rawAllocate(size_t capacity) {
    if (capacity >= kCachedMinimum) {
        BufferCache& c = cache();
        std::lock_guard lock(c.mutex);
        if (std::vector<void*>* list = c.findList(capacity); list && !list->empty()) {
            void* p = list->back();
            list->pop_back();
            c.held -= capacity;
            return p;
        }
    }
    void* p = std::aligned_alloc(kAlignment, capacity == 0 ? kAlignment : capacity);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

void rawRelease(void* p, size_t capacity) {
    if (capacity >= kCachedMinimum) {
        BufferCache& c = cache();
        std::lock_guard lock(c.mutex);
        if (c.held + capacity <= c.limit) {
            c.listFor(capacity).push_back(p);
            c.held += capacity;
            return;
        }
    }
    std::free(p);
}

// Frees `list`'s blocks (of `capacity` bytes each) while more than the limit is held.
void trimListLocked(BufferCache& c, size_t capacity, std::vector<void*>& list) {
    while (c.held > c.limit && !list.empty()) {
        c.held -= capacity;
        std::free(list.back());
        list.pop_back();
    }
}

void trimCacheLocked(BufferCache& c) {
    // The largest blocks go first.
    for (auto it = c.blocks.rbegin(); c.held > c.limit && it != c.blocks.rend(); ++it)
        trimListLocked(c, it->first, it->second);
    for (size_t pages = kIndexedPages; c.held > c.limit && pages > 0; --pages)
        trimListLocked(c, pages * kPage, c.indexed[pages]);
}

}  // namespace

size_t activeMemory() { return gActive.load(std::memory_order_relaxed); }
size_t peakMemory() { return gPeak.load(std::memory_order_relaxed); }
void resetPeakMemory() { gPeak.store(gActive.load(std::memory_order_relaxed), std::memory_order_relaxed); }

size_t cacheMemory() {
    BufferCache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.held;
}

size_t setCacheLimit(size_t bytes) {
    BufferCache& c = cache();
    std::lock_guard lock(c.mutex);
    size_t old = c.limit;
    c.limit = bytes;
    trimCacheLocked(c);
    return old;
}

void clearCache() {
    BufferCache& c = cache();
    std::lock_guard lock(c.mutex);
    for (auto& [capacity, list] : c.blocks)
        for (void* p : list) std::free(p);
    c.blocks.clear();
    for (std::vector<void*>& list : c.indexed) {
        for (void* p : list) std::free(p);
        list.clear();
    }
    c.held = 0;
}

size_t setMemoryLimit(size_t bytes) { return gMemoryLimit.exchange(bytes); }
size_t memoryLimit() { return gMemoryLimit.load(); }

DeviceReport deviceInfo() {
    std::lock_guard lock(gDeviceMutex);
    return gReport ? gReport() : DeviceReport{};
}

size_t setWiredLimit(size_t bytes) {
    std::function<size_t(size_t)> setter;
    {
        std::lock_guard lock(gDeviceMutex);
        setter = gWiredSetter;
    }
    if (setter) {
        return setter(bytes);
    }
    return gWiredLimit.exchange(bytes);
}

void setDeviceReportForTesting(std::function<DeviceReport()> report) {
    std::lock_guard lock(gDeviceMutex);
    gReport = std::move(report);
}

void setWiredLimitSetterForTesting(std::function<size_t(size_t)> setter) {
    std::lock_guard lock(gDeviceMutex);
    gWiredSetter = std::move(setter);
}

namespace detail {

std::shared_ptr<Storage> Storage::allocate(size_t bytes, bool streamed) {
    // One allocation for the storage and its shared count.
    struct Made : Storage {};
    std::shared_ptr<Storage> s = std::make_shared<Made>();
    s->capacity_ = roundCapacity(bytes);
    s->mapped_ = streamed && s->capacity_ >= kHugePage;
    s->data_ = s->mapped_ ? mapStreamed(s->capacity_) : rawAllocate(s->capacity_);
    s->bytes_ = bytes;
    size_t now = gActive.fetch_add(s->capacity_, std::memory_order_relaxed) + s->capacity_;
    size_t peak = gPeak.load(std::memory_order_relaxed);
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return s;
}

std::shared_ptr<Storage> Storage::borrow(void* data, size_t bytes, std::shared_ptr<const void> keeper,
                                         bool fileMapping) {
    std::shared_ptr<Storage> s(new Storage());
    s->data_ = data;
    s->bytes_ = bytes;
    s->fileMapping_ = fileMapping;
    s->keeper_ = keeper ? std::move(keeper) : std::make_shared<int>(0);
    return s;
}

std::shared_ptr<Storage> Storage::adoptWritable(void* data, size_t bytes, std::shared_ptr<const void> keeper) {
    std::shared_ptr<Storage> s = borrow(data, bytes, std::move(keeper));
    s->writableBorrow_ = true;
    return s;
}

namespace {
std::mutex gDerivedMutex;  // derived data is made rarely (once per weight); one lock serves every storage
}

const void* Storage::derived(FunctionRef<std::shared_ptr<const void>()> make) const {
    // Once made, derived_ no longer changes: every product of the weights reads it without the lock.
    if (derivedMade_.load(std::memory_order_acquire)) return derived_.get();
    std::lock_guard lock(gDerivedMutex);
    if (!derivedMade_.load(std::memory_order_relaxed)) {
        derived_ = make();
        derivedMade_.store(true, std::memory_order_release);
    }
    return derived_.get();
}

void Storage::releasePages() const {
    if (!fileMapping_ || bytes_ == 0) return;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(data_), end = begin + bytes_;
    const uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

Storage::~Storage() {
    if (!keeper_ && data_) {
        gActive.fetch_sub(capacity_, std::memory_order_relaxed);
        if (mapped_)
            ::munmap(data_, capacity_);
        else
            rawRelease(data_, capacity_);
    }
}

}  // namespace detail
}  // namespace tensor
