#include "tensor/quantized.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error.h"
#include "tensor/fast.h"
#include "tensor/internal/array_impl.h"
#include "tensor/kernels/array_bridge.h"
#include "tensor/memory.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {

using kernels::Elem;
using kernels::elemOf;
using kernels::QuantFormat;

QuantMode quantModeFromName(std::string_view name) {
    for (QuantMode m : {QuantMode::affine, QuantMode::mxfp4, QuantMode::mxfp8, QuantMode::nvfp4})
        if (name == kernels::quantModeName(m)) return m;
    throw brevon::Error(brevon::ErrorKind::internal, "unknown quantization mode \"" + std::string(name) + "\"");
}

namespace {

brevon::Error error(const char* op, const std::string& what) {
    return brevon::Error(brevon::ErrorKind::internal, std::string(op) + ": " + what);
}

QuantFormat formatOf(int groupSize, int bits, QuantMode mode) {
    QuantFormat f{mode, bits, groupSize};
    kernels::checkFormat(f);
    return f;
}

// True when every matrix (the last two axes) has contiguous rows; batch strides may be anything.
bool rowsContiguous(const Array& a) {
    const int nd = a.ndim();
    if (nd == 0) return true;
    const Strides& st = a.strides();
    if (a.shape(-1) > 1 && st.back() != 1) return false;
    if (nd >= 2 && a.shape(-2) > 1 && st[static_cast<size_t>(nd - 2)] != a.shape(-1)) return false;
    return true;
}

Array withContiguousRows(const Array& a) { return rowsContiguous(a) ? a : a.contiguous(); }

// The packed weights with their scales and biases, checked against each other and the format.
struct Packed {
    Array wq, scales;
    std::optional<Array> biases;
    QuantFormat format;
    int64_t cols = 0;  // logical columns
};

Packed checkPacked(const Array& wq, const Array& scales, const std::optional<Array>& biases, int groupSize, int bits,
                   QuantMode mode, const char* op) {
    Packed p;
    p.format = formatOf(groupSize, bits, mode);
    if (wq.dtype() != Dtype::uint32 || wq.ndim() == 0)
        throw error(op, "packed weights must be uint32 with at least one axis, got " +
                            std::string(dtypeName(wq.dtype())) + " " + shapeToString(wq.shape()));
    p.cols = static_cast<int64_t>(wq.shape(-1)) * 32 / bits;
    if (p.cols % groupSize != 0)
        throw error(op, "packed last axis " + std::to_string(wq.shape(-1)) + " does not hold whole groups of " +
                            std::to_string(groupSize) + " at " + std::to_string(bits) + " bits");
    Shape want = wq.shape();
    want.back() = static_cast<int32_t>(p.cols / groupSize);
    if (scales.shape() != want)
        throw error(op, "scales have shape " + shapeToString(scales.shape()) + ", expected " + shapeToString(want));
    if (mode == QuantMode::affine) {
        if (!biases) throw error(op, "affine quantization needs biases");
        if (biases->shape() != want)
            throw error(op,
                        "biases have shape " + shapeToString(biases->shape()) + ", expected " + shapeToString(want));
        p.scales = kernels::kernelFloat(scales, op);
        p.biases = biases->dtype() == p.scales.dtype() ? *biases : biases->astype(p.scales.dtype());
        p.biases = withContiguousRows(*p.biases);
    } else {
        if (biases) throw error(op, std::string("mode ") + kernels::quantModeName(mode) + " has no biases");
        if (scales.dtype() != Dtype::uint8)
            throw error(op, std::string("mode ") + kernels::quantModeName(mode) + " needs uint8 scales, got " +
                                std::string(dtypeName(scales.dtype())));
        p.scales = scales;
    }
    p.wq = withContiguousRows(wq);
    p.scales = withContiguousRows(p.scales);
    return p;
}

// Element offsets of each batch position of `outBatch` into operand a (whose last `trailing` axes are
// not batch axes), broadcasting size-1 and missing axes.
std::vector<int64_t> batchOffsets(const Shape& outBatch, const Array& a, int trailing) {
    const int nb = static_cast<int>(outBatch.size());
    const int ab = a.ndim() - trailing;
    int64_t count = 1;
    for (int32_t d : outBatch) count *= d;
    std::vector<int64_t> out(static_cast<size_t>(count), 0);
    std::vector<int64_t> stride(static_cast<size_t>(nb), 0);
    for (int d = 0; d < nb; ++d) {
        const int ad = d - (nb - ab);
        if (ad >= 0 && a.shape(ad) != 1) stride[static_cast<size_t>(d)] = a.strides()[static_cast<size_t>(ad)];
    }
    for (int64_t i = 0; i < count; ++i) {
        int64_t rem = i, off = 0;
        for (int d = nb - 1; d >= 0; --d) {
            off += (rem % outBatch[static_cast<size_t>(d)]) * stride[static_cast<size_t>(d)];
            rem /= outBatch[static_cast<size_t>(d)];
        }
        out[static_cast<size_t>(i)] = off;
    }
    return out;
}

// A copy of a whole array mapped from a file (`bytes` long, written by write(out)), made on first use and kept
// with the array's storage, in a streamed storage (huge pages, which the file's are not): in a layout the
// active table product reads, or (`plain`) the same bytes. The file's pages are given back, so the data
// stays in memory once. Null where the array is not such a mapping or has another size, or where its
// storage holds the other kind of copy.
template <class Write>
const void* laidOutCopy(const Array& source, const kernels::QMatrix& m, size_t bytes, Write&& write,
                        bool plain = false) {
    if (bytes == 0) return nullptr;
    const auto& impl = source.impl();
    if (!impl || !impl->storage || impl->offset != 0 || !impl->storage->fileMapping() ||
        impl->storage->bytes() != bytes)
        return nullptr;
    // The layout depends on the matrix's shape: a view of the same bytes as another shape reads none.
    struct LaidOut {
        std::shared_ptr<detail::Storage> data;
        int64_t rows, cols;
        bool plain;
    };
    const void* made = impl->storage->derived([&]() -> std::shared_ptr<const void> {
        auto out = std::make_shared<LaidOut>(LaidOut{nullptr, m.rows, m.cols, plain});
        try {
            out->data = detail::Storage::allocate(bytes, true);
        } catch (const std::bad_alloc&) {
            return nullptr;  // no room for a copy: the kernels read the array itself, as without one
        }
        write(out->data->data());
        impl->storage->releasePages();
        return out;
    });
    const auto* copy = static_cast<const LaidOut*>(made);
    if (!copy || copy->rows != m.rows || copy->cols != m.cols || copy->plain != plain) return nullptr;
    return copy->data->data();
}

// The packed weights in their block layout (kernels::writeLutLayout), and their scales and biases in the same
// block order (kernels::writeLutScales, kernels::writeLutBiases).
const uint8_t* laidOutWeights(const Array& wq, const kernels::QMatrix& m) {
    return static_cast<const uint8_t*>(laidOutCopy(
        wq, m, kernels::lutLayoutBytes(m), [&](void* out) { kernels::writeLutLayout(m, static_cast<uint8_t*>(out)); }));
}
const uint16_t* laidOutScales(const Array& scales, const kernels::QMatrix& m) {
    return static_cast<const uint16_t*>(laidOutCopy(scales, m, kernels::lutScalesBytes(m), [&](void* out) {
        kernels::writeLutScales(m, static_cast<uint16_t*>(out));
    }));
}
const uint16_t* laidOutBiases(const Array& biases, const kernels::QMatrix& m) {
    return static_cast<const uint16_t*>(laidOutCopy(biases, m, kernels::lutBiasesBytes(m), [&](void* out) {
        kernels::writeLutBiases(m, static_cast<uint16_t*>(out));
    }));
}

// The bytes of a quantized part mapped from a file, in memory of the process (laidOutCopy), where the part's
// storage is exactly the `bytes` that matrix m reads: a stack of matrices (a layer's experts, say) stays
// where it is, since only its first would read the copy.
const void* residentCopy(const Array& part, const kernels::QMatrix& m, size_t bytes) {
    const auto& impl = part.impl();
    if (!impl || !impl->storage) return nullptr;
    const auto* from = static_cast<const char*>(impl->storage->data());
    return laidOutCopy(
        part, m, bytes,
        [&](void* out) {
            constexpr size_t kBlock = size_t{4} << 20;
            const auto blocks = static_cast<int64_t>((bytes + kBlock - 1) / kBlock);
            parallelFor(0, blocks, 1, [&](int64_t b0, int64_t b1) {
                const size_t at = static_cast<size_t>(b0) * kBlock;
                std::memcpy(static_cast<char*>(out) + at, from + at,
                            std::min(bytes, static_cast<size_t>(b1) * kBlock) - at);
            });
        },
        true);
}

kernels::QMatrix matrixAt(const Packed& p, int64_t wOff, int64_t sOff, int64_t bOff, int64_t rows, int64_t cols) {
    kernels::QMatrix m;
    m.packed = p.wq.data<uint32_t>() + wOff;
    const size_t sItem = itemSize(p.scales.dtype());
    m.scales = static_cast<const char*>(p.scales.rawData()) + sOff * static_cast<int64_t>(sItem);
    m.biases = p.biases ? static_cast<const char*>(p.biases->rawData()) + bOff * static_cast<int64_t>(sItem) : nullptr;
    m.scaleType = elemOf(p.scales.dtype(), "quantized");
    m.format = p.format;
    m.rows = rows;
    m.cols = cols;
    if (wOff == 0) m.lutPacked = laidOutWeights(p.wq, m);
    m.lutWords = m.lutPacked && kernels::activeIsa() == kernels::Isa::avx512;
    if (m.lutPacked && sOff == 0) m.lutScales = laidOutScales(p.scales, m);
    if (m.lutScales && p.biases && bOff == 0) m.lutBiases = laidOutBiases(*p.biases, m);
    // What the kernels read as it is, they read from copies in the process's memory.
    const auto groups = static_cast<size_t>(rows * m.groupsPerRow());
    if (!m.lutPacked && wOff == 0)
        if (const void* copy = residentCopy(p.wq, m, static_cast<size_t>(rows * cols * p.format.bits / 8)))
            m.packed = static_cast<const uint32_t*>(copy);
    if (!m.lutScales && sOff == 0)
        if (const void* copy = residentCopy(p.scales, m, groups * sItem)) m.scales = copy;
    if (!m.lutBiases && p.biases && bOff == 0)
        if (const void* copy = residentCopy(*p.biases, m, groups * sItem)) m.biases = copy;
    return m;
}

Dtype productDtype(const Array& x, const Packed& p) {
    return p.format.mode == QuantMode::affine ? promoteTypes(x.dtype(), p.scales.dtype()) : x.dtype();
}

// x as float32 with contiguous rows.
Array floatRows(const Array& x, const char* op) {
    if (!isFloating(x.dtype())) throw error(op, "x must be floating point, got " + std::string(dtypeName(x.dtype())));
    return withContiguousRows(x.dtype() == Dtype::float32 ? x : x.astype(Dtype::float32));
}

// Float32 rows that a product needs only while it runs (a half input's float copy, a half result's rows
// before they are narrowed), up to kScratchFloats of them, come from one buffer per thread instead of arrays
// made and freed by every product of a decode step (0.6B and 1.7B 1-bit decode at 8 threads: the caller's
// time between regions 0.90-0.91 of what it was). Larger ones (a prompt's) stay arrays, so that a prompt does
// not leave its working memory held. A product takes the buffer once: nothing it runs takes it again on the
// same thread.
constexpr int64_t kScratchFloats = int64_t{1} << 18;

// The calling thread's buffer of kScratchFloats, or nullptr when `floats` is more.
float* productScratch(int64_t floats) {
    if (floats > kScratchFloats) return nullptr;
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    thread_local const std::unique_ptr<float, Free> buffer(
        static_cast<float*>(std::aligned_alloc(64, kScratchFloats * sizeof(float))));
    if (!buffer) throw std::bad_alloc();
    return buffer.get();
}

// Floats that `n` take in the scratch: whole 64-byte lines, so that every part starts on one.
int64_t scratchSpan(int64_t n) { return (n + 15) / 16 * 16; }

// Float32 rows of n floats each from `scratch` at `at` (advanced past them, 64-byte aligned), or a new array
// holding them.
struct FloatRows {
    float* data = nullptr;
    std::optional<Array> held;
};
FloatRows floatBuffer(const Shape& shape, float* scratch, int64_t& at) {
    if (!scratch) {
        FloatRows r{nullptr, Array::uninitialized(shape, Dtype::float32)};
        r.data = r.held->mutableData<float>();
        return r;
    }
    int64_t n = 1;
    for (int32_t d : shape) n *= d;
    float* p = scratch + at;
    at += scratchSpan(n);
    return {p, std::nullopt};
}

// Floats a product of `rows` input rows of K takes from the scratch: the input's float rows (for a half x)
// and the rows of each half result of the given width (0 for a float32 result).
int64_t scratchFloats(int64_t rows, int64_t K, bool halfInput, std::span<const int64_t> halfOutputs) {
    int64_t n = halfInput ? scratchSpan(rows * K) : 0;
    for (int64_t N : halfOutputs) n += scratchSpan(rows * N);
    return n;
}

// x for a product of contiguous rows: float32 as it is, or a half x left to the product to convert into new
// float rows (QmmTask::xHalf), which its threads then do as they prepare the input.
struct ProductInput {
    const float* rows = nullptr;  // float32, contiguous
    std::optional<Array> held;    // what holds them: x, its float32 copy, or the new rows
    std::optional<Array> half;    // the half x that fills them
    void attach(kernels::QmmTask& task) const {
        if (!half) return;
        task.xHalf = half->rawData();
        task.xType = kernels::elemOf(half->dtype(), "quantizedMatmul");
    }
};

bool isHalf(Dtype t) { return t == Dtype::bfloat16 || t == Dtype::float16; }

ProductInput productInput(const Array& x, const char* op, float* scratch, int64_t& at) {
    if (isHalf(x.dtype())) {
        FloatRows rows = floatBuffer(x.shape(), scratch, at);
        return {rows.data, std::move(rows.held), x.contiguous()};
    }
    Array rows = floatRows(x, op).contiguous();
    const float* data = rows.data<float>();
    return {data, std::move(rows), std::nullopt};
}

Array finish(Array out, Dtype want) { return out.dtype() == want ? out : out.astype(want); }

// The result of a product that wants a half dtype, written by the kernel's threads as they finish their
// rows (QmmTask::out); float32 results are y itself.
std::optional<Array> halfResult(const Shape& shape, Dtype want, kernels::QmmTask& task) {
    if (!isHalf(want)) return std::nullopt;
    Array out = Array::uninitialized(shape, want);
    task.out = out.mutableRawData();
    task.outType = kernels::elemOf(want, "quantizedMatmul");
    task.ldo = shape.back();
    return out;
}

// Throws unless x's last axis holds the K inputs of packed weights wq.
void checkInputs(const Array& x, int64_t K, const Array& wq, const char* op) {
    if (x.shape(-1) != K)
        throw error(op, "x has shape " + shapeToString(x.shape()) + " but the weights take " + std::to_string(K) +
                            " inputs (packed " + shapeToString(wq.shape()) + ")");
}

// x [..., K] times a 2-D packed weight whose kernel view is m.
Array matrixProduct(const Array& x, const Packed& p, const kernels::QMatrix& m, bool transpose, const char* op) {
    const int64_t K = transpose ? p.cols : m.rows, N = transpose ? m.rows : p.cols;
    Shape outShape = x.shape();
    outShape.back() = static_cast<int32_t>(N);
    const Dtype want = productDtype(x, p);
    const int64_t rows = static_cast<int64_t>(x.size()) / K;
    if (rows == 0) return finish(Array::uninitialized(outShape, Dtype::float32), want);
    const int64_t halfOut = isHalf(want) ? N : 0;
    float* scratch = productScratch(scratchFloats(rows, K, isHalf(x.dtype()), {&halfOut, 1}));
    int64_t at = 0;
    const ProductInput in = productInput(x, op, scratch, at);
    // A half result's float rows are the kernel's alone; a float32 result is y itself.
    FloatRows y = isHalf(want) ? floatBuffer(outShape, scratch, at) : floatBuffer(outShape, nullptr, at);
    kernels::QmmTask task{in.rows, rows, K, m, y.data, N};
    in.attach(task);
    const std::optional<Array> half = halfResult(outShape, want, task);
    kernels::quantizedMatmul({&task, 1}, transpose);
    return half ? *half : finish(*y.held, want);
}

// One x by several 2-D packed weights whose kernel views are m (transposed products).
std::vector<Array> sharedProducts(const Array& x, std::span<const Packed* const> packed,
                                  std::span<const kernels::QMatrix> m, const char* op) {
    const int64_t K = x.shape(-1);
    const int64_t rows = static_cast<int64_t>(x.size()) / std::max<int64_t>(K, 1);
    std::vector<Array> outs;
    outs.reserve(packed.size());
    if (rows == 0) {
        for (size_t i = 0; i < packed.size(); ++i) {
            Shape shape = x.shape();
            shape.back() = static_cast<int32_t>(m[i].rows);
            outs.push_back(finish(Array::uninitialized(shape, Dtype::float32), productDtype(x, *packed[i])));
        }
        return outs;
    }
    std::vector<int64_t> halfOutputs;
    halfOutputs.reserve(packed.size());
    for (size_t i = 0; i < packed.size(); ++i)
        halfOutputs.push_back(isHalf(productDtype(x, *packed[i])) ? m[i].rows : 0);
    float* scratch = productScratch(scratchFloats(rows, K, isHalf(x.dtype()), halfOutputs));
    int64_t at = 0;
    const ProductInput in = productInput(x, op, scratch, at);
    std::vector<FloatRows> ys;
    std::vector<std::optional<Array>> halves;
    std::vector<kernels::QmmTask> tasks;
    ys.reserve(packed.size());
    halves.reserve(packed.size());
    tasks.reserve(packed.size());
    for (size_t i = 0; i < packed.size(); ++i) {
        const int64_t N = m[i].rows;
        Shape shape = x.shape();
        shape.back() = static_cast<int32_t>(N);
        const Dtype want = productDtype(x, *packed[i]);
        ys.push_back(floatBuffer(shape, isHalf(want) ? scratch : nullptr, at));
        tasks.push_back({in.rows, rows, K, m[i], ys.back().data, N});
        in.attach(tasks.back());
        halves.push_back(halfResult(shape, want, tasks.back()));
    }
    kernels::quantizedMatmul(tasks, true);
    for (size_t i = 0; i < packed.size(); ++i)
        outs.push_back(halves[i] ? *halves[i] : finish(*ys[i].held, productDtype(x, *packed[i])));
    return outs;
}

// down(siluMultiply(gate, up)) for a 2-D packed weight whose kernel view is m (transposed).
Array gatedProduct(const Array& gate, const Array& up, const Packed& p, const kernels::QMatrix& m, const char* op) {
    const int64_t K = p.cols, N = m.rows;
    checkInputs(gate, K, p.wq, op);
    Shape outShape = gate.shape();
    outShape.back() = static_cast<int32_t>(N);
    const Dtype want = productDtype(gate, p);
    const int64_t rows = static_cast<int64_t>(gate.size()) / K;
    if (rows == 0) return finish(Array::uninitialized(outShape, Dtype::float32), want);
    const Array g = gate.contiguous(), u = up.contiguous();
    const int64_t halfOut = isHalf(want) ? N : 0;
    float* scratch = productScratch(scratchFloats(rows, K, true, {&halfOut, 1}));
    int64_t at = 0;
    const FloatRows x = floatBuffer(gate.shape(), scratch, at);
    FloatRows y = floatBuffer(outShape, isHalf(want) ? scratch : nullptr, at);
    kernels::QmmTask task{x.data, rows, K, m, y.data, N};
    task.xHalf = u.rawData();
    task.xGate = g.rawData();
    task.xType = kernels::elemOf(gate.dtype(), op);
    const std::optional<Array> half = halfResult(outShape, want, task);
    kernels::quantizedMatmul({&task, 1}, true);
    return half ? *half : finish(*y.held, want);
}

// Whether quantizedMatmulGated can make the gated input inside the product.
bool gatedInPlace(const Array& gate, const Array& up) {
    return !detail::recording() && gate.shape() == up.shape() && gate.dtype() == up.dtype() && gate.ndim() > 0 &&
           isFloating(gate.dtype()) && kernels::hasKernelElem(gate.dtype());
}

}  // namespace

