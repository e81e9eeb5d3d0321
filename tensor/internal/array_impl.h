#pragma once

// Internal representation of arrays and helpers shared by the op implementations.

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "tensor/array.h"
#include "tensor/memory.h"

namespace tensor::detail {

struct ArrayImpl {
    Shape shape;
    Strides strides;
    int64_t offset = 0;
    size_t size = 0;
    Dtype dtype = Dtype::float32;
    bool weak = false;
    std::shared_ptr<Storage> storage;
    std::function<Array()> producer;  // set while deferred
    std::atomic<bool> ready{true};

    void materialize();  // runs the producer once (thread-safe)
    void ensureReady() {
        if (!ready.load(std::memory_order_acquire)) [[unlikely]] {
            materialize();
        }
    }
    char* bytes() const { return static_cast<char*>(storage->data()) + offset * static_cast<int64_t>(itemSize(dtype)); }
};

Strides rowMajorStrides(const Shape& shape);
size_t shapeSize(const Shape& shape);  // throws on negative extents
bool isRowMajor(const Shape& shape, const Strides& strides);

// A fresh contiguous array.
Array makeArray(const Shape& shape, Dtype dtype);
// A view of base's buffer with another layout (base materialised first).
Array makeView(const Array& base, Shape shape, Strides strides, int64_t offset);

template <class T>
T* outData(Array& a) {
    return reinterpret_cast<T*>(a.implRef().bytes());
}
template <class T>
const T* inData(const Array& a) {
    ArrayImpl& impl = a.implRef();
    impl.ensureReady();
    return reinterpret_cast<const T*>(impl.bytes());
}

// True when a's buffer is owned by a alone, writable, and a covers it contiguously from the start: an op
// holding the only reference may then write into it.
bool uniquelyOwned(const Array& a);

int normalizeAxis(int axis, int ndim, const char* op);
[[noreturn]] void fail(const std::string& message);
void checkValid(const Array& a, const char* op);

}  // namespace tensor::detail
