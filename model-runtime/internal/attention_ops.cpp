#include "model-runtime/internal/attention_ops.h"

#include <stdexcept>
#include <string>

#include "tensor/kernels/kernels.h"
#include "tensor/ops.h"

namespace brevon::runtime::internal {

namespace kernels = tensor::kernels;
using tensor::Dtype;

namespace {

// The array as a kernel operand: a float type the kernel reads and a contiguous last axis.
Array operand(const Array& a) {
    Array out = a;
    if (out.dtype() != Dtype::float32 && out.dtype() != Dtype::float16 && out.dtype() != Dtype::bfloat16) {
        out = out.astype(Dtype::float32);
    }
    if (out.ndim() != 4) {
        throw std::invalid_argument("attention: expected a 4-axis array, got " + tensor::shapeToString(a.shape()));
    }
    if (out.strides()[3] != 1 && out.shape(3) > 1) {
        out = out.contiguous();
    }
    return out;
}

kernels::Elem elemOf(Dtype d) {
    return d == Dtype::float16 ? kernels::Elem::f16 : d == Dtype::bfloat16 ? kernels::Elem::bf16 : kernels::Elem::f32;
}

}  // namespace

Array scaledDotProductAttention(const Array& qIn, const Array& kIn, const Array& vIn, float scale,
                                const AttentionMaskMode& mask, const std::optional<Array>& sinks) {
    Array q = operand(qIn), k = operand(kIn), v = operand(vIn);
    const int B = q.shape(0), Hq = q.shape(1), L = q.shape(2), D = q.shape(3);
    const int Hkv = k.shape(1), S = k.shape(2), Dv = v.shape(3);
    if (k.shape(0) != B || v.shape(0) != B || Hkv == 0 || Hq % Hkv != 0 || k.shape(3) != D || v.shape(1) != Hkv ||
        v.shape(2) != S) {
        throw std::invalid_argument("attention: incompatible shapes q " + tensor::shapeToString(q.shape()) + ", k " +
                                    tensor::shapeToString(k.shape()) + ", v " + tensor::shapeToString(v.shape()));
    }
    const Dtype outType = q.dtype();
    Array out = Array::uninitialized({B, Hq, L, Dv}, outType);

    kernels::AttentionArgs args;
    args.q = q.rawData();
    args.k = k.rawData();
    args.v = v.rawData();
    args.qType = elemOf(q.dtype());
    args.kType = elemOf(k.dtype());
    args.vType = elemOf(v.dtype());
    args.B = B;
    args.Hq = Hq;
    args.Hkv = Hkv;
    args.L = L;
    args.S = S;
    args.D = D;
    args.Dv = Dv;
    for (int i = 0; i < 3; ++i) {
        args.qStride[i] = q.strides()[i];
        args.kStride[i] = k.strides()[i];
        args.vStride[i] = v.strides()[i];
    }
    args.scale = scale;

    const Array* explicitMask = nullptr;
    if (mask.kind == AttentionMaskMode::Kind::causal) {
        args.maskKind = kernels::MaskKind::causal;
    } else if (mask.kind != AttentionMaskMode::Kind::none && !mask.masks.empty()) {
        explicitMask = &mask.masks.front();
    }
    Array maskArray;
    if (explicitMask) {
        const bool boolean = explicitMask->dtype() == Dtype::bool_;
        maskArray = boolean ? *explicitMask : explicitMask->astype(Dtype::float32);
        if (maskArray.ndim() > 4) {
            throw std::invalid_argument("attention: mask " + tensor::shapeToString(maskArray.shape()) +
                                        " has more than four axes");
        }
        maskArray = tensor::broadcastTo(maskArray, {B, Hq, L, S});
        args.maskKind = boolean ? kernels::MaskKind::boolean : kernels::MaskKind::additive;
        args.mask = maskArray.rawData();
        for (int i = 0; i < 4; ++i) args.maskStride[i] = maskArray.strides()[i];
    }
    Array sinkArray;
    if (sinks) {
        sinkArray = sinks->astype(Dtype::float32).contiguous();
        args.sinks = sinkArray.data<float>();
    }
    args.out = out.mutableRawData();
    args.outType = elemOf(outType);
    if (out.size() > 0) {
        kernels::attention(args);
    }
    return out;
}

}  // namespace brevon::runtime::internal