// The arrays it was made from (held: its identity, and what the view reads), checked, and their kernel view.
class PreparedQuantized {
public:
    QuantizedWeight source;
    Packed packed;
    kernels::QMatrix matrix;
    int groupSize = 0, bits = 0;
    QuantMode mode = QuantMode::affine;
};

std::shared_ptr<const PreparedQuantized> prepareQuantized(const QuantizedWeight& w, int groupSize, int bits,
                                                          QuantMode mode) {
    constexpr const char* op = "quantizedMatmul";
    auto prepared = std::make_shared<PreparedQuantized>();
    prepared->packed = checkPacked(w.wq, w.scales, w.biases, groupSize, bits, mode, op);
    if (w.wq.ndim() != 2) throw error(op, "a prepared weight must be 2-D, got " + shapeToString(w.wq.shape()));
    prepared->source = w;
    const Packed& p = prepared->packed;
    prepared->matrix = matrixAt(p, 0, 0, 0, w.wq.shape(0), p.cols);
    prepared->groupSize = groupSize;
    prepared->bits = bits;
    prepared->mode = mode;
    return prepared;
}

bool preparedFrom(const PreparedQuantized& prepared, const Array& wq, const Array& scales,
                  const std::optional<Array>& biases) {
    const QuantizedWeight& s = prepared.source;
    return s.wq.impl() == wq.impl() && s.scales.impl() == scales.impl() && s.biases.has_value() == biases.has_value() &&
           (!biases || s.biases->impl() == biases->impl());
}

