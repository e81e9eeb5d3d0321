/*
 * Runs linear and embedding layers on weights packed into 32-bit words with scales per group, and
 * converts a model's leaves to that form. Both layers start from a full weight, which is packed
 * first, or from stored arrays, and either way end in the same check, registration and freeze. The
 * linear layer multiplies through a cached prepared weight, except while operations are being
 * recorded. Two free functions fuse work, one across several layers on the same input and one for
 * a gated input, and fall back to ordinary layer calls where the layers do not fit.
 */
#include "tensor/nn/quantized.h"

#include <stdexcept>
#include <typeinfo>

#include "support/check.h"
#include "support/error.h"
#include "tensor/fast.h"
#include "tensor/nn/internal/quantized_ops.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"

namespace tensor::nn {

namespace {

// Packs a full weight into the tuple that the Parts constructors take apart. The mode decides
// whether the third element is filled; what only names the weight in the error.
std::tuple<Array, Array, std::optional<Array>> quantizeMatrix(const Array& weight, int groupSize, int bits,
                                                              QuantMode mode, const char* what) {
    if (weight.ndim() != 2) {
        throw brevon::Error(brevon::ErrorKind::internal, std::string("cannot quantize ") + what + " of shape " +
                                                             shapeToString(weight.shape()) + ": it must be 2-D");
    }
    detail::QuantizedArrays q = detail::quantizeWeight(weight, groupSize, bits, mode);
    return {std::move(q.weight), std::move(q.scales), std::move(q.biases)};
}

// Checks that the packed arrays agree with each other and with the settings, so that later
// products and lookups can rely on their shapes.
void checkStored(const Array& weight, const Array& scales, const std::optional<Array>& biases, int groupSize, int bits,
                 QuantMode mode, const char* what) {
    if (weight.ndim() != 2 || weight.dtype() != Dtype::uint32) {
        throw brevon::Error(brevon::ErrorKind::internal,
                            std::string(what) + ": the packed weight must be 2-D uint32, got " +
                                std::string(dtypeName(weight.dtype())) + " " + shapeToString(weight.shape()));
    }
    // Recovers the unpacked width from the packed one: 64 words per row at 4 bits give 64 * 32 / 4
    // = 512 columns, and with groups of 64 the scales must then have 8 columns. The product is
    // taken in 64 bits so that a wide row cannot overflow.
    const int32_t cols = static_cast<int32_t>(static_cast<int64_t>(weight.shape(1)) * 32 / bits);
    detail::checkQuantizable({weight.shape(0), cols}, groupSize, bits, mode);
    const Shape expected{weight.shape(0), cols / groupSize};
    if (scales.shape() != expected) {
        throw brevon::Error(brevon::ErrorKind::internal, std::string(what) + ": scales have shape " +
                                                             shapeToString(scales.shape()) + ", expected " +
                                                             shapeToString(expected));
    }
    // Biases must be present exactly when the mode is affine; together with the next check this
    // rejects both a missing and a surplus array.
    if (mode == QuantMode::affine && !biases) {
        throw brevon::Error(brevon::ErrorKind::internal, std::string(what) + ": the affine mode needs biases");
    }
    if (mode != QuantMode::affine && biases) {
        throw brevon::Error(brevon::ErrorKind::internal,
                            std::string(what) + ": mode " + kernels::quantModeName(mode) + " has no biases");
    }
    if (biases && biases->shape() != expected) {
        throw brevon::Error(brevon::ErrorKind::internal, std::string(what) + ": biases have shape " +
                                                             shapeToString(biases->shape()) + ", expected " +
                                                             shapeToString(expected));
    }
}

// Being noreturn, this can be the whole body of the toQuantized overrides, which have no value to
// return.
[[noreturn]] void alreadyQuantized() { throw std::logic_error("the layer is quantized already"); }

}  // namespace

// ---- QuantizedLinear ----------------------------------------------------------------------------------

QuantizedLinear::QuantizedLinear(const Array& weight, std::optional<Array> bias, int groupSize, int bits,
                                 QuantMode mode)
    : QuantizedLinear(quantizeMatrix(weight, groupSize, bits, mode, "a linear weight"), std::move(bias), groupSize,
                      bits, mode) {}

// The tuple lets the weight be packed once and its three results be moved on as separate
// arguments. Each move touches a different element, so their evaluation order does not matter.
QuantizedLinear::QuantizedLinear(Parts parts, std::optional<Array> bias, int groupSize, int bits, QuantMode mode)
    : QuantizedLinear(std::move(std::get<0>(parts)), std::move(bias), std::move(std::get<1>(parts)),
                      std::move(std::get<2>(parts)), groupSize, bits, mode) {}

QuantizedLinear::QuantizedLinear(Array weight, std::optional<Array> bias, Array s, std::optional<Array> b,
                                 int groupSize, int bits, QuantMode mode)
    : Linear(std::move(weight), std::move(bias)),
      scales(std::move(s)),
      biases(std::move(b)),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
    // The parameter named weight has been moved from by now, so the member is read through this.
    checkStored(this->weight, scales, biases, groupSize, bits, mode, "quantized linear layer");
    registerParameter("scales", scales);
    registerParameter("biases", biases);
    // Comes after the registrations because freezing without keys covers the keys known at that
    // moment. Whatever a derived constructor registers later is not covered by this call.
    freeze();
}

