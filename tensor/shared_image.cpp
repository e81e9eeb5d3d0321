/*
 * Packs several arrays, each with room to grow along one axis, into one in-memory file and hands
 * out copy-on-write instances of them. The constructor computes a page-aligned region per entry,
 * then writes the sources once through a shared mapping. Each instantiate() call maps the same
 * file privately, so instances share the pages they have not written and never see each other's
 * changes. Regions keep the order of the entries, and so do the returned arrays.
 */
#include "tensor/shared_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "support/error.h"
#include "tensor/internal/array_impl.h"
#include "tensor/ops.h"

namespace tensor {

namespace {

[[noreturn]] void refuse(const std::string& what) {
    throw brevon::Error(brevon::ErrorKind::internal, "shared image: " + what);
}

size_t pageSize() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// Works for any positive multiple, not only powers of two: 5000 to 4096 gives 8192, and 0 stays 0.
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// A mapping of the whole image, unmapped when the last array on it goes.
std::shared_ptr<void> mapImage(int fd, size_t size, int flags) {
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (base == MAP_FAILED) refuse("cannot map " + std::to_string(size) + " bytes: " + std::strerror(errno));
    return std::shared_ptr<void>(base, [size](void* p) { ::munmap(p, size); });
}

// Wraps part of the mapping without copying; the storage is handed the mapping itself, which keeps
// the pages mapped while the array lives.
Array arrayOn(const std::shared_ptr<void>& mapping, size_t offset, size_t bytes, const Shape& shape, Dtype dtype) {
    auto impl = std::make_shared<detail::ArrayImpl>();
    impl->shape = shape;
    impl->strides = detail::rowMajorStrides(shape);
    impl->size = detail::shapeSize(shape);
    impl->dtype = dtype;
    impl->storage = detail::Storage::adoptWritable(static_cast<char*>(mapping.get()) + offset, bytes, mapping);
    return Array(std::move(impl));
}

}  // namespace

SharedImage::SharedImage(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        if (!e.source.valid()) refuse("an entry has no source array");
        const int nd = e.source.ndim();
        // Shape dimensions are int32, so the upper limit keeps the narrowing cast below exact.
        if (e.axis < 0 || e.axis >= nd || e.extent < e.source.shape(e.axis) || e.extent > INT32_MAX)
            refuse("source " + shapeToString(e.source.shape()) + " cannot extend axis " + std::to_string(e.axis) +
                   " to " + std::to_string(e.extent));
        Shape shape = e.source.shape();
        shape[static_cast<size_t>(e.axis)] = static_cast<int32_t>(e.extent);
        const size_t item = itemSize(e.source.dtype());
        // A float32 source [2, 3, 4] extended to 8 on axis 1 gives inner = 16, 2 blocks of 128
        // bytes with 48 used in each, and 256 bytes in all.
        size_t inner = item;
        for (int d = e.axis + 1; d < nd; ++d) inner *= static_cast<size_t>(shape[static_cast<size_t>(d)]);
        int64_t blocks = 1;
        for (int d = 0; d < e.axis; ++d) blocks *= shape[static_cast<size_t>(d)];
        const size_t bytes = detail::shapeSize(shape) * item;
        regions_.push_back({shape, e.source.dtype(), size_, bytes, blocks, inner * static_cast<size_t>(e.extent),
                            inner * static_cast<size_t>(e.source.shape(e.axis))});
        // Every array starts on a page of its own, so a write to one never copies another's data.
        size_ += roundUp(bytes, pageSize());
    }
    // mmap rejects a zero length, so an image of only empty regions gets no file.
    if (size_ == 0) return;
    fd_ = ::memfd_create("brevon-shared-image", MFD_CLOEXEC);
    if (fd_ < 0) refuse(std::string("cannot create the in-memory file: ") + std::strerror(errno));
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        // close() may overwrite errno, so it is saved for the message.
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        refuse("cannot size the in-memory file to " + std::to_string(size_) + " bytes: " + std::strerror(err));
    }
    try {
        // Written through a shared mapping: only the sources' pages are filled, the room stays a hole.
        const auto mapping = mapImage(fd_, size_, MAP_SHARED);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Region& r = regions_[i];
            // A skipped region stays a hole, which reads as zeros.
            if (r.bytes == 0 || entries[i].source.size() == 0) continue;
            Array target = arrayOn(mapping, r.offset, r.bytes, r.shape, r.dtype);
            // Moving the target in leaves no second reference here that would force a copy; the
            // pointer check below confirms the result still lives in the image.
            target =
                sliceUpdate(std::move(target), entries[i].source, Shape(r.shape.size(), 0), entries[i].source.shape());
            if (target.impl()->storage->data() != static_cast<char*>(mapping.get()) + r.offset)
                refuse("the source was not written into the image");
        }
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

SharedImage::~SharedImage() {
    // Mappings outlive the descriptor, so arrays already instantiated stay usable.
    if (fd_ >= 0) ::close(fd_);
}

std::vector<Array> SharedImage::instantiate() const {
    std::vector<Array> out;
    out.reserve(regions_.size());
    const auto mapping = size_ > 0 ? mapImage(fd_, size_, MAP_PRIVATE) : nullptr;
    char* base = static_cast<char*>(mapping.get());
    const size_t page = pageSize();
    for (const Region& r : regions_) {
        if (r.bytes == 0) {
            out.push_back(zeros(r.shape, r.dtype));
            continue;
        }
        // The room past each block's source becomes anonymous memory: writes there would otherwise make
        // the image itself allocate the hole's pages for every instance to come.
        if (r.blockBytes % page == 0) {
            // Rounding up keeps the page holding the source's tail: with 4096-byte pages, 5000
            // used bytes of a 16384-byte block keep 8192 and replace the rest.
            const size_t keep = roundUp(r.usedBytes, page);
            for (int64_t b = 0; b < r.blocks && keep < r.blockBytes; ++b) {
                char* room = base + r.offset + static_cast<size_t>(b) * r.blockBytes + keep;
                // MAP_FIXED swaps the pages inside the existing address range, so the mapping's
                // single munmap releases them too. Fresh anonymous pages read as zeros, just like
                // the hole they replace.
                if (::mmap(room, r.blockBytes - keep, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                           -1, 0) == MAP_FAILED)
                    refuse("cannot map the room of an instance: " + std::string(std::strerror(errno)));
            }
        }
        out.push_back(arrayOn(mapping, r.offset, r.bytes, r.shape, r.dtype));
    }
    return out;
}

}  // namespace tensor
