// Gradient rules of the ops of tensor/ops.h.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "tensor/grad.h"
#include "tensor/internal/array_impl.h"
#include "tensor/internal/grad_rules.h"
#include "tensor/ops.h"

namespace tensor::detail {

namespace {

using Grads = std::vector<std::optional<Array>>;

// Reads the first count integers as axes, counts negative ones from the end, and sorts. With ndim
// 3, {-1, 0} becomes {0, 2}. The sorted order is needed by the binary search in the prod rule.
Axes normalizedAxes(const std::vector<int64_t>& ints, size_t count, int ndim) {
    Axes axes;
    for (size_t i = 0; i < count; ++i) {
        int ax = static_cast<int>(ints[i]);
        axes.push_back(ax < 0 ? ax + ndim : ax);
    }
    std::sort(axes.begin(), axes.end());
    return axes;
}

// The shape of a with the reduced axes kept as size 1.
Shape keptShape(const Shape& shape, const Axes& axes) {
    Shape kept = shape;
    for (int ax : axes) kept[static_cast<size_t>(ax)] = 1;
    return kept;
}

// A reduction's output (or cotangent) brought back to broadcast against its input.
Array expandReduced(const Array& r, const Shape& inShape, const Axes& axes) {
    return reshape(r, keptShape(inShape, axes));
}

// The axes and the keepdims flag decoded from a reduction's recorded integers.
struct Reduction {
    Axes axes;
    bool keepdims = false;
};

// The integers hold the axes first and then trailing extra values, of which the first is keepdims.
// With trailing 1, {0, 2, 1} means axes 0 and 2 with keepdims set. A wrong trailing count would
// read a flag as an axis.
Reduction reductionOf(const OpRecord& r, size_t trailing) {
    const int nd = r.inputs[0].ndim();
    const size_t count = r.ints.size() - trailing;
    return {normalizedAxes(r.ints, count, nd), r.ints[count] != 0};
}

// ---- Element-wise ----

using Binary = std::function<Grads(const Array& a, const Array& b, const Array& out, const Array& g)>;

// Wraps a two-operand derivative that may answer in the broadcast output shape, and sums each
// needed result back to its operand's shape. The wrapped functions therefore need no shape
// handling, and unneeded results skip the reduction.
GradRule binary(Binary f) {
    return [f = std::move(f)](const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
        Grads grads = f(r.inputs[0], r.inputs[1], r.output, g);
        for (size_t i = 0; i < 2; ++i) {
            if (needed[i] && grads[i]) grads[i] = unbroadcast(*grads[i], r.inputs[i].shape());
        }
        return grads;
    };
}

using Unary = std::function<Array(const Array& a, const Array& out, const Array& g)>;

// Wraps a one-operand derivative. Input and output have the same shape here, so nothing has to be
// summed back.
GradRule unary(Unary f) {
    return [f = std::move(f)](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        return Grads{f(r.inputs[0], r.output, g)};
    };
}

// Turns a boolean mask into factors of 0 and 1 in the dtype of like.
Array asFloat(const Array& mask, const Array& like) { return astype(mask, like.dtype()); }

// ---- Shape helpers ----

Axes inversePermutation(const std::vector<int64_t>& axes, int ndim) {
    // Position i of the output came from axis ax, so ax has to go back to i. For axes {2, 0, 1}
    // the result is {1, 2, 0}.
    Axes inv(static_cast<size_t>(ndim));
    for (int i = 0; i < ndim; ++i) {
        int ax = static_cast<int>(axes[static_cast<size_t>(i)]);
        if (ax < 0) ax += ndim;
        inv[static_cast<size_t>(ax)] = i;
    }
    return inv;
}

// Bounds decoded from a slice record; strides stays empty when the record holds none.
struct SliceArgs {
    Shape start, stop, strides;
};

// The integers are ndim starts, ndim stops and optionally ndim strides. With ndim 2, {0, 1, 4, 5}
// gives starts {0, 1}, stops {4, 5} and no strides.
SliceArgs sliceArgs(const std::vector<int64_t>& ints, int ndim) {
    SliceArgs s;
    const auto n = static_cast<size_t>(ndim);
    s.start.assign(ints.begin(), ints.begin() + static_cast<std::ptrdiff_t>(n));
    s.stop.assign(ints.begin() + static_cast<std::ptrdiff_t>(n), ints.begin() + static_cast<std::ptrdiff_t>(2 * n));
    if (ints.size() >= 3 * n) {
        s.strides.assign(ints.begin() + static_cast<std::ptrdiff_t>(2 * n),
                         ints.begin() + static_cast<std::ptrdiff_t>(3 * n));
    }
    return s;
}

int normalized(int64_t axis, int ndim) { return static_cast<int>(axis < 0 ? axis + ndim : axis); }

// Linear positions into an array of `shape` for takeAlongAxis-style indices along `axis`, broadcast to
// `outShape` (the other axes run over the output, size-1 axes of the array staying at 0).
Array alongAxisPositions(const Shape& shape, const Array& indices, int axis, const Shape& outShape) {
    // Builds row-major positions by adding coordinate times stride, from the last axis to the
    // first. For shape {2, 3}, axis 1 and index -1 in row 1, the index becomes 2 and the position
    // 1 * 3 + 2 = 5.
    const int nd = static_cast<int>(shape.size());
    Array idx = astype(broadcastTo(indices, outShape), Dtype::int64);
    idx = where(less(idx, Array(0)), add(idx, Array(static_cast<int64_t>(shape[static_cast<size_t>(axis)]))), idx);
    Array positions = zeros(outShape, Dtype::int64);
    int64_t stride = 1;
    for (int d = nd - 1; d >= 0; --d) {
        const auto du = static_cast<size_t>(d);
        Array coord;
        if (d == axis) {
            coord = idx;
        } else if (shape[du] == 1) {
            stride *= shape[du];
            continue;
        } else {
            // The coordinate runs along one axis and has size 1 on the others, so the add below
            // broadcasts it over the output.
            Shape s(static_cast<size_t>(nd), 1);
            s[du] = outShape[du];
            coord = reshape(arange(0, outShape[du], 1, Dtype::int64), s);
        }
        positions = add(positions, multiply(coord, Array(stride)));
        stride *= shape[du];
    }
    return positions;
}

// The flat batch positions an index array of gatherMM names, broadcast to the output batch shape.
Array batchPositions(const std::optional<Array>& indices, const Shape& operandBatch, const Shape& outBatch) {
    // Without indices the operand's matrices are numbered in order: a batch shape of {2, 3} gives
    // 0 to 5 in that shape, which then broadcasts. An empty batch shape leaves n at 1, the single
    // position 0.
    Array idx;
    if (indices && indices->valid()) {
        idx = *indices;
    } else {
        int32_t n = 1;
        for (int32_t d : operandBatch) n *= d;
        idx = reshape(arange(0, n, 1, Dtype::int64), operandBatch);
    }
    return reshape(astype(broadcastTo(idx, outBatch), Dtype::int64), {-1});
}

// Drops the two matrix axes, so the array must have at least two.
Shape batchShape(const Array& a) { return Shape(a.shape().begin(), a.shape().end() - 2); }

// Sums rows [count, M, K] into an array of `shape` ([..., M, K]) at the flat batch positions.
Array scatterRows(const Shape& shape, const Array& positions, const Array& rows) {
    // The batch axes are flattened so that one position names a whole matrix. Matrices that share
    // a position are added, which sums the gradient of an operand used several times.
    const int32_t m = shape[shape.size() - 2], k = shape[shape.size() - 1];
    int32_t batch = 1;
    for (size_t i = 0; i + 2 < shape.size(); ++i) batch *= shape[i];
    Array acc = zeros({batch, m, k}, rows.dtype());
    acc = scatterAdd(acc, positions, reshape(rows, {-1, m, k}), 0);
    return reshape(acc, shape);
}

// Runs f over each row of a (the axis moved last) as host doubles and returns the rows written by f.
template <class F>
Array alongRows(const Array& a, int axis, F&& f) {
    // Works on a contiguous float64 copy with the axis last, so f sees each row as n adjacent
    // values. The result is float64 with the axis moved back.
    const int nd = a.ndim();
    Array moved = contiguous(moveaxis(astype(a, Dtype::float64), axis, nd - 1));
    std::vector<double> values = moved.toVector<double>();
    const int64_t n = a.shape(axis);
    std::vector<double> out(values.size(), 0.0);
    // Testing n first avoids the division by zero on an empty axis.
    for (size_t row = 0; n > 0 && row < values.size() / static_cast<size_t>(n); ++row) {
        f(values.data() + row * static_cast<size_t>(n), out.data() + row * static_cast<size_t>(n), n);
    }
    return moveaxis(Array(out, moved.shape(), Dtype::float64), nd - 1, axis);
}

// ---- The table ----

void addElementwise(GradRules& t) {
    t["add"] = binary([](const Array&, const Array&, const Array&, const Array& g) { return Grads{g, g}; });
    t["subtract"] = binary([](const Array&, const Array&, const Array&, const Array& g) {
        return Grads{g, negative(g)};
    });
    t["multiply"] = binary([](const Array& a, const Array& b, const Array&, const Array& g) {
        return Grads{multiply(g, b), multiply(g, a)};
    });
    // The derivative by b is -a / b², written as -(g / b) * out to reuse both known values. With a
    // = 6, b = 3 and g = 1, ga is 1/3 and gb is -2/3.
    t["divide"] = binary([](const Array&, const Array& b, const Array& out, const Array& g) {
        Array ga = divide(g, b);
        return Grads{ga, negative(multiply(ga, out))};
    });
    // Raising a to b - 1, instead of dividing out by a, keeps ga finite at a = 0 when b is at
    // least 1. The logarithm is used only where a is positive; elsewhere gb is 0. With a = 2 and b
    // = 3, ga is 12g and gb is 8 * log(2) * g.
    t["power"] = binary([](const Array& a, const Array& b, const Array& out, const Array& g) {
        Array ga = multiply(g, multiply(b, power(a, subtract(b, Array(1)))));
        Array gb = where(greater(a, Array(0)), multiply(g, multiply(out, log(a))), Array(0));
        return Grads{ga, gb};
    });
    // Ties share the cotangent equally.
    auto extremum = [](bool isMax) {
        return binary([isMax](const Array& a, const Array& b, const Array&, const Array& g) {
            // Strict comparison gives the winner 1 and the loser 0, and the tie term adds one
            // half. The second operand takes 1 - share, so the two parts add up to g.
            Array wins = asFloat(isMax ? greater(a, b) : less(a, b), g);
            Array ties = multiply(asFloat(equal(a, b), g), Array(0.5));
            Array share = add(wins, ties);
            return Grads{multiply(g, share), multiply(g, subtract(Array(1), share))};
        });
    };
    t["maximum"] = extremum(true);
    t["minimum"] = extremum(false);
    // The weight e^a / (e^a + e^b) equals sigmoid(a - b), which avoids forming exponentials that
    // could overflow.
    t["logaddexp"] = binary([](const Array& a, const Array& b, const Array&, const Array& g) {
        Array s = sigmoid(subtract(a, b));
        return Grads{multiply(g, s), multiply(g, subtract(Array(1), s))};
    });
    // Here a is the vertical and b the horizontal coordinate, which fixes the sign of the two
    // results.
    t["arctan2"] = binary([](const Array& a, const Array& b, const Array&, const Array& g) {
        Array den = add(square(a), square(b));
        return Grads{divide(multiply(g, b), den), negative(divide(multiply(g, a), den))};
    });
    // The result is a - b * floor(a / b), with the floor held constant. For a = 7 and b = 3 the
    // derivative by b is -2.
    t["remainder"] = binary([](const Array& a, const Array& b, const Array&, const Array& g) {
        return Grads{g, negative(multiply(g, floor(divide(a, b))))};
    });
    // Explicit zeros let this step-shaped op lie on a differentiated path without failing for lack
    // of a rule.
    t["floorDivide"] = binary([](const Array& a, const Array& b, const Array&, const Array& g) {
        return Grads{zerosLike(a).astype(g.dtype()), zerosLike(b).astype(g.dtype())};
    });

    // These ops are constant between their jumps, so the gradient is zero of the input's shape.
    auto zeroGrad = unary([](const Array& a, const Array&, const Array& g) { return zeros(a.shape(), g.dtype()); });
    for (const char* op : {"sign", "floor", "ceil", "round"}) t[op] = zeroGrad;
    t["negative"] = unary([](const Array&, const Array&, const Array& g) { return negative(g); });
    t["abs"] = unary([](const Array& a, const Array&, const Array& g) { return multiply(g, sign(a)); });
    t["square"] = unary([](const Array& a, const Array&, const Array& g) { return multiply(g, multiply(a, 2.0)); });
    t["sqrt"] = unary([](const Array&, const Array& out, const Array& g) { return divide(g, multiply(out, 2.0)); });
    // With out = a^(-1/2) the derivative is -out³ / 2. For a = 4, out is 0.5 and the factor is
    // -0.0625.
    t["rsqrt"] = unary([](const Array&, const Array& out, const Array& g) {
        return multiply(g, multiply(power(out, Array(3)), -0.5));
    });
    t["reciprocal"] =
        unary([](const Array&, const Array& out, const Array& g) { return negative(multiply(g, square(out))); });
    t["exp"] = unary([](const Array&, const Array& out, const Array& g) { return multiply(g, out); });
    // The recorded output plus 1 is exp(a), which saves a second exponential.
    t["expm1"] = unary([](const Array&, const Array& out, const Array& g) { return multiply(g, add(out, 1.0)); });
    t["log"] = unary([](const Array& a, const Array&, const Array& g) { return divide(g, a); });
    t["log1p"] = unary([](const Array& a, const Array&, const Array& g) { return divide(g, add(a, 1.0)); });
    t["log2"] =
        unary([](const Array& a, const Array&, const Array& g) { return divide(g, multiply(a, std::numbers::ln2)); });
    t["log10"] =
        unary([](const Array& a, const Array&, const Array& g) { return divide(g, multiply(a, std::numbers::ln10)); });
    t["sin"] = unary([](const Array& a, const Array&, const Array& g) { return multiply(g, cos(a)); });
    t["cos"] = unary([](const Array& a, const Array&, const Array& g) { return negative(multiply(g, sin(a))); });
    t["tan"] = unary([](const Array&, const Array& out, const Array& g) { return multiply(g, add(square(out), 1.0)); });
    t["tanh"] = unary(
        [](const Array&, const Array& out, const Array& g) { return multiply(g, subtract(Array(1), square(out))); });
    t["sigmoid"] = unary([](const Array&, const Array& out, const Array& g) {
        return multiply(g, multiply(out, subtract(Array(1), out)));
    });
    t["erf"] = unary([](const Array& a, const Array&, const Array& g) {
        return multiply(g, multiply(exp(negative(square(a))), 2.0 / std::sqrt(std::numbers::pi)));
    });
    // The derivative of an inverse is taken at the output: erf has slope 2 / sqrt(pi) * exp(-out²)
    // there, and this is its reciprocal.
    t["erfinv"] = unary([](const Array&, const Array& out, const Array& g) {
        return multiply(g, multiply(exp(square(out)), std::sqrt(std::numbers::pi) / 2.0));
    });
    // The product rule on a * s gives s + a * s * (1 - s), factored here as s * (1 + a * (1 - s)).
    // At a = 0 the slope is 0.5.
    t["silu"] = unary([](const Array& a, const Array&, const Array& g) {
        Array s = sigmoid(a);
        return multiply(g, multiply(s, add(multiply(a, subtract(Array(1), s)), 1.0)));
    });
    // The op is a times the normal distribution function, so the slope is cdf + a * pdf. The scale
    // sqrt(2) / 2 turns erf into that function.
    t["gelu"] = unary([](const Array& a, const Array&, const Array& g) {
        Array cdf = multiply(add(erf(multiply(a, std::numbers::sqrt2 / 2.0)), 1.0), 0.5);
        Array pdf = multiply(exp(multiply(square(a), -0.5)), 1.0 / std::sqrt(2.0 * std::numbers::pi));
        return multiply(g, add(cdf, multiply(a, pdf)));
    });
    // Differentiates 0.5 * a * (1 + tanh(u)) with u = c * (a + 0.044715 * a³). Here th is tanh(u),
    // du is the slope of u, and d joins both halves of the product rule. The constants must match
    // those of the forward op.
    t["geluApprox"] = unary([](const Array& a, const Array&, const Array& g) {
        const double c = std::sqrt(2.0 / std::numbers::pi);
        Array a2 = square(a);
        Array th = tanh(multiply(multiply(a, add(multiply(a2, 0.044715), 1.0)), c));
        Array du = multiply(add(multiply(a2, 3 * 0.044715), 1.0), c);
        Array d =
            add(multiply(add(th, 1.0), 0.5), multiply(multiply(multiply(a, subtract(Array(1), square(th))), du), 0.5));
        return multiply(g, d);
    });
    // The strict comparison makes the slope at exactly 0 equal to 0.
    t["relu"] = unary(
        [](const Array& a, const Array&, const Array& g) { return multiply(g, asFloat(greater(a, Array(0)), g)); });
    t["relu2"] =
        unary([](const Array& a, const Array&, const Array& g) { return multiply(g, multiply(relu(a), 2.0)); });
    t["softplus"] = unary([](const Array& a, const Array&, const Array& g) { return multiply(g, sigmoid(a)); });

    // Passes g on in the output's dtype; Tape::accumulate casts it to the input's.
    t["astype"] = [](const OpRecord&, const Array& g, const std::vector<bool>&) { return Grads{g}; };
    // Copies the entry just assigned, so it has to follow the astype line.
    t["copy"] = t["astype"];
    // Each element's cotangent goes to the branch that supplied it, and the other branch gets zero
    // there. The condition's entry stays empty. Both branches may have been broadcast, so their
    // shapes are restored.
    t["where"] = [](const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
        Grads grads(3);
        const Array zero = zeros({}, g.dtype());
        if (needed[1]) grads[1] = unbroadcast(where(r.inputs[0], g, zero), r.inputs[1].shape());
        if (needed[2]) grads[2] = unbroadcast(where(r.inputs[0], zero, g), r.inputs[2].shape());
        return grads;
    };
}

void addReductions(GradRules& t) {
    // Each summed element has slope 1, so g is repeated along the reduced axes. Summing [2, 3]
    // over axis 1 gives g of shape [2], which becomes [2, 1] and then [2, 3], whether or not
    // keepdims was set.
    t["sum"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        Reduction red = reductionOf(r, 1);
        return Grads{broadcastTo(expandReduced(g, r.inputs[0].shape(), red.axes), r.inputs[0].shape())};
    };
    t["mean"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        Reduction red = reductionOf(r, 1);
        const Array& a = r.inputs[0];
        // The number of elements averaged into each result, as the product of the reduced axis
        // lengths.
        double count = 1;
        for (int ax : red.axes) count *= a.shape(ax);
        return Grads{broadcastTo(expandReduced(divide(g, Array(count)), a.shape(), red.axes), a.shape())};
    };
    t["prod"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        // The product of the other elements, from exclusive scans both ways (exact when some are zero).
        Reduction red = reductionOf(r, 1);
        const Array& a = r.inputs[0];
        // The kept axes go first and the reduced ones last, so that all reduced axes can be
        // flattened into a single row.
        Axes perm, rest;
        for (int i = 0; i < a.ndim(); ++i) {
            if (!std::binary_search(red.axes.begin(), red.axes.end(), i)) perm.push_back(i);
        }
        rest = perm;
        perm.insert(perm.end(), red.axes.begin(), red.axes.end());
        Array moved = transpose(a, perm);
        Shape flat;
        for (int ax : rest) flat.push_back(a.shape(ax));
        flat.push_back(-1);
        Array rows = reshape(moved, flat);
        // For a row {2, 0, 5} the forward exclusive scan is {1, 2, 0} and the reverse one {0, 5,
        // 1}. Their product {0, 10, 0} is the product of the other elements, without dividing by
        // the zero.
        Array others = multiply(cumprod(rows, -1, false, false), cumprod(rows, -1, true, false));
        others = reshape(others, moved.shape());
        Axes inv(perm.size());
        // Unflattening and this inverse permutation put each factor back at the place of its own
        // element.
        for (size_t i = 0; i < perm.size(); ++i) inv[static_cast<size_t>(perm[i])] = static_cast<int>(i);
        others = transpose(others, inv);
        return Grads{multiply(others, expandReduced(g, a.shape(), red.axes))};
    };
    // Serves max and min alike, because it compares the input with the recorded result. For max
    // over {3, 1, 3} with g = 1, two elements hit and the row gets {0.5, 0, 0.5}.
    auto extremum = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        // Ties share the cotangent equally.
        Reduction red = reductionOf(r, 1);
        const Array& a = r.inputs[0];
        Array hits = asFloat(equal(a, expandReduced(r.output, a.shape(), red.axes)), g);
        Array count = sum(hits, red.axes, true);
        return Grads{multiply(hits, divide(expandReduced(g, a.shape(), red.axes), count))};
    };
    t["max"] = extremum;
    t["min"] = extremum;
    t["var"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        // Two integers follow the axes here, keepdims and then ddof.
        Reduction red = reductionOf(r, 2);
        const Array& a = r.inputs[0];
        const int64_t ddof = r.ints.back();
        double count = 1;
        for (int ax : red.axes) count *= a.shape(ax);
        Array centred = subtract(a, mean(a, red.axes, true));
        // The slope is 2 * (a - mean) / (count - ddof); the mean's own dependence on a cancels
        // because the centred values sum to zero. With count 4 and ddof 1 the divisor is 1.5. The
        // clamp keeps it from turning negative.
        Array scale = divide(expandReduced(g, a.shape(), red.axes), Array(std::max(count - ddof, 0.0) / 2.0));
        return Grads{multiply(centred, scale)};
    };
    // The slope is the softmax of the input, obtained as exp(a - out) from the recorded result.
    t["logsumexp"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        Reduction red = reductionOf(r, 1);
        const Array& a = r.inputs[0];
        Array out = expandReduced(r.output, a.shape(), red.axes);
        // Rows of only -inf give NaN here; they take no gradient.
        Array p = exp(subtract(a, out));
        p = where(isnan(p), zeros({}, p.dtype()), p);
        return Grads{multiply(p, expandReduced(g, a.shape(), red.axes))};
    };
    // Multiplies by the Jacobian without building it: s * (g - sum(g * s)). For s = {0.5, 0.5} and
    // g = {1, 0} the sum is 0.5 and the result {0.25, -0.25}. The recorded integers are all axes,
    // with no flag behind them.
    t["softmax"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        const Array& s = r.output;
        Axes axes = normalizedAxes(r.ints, r.ints.size(), s.ndim());
        return Grads{multiply(s, subtract(g, sum(multiply(g, s), axes, true)))};
    };
    // An input feeds the outputs from its own position onward, so the gradient is the same scan
    // run the other way. An inclusive forward scan with g = {1, 2, 3} gives {6, 5, 3}.
    t["cumsum"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        return Grads{cumsum(g, static_cast<int>(r.ints[0]), r.ints[1] == 0, r.ints[2] != 0)};
    };
    t["cumprod"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        // Exact with zeros: for the forward inclusive scan, ga_j = L_j · S_j with L_j the product of the
        // elements before j and S_j = g_j + a_(j+1) · S_(j+1); the exclusive scan drops g_j from S_j.
        // Reverse scans run the same on the mirrored row.
        const Array& a = r.inputs[0];
        const int axis = normalized(r.ints[0], a.ndim());
        const bool reverse = r.ints[1] != 0, inclusive = r.ints[2] != 0;
        Array av = contiguous(moveaxis(astype(a, Dtype::float64), axis, -1));
        Array gv = contiguous(moveaxis(astype(g, Dtype::float64), axis, -1));
        const std::vector<double> x = av.toVector<double>(), gx = gv.toVector<double>();
        const auto n = static_cast<size_t>(a.shape(axis));
        std::vector<double> out(x.size(), 0.0);
        for (size_t row = 0; n > 0 && row < x.size() / n; ++row) {
            // Maps scan step j to its place in the flat data, so the loops below are written once
            // for both directions.
            auto at = [&](size_t j) { return row * n + (reverse ? n - 1 - j : j); };
            // acc[k]: S_k (inclusive) or T_k = g_(k+1) + a_(k+1) · T_(k+1) (exclusive).
            std::vector<double> acc(n + 1, 0.0);
            // Fills acc from the end, since each entry needs the next. For x = {2, 0, 3} and g all
            // ones in the inclusive case, acc is {1, 4, 1}, and the products before each element,
            // {1, 2, 0}, give {1, 8, 0}.
            for (size_t k = n; k-- > 0;) {
                const double carry = k + 1 < n ? x[at(k + 1)] * acc[k + 1] : 0.0;
                acc[k] = inclusive ? gx[at(k)] + carry : (k + 1 < n ? gx[at(k + 1)] + carry : 0.0);
            }
            double before = 1;
            for (size_t k = 0; k < n; ++k) {
                out[at(k)] = before * acc[k];
                // Updated after the write, so before holds only the elements ahead of k in scan
                // order.
                before *= x[at(k)];
            }
        }
        return Grads{moveaxis(Array(out, av.shape(), Dtype::float64), -1, axis)};
    };
    t["cummax"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        // Each output's cotangent goes to the first position where its running maximum was reached.
        const Array& a = r.inputs[0];
        const int axis = normalized(r.ints[0], a.ndim());
        const bool reverse = r.ints[1] != 0, inclusive = r.ints[2] != 0;
        // Records for each output the row position its value came from, with -1 for the first
        // output of an exclusive scan, which has no source. For {1, 3, 3} the inclusive positions
        // are {0, 1, 1} and the exclusive ones {-1, 0, 1}.
        Array source = alongRows(a, axis, [&](const double* v, double* out, int64_t n) {
            int64_t best = -1;
            for (int64_t s = 0; s < n; ++s) {
                const int64_t i = reverse ? n - 1 - s : s;
                // An inclusive scan considers element i before writing, an exclusive one after.
                // The strict comparison keeps the earliest of equal values.
                if (inclusive && (best < 0 || v[i] > v[best])) best = i;
                out[i] = static_cast<double>(best);
                if (!inclusive && (best < 0 || v[i] > v[best])) best = i;
            }
        });
        Array gd = astype(g, Dtype::float64);
        Array src = contiguous(moveaxis(source, axis, -1));
        Array gr = contiguous(moveaxis(gd, axis, -1));
        std::vector<double> sv = src.toVector<double>(), gv = gr.toVector<double>();
        const int64_t n = a.shape(axis);
        std::vector<double> out(gv.size(), 0.0);
        for (size_t row = 0; n > 0 && row < gv.size() / static_cast<size_t>(n); ++row) {
            for (int64_t i = 0; i < n; ++i) {
                const size_t at = row * static_cast<size_t>(n) + static_cast<size_t>(i);
                // Several outputs can share a source, hence the addition. With inclusive positions
                // {0, 1, 1} and g all ones the row becomes {1, 2, 0}. Negative positions are
                // skipped.
                if (sv[at] >= 0) out[row * static_cast<size_t>(n) + static_cast<size_t>(sv[at])] += gv[at];
            }
        }
        return Grads{moveaxis(Array(out, src.shape(), Dtype::float64), -1, axis)};
    };
}

void addShapeOps(GradRules& t) {
    // These ops only relabel the shape and keep the element order, so reshaping g to the input's
    // shape undoes them.
    auto reshapeBack = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        return Grads{reshape(g, r.inputs[0].shape())};
    };
    t["reshape"] = reshapeBack;
    t["squeeze"] = reshapeBack;
    t["expandDims"] = reshapeBack;
    t["transpose"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        return Grads{transpose(g, inversePermutation(r.ints, r.inputs[0].ndim()))};
    };
    t["broadcastTo"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        return Grads{unbroadcast(g, r.inputs[0].shape())};
    };
    // Each input gets back the stretch of g it filled. For lengths 2 and 3 along the axis, the
    // second takes positions 2 up to 5.
    t["concatenate"] = [](const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
        const int axis = normalized(r.ints[0], g.ndim());
        Grads grads(r.inputs.size());
        int32_t at = 0;
        for (size_t i = 0; i < r.inputs.size(); ++i) {
            const int32_t n = r.inputs[i].shape(axis);
            if (needed[i]) {
                Shape start(static_cast<size_t>(g.ndim()), 0), stop = g.shape();
                start[static_cast<size_t>(axis)] = at;
                stop[static_cast<size_t>(axis)] = at + n;
                grads[i] = slice(g, start, stop);
            }
            // Advances for inputs that need no gradient too, or the later ones would read the
            // wrong stretch.
            at += n;
        }
        return grads;
    };
    t["pad"] = [](const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
        const Array& a = r.inputs[0];
        // The integers form three groups of k; the first names the axes and the second gives the
        // padding in front of the data.
        const size_t k = r.ints.size() / 3;
        Shape start(static_cast<size_t>(a.ndim()), 0), stop = a.shape();
        for (size_t i = 0; i < k; ++i) {
            const int ax = normalized(r.ints[i], a.ndim());
            // The original data starts after the front padding: with length 3 and 2 cells in
            // front, the slice is 2 up to 5. Axes not listed keep their full range.
            start[static_cast<size_t>(ax)] = static_cast<int32_t>(r.ints[k + i]);
            stop[static_cast<size_t>(ax)] = static_cast<int32_t>(r.ints[k + i]) + a.shape(ax);
        }
        Grads grads(2);
        Array inner = slice(g, start, stop);
        grads[0] = inner;
        // The pad value was copied into each cell outside the inner region, so its gradient is the
        // sum of g over those cells.
        if (needed[1]) grads[1] = reshape(subtract(sum(g), sum(inner)), r.inputs[1].shape());
        return grads;
    };
    // Writes g into zeros at the positions that were read; elements outside the slice did not
    // affect the output.
    t["slice"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        const Array& a = r.inputs[0];
        SliceArgs s = sliceArgs(r.ints, a.ndim());
        return Grads{sliceUpdate(zeros(a.shape(), g.dtype()), g, s.start, s.stop, s.strides)};
    };
    t["sliceUpdate"] = [](const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
        SliceArgs s = sliceArgs(r.ints, r.inputs[0].ndim());
        Grads grads(2);
        // The overwritten region no longer depends on the base array, so its cotangent is cleared
        // there, while the update receives exactly that region.
        if (needed[0]) grads[0] = sliceUpdate(g, zeros({}, g.dtype()), s.start, s.stop, s.strides);
        if (needed[1]) grads[1] = unbroadcast(slice(g, s.start, s.stop, s.strides), r.inputs[1].shape());
        return grads;
    };
}