Array quantizedMatmul(const Array& x, const PreparedQuantized& w) {
    const QuantizedWeight& s = w.source;
    if (detail::recording()) return quantizedMatmul(x, s.wq, s.scales, s.biases, true, w.groupSize, w.bits, w.mode);
    constexpr const char* op = "quantizedMatmul";
    if (x.ndim() == 0) throw error(op, "x needs at least one axis");
    checkInputs(x, w.packed.cols, s.wq, op);
    return matrixProduct(x, w.packed, w.matrix, true, op);
}

std::vector<Array> quantizedMatmulShared(const Array& x, std::span<const PreparedQuantized* const> weights) {
    constexpr const char* op = "quantizedMatmul";
    const auto sameFormat = [&](const PreparedQuantized* w) {
        return w->groupSize == weights[0]->groupSize && w->bits == weights[0]->bits && w->mode == weights[0]->mode &&
               w->packed.scales.dtype() == weights[0]->packed.scales.dtype();
    };
    if (detail::recording() || weights.empty() || !std::all_of(weights.begin(), weights.end(), sameFormat)) {
        std::vector<Array> outs;
        for (const PreparedQuantized* w : weights) outs.push_back(quantizedMatmul(x, *w));
        return outs;
    }
    if (x.ndim() == 0) throw error(op, "x needs at least one axis");
    std::vector<const Packed*> packed;
    std::vector<kernels::QMatrix> matrices;
    packed.reserve(weights.size());
    matrices.reserve(weights.size());
    for (const PreparedQuantized* w : weights) {
        checkInputs(x, w->packed.cols, w->source.wq, op);
        packed.push_back(&w->packed);
        matrices.push_back(w->matrix);
    }
    return sharedProducts(x, packed, matrices, op);
}

