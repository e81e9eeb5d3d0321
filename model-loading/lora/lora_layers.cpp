/*
 * Puts low-rank adapters on plain and quantized linear layers and takes them off again. The
 * constructors take over the base layer's arrays, draw A at random, set B to zero and freeze the
 * base, so a new adapter's update is zero until training moves B. The forward passes apply the
 * update to activations, while fused() builds the matching change in weight space and reverted()
 * leaves it out. The DoRA classes go through two shared helpers that also rescale each output row
 * to a stored magnitude.
 */
#include "model-loading/lora/lora_layers.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "tensor/fast.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"

namespace brevon::loading {

namespace nn = tensor::nn;

namespace {

// Entries lie within 1/√in of zero, so in = 4096 gives a bound of 1/64 = 0.015625. A must not
// start at zero along with B: the gradient of each is multiplied by the other, and neither would
// ever move.
Array initialA(int in, int rank) {
    const float bound = 1.0f / std::sqrt(static_cast<float>(in));
    return tensor::random::uniform(-bound, bound, {in, rank}, tensor::float32);
}

Array rowNorms(const Array& w) { return tensor::sqrt(tensor::sum(tensor::square(w), tensor::Axes{1})); }

// The layer's own parameter keys (or the given ones) without the adapter's trainable keys.
std::vector<std::string> frozenKeys(const nn::Module& module, const std::optional<std::vector<std::string>>& keys,
                                    std::initializer_list<const char*> trainable) {
    // The trainable names are taken out of a caller's list too, so a request to freeze {"weight",
    // "lora_a"} freezes only "weight".
    std::vector<std::string> result = keys ? *keys : module.localParameterNames();
    std::erase_if(result, [&](const std::string& k) {
        return std::any_of(trainable.begin(), trainable.end(), [&](const char* t) { return k == t; });
    });
    return result;
}

Array dequantized(const nn::QuantizedLinear& q) {
    return tensor::dequantize(q.weight, q.scales, q.biases, q.groupSize(), q.bits(), q.mode());
}

// The layers compute x·Wᵀ, so the activation update (x·A)·B becomes the transposed product Bᵀ·Aᵀ
// here: [out, rank] by [rank, in] gives [out, in], the shape of the weight. The scaling happens
// before the cast to t.
Array deltaWeight(float scale, const Array& loraA, const Array& loraB, tensor::Dtype t) {
    return tensor::matmul((tensor::transpose(loraB) * scale).astype(t), tensor::transpose(loraA).astype(t));
}

// Multiplying by A first keeps the middle result at rank columns and never forms the [in, out]
// product. With in = out = 4096 and rank 8 that is 65,536 multiplications per input row instead of
// 16,777,216.
Array loraUpdate(const Array& x, float scale, const Array& loraA, const Array& loraB) {
    return tensor::matmul(tensor::matmul(x, loraA), loraB) * scale;
}

std::shared_ptr<nn::Module> revertedLinear(const nn::Linear& layer) {
    // A quantized layer is an nn::Linear as well, so this test has to come first; the plain branch
    // would drop its scales and quantization biases.
    if (const auto* q = dynamic_cast<const nn::QuantizedLinear*>(&layer)) {
        return std::make_shared<nn::QuantizedLinear>(q->weight, q->bias, q->scales, q->biases, q->groupSize(),
                                                     q->bits(), q->mode());
    }
    return std::make_shared<nn::Linear>(layer.weight, layer.bias);
}

// DoRA's forward from y = x·Wᵀ (no bias) and the base weight W.
Array doraForward(Array y, const Array& x, const Array& w, float scale, const Array& loraA, const Array& loraB,
                  const Array& magnitude, const std::optional<Array>& bias) {
    y = y + loraUpdate(x, scale, loraA, loraB).astype(x.dtype());
    // The norms must come from the adapted weight, so the full [out, in] matrix is formed on each
    // call, although y itself took the cheaper low-rank path.
    Array adapted = w + tensor::matmul(tensor::transpose(loraB) * scale, tensor::transpose(loraA));
    // Scaling output i equals scaling row i of the weight, since each output depends on one row.
    // The bias is not part of that row, so it is added afterwards.
    y = y * (magnitude / rowNorms(adapted)).astype(x.dtype());
    if (bias) y = y + *bias;
    return y;
}

Array doraFusedWeight(const Array& w, float scale, const Array& loraA, const Array& loraB, const Array& magnitude) {
    Array adapted = w + deltaWeight(scale, loraA, loraB, w.dtype());
    // The [out] factors become [out, 1] so that each multiplies a whole row. A row (3, 4) with
    // magnitude 10 has norm 5, gets the factor 2 and becomes (6, 8).
    return adapted * tensor::reshape(magnitude / rowNorms(adapted), {-1, 1});
}

}  // namespace

bool isLinearLayer(const nn::Module& module) { return dynamic_cast<const nn::Linear*>(&module) != nullptr; }

std::vector<std::string> LoRAModel::loraDefaultKeys() const {
    std::set<std::string> seen;
    std::vector<std::string> keys;
    for (const auto& layer : loraLayers()) {
        for (const auto& [path, module] : std::as_const(*layer).namedModules()) {
            if (path.empty() || !isLinearLayer(*module)) continue;
            // The set only tells whether a path was met before; the vector keeps the order of
            // first sight.
            if (seen.insert(path).second) keys.push_back(path);
        }
    }
    return keys;
}

// ---- LoRALinear ----

LoRALinear::LoRALinear(int inputDims, int outputDims, int rank, float scale, const nn::Linear& wrapped)
    : nn::Linear(wrapped.weight, wrapped.bias),
      scale(scale),
      loraA(initialA(inputDims, rank)),
      loraB(tensor::zeros({rank, outputDims}, tensor::float32)) {
    registerParameter("lora_a", loraA);
    registerParameter("lora_b", loraB);
    // Inside a constructor the virtual call runs this class's own freeze, which keeps the two
    // matrices trainable.
    freeze(true);
}

std::shared_ptr<nn::Module> LoRALinear::from(const nn::Linear& linear, int rank, float scale) {
    if (const auto* q = dynamic_cast<const nn::QuantizedLinear*>(&linear)) return QLoRALinear::from(*q, rank, scale);
    // The shape comes with the output size first, while the constructor wants the input size
    // first. Wrapping a layer that is already adapted starts afresh, because only its base weight
    // and bias are taken.
    auto [out, in] = linear.logicalShape();
    return std::make_shared<LoRALinear>(in, out, rank, scale, linear);
}

Array LoRALinear::operator()(const Array& x) const {
    Array y = nn::Linear::operator()(x.astype(weight.dtype()));
    return y + loraUpdate(x, scale, loraA, loraB);
}

void LoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
    nn::Module::freeze(recursive, frozenKeys(*this, keys, {"lora_a", "lora_b"}), strict);
}