void addIndexing(GradRules& t) {
    t["take"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        const Array& a = r.inputs[0];
        const Array& indices = r.inputs[1];
        const int axis = normalized(r.ints[0], a.ndim());
        // Collapses the index axes into one, as scatterAdd is given a flat index list. For a of
        // shape [5, 4], axis 0 and indices of shape [2, 3], g of shape [2, 3, 4] becomes [6, 4].
        Shape rows(a.shape().begin(), a.shape().begin() + axis);
        rows.push_back(static_cast<int32_t>(indices.size()));
        rows.insert(rows.end(), a.shape().begin() + axis + 1, a.shape().end());
        // With no indices nothing was read, so the gradient is zero and the scatter is skipped.
        if (indices.size() == 0) return Grads{zeros(a.shape(), g.dtype())};
        return Grads{scatterAdd(zeros(a.shape(), g.dtype()), reshape(indices, {-1}), reshape(g, rows), axis)};
    };
    t["takeAlongAxis"] = [](const OpRecord& r, const Array& g, const std::vector<bool>&) {
        const Array& a = r.inputs[0];
        const int axis = normalized(r.ints[0], a.ndim());
        // Each output element is traced to a flat position in a, so one scatter along axis 0
        // handles any axis, and elements read repeatedly add up.
        Array positions = alongAxisPositions(a.shape(), r.inputs[1], axis, g.shape());
        Array flat = zeros({static_cast<int32_t>(a.size())}, g.dtype());
        if (g.size() > 0) flat = scatterAdd(flat, reshape(positions, {-1}), reshape(g, {-1}), 0);
        return Grads{reshape(flat, a.shape())};
    };
    t["putAlongAxis"] = [](const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
        const Array& indices = r.inputs[1];
        const int axis = normalized(r.ints[0], r.inputs[0].ndim());
        Grads grads(3);
        // Overwritten positions lose their link to the base array, while the written values take
        // the cotangent found at those positions.
        if (needed[0]) grads[0] = putAlongAxis(g, indices, zeros({}, g.dtype()), axis);
        if (needed[2]) grads[2] = unbroadcast(takeAlongAxis(g, indices, axis), r.inputs[2].shape());
        return grads;
    };
    // The two scatter ops differ only in the base array: adding leaves its full cotangent intact,
    // replacing clears the rows that were written.
    auto scatterRule = [](bool accumulates) {
        return [accumulates](const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
            const Array& indices = r.inputs[1];
            const int axis = normalized(r.ints[0], r.inputs[0].ndim());
            Grads grads(3);
            if (needed[0]) grads[0] = accumulates ? g : scatter(g, indices, zeros({}, g.dtype()), axis);
            if (needed[2]) grads[2] = unbroadcast(take(g, reshape(indices, {-1}), axis), r.inputs[2].shape());
            return grads;
        };
    };
    t["scatter"] = scatterRule(false);
    t["scatterAdd"] = scatterRule(true);
}

