/*
 * Implements the array handle and the shared state behind it: shape, strides and offset over a
 * reference-counted buffer. Shape, size and dtype are known from the start, while anything that
 * touches strides, offset or data first makes the array ready, which runs a deferred producer.
 * Views share their base's buffer, and writing is allowed only through a handle that owns its
 * buffer alone. Failures are thrown as internal errors through one helper.
 */
#include "tensor/array.h"

#include <cstring>
#include <mutex>
#include <sstream>

#include "support/error.h"
#include "tensor/internal/array_impl.h"
#include "tensor/internal/convert.h"
#include "tensor/ops.h"

namespace tensor {
namespace detail {

namespace {
// One lock serves all deferred arrays. It is recursive because a producer may read another
// deferred array, which enters materialize() again on the same thread.
std::recursive_mutex& materializeMutex() {
    static std::recursive_mutex m;
    return m;
}
}  // namespace

void ArrayImpl::materialize() {
    std::lock_guard lock(materializeMutex());
    // A thread that waited for the lock may find the work already done; without this second look
    // it would call a cleared producer.
    if (ready.load(std::memory_order_acquire)) {
        return;
    }
    // If the producer or a check below throws, ready stays false and the producer is kept, so the
    // next read tries again.
    Array produced = producer();
    if (produced.shape() != shape) {
        fail("deferred array produced shape " + shapeToString(produced.shape()) + ", expected " + shapeToString(shape));
    }
    if (produced.dtype() != dtype) {
        produced = produced.astype(dtype);
    }
    ArrayImpl& src = produced.implRef();
    // The producer may itself return a deferred array, whose buffer exists only after this call.
    src.ensureReady();
    storage = src.storage;
    strides = src.strides;
    offset = src.offset;
    // Dropping the producer releases whatever it captured.
    producer = nullptr;
    // Must come last: a reader that sees true with an acquire load also sees the storage, strides
    // and offset written above.
    ready.store(true, std::memory_order_release);
}

// Works from the last axis back: [2, 3, 4] gives [12, 4, 1]. A 0-d shape gives no strides.
Strides rowMajorStrides(const Shape& shape) {
    Strides s(shape.size());
    int64_t acc = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        s[i] = acc;
        acc *= shape[i];
    }
    return s;
}

// An empty shape counts one element, a scalar; a zero dimension makes the count 0.
size_t shapeSize(const Shape& shape) {
    size_t n = 1;
    for (int32_t d : shape) {
        if (d < 0) {
            fail("negative dimension in shape " + shapeToString(shape));
        }
        n *= static_cast<size_t>(d);
    }
    return n;
}

bool isRowMajor(const Shape& shape, const Strides& strides) {
    int64_t acc = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        // The stride of a length-1 axis is never stepped, so it may hold anything: shape [2, 1, 3]
        // with strides [3, 99, 1] passes. A broadcast axis longer than 1 has stride 0 and fails.
        if (shape[i] != 1 && strides[i] != acc) {
            return false;
        }
        acc *= shape[i];
    }
    return true;
}

Array makeArray(const Shape& shape, Dtype dtype) {
    auto impl = std::make_shared<ArrayImpl>();
    impl->shape = shape;
    impl->size = shapeSize(shape);
    impl->strides = rowMajorStrides(shape);
    impl->dtype = dtype;
    impl->storage = Storage::allocate(impl->size * itemSize(dtype));
    return Array(std::move(impl));
}

// The offset counts from the start of the buffer, not from the base's first element, so callers
// add the base's own offset. They must also keep the view inside the buffer, since nothing here
// checks it.
Array makeView(const Array& base, Shape shape, Strides strides, int64_t offset) {
    ArrayImpl& b = base.implRef();
    b.ensureReady();
    auto impl = std::make_shared<ArrayImpl>();
    impl->size = shapeSize(shape);
    impl->shape = std::move(shape);
    impl->strides = std::move(strides);
    impl->offset = offset;
    impl->dtype = b.dtype;
    impl->storage = b.storage;
    return Array(std::move(impl));
}

// Both counts matter: copied handles share the impl, while views have their own impl but share the
// storage. An array not yet materialised gives false before its storage is touched.
bool uniquelyOwned(const Array& a) {
    const auto& impl = a.impl();
    if (!impl || impl.use_count() != 1 || !impl->ready.load(std::memory_order_acquire)) {
        return false;
    }
    return impl->storage.use_count() == 1 && impl->storage->writable() && impl->offset == 0 &&
           isRowMajor(impl->shape, impl->strides);
}

int normalizeAxis(int axis, int ndim, const char* op) {
    // With ndim 3, axis -1 becomes 2, while -4 becomes -1 and fails. A 0-d array has no valid
    // axis.
    int a = axis < 0 ? axis + ndim : axis;
    if (a < 0 || a >= ndim) {
        fail(std::string(op) + ": axis " + std::to_string(axis) + " is out of range for an array with " +
             std::to_string(ndim) + " dimensions");
    }
    return a;
}

void fail(const std::string& message) { throw brevon::Error(brevon::ErrorKind::internal, message); }

void checkValid(const Array& a, const char* op) {
    if (!a.valid()) {
        fail(std::string(op) + ": empty array handle");
    }
}

