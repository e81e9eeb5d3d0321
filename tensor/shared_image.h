#pragma once

// Arrays written once into an anonymous in-memory file that any number of private instances map: an
// instance shares every page it only reads and gets its own copy of a page on its first write to it.
// Restoring a large saved state (a prompt's key/value caches, say) then costs page-table work and the
// pages the instance writes, not a copy of the whole state.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tensor/array.h"

namespace tensor {

class SharedImage {
public:
    // `source` followed, along `axis`, by room up to `extent` positions that reads as zeros. When each
    // block of the extended array that precedes the room is a whole number of pages, an instance's room is
    // private anonymous memory (the image itself holds only the sources).
    struct Entry {
        Array source;
        int axis = 0;
        int64_t extent = 0;
    };

    // Throws brevon::Error when an entry does not fit or the system refuses the memory.
    explicit SharedImage(const std::vector<Entry>& entries);
    ~SharedImage();
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    // Fresh row-major arrays of the extended shapes; each is the only owner of its buffer, so in-place
    // updates write into the instance's private pages. Thread-safe.
    std::vector<Array> instantiate() const;

private:
    struct Region {
        Shape shape;
        Dtype dtype;
        size_t offset;      // bytes into the image
        size_t bytes;       // of the extended array
        int64_t blocks;     // blocks of the extended axis and the ones after it
        size_t blockBytes;  // extended
        size_t usedBytes;   // of each block, the source's part
    };
    int fd_ = -1;
    size_t size_ = 0;
    std::vector<Region> regions_;
};

}  // namespace tensor