// A quantized layer is itself a Linear and would be accepted here, so it is turned away before its
// packed words are taken for weights.
std::shared_ptr<QuantizedLinear> QuantizedLinear::from(const Linear& linear, int groupSize, int bits, QuantMode mode) {
    if (dynamic_cast<const Quantized*>(&linear)) {
        alreadyQuantized();
    }
    return std::make_shared<QuantizedLinear>(linear.weight, linear.bias, groupSize, bits, mode);
}

Array QuantizedLinear::operator()(const Array& x) const {
    Array y = tensor::detail::recording() ? quantizedMatmul(x, weight, scales, biases, true, groupSize_, bits_, mode_)
                                          : quantizedMatmul(x, *prepared());
    return bias ? y + *bias : y;
}

// Caches the prepared form without a lock. Threads that miss together each prepare their own copy
// and the last store stays; every caller still gets a matching one. The acquire load pairs with
// the release store, so a reader sees a fully built object. The cached copy is used only while
// preparedFrom accepts it for the current arrays, so replaced parameters lead to a new
// preparation.
std::shared_ptr<const PreparedQuantized> QuantizedLinear::prepared() const {
    std::shared_ptr<const PreparedQuantized> p = prepared_.value.load(std::memory_order_acquire);
    if (p && preparedFrom(*p, weight, scales, biases)) return p;
    p = prepareQuantized({weight, scales, biases}, groupSize_, bits_, mode_);
    prepared_.value.store(p, std::memory_order_release);
    return p;
}

std::pair<int, int> QuantizedLinear::logicalShape() const {
    return {weight.shape(0), static_cast<int>(static_cast<int64_t>(weight.shape(1)) * 32 / bits_)};
}

std::shared_ptr<Module> QuantizedLinear::toQuantized(int, int, QuantMode) const { alreadyQuantized(); }

// There is one scale per group, so this gives the unpacked element count: 10 rows of 512 columns
// in groups of 64 have 80 scales, and 80 * 64 = 5120.
int64_t QuantizedLinear::leafParameterCount() const { return static_cast<int64_t>(scales.size()) * groupSize_; }

// addToProduct falls back to this when there is no low-rank part or the fused kernel declines it,
// so a layer that adds to its product has to provide its own version.
Array QuantizedLinear::addedToProduct(const Array&) const {
    BREVON_FATAL("addedToProduct called on a layer that adds nothing to its product");
}

Array QuantizedLinear::addToProduct(const Array& product, const Array& x) const {
    if (auto part = lowRankPart()) {
        // The product is copied into the part, not moved, because the fallback below still needs
        // it when the fused call returns nothing.
        part->y = product;
        if (auto fused = fast::lowRankAdd(x, {std::move(*part)})) return fused->front();
    }
    return product + addedToProduct(x);
}

