#pragma once

// The module tree and its layers.

#include "tensor/nn/activations.h"
#include "tensor/nn/convolution.h"
#include "tensor/nn/embedding.h"
#include "tensor/nn/layer.h"
#include "tensor/nn/linear.h"
#include "tensor/nn/module.h"
#include "tensor/nn/normalization.h"
#include "tensor/nn/quantizable.h"
#include "tensor/nn/quantized.h"
#include "tensor/nn/rope.h"