void addLinearAlgebra(GradRules& t) {
    t["matmul"] = [](const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
        const Array& a0 = r.inputs[0];
        const Array& b0 = r.inputs[1];
        // Vectors are treated as matrices, a as one row and b as one column, so a single pair of
        // formulas covers each case.
        Array a = a0.ndim() == 1 ? reshape(a0, {1, a0.shape(0)}) : a0;
        Array b = b0.ndim() == 1 ? reshape(b0, {b0.shape(0), 1}) : b0;
        Array gg = g;
        // Puts back the axes that vector operands removed from the result. For a of shape [3] and
        // b of shape [3, 5], g of shape [5] becomes [1, 5]; for two vectors the scalar g ends as
        // [1, 1].
        if (a0.ndim() == 1) gg = expandDims(gg, gg.ndim() - (b0.ndim() == 1 ? 0 : 1));
        if (b0.ndim() == 1) gg = expandDims(gg, gg.ndim());
        Grads grads(2);
        // The slopes are g * bᵀ and aᵀ * g. Broadcast batch axes are summed away first, and the
        // reshape then turns a promoted matrix back into a vector.
        if (needed[0]) grads[0] = reshape(unbroadcast(matmul(gg, swapaxes(b, -1, -2)), a.shape()), a0.shape());
        if (needed[1]) grads[1] = reshape(unbroadcast(matmul(swapaxes(a, -1, -2), gg), b.shape()), b0.shape());
        return grads;
    };
    // Inputs 2 and 3 are the optional batch indices of a and b, where an invalid array means none
    // were given. Their gradient entries stay empty.
    t["gatherMM"] = [](const OpRecord& r, const Array& g, const std::vector<bool>& needed) {
        const Array& a = r.inputs[0];
        const Array& b = r.inputs[1];
        if (a.ndim() < 2 || b.ndim() < 2) noGradient("gatherMM", "vector operands");
        const Shape outBatch = batchShape(g);
        std::optional<Array> lhs = r.inputs[2].valid() ? std::optional<Array>(r.inputs[2]) : std::nullopt;
        std::optional<Array> rhs = r.inputs[3].valid() ? std::optional<Array>(r.inputs[3]) : std::nullopt;
        // After this, output matrix i is known to be the product of a's matrix lhsAt[i] and b's
        // matrix rhsAt[i].
        Array lhsAt = batchPositions(lhs, batchShape(a), outBatch);
        Array rhsAt = batchPositions(rhs, batchShape(b), outBatch);
        const int32_t m = g.shape(-2), n = g.shape(-1), k = a.shape(-1);
        Array gRows = reshape(g, {-1, m, n});
        Grads grads(4);
        if (needed[0]) {
            Array bFlat = reshape(b, {-1, k, n});
            // Multiplies cotangent i by the transpose of the b matrix it was computed with.
            // scatterRows then adds each product to the a matrix at lhsAt[i], so reused matrices
            // collect all their shares.
            Array rows = gatherMM(gRows, swapaxes(bFlat, -1, -2), std::nullopt, rhsAt);
            grads[0] = scatterRows(a.shape(), lhsAt, rows);
        }
        if (needed[1]) {
            Array aFlat = reshape(a, {-1, m, k});
            // The mirror case: a's matrices are selected by lhsAt, and the products are summed at
            // rhsAt.
            Array rows = gatherMM(swapaxes(aFlat, -1, -2), gRows, lhsAt, std::nullopt);
            grads[1] = scatterRows(b.shape(), rhsAt, rows);
        }
        return grads;
    };
}

}  // namespace

// Fills the table by assignment, so a name set again later would replace the earlier rule.
void addCoreGradRules(GradRules& rules) {
    addElementwise(rules);
    addReductions(rules);
    addShapeOps(rules);
    addIndexing(rules);
    addLinearAlgebra(rules);
}

}  // namespace tensor::detail