// Returns one result per layer, in the order given. The layers share a multiplication only if all
// of them are quantized linear layers without bias that agree in group size, bits, mode and scale
// type.
std::vector<Array> applyShared(const Array& x, const std::vector<const UnaryLayer*>& layers) {
    std::vector<const QuantizedLinear*> quantized;
    quantized.reserve(layers.size());
    bool adapted = false;
    for (const UnaryLayer* layer : layers) {
        const auto* q = dynamic_cast<const QuantizedLinear*>(layer);
        // Another subclass may compute something else in its call operator, which a shared product
        // would bypass. Only the exact class and layers that declare an addition to the product
        // are let in.
        if (q && typeid(*layer) != typeid(QuantizedLinear) && !q->addsToProduct()) q = nullptr;
        if (!q || q->bias ||
            (!quantized.empty() &&
             (q->groupSize() != quantized[0]->groupSize() || q->bits() != quantized[0]->bits() ||
              q->mode() != quantized[0]->mode() || q->scales.dtype() != quantized[0]->scales.dtype()))) {
            // One misfit gives up sharing for the whole list; there is no partial grouping.
            quantized.clear();
            break;
        }
        adapted = adapted || q->addsToProduct();
        quantized.push_back(q);
    }
    // An adapted layer's product reads x converted to the scales' type, a plain one x as it is: one pass
    // serves both only where they are the same, and adapted layers alone read the converted x.
    bool allAdapted = true;
    for (const QuantizedLinear* q : quantized) allAdapted = allAdapted && q->addsToProduct();
    // With half-precision x and float32 scales, a list of adapted layers converts x once for all,
    // while a mix of adapted and plain layers is not shared.
    const bool convert = adapted && !quantized.empty() && x.dtype() != quantized[0]->scales.dtype();
    if (convert && !allAdapted) quantized.clear();
    std::vector<Array> out;
    // Covers an empty list, a single layer and every case cleared above. Each layer then gets the
    // original x and does its own conversions.
    if (quantized.size() < 2) {
        for (const UnaryLayer* layer : layers) out.push_back((*layer)(x));
        return out;
    }
    const QuantizedLinear& first = *quantized[0];
    const Array xs = convert ? x.astype(first.scales.dtype()) : x;
    // Under a tape the arrays' product: preparing a weight there would record its checks as ops of their own.
    if (tensor::detail::recording()) {
        std::vector<QuantizedWeight> weights;
        for (const QuantizedLinear* q : quantized) weights.push_back({q->weight, q->scales, q->biases});
        out = quantizedMatmulShared(xs, weights, first.groupSize(), first.bits(), first.mode());
    } else {
        // Owns the prepared weights for the duration of the call. The product takes raw pointers,
        // and another thread may meanwhile replace a layer's cached copy.
        std::vector<std::shared_ptr<const PreparedQuantized>> prepared;
        std::vector<const PreparedQuantized*> weights;
        prepared.reserve(quantized.size());
        weights.reserve(quantized.size());
        for (const QuantizedLinear* q : quantized) {
            prepared.push_back(q->prepared());
            weights.push_back(prepared.back().get());
        }
        out = quantizedMatmulShared(xs, weights);
    }
    // Low-rank updates in one pass, the others each on its own.
    std::vector<fast::LowRankUpdate> parts;
    // Maps a position in parts back to its layer. If layer 0 is plain and layers 1 and 2 have
    // low-rank parts, this holds 1 and 2, and the first updated result goes to out[1].
    std::vector<size_t> partOf;
    for (size_t i = 0; i < quantized.size(); ++i) {
        if (!quantized[i]->addsToProduct()) continue;
        if (auto part = quantized[i]->lowRankPart()) {
            part->y = out[i];
            parts.push_back(std::move(*part));
            partOf.push_back(i);
        } else {
            // The addition reads the original x, not the converted xs that went into the product.
            out[i] = quantized[i]->addToProduct(out[i], x);
        }
    }
    if (parts.empty()) return out;
    if (auto updated = fast::lowRankAdd(x, parts)) {
        for (size_t k = 0; k < partOf.size(); ++k) out[partOf[k]] = (*updated)[k];
    } else {
        // Nothing has been written to these outputs since the shared product, so each update is
        // still added exactly once. Here addToProduct tries the fused kernel for one layer before
        // adding separately.
        for (size_t i : partOf) out[i] = quantized[i]->addToProduct(out[i], x);
    }
    return out;
}

// Computes down(silu(gate) * up), in one fused operation when down is exactly a QuantizedLinear. A
// subclass may add to its product and so takes the ordinary route.
Array applyGated(const UnaryLayer& down, const Array& gate, const Array& up) {
    if (typeid(down) != typeid(QuantizedLinear)) return down(fast::siluMultiply(gate, up));
    const auto& q = static_cast<const QuantizedLinear&>(down);
    // The gated product has no argument for a bias, so a layer with one also goes through its own
    // call operator.
    if (q.bias) return down(fast::siluMultiply(gate, up));
    if (tensor::detail::recording())
        return quantizedMatmulGated(gate, up, {q.weight, q.scales, q.biases}, q.groupSize(), q.bits(), q.mode());
    return quantizedMatmulGated(gate, up, *q.prepared());
}

