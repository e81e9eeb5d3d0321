#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tensor/dtype.h"

namespace tensor {

using Shape = std::vector<int32_t>;
using Strides = std::vector<int64_t>;  // in elements
using Axes = std::vector<int>;

// The core runs every op on the CPU, eagerly. Ops take a trailing StreamOrDevice for the shape of the
// API; it is accepted and ignored.
struct Device {
    enum class Type { cpu, gpu };
    Type type = Type::cpu;
};
struct Stream {
    Device device;
};
struct StreamOrDevice {
    StreamOrDevice() = default;
    StreamOrDevice(Device) {}  // NOLINT: implicit, any device or stream is accepted
    StreamOrDevice(Stream) {}  // NOLINT
};
inline Device defaultDevice() { return Device{}; }
inline Stream defaultStream() { return Stream{}; }

// The C++ host types that convert to array elements.
template <class T>
concept HostScalar = std::is_arithmetic_v<T> || std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;

template <HostScalar T>
constexpr Dtype hostDtype() {
    if constexpr (std::is_same_v<T, bool>) {
        return Dtype::bool_;
    } else if constexpr (std::is_same_v<T, float16_t>) {
        return Dtype::float16;
    } else if constexpr (std::is_same_v<T, bfloat16_t>) {
        return Dtype::bfloat16;
    } else if constexpr (std::is_floating_point_v<T>) {
        return sizeof(T) == 4 ? Dtype::float32 : Dtype::float64;
    } else if constexpr (std::is_signed_v<T>) {
        return sizeof(T) == 1   ? Dtype::int8
               : sizeof(T) == 2 ? Dtype::int16
               : sizeof(T) == 4 ? Dtype::int32
                                : Dtype::int64;
    } else {
        return sizeof(T) == 1   ? Dtype::uint8
               : sizeof(T) == 2 ? Dtype::uint16
               : sizeof(T) == 4 ? Dtype::uint32
                                : Dtype::uint64;
    }
}

namespace detail {
struct ArrayImpl;
void fillFromHost(ArrayImpl& impl, const void* values, Dtype valueDtype, size_t count);
void readConverted(const std::shared_ptr<ArrayImpl>& impl, Dtype dst, void* out, size_t count);
}  // namespace detail

// An n-dimensional array: a ref-counted handle. Copying an Array shares its buffer; no operation ever
// changes the contents another handle sees (writes copy first unless the buffer is uniquely owned).
// Arrays are strided views (shape, strides, offset) over a buffer, so slices, transposes, broadcasts and
// reshapes of contiguous data cost no copy. A deferred array has a shape, a dtype and a producer that runs
// on first read of its data; replacing it before then never computes it.
//
// Thread safety: an Array may be read from many threads at once (including the first read of a deferred
// array); a single handle variable must not be assigned while others read it.
class Array {
public:
    Array();  // an empty handle (valid() is false); ops reject it

    // A host scalar becomes a weakly typed 0-d array: in a binary op it takes the other operand's dtype
    // (float32 against integers for a floating-point scalar). Weakness is lost by every op and by astype.
    template <HostScalar T>
    Array(T value)  // NOLINT: implicit, so that `x * 0.5` and `maximum(x, 0)` read naturally
        : Array(Shape{}, hostDtype<T>(), true) {
        detail::fillFromHost(*impl_, &value, hostDtype<T>(), 1);
    }
    // A strongly typed 0-d array.
    template <HostScalar T>
    Array(T value, Dtype dtype) : Array(Shape{}, dtype, false) {
        detail::fillFromHost(*impl_, &value, hostDtype<T>(), 1);
    }
    // Values in row-major order, converted to dtype (default: the element type of the vector).
    template <HostScalar T>
    Array(const std::vector<T>& values, Shape shape, Dtype dtype = hostDtype<T>())
        : Array(std::move(shape), dtype, false) {
        checkCount(values.size());
        if constexpr (std::is_same_v<T, bool>) {
            std::vector<uint8_t> bytes(values.begin(), values.end());
            detail::fillFromHost(*impl_, bytes.data(), Dtype::bool_, bytes.size());
        } else {
            detail::fillFromHost(*impl_, values.data(), hostDtype<T>(), values.size());
        }
    }
    template <HostScalar T>
    Array(std::initializer_list<T> values, Shape shape, Dtype dtype = hostDtype<T>())
        : Array(std::vector<T>(values), std::move(shape), dtype) {}
    // Copies count = product(shape) elements of dtype from data.
    Array(const void* data, Shape shape, Dtype dtype);