Array quantizedMatmulGated(const Array& gate, const Array& up, const PreparedQuantized& w) {
    if (!gatedInPlace(gate, up)) return quantizedMatmul(fast::siluMultiply(gate, up), w);
    return gatedProduct(gate, up, w.packed, w.matrix, "quantizedMatmul");
}

std::tuple<Array, Array, std::optional<Array>> quantize(const Array& w, int groupSize, int bits, QuantMode mode,
                                                        StreamOrDevice) {
    constexpr const char* op = "quantize";
    const QuantFormat f = formatOf(groupSize, bits, mode);
    if (w.ndim() == 0 || !isFloating(w.dtype()))
        throw error(op, "expected a floating-point array with at least one axis, got " +
                            std::string(dtypeName(w.dtype())) + " " + shapeToString(w.shape()));
    const int64_t cols = w.shape(-1);
    if (cols % groupSize != 0)
        throw error(
            op, "last axis " + std::to_string(cols) + " is not a multiple of group size " + std::to_string(groupSize));
    const bool affine = mode == QuantMode::affine;
    const Dtype scaleDtype = affine ? kernels::kernelOutDtype(w.dtype()) : Dtype::uint8;
    Shape packedShape = w.shape(), groupShape = w.shape();
    packedShape.back() = static_cast<int32_t>(cols * bits / 32);
    groupShape.back() = static_cast<int32_t>(cols / groupSize);
    Array packed = Array::uninitialized(packedShape, Dtype::uint32);
    Array scales = Array::uninitialized(groupShape, scaleDtype);
    std::optional<Array> biases;
    if (affine) biases = Array::uninitialized(groupShape, scaleDtype);
    if (w.size() > 0) {
        Array w32 = w.astype(Dtype::float32).contiguous();
        kernels::quantize(w32.data<float>(), static_cast<int64_t>(w.size()) / cols, cols, f,
                          affine ? elemOf(scaleDtype, op) : Elem::u8, packed.mutableData<uint32_t>(),
                          scales.mutableRawData(), affine ? biases->mutableRawData() : nullptr);
    }
    if (detail::recording()) {
        // Reported so that a tape meeting the scales fails by name instead of taking them for constants.
        detail::recordOp("quantize", {&w}, [&] { return scales; });
        if (biases) detail::recordOp("quantize", {&w}, [&] { return *biases; });
    }
    return {packed, scales, biases};
}