void fillFromHost(ArrayImpl& impl, const void* values, Dtype valueDtype, size_t count) {
    convertBuffer(values, valueDtype, impl.bytes(), impl.dtype, count);
}

void readConverted(const std::shared_ptr<ArrayImpl>& handle, Dtype dst, void* out, size_t count) {
    if (!handle) {
        fail("read of an empty array handle");
    }
    ArrayImpl& impl = *handle;
    impl.ensureReady();
    if (count != impl.size) {
        fail("readConverted: element count mismatch");
    }
    // Row-major elements lie next to each other and convert in one pass; other layouts are first
    // gathered into a dense copy, which keeps the dtype.
    if (isRowMajor(impl.shape, impl.strides)) {
        convertBuffer(impl.bytes(), impl.dtype, out, dst, count);
        return;
    }
    Array dense = Array(handle).contiguous();
    convertBuffer(dense.implRef().bytes(), impl.dtype, out, dst, count);
}

}  // namespace detail

using detail::ArrayImpl;

Array::Array() = default;

Array::Array(Shape shape, Dtype dtype, bool weak) {
    impl_ = detail::makeArray(shape, dtype).impl();
    impl_->weak = weak;
}

Array::Array(const void* data, Shape shape, Dtype dtype) : Array(std::move(shape), dtype, false) {
    // Copies raw bytes without conversion, so data must already hold nbytes() bytes of this dtype.
    std::memcpy(impl_->bytes(), data, nbytes());
}

Array Array::deferred(Shape shape, Dtype dtype, std::function<Array()> producer) {
    auto impl = std::make_shared<ArrayImpl>();
    impl->size = detail::shapeSize(shape);
    impl->shape = std::move(shape);
    // Reads impl->shape because the parameter has been moved from. These strides are provisional:
    // materialize() replaces them with those of the produced array.
    impl->strides = detail::rowMajorStrides(impl->shape);
    impl->dtype = dtype;
    impl->producer = std::move(producer);
    impl->ready.store(false, std::memory_order_release);
    return Array(std::move(impl));
}

Array Array::uninitialized(Shape shape, Dtype dtype) { return detail::makeArray(shape, dtype); }

// Rejects an empty handle, which is why methods that call it first can then use impl_ directly.
ArrayImpl& Array::implRef() const {
    if (!impl_) {
        detail::fail("empty array handle");
    }
    return *impl_;
}

const Shape& Array::shape() const { return implRef().shape; }

int32_t Array::shape(int axis) const {
    const Shape& s = shape();
    return s[detail::normalizeAxis(axis, static_cast<int>(s.size()), "shape")];
}

int Array::ndim() const { return static_cast<int>(shape().size()); }
size_t Array::size() const { return implRef().size; }
Dtype Array::dtype() const { return implRef().dtype; }

const Strides& Array::strides() const {
    implRef().ensureReady();
    return impl_->strides;
}

int64_t Array::offset() const {
    implRef().ensureReady();
    return impl_->offset;
}

// Runs the producer of a deferred array through strides(), unlike isMaterialized(), which only
// looks at the flag.
bool Array::isContiguous() const { return detail::isRowMajor(shape(), strides()); }
bool Array::isMaterialized() const { return implRef().ready.load(std::memory_order_acquire); }
bool Array::isWeak() const { return implRef().weak; }

// Both sides are made ready first, since a deferred array has no real buffer to compare before
// that. Views of separate parts of one buffer still give true.
bool Array::sharesStorageWith(const Array& other) const {
    implRef().ensureReady();
    other.implRef().ensureReady();
    return impl_->storage == other.impl_->storage;
}

const void* Array::rawData() const {
    implRef().ensureReady();
    return impl_->bytes();
}

void* Array::mutableRawData() {
    implRef().ensureReady();
    // Checked after ensureReady(), as uniquelyOwned() refuses an unready array. A deferred array
    // still fails here if its producer returned one whose buffer is held elsewhere.
    if (!detail::uniquelyOwned(*this)) {
        detail::fail("mutableData: the array's buffer is shared, read-only or not contiguous");
    }
    return impl_->bytes();
}

Array Array::astype(Dtype dtype, StreamOrDevice s) const { return tensor::astype(*this, dtype, s); }
Array Array::contiguous(StreamOrDevice s) const { return tensor::contiguous(*this, s); }

void Array::checkCount(size_t count) const {
    if (count != size()) {
        detail::fail(std::to_string(count) + " values do not fill an array of shape " + shapeToString(shape()));
    }
}

// Compares sizes, not types: reading a float32 array as int32_t passes.
void Array::checkItemSize(size_t size) const {
    if (size != itemsize()) {
        detail::fail("data: element size " + std::to_string(size) + " does not match dtype " +
                     std::string(dtypeName(dtype())));
    }
}

// The rank does not matter: [1, 1] passes, while [0] and [2] fail.
void Array::checkSingleElement() const {
    if (size() != 1) {
        detail::fail("item: array of shape " + shapeToString(shape()) + " does not hold exactly one element");
    }
}

// A 0-d shape prints as "[]".
std::string shapeToString(const Shape& shape) {
    std::ostringstream out;
    out << '[';
    for (size_t i = 0; i < shape.size(); ++i) {
        out << (i ? ", " : "") << shape[i];
    }
    out << ']';
    return out.str();
}

}  // namespace tensor