    // An array whose contents are computed by producer on first read (producer must return an array of
    // this shape; a different dtype is converted).
    static Array deferred(Shape shape, Dtype dtype, std::function<Array()> producer);
    // A fresh contiguous array with unspecified contents, for kernels that fill every element.
    static Array uninitialized(Shape shape, Dtype dtype);

    bool valid() const { return impl_ != nullptr; }
    const Shape& shape() const;
    int32_t shape(int axis) const;  // negative axes count from the end
    int32_t dim(int axis) const { return shape(axis); }
    int ndim() const;
    size_t size() const;
    Dtype dtype() const;
    size_t itemsize() const { return itemSize(dtype()); }
    size_t nbytes() const { return size() * itemsize(); }
    const Strides& strides() const;  // materialises a deferred array
    int64_t offset() const;          // element offset of [0, ..., 0] in the buffer
    bool isContiguous() const;       // row-major over its elements (broadcast or strided views are not)
    bool isMaterialized() const;
    bool isWeak() const;
    bool sharesStorageWith(const Array& other) const;

    // Pointer to element [0, ..., 0]; with strides() it addresses every element. T must match itemsize.
    template <class T>
    const T* data() const {
        checkItemSize(sizeof(T));
        return static_cast<const T*>(rawData());
    }
    const void* rawData() const;
    // Writable pointer for a kernel filling a fresh array (from uninitialized()): the array must be
    // contiguous and its buffer owned by this handle alone.
    template <class T>
    T* mutableData() {
        checkItemSize(sizeof(T));
        return static_cast<T*>(mutableRawData());
    }
    void* mutableRawData();

    // The single element converted to T (any dtype to any host type, values cast like static_cast).
    template <HostScalar T>
    T item() const {
        checkSingleElement();
        if constexpr (std::is_same_v<T, bool>) {
            uint8_t v = 0;
            detail::readConverted(impl_, Dtype::bool_, &v, 1);
            return v != 0;
        } else {
            T v{};
            detail::readConverted(impl_, hostDtype<T>(), &v, 1);
            return v;
        }
    }
    // Every element in row-major order, converted to T.
    template <HostScalar T>
    std::vector<T> toVector() const {
        if constexpr (std::is_same_v<T, bool>) {
            std::vector<uint8_t> bytes(size());
            detail::readConverted(impl_, Dtype::bool_, bytes.data(), bytes.size());
            return std::vector<bool>(bytes.begin(), bytes.end());
        } else {
            std::vector<T> v(size());
            detail::readConverted(impl_, hostDtype<T>(), v.data(), v.size());
            return v;
        }
    }

    Array astype(Dtype dtype, StreamOrDevice s = {}) const;
    Array contiguous(StreamOrDevice s = {}) const;

    // Internal access for the op implementations.
    explicit Array(std::shared_ptr<detail::ArrayImpl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<detail::ArrayImpl>& impl() const { return impl_; }
    detail::ArrayImpl& implRef() const;

private:
    Array(Shape shape, Dtype dtype, bool weak);
    void checkCount(size_t count) const;
    void checkItemSize(size_t size) const;
    void checkSingleElement() const;

    std::shared_ptr<detail::ArrayImpl> impl_;
};

// "[2, 3, 4]"
std::string shapeToString(const Shape& shape);

}  // namespace tensor