Array dequantize(const Array& wq, const Array& scales, const std::optional<Array>& biases, int groupSize, int bits,
                 QuantMode mode, std::optional<Dtype> dtype, StreamOrDevice) {
    if (detail::recording()) {
        return detail::recordOp(
            "dequantize", {&wq, &scales, detail::optionalInput(biases)},
            [&] { return dequantize(wq, scales, biases, groupSize, bits, mode, dtype); },
            [&](OpRecord& r) {
                r.ints = {groupSize, bits, static_cast<int64_t>(mode)};
            });
    }
    constexpr const char* op = "dequantize";
    Packed p = checkPacked(wq, scales, biases, groupSize, bits, mode, op);
    const Dtype want = dtype.value_or(mode == QuantMode::affine ? p.scales.dtype() : Dtype::bfloat16);
    if (!isFloating(want)) throw error(op, "output dtype must be floating point, got " + std::string(dtypeName(want)));
    Shape shape = wq.shape();
    shape.back() = static_cast<int32_t>(p.cols);
    Array out = Array::uninitialized(shape, kernels::kernelOutDtype(want));
    if (out.size() == 0) return finish(out, want);
    Array w = p.wq.contiguous(), s = p.scales.contiguous();
    std::optional<Array> b;
    if (p.biases) b = p.biases->contiguous();
    p.wq = w, p.scales = s, p.biases = b;
    const int64_t rows = static_cast<int64_t>(w.size()) / w.shape(-1);
    kernels::dequantize(matrixAt(p, 0, 0, 0, rows, p.cols), 0, rows, out.mutableRawData(), elemOf(out.dtype(), op),
                        p.cols);
    return finish(out, want);
}