std::shared_ptr<nn::Module> LoRALinear::fused() const {
    return std::make_shared<nn::Linear>(weight + deltaWeight(scale, loraA, loraB, weight.dtype()), bias);
}

std::shared_ptr<nn::Module> LoRALinear::reverted() const { return revertedLinear(*this); }

// ---- QLoRALinear ----

QLoRALinear::QLoRALinear(int inputDims, int outputDims, int rank, float scale, const nn::QuantizedLinear& wrapped)
    : nn::QuantizedLinear(wrapped.weight, wrapped.bias, wrapped.scales, wrapped.biases, wrapped.groupSize(),
                          wrapped.bits(), wrapped.mode()),
      scale(scale),
      loraA(initialA(inputDims, rank)),
      loraB(tensor::zeros({rank, outputDims}, tensor::float32)) {
    registerParameter("lora_a", loraA);
    registerParameter("lora_b", loraB);
    freeze(true);
}

std::shared_ptr<nn::Module> QLoRALinear::from(const nn::QuantizedLinear& linear, int rank, float scale) {
    auto [out, in] = linear.logicalShape();
    return std::make_shared<QLoRALinear>(in, out, rank, scale, linear);
}

Array QLoRALinear::operator()(const Array& x) const {
    return addToProduct(nn::QuantizedLinear::operator()(x.astype(scales.dtype())), x);
}

Array QLoRALinear::addedToProduct(const Array& x) const { return loraUpdate(x, scale, loraA, loraB); }

std::optional<tensor::fast::LowRankUpdate> QLoRALinear::lowRankPart() const {
    return tensor::fast::LowRankUpdate{Array(), loraA, loraB, scale};
}

void QLoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
    nn::Module::freeze(recursive, frozenKeys(*this, keys, {"lora_a", "lora_b"}), strict);
}

std::shared_ptr<nn::Module> QLoRALinear::fused() const {
    // The update cannot be added to packed values, so the weight is expanded, changed and
    // quantized anew. Rounding to the same number of bits makes the result an approximation of the
    // adapted layer.
    Array w = dequantized(*this);
    Array merged = w + deltaWeight(scale, loraA, loraB, w.dtype());
    return std::make_shared<nn::QuantizedLinear>(merged, bias, groupSize(), bits(), tensor::QuantMode::affine);
}

std::shared_ptr<nn::Module> QLoRALinear::reverted() const { return revertedLinear(*this); }

// ---- DoRALinear ----

DoRALinear::DoRALinear(const nn::Linear& wrapped, int rank, float scale)
    : nn::Linear(wrapped.weight, wrapped.bias),
      scale(scale),
      loraA(initialA(wrapped.logicalShape().second, rank)),
      loraB(tensor::zeros({rank, wrapped.logicalShape().first}, tensor::float32)),
      magnitude(rowNorms(wrapped.weight)) {
    // With B at zero the adapted weight equals the base weight, whose row norms are the starting
    // magnitude, so each non-zero row begins with the factor 1.
    registerParameter("lora_a", loraA);
    registerParameter("lora_b", loraB);
    registerParameter("m", magnitude);
    freeze(true);
}

std::shared_ptr<nn::Module> DoRALinear::from(const nn::Linear& linear, int rank, float scale) {
    if (const auto* q = dynamic_cast<const nn::QuantizedLinear*>(&linear)) {
        return std::make_shared<QDoRALinear>(*q, rank, scale);
    }
    return std::make_shared<DoRALinear>(linear, rank, scale);
}

Array DoRALinear::operator()(const Array& x) const {
    // The product is written out because nn::Linear's own operator would add the bias before the
    // rescaling.
    Array y = tensor::matmul(x, tensor::transpose(weight));
    return doraForward(y, x, weight, scale, loraA, loraB, magnitude, bias);
}

void DoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
    nn::Module::freeze(recursive, frozenKeys(*this, keys, {"lora_a", "lora_b", "m"}), strict);
}

std::shared_ptr<nn::Module> DoRALinear::fused() const {
    return std::make_shared<nn::Linear>(doraFusedWeight(weight, scale, loraA, loraB, magnitude), bias);
}

std::shared_ptr<nn::Module> DoRALinear::reverted() const { return revertedLinear(*this); }

// ---- QDoRALinear ----

QDoRALinear::QDoRALinear(const nn::QuantizedLinear& wrapped, int rank, float scale)
    : nn::QuantizedLinear(wrapped.weight, wrapped.bias, wrapped.scales, wrapped.biases, wrapped.groupSize(),
                          wrapped.bits(), wrapped.mode()),
      scale(scale),
      loraA(initialA(wrapped.logicalShape().second, rank)),
      loraB(tensor::zeros({rank, wrapped.logicalShape().first}, tensor::float32)),
      magnitude(rowNorms(dequantized(wrapped))) {
    registerParameter("lora_a", loraA);
    registerParameter("lora_b", loraB);
    registerParameter("m", magnitude);
    freeze(true);
}

Array QDoRALinear::operator()(const Array& x) const {
    Array y = tensor::quantizedMatmul(x, weight, scales, biases, true, groupSize(), bits(), mode());
    // The quantized product needs no expanded weight, but the row norms do, so it is expanded on
    // each call.
    return doraForward(y, x, dequantized(*this), scale, loraA, loraB, magnitude, bias);
}

void QDoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
    nn::Module::freeze(recursive, frozenKeys(*this, keys, {"lora_a", "lora_b", "m"}), strict);
}

std::shared_ptr<nn::Module> QDoRALinear::fused() const {
    Array w = dequantized(*this);
    // The rescaled weight is quantized in affine mode whatever mode() the wrapped layer had.
    return std::make_shared<nn::QuantizedLinear>(doraFusedWeight(w, scale, loraA, loraB, magnitude), bias, groupSize(),
                                                 bits(), tensor::QuantMode::affine);
}

std::shared_ptr<nn::Module> QDoRALinear::reverted() const { return revertedLinear(*this); }

}  // namespace brevon::loading
