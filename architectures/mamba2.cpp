/*
 * The mixer projects its input once, cuts the result into gate, convolution channels and step
 * sizes, and runs the channels through the convolution and the state-space update before gating
 * and projecting back. With a cache, successive calls continue one sequence, so chunks must arrive
 * in order; without one, each call starts with no history.
 */
#include "architectures/mamba2.h"

#include "architectures/hybrid.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace t = tensor;
namespace nn = tensor::nn;

Mamba2GatedRMSNorm::Mamba2GatedRMSNorm(int width, float epsilon, int groups, bool beforeGate)
    : weight(t::ones({width})), eps(epsilon), groupSize(groups), normBeforeGate(beforeGate) {
    registerParameter("weight", weight);
}

Array Mamba2GatedRMSNorm::operator()(const Array& y, const Array& gate) const {
    const Array g = t::silu(gate);
    if (normBeforeGate) return t::fast::rmsNorm(y, weight, eps) * g;
    const Array v = y * g;
    const int width = v.shape(-1);
    if (groupSize <= 0 || groupSize == width) return t::fast::rmsNorm(v, weight, eps);
    // Width 8 with groupSize 4 turns [B, L, 8] into [B, L, 2, 4]. The width must be a multiple of
    // groupSize, or the reshape fails. The weight spans all 8 channels, so it is applied only
    // after the shape is restored.
    t::Shape grouped(v.shape().begin(), v.shape().end() - 1);
    grouped.push_back(width / groupSize);
    grouped.push_back(groupSize);
    const Array normed = t::fast::rmsNorm(t::reshape(v, grouped), std::nullopt, eps);
    return t::reshape(normed, v.shape()) * weight;
}

Mamba2Mixer::Mamba2Mixer(const Mamba2Shape& s)
    : shape(s),
      inProj(std::make_shared<nn::Linear>(s.hiddenSize, s.intermediate() + s.convDim() + s.heads, s.inProjBias)),
      conv1d(std::make_shared<nn::Conv1d>(s.convDim(), s.convDim(), s.convKernel, 1, 0, 1, s.convDim(), s.convBias)),
      dtBias(t::ones({s.heads})),
      aLog(t::log(t::arange(1.0, static_cast<double>(s.heads) + 1.0, 1.0, t::float32))),
      D(t::ones({s.heads})),
      outProj(std::make_shared<nn::Linear>(s.intermediate(), s.hiddenSize, s.outProjBias)) {
    registerModule("in_proj", inProj);
    registerModule("conv1d", conv1d);
    registerParameter("dt_bias", dtBias);
    registerParameter("A_log", aLog);
    registerParameter("D", D);
    if (s.norm != Mamba2Norm::none) {
        norm = std::make_shared<Mamba2GatedRMSNorm>(s.intermediate(), s.eps, s.normGroupSize,
                                                    s.norm == Mamba2Norm::normThenGate);
    }
    registerModule("norm", norm);
    registerModule("out_proj", outProj);
}

Array Mamba2Mixer::operator()(const Array& x, const std::optional<Array>& mask, runtime::MambaCache* cache) const {
    const int batch = x.shape(0), length = x.shape(1);
    const int I = shape.intermediate(), G = shape.groups * shape.stateSize;
    const auto parts = t::split((*inProj)(x), {I, I + shape.convDim()}, -1);
    const Array& gate = parts[0];
    Array xBC = zeroMasked(parts[1], mask);
    xBC = t::silu(causalConv1dWithState(xBC, *conv1d, cache));
    const auto channels = t::split(xBC, {I, I + G}, -1);
    const Array hs = t::reshape(channels[0], {batch, length, shape.heads, shape.headDim});
    const Array Bm = t::reshape(channels[1], {batch, length, shape.groups, shape.stateSize});
    const Array Cm = t::reshape(channels[2], {batch, length, shape.groups, shape.stateSize});
    // Must be read before the update, whose result then replaces slot 1.
    const std::optional<Array> state = cache ? (*cache)[1] : std::nullopt;
    auto [y, newState] = ssmUpdate(hs, aLog, Bm, Cm, D, parts[2], dtBias, state, shape.timeStepLimit, mask);
    if (cache) cache->set(1, newState);
    y = t::reshape(y, {batch, length, I});
    y = norm ? (*norm)(y, gate) : y * t::silu(gate);
    return (*outProj)(y);
}

}  // namespace brevon::architectures