Array quantizedMatmul(const Array& x, const Array& wq, const Array& scales, const std::optional<Array>& biases,
                      bool transpose, int groupSize, int bits, QuantMode mode, StreamOrDevice) {
    if (detail::recording()) {
        return detail::recordOp(
            "quantizedMatmul", {&x, &wq, &scales, detail::optionalInput(biases)},
            [&] { return quantizedMatmul(x, wq, scales, biases, transpose, groupSize, bits, mode); },
            [&](OpRecord& r) {
                r.ints = {transpose, groupSize, bits, static_cast<int64_t>(mode)};
            });
    }
    constexpr const char* op = "quantizedMatmul";
    Packed p = checkPacked(wq, scales, biases, groupSize, bits, mode, op);
    if (wq.ndim() < 2) throw error(op, "packed weights need two axes, got " + shapeToString(wq.shape()));
    if (x.ndim() == 0) throw error(op, "x needs at least one axis");
    const int64_t wRows = wq.shape(-2);
    const int64_t K = transpose ? p.cols : wRows, N = transpose ? wRows : p.cols;
    checkInputs(x, K, wq, op);
    if (wq.ndim() == 2) return matrixProduct(x, p, matrixAt(p, 0, 0, 0, wRows, p.cols), transpose, op);
    const Dtype want = productDtype(x, p);
    if (x.ndim() < 2) throw error(op, "batched weights need x with [..., M, K], got " + shapeToString(x.shape()));
    const Array xf = floatRows(x, op);
    const Shape xb(x.shape().begin(), x.shape().end() - 2), wb(wq.shape().begin(), wq.shape().end() - 2);
    const Shape batch = broadcastShapes(xb, wb);
    const int64_t M = x.shape(-2);
    Shape outShape = batch;
    outShape.push_back(static_cast<int32_t>(M));
    outShape.push_back(static_cast<int32_t>(N));
    Array out = Array::uninitialized(outShape, Dtype::float32);
    const auto xo = batchOffsets(batch, xf, 2), wo = batchOffsets(batch, p.wq, 2),
               so = batchOffsets(batch, p.scales, 2);
    const auto bo = p.biases ? batchOffsets(batch, *p.biases, 2) : std::vector<int64_t>(xo.size(), 0);
    std::vector<kernels::QmmTask> tasks;
    const int64_t ldx = M > 1 ? xf.strides()[static_cast<size_t>(xf.ndim() - 2)] : K;
    float* y = out.mutableData<float>();
    // Batch positions that share one weight matrix and whose x rows follow each other (grouped query
    // heads over one cached KV head) become one product with more rows: the weights are read once.
    for (size_t i = 0; i < xo.size() && M > 0;) {
        size_t j = i + 1;
        while (j < xo.size() && wo[j] == wo[i] && so[j] == so[i] && bo[j] == bo[i] && xo[j] == xo[j - 1] + M * ldx &&
               (M == 1 || ldx == K))
            ++j;
        tasks.push_back({xf.data<float>() + xo[i], static_cast<int64_t>(j - i) * M, ldx,
                         matrixAt(p, wo[i], so[i], bo[i], wRows, p.cols), y + static_cast<int64_t>(i) * M * N, N});
        i = j;
    }
    kernels::quantizedMatmul(tasks, transpose);
    return finish(out, want);
}

