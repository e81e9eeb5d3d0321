#pragma once

// The Mamba-2 mixer shared by Nemotron-H, Falcon-H1 and Granite-MoE-hybrid: "in_proj" splits into the
// gate z, the convolved channels (x, B, C) and the raw step sizes; the channels pass the causal depthwise
// convolution with its window in slot 0 of a MambaCache and a SiLU; the state-space update carries its
// state in slot 1; a gated RMS norm and "out_proj" follow. The architectures differ only in the points of
// `Mamba2Shape` (biases, the norm's form and grouping, the step limits).

#include <optional>

#include "architectures/ssm.h"
#include "model-runtime/cache/arrays_cache.h"
#include "tensor/nn/nn.h"

namespace brevon::architectures {

// How the gate silu(z) and the RMS norm of the mixer's output combine.
enum class Mamba2Norm {
    none,          // y · silu(z), no "norm" module
    gateThenNorm,  // rms(y · silu(z)) · weight, per group of `normGroupSize`
    normThenGate,  // rms(y) · weight · silu(z)
};

struct Mamba2Shape {
    int hiddenSize = 0;
    int heads = 0;      // Hm
    int headDim = 0;    // P
    int groups = 1;     // Ng
    int stateSize = 0;  // N
    int convKernel = 4;
    bool inProjBias = false;
    bool outProjBias = false;
    bool convBias = true;
    float eps = 1e-5f;
    TimeStepLimit timeStepLimit{0.0f, 0.0f};
    Mamba2Norm norm = Mamba2Norm::gateThenNorm;
    int normGroupSize = 0;  // 0: the whole intermediate width

    int intermediate() const { return heads * headDim; }                     // I
    int convDim() const { return intermediate() + 2 * groups * stateSize; }  // I + 2·Ng·N
};

// "weight" [width] (float32 ones until loaded). Gate then norm: y·silu(z) cut into groups of `groupSize`,
// each RMS-normalised alone, then × weight. Norm then gate: rms(y)·weight over the whole width, × silu(z).
class Mamba2GatedRMSNorm : public tensor::nn::Module {
public:
    Mamba2GatedRMSNorm(int width, float eps, int groupSize, bool normBeforeGate);
    Array operator()(const Array& y, const Array& gate) const;

    Array weight;
    float eps;
    int groupSize;
    bool normBeforeGate;
};

class Mamba2Mixer : public tensor::nn::Module {
public:
    explicit Mamba2Mixer(const Mamba2Shape& shape);
    // x [B, L, hidden] → [B, L, hidden]. `mask` [B, L] (true at real tokens) zeroes the padding before the
    // convolution and keeps it out of the state-space update; `cache` (may be null) is read and replaced.
    Array operator()(const Array& x, const std::optional<Array>& mask, runtime::MambaCache* cache) const;

    Mamba2Shape shape;
    std::shared_ptr<tensor::nn::UnaryLayer> inProj;   // "in_proj"
    std::shared_ptr<tensor::nn::Conv1d> conv1d;       // "conv1d", weight [Cw, K, 1]
    Array dtBias;                                     // "dt_bias" [Hm]
    Array aLog;                                       // "A_log" [Hm]
    Array D;                                          // "D" [Hm]
    std::shared_ptr<Mamba2GatedRMSNorm> norm;         // "norm" (absent for Mamba2Norm::none)
    std::shared_ptr<tensor::nn::UnaryLayer> outProj;  // "out_proj"
};

}  // namespace brevon::architectures