// ---- QuantizedEmbedding -------------------------------------------------------------------------------

QuantizedEmbedding::QuantizedEmbedding(const Array& weight, int groupSize, int bits, QuantMode mode)
    : QuantizedEmbedding(quantizeMatrix(weight, groupSize, bits, mode, "an embedding table"), groupSize, bits, mode) {}

QuantizedEmbedding::QuantizedEmbedding(Parts parts, int groupSize, int bits, QuantMode mode)
    : QuantizedEmbedding(std::move(std::get<0>(parts)), std::move(std::get<1>(parts)), std::move(std::get<2>(parts)),
                         groupSize, bits, mode) {}

QuantizedEmbedding::QuantizedEmbedding(Array weight, Array s, std::optional<Array> b, int groupSize, int bits,
                                       QuantMode mode)
    : Embedding(std::move(weight)),
      scales(std::move(s)),
      biases(std::move(b)),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
    // As in the linear layer, the member is checked because the parameter was moved from, and
    // freezing waits until both extra keys are registered.
    checkStored(this->weight, scales, biases, groupSize, bits, mode, "quantized embedding");
    registerParameter("scales", scales);
    registerParameter("biases", biases);
    freeze();
}

std::shared_ptr<QuantizedEmbedding> QuantizedEmbedding::from(const Embedding& embedding, int groupSize, int bits,
                                                             QuantMode mode) {
    if (dynamic_cast<const Quantized*>(&embedding)) {
        alreadyQuantized();
    }
    return std::make_shared<QuantizedEmbedding>(embedding.weight, groupSize, bits, mode);
}

// Picks the same rows from the packed weight, scales and biases and unpacks just those, so the
// cost follows the number of ids and not the table size. Modes without biases pass an empty
// optional on.
Array QuantizedEmbedding::operator()(const Array& ids) const {
    std::optional<Array> rowBiases;
    if (biases) {
        rowBiases = take(*biases, ids, 0);
    }
    return dequantize(take(weight, ids, 0), take(scales, ids, 0), rowBiases, groupSize_, bits_, mode_);
}

// Uses the table as an output projection, giving one score per table row. It multiplies with the
// arrays directly and keeps no prepared copy.
Array QuantizedEmbedding::asLinear(const Array& x) const {
    return quantizedMatmul(x, weight, scales, biases, true, groupSize_, bits_, mode_);
}

std::shared_ptr<Module> QuantizedEmbedding::toQuantized(int, int, QuantMode) const { alreadyQuantized(); }

int64_t QuantizedEmbedding::leafParameterCount() const { return static_cast<int64_t>(scales.size()) * groupSize_; }

// ---- The quantization pass ----------------------------------------------------------------------------

void quantize(Module& model, const QuantizationPredicate& predicate) {
    // Replacements are gathered first and installed together. The leaf pointers stay valid only
    // while the tree is unchanged, and a layer that fails to convert leaves the model as it was.
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> replacements;
    for (auto& [path, leaf] : model.leafModules()) {
        // The predicate is asked about every leaf, also those skipped afterwards, such as layers
        // that are quantized already. Skipping these lets the pass run again on a partly quantized
        // model, since their toQuantized throws.
        std::optional<QuantizationSettings> settings = predicate(path, *leaf);
        if (!settings || path.empty() || dynamic_cast<Quantized*>(leaf)) {
            continue;  // the root itself cannot be replaced in place
        }
        // A leaf without a quantized form stays as it is, even if the predicate returned settings
        // for it.
        if (auto* q = dynamic_cast<Quantizable*>(leaf)) {
            try {
                replacements.emplace_back(path, q->toQuantized(settings->groupSize, settings->bits, settings->mode));
            } catch (const brevon::Error& e) {
                // Keeps the kind and code of the error, so callers can still tell failures apart,
                // and adds the path of the layer.
                throw brevon::Error(e.errorKind(), "cannot quantize '" + path + "': " + e.what(), e.code());
            }
        }
    }
    if (!replacements.empty()) {
        model.updateModules(replacements);
    }
}

// Offers the same settings to every leaf; the filtering above still decides which ones are
// replaced.
void quantize(Module& model, const QuantizationSettings& settings) {
    quantize(model, [&](const std::string&, Module&) { return std::optional<QuantizationSettings>(settings); });
}

}  // namespace tensor::nn