std::vector<Array> quantizedMatmulShared(const Array& x, const std::vector<QuantizedWeight>& weights, int groupSize,
                                         int bits, QuantMode mode, StreamOrDevice) {
    if (detail::recording()) {
        // Under a tape each product is its own recorded op.
        std::vector<Array> outs;
        for (const QuantizedWeight& w : weights)
            outs.push_back(quantizedMatmul(x, w.wq, w.scales, w.biases, true, groupSize, bits, mode));
        return outs;
    }
    constexpr const char* op = "quantizedMatmul";
    if (x.ndim() == 0) throw error(op, "x needs at least one axis");
    std::vector<Packed> packed;
    packed.reserve(weights.size());
    for (const QuantizedWeight& w : weights) {
        packed.push_back(checkPacked(w.wq, w.scales, w.biases, groupSize, bits, mode, op));
        if (w.wq.ndim() != 2)
            throw error(op, "shared products need 2-D packed weights, got " + shapeToString(w.wq.shape()));
        checkInputs(x, packed.back().cols, w.wq, op);
    }
    std::vector<const Packed*> views;
    std::vector<kernels::QMatrix> matrices;
    for (const Packed& p : packed) {
        views.push_back(&p);
        matrices.push_back(matrixAt(p, 0, 0, 0, p.wq.shape(0), p.cols));
    }
    return sharedProducts(x, views, matrices, op);
}

Array quantizedMatmulGated(const Array& gate, const Array& up, const QuantizedWeight& w, int groupSize, int bits,
                           QuantMode mode, StreamOrDevice) {
    if (!gatedInPlace(gate, up) || w.wq.ndim() != 2)
        return quantizedMatmul(fast::siluMultiply(gate, up), w.wq, w.scales, w.biases, true, groupSize, bits, mode);
    constexpr const char* op = "quantizedMatmul";
    const Packed p = checkPacked(w.wq, w.scales, w.biases, groupSize, bits, mode, op);
    return gatedProduct(gate, up, p, matrixAt(p, 0, 0, 0, w.wq.shape(0), p.cols), op);
}

namespace {

// The tasks of one gathered product of x (xf: x as contiguous float32 rows) by the matrices wq, appended to
// `tasks`; returns its float32 output, filled once the tasks have run. `keep` holds what they read.
Array gatherTasks(const Array& x, const Array& xf, const Array& wq, const Array& scales,
                  const std::optional<Array>& biases, const std::optional<Array>& lhsIndices,
                  const std::optional<Array>& rhsIndices, bool transpose, int groupSize, int bits, QuantMode mode,
                  const char* op, std::vector<kernels::QmmTask>& tasks, std::vector<Array>& keep) {
    Packed p = checkPacked(wq, scales, biases, groupSize, bits, mode, op);
    if (wq.ndim() < 2 || x.ndim() < 2)
        throw error(op, "expected x [..., M, K] and packed weights [..., N, P], got " + shapeToString(x.shape()) +
                            " and " + shapeToString(wq.shape()));
    const int64_t wRows = wq.shape(-2);
    const int64_t K = transpose ? p.cols : wRows, N = transpose ? wRows : p.cols, M = x.shape(-2);
    if (x.shape(-1) != K)
        throw error(
            op, "x has shape " + shapeToString(x.shape()) + " but the weights take " + std::to_string(K) + " inputs");
    p.wq = p.wq.contiguous(), p.scales = p.scales.contiguous();
    if (p.biases) p.biases = p.biases->contiguous();

    const Shape xb(x.shape().begin(), x.shape().end() - 2), wb(wq.shape().begin(), wq.shape().end() - 2);
    auto positions = [](const Shape& batch) {
        int64_t n = 1;
        for (int32_t d : batch) n *= d;
        return reshape(arange(0, static_cast<int>(n), 1, Dtype::int32), batch.empty() ? Shape{} : batch);
    };
    const Array lhs = lhsIndices ? *lhsIndices : positions(xb);
    const Array rhs = rhsIndices ? *rhsIndices : positions(wb);
    if (!isInteger(lhs.dtype()) || !isInteger(rhs.dtype())) throw error(op, "indices must be integer arrays");
    const Shape idxShape = broadcastShapes(lhs.shape(), rhs.shape());
    const std::vector<int64_t> li = broadcastTo(lhs, idxShape).toVector<int64_t>();
    const std::vector<int64_t> ri = broadcastTo(rhs, idxShape).toVector<int64_t>();
    int64_t xCount = 1, wCount = 1;
    for (int32_t d : xb) xCount *= d;
    for (int32_t d : wb) wCount *= d;
    for (size_t i = 0; i < li.size(); ++i) {
        if (li[i] < 0 || li[i] >= xCount)
            throw error(op, "lhs index " + std::to_string(li[i]) + " is out of range for " + std::to_string(xCount) +
                                " inputs");
        if (ri[i] < 0 || ri[i] >= wCount)
            throw error(op, "rhs index " + std::to_string(ri[i]) + " is out of range for " + std::to_string(wCount) +
                                " matrices");
    }

    Shape outShape = idxShape;
    outShape.push_back(static_cast<int32_t>(M));
    outShape.push_back(static_cast<int32_t>(N));
    Array out = Array::uninitialized(outShape, Dtype::float32);
    float* y = out.mutableData<float>();
    const int64_t wStride = wRows * wq.shape(-1), gStride = wRows * scales.shape(-1);
    // Runs of pairs that use one matrix on consecutive inputs become one product with more rows.
    for (size_t i = 0; i < li.size() && M > 0;) {
        size_t j = i + 1;
        while (j < li.size() && ri[j] == ri[i] && li[j] == li[j - 1] + 1) ++j;
        const int64_t e = ri[i];
        tasks.push_back({xf.data<float>() + li[i] * M * K, static_cast<int64_t>(j - i) * M, K,
                         matrixAt(p, e * wStride, e * gStride, e * gStride, wRows, p.cols),
                         y + static_cast<int64_t>(i) * M * N, N});
        i = j;
    }
    keep.push_back(p.wq);
    keep.push_back(p.scales);
    if (p.biases) keep.push_back(*p.biases);
    return out;
}

}  // namespace

Array gatherQMM(const Array& x, const Array& wq, const Array& scales, const std::optional<Array>& biases,
                const std::optional<Array>& lhsIndices, const std::optional<Array>& rhsIndices, bool transpose,
                int groupSize, int bits, QuantMode mode, bool, StreamOrDevice) {
    if (detail::recording()) {
        return detail::recordOp(
            "gatherQMM",
            {&x, &wq, &scales, detail::optionalInput(biases), detail::optionalInput(lhsIndices),
             detail::optionalInput(rhsIndices)},
            [&] { return gatherQMM(x, wq, scales, biases, lhsIndices, rhsIndices, transpose, groupSize, bits, mode); },
            [&](OpRecord& r) {
                r.ints = {transpose, groupSize, bits, static_cast<int64_t>(mode)};
            });
    }
    constexpr const char* op = "gatherQMM";
    const Dtype want = productDtype(x, checkPacked(wq, scales, biases, groupSize, bits, mode, op));
    const Array xf = floatRows(x, op).contiguous();
    std::vector<kernels::QmmTask> tasks;
    std::vector<Array> keep;
    Array out = gatherTasks(x, xf, wq, scales, biases, lhsIndices, rhsIndices, transpose, groupSize, bits, mode, op,
                            tasks, keep);
    kernels::quantizedMatmul(tasks, transpose);
    return finish(out, want);
}

std::vector<Array> gatherQMMShared(const Array& x, const std::vector<QuantizedWeight>& weights,
                                   const std::optional<Array>& lhsIndices, const std::optional<Array>& rhsIndices,
                                   int groupSize, int bits, QuantMode mode, StreamOrDevice) {
    std::vector<Array> outs;
    if (detail::recording()) {
        // Under a tape each product is its own recorded op.
        for (const QuantizedWeight& w : weights)
            outs.push_back(gatherQMM(x, w.wq, w.scales, w.biases, lhsIndices, rhsIndices, true, groupSize, bits, mode));
        return outs;
    }
    constexpr const char* op = "gatherQMM";
    const Array xf = floatRows(x, op).contiguous();
    std::vector<kernels::QmmTask> tasks;
    std::vector<Array> keep;
    for (const QuantizedWeight& w : weights)
        outs.push_back(gatherTasks(x, xf, w.wq, w.scales, w.biases, lhsIndices, rhsIndices, true, groupSize, bits, mode,
                                   op, tasks, keep));
    kernels::quantizedMatmul(tasks, true);
    for (size_t i = 0; i < outs.size(); ++i)
        outs[i] = finish(outs[i], productDtype(x, checkPacked(weights[i].wq, weights[i].scales, weights[i].biases,
                                                              groupSize, bits, mode, op)));
    return outs;
}

}  // namespace tensor
