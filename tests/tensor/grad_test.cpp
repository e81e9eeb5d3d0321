/*
 * Checks reverse-mode gradients against central differences, then checks the op recording they
 * rest on. The case builders return tables of inputs, a function and the inputs to differentiate;
 * checkCase reduces the function to one weighted scalar, asks valueAndGrad for its gradients and
 * compares them with numericGradient, which evaluates the same scalar at shifted inputs. Since
 * both sides go through projected, its weights must come out identical on every evaluation. The
 * tape tests install their own OpRecorder through ScopedOpRecorder, to follow reports from input
 * to output or to count them per thread.
 */
#include "tensor/grad.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tensor/conv.h"
#include "tensor/fast.h"
#include "tensor/internal/array_impl.h"
#include "tensor/kernels/internal/lowbit.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"

namespace tensor {
namespace {

// Used negated, as the masked-out score in the logsumexp and softmax inputs.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The generator is seeded on entry, so equal arguments give equal values. Case functions depend on
// this: one that calls uniformArray in its body must see the same operand at the shifted points
// and under the tape. An empty shape gives n = 1.
Array uniformArray(const Shape& shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    size_t n = 1;
    for (int32_t d : shape) n *= static_cast<size_t>(d);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return Array(v, shape);
}

Array values(std::vector<float> v, Shape shape) { return Array(v, std::move(shape)); }

using Fn = std::function<Array(const std::vector<Array>&)>;

// One row of a gradient table. argnums lists the positions in inputs that are differentiated, and
// the gradients come back in that order; inputs left out stay constant. tolerance is scaled by the
// largest expected gradient in checkCase, so it is a plain absolute bound only while gradients
// stay within 1.
struct Case {
    const char* name;
    std::vector<Array> inputs;
    Fn f;
    std::vector<int> argnums;
    float tolerance;
    // The step balances two errors: the truncation of a central difference grows with step², while
    // rounding in the float32 loss is divided by 2·step and so grows as the step shrinks.
    float step = 1e-2f;
};

// Σ f(args) · R for a fixed random R: every output element counts with its own weight.
Array projected(const Fn& f, const std::vector<Array>& args) {
    // Casting first lets functions with another result dtype share one loss. The cast is part of
    // the differentiated function, so its own gradient rule takes part as well.
    Array out = astype(f(args), float32);
    // Weights from 0.5 to 1.5 keep each output element in the loss and tell them apart. With a
    // plain sum, softmax would always add up to its number of rows, and its gradient would be zero
    // whatever the rule did.
    Array weights = uniformArray(out.shape(), 99, 0.5f, 1.5f);
    return sum(multiply(out, weights));
}

// The loss is already summed when it is widened, so float64 serves the subtraction of two nearby
// losses and does not make the sum itself more precise.
double lossAt(const Fn& f, const std::vector<Array>& args) {
    return astype(projected(f, args), float64).item<double>();
}

// Central differences for every finite element of args[argnum].
std::vector<double> numericGradient(const Fn& f, std::vector<Array> args, int argnum, float step) {
    // args is a copy of the caller's vector, so its entry can be replaced freely; base keeps the
    // shape for rebuilding it after each edit.
    const Array base = args[static_cast<size_t>(argnum)];
    std::vector<float> v = base.toVector<float>();
    std::vector<double> g(v.size(), 0.0);
    for (size_t i = 0; i < v.size(); ++i) {
        // Shifting an infinity leaves it unchanged, and the difference of the losses could be inf
        // − inf. The entry keeps its initial 0, and checkCase demands exactly 0 there.
        if (!std::isfinite(v[i])) continue;
        // The value is saved and put back rather than recovered by adding the step again, which
        // could leave rounding behind and disturb the differences of later elements.
        const float keep = v[i];
        v[i] = keep + step;
        args[static_cast<size_t>(argnum)] = Array(v, base.shape());
        const double up = lossAt(f, args);
        v[i] = keep - step;
        args[static_cast<size_t>(argnum)] = Array(v, base.shape());
        const double down = lossAt(f, args);
        v[i] = keep;
        // For f = x² at 0.5 with step 0.01 and weight 1: (0.2601 − 0.2401) / 0.02 = 1.0, which is
        // 2x. The step² term cancels between the two sides.
        g[i] = (up - down) / (2.0 * static_cast<double>(step));
    }
    return g;
}

// Fatal assertions here return from this function only, so the loop in the calling test goes on
// with the next case. The traces put the case name and the input position into each failure
// message.
void checkCase(const Case& c) {
    SCOPED_TRACE(c.name);
    const Fn& f = c.f;
    // The function handed over returns a single scalar in a vector, so no cotangent is needed. It
    // is the same projected that numericGradient evaluates, which is what makes the two results
    // comparable.
    auto [outputs, grads] = valueAndGrad(
        [&](const std::vector<Array>& a) { return std::vector<Array>{projected(f, a)}; }, c.inputs, c.argnums);
    // Fatal, because the loop below indexes grads by k. The shape assertion below likewise
    // protects the element loop, which reads got at the indices of want.
    ASSERT_EQ(grads.size(), c.argnums.size());
    for (size_t k = 0; k < c.argnums.size(); ++k) {
        const int argnum = c.argnums[k];
        SCOPED_TRACE("input " + std::to_string(argnum));
        const Array& input = c.inputs[static_cast<size_t>(argnum)];
        ASSERT_EQ(grads[k].shape(), input.shape());
        EXPECT_EQ(grads[k].dtype(), input.dtype());
        const std::vector<double> want = numericGradient(f, c.inputs, argnum, c.step);
        const std::vector<float> got = grads[k].toVector<float>();
        const std::vector<float> in = input.toVector<float>();
        // Starting from 1 keeps the bound from collapsing when gradients are tiny or zero. With a
        // largest gradient of 4 and a tolerance of 2e-3, each element may be off by 8e-3; below 1
        // the bound stays 2e-3.
        double scale = 1.0;
        for (double w : want) scale = std::max(scale, std::abs(w));
        for (size_t i = 0; i < want.size(); ++i) {
            // A −inf input, such as a masked score, must get an exact zero: a NaN from inf · 0
            // inside a rule fails here, since NaN equals nothing.
            if (!std::isfinite(in[i])) {
                EXPECT_EQ(got[i], 0.0f) << "element " << i << " (not finite)";
                continue;
            }
            ASSERT_NEAR(got[i], want[i], c.tolerance * scale) << "element " << i;
        }
    }
}

std::vector<Case> elementwiseCases() {
    // {3, 1, 5} and {4, 5} broadcast to {3, 4, 5}, so the gradient of a must be summed over the
    // axis of 4 and that of b over the leading axis of 3 before the shapes match again.
    const Array a = uniformArray({3, 1, 5}, 1);
    const Array b = uniformArray({4, 5}, 2);
    // Bounded below by 0.5, so a value shifted by the step stays inside the domain of log, sqrt,
    // division and power, and away from their steep region near zero.
    const Array pa = uniformArray({3, 1, 5}, 3, 0.5f, 2.0f);
    const Array pb = uniformArray({4, 5}, 4, 0.5f, 2.0f);
    const Array x = uniformArray({3, 5}, 5);
    const Array px = uniformArray({3, 5}, 6, 0.5f, 2.0f);
    // Away from the kinks of abs and relu (and from integers for floor and friends).
    const Array kinked = values({-1.3f, -0.7f, -0.2f, 0.3f, 0.8f, 1.4f}, {2, 3});
    // Elements 0, 2 and 4 are equal in both arrays. At a tie the maximum follows a shift up but
    // not a shift down, so the central difference gives (h − 0) / 2h = 1/2; the rule has to split
    // ties evenly to agree. The minimum gives the same half.
    const Array tied = values({1.0f, 2.0f, 3.0f, 0.5f, 2.0f, 1.0f}, {2, 3});
    const Array tiedOther = values({1.0f, 1.0f, 3.0f, 0.7f, 2.0f, 1.5f}, {2, 3});
    // The pointer type selects the array-with-array overload of names such as add. The empty
    // braces pass a default-constructed StreamOrDevice.
    auto bin = [](Array (*op)(const Array&, const Array&, StreamOrDevice)) {
        return [op](const std::vector<Array>& v) { return op(v[0], v[1], {}); };
    };
    // The same adapter for unary ops.
    auto un = [](Array (*op)(const Array&, StreamOrDevice)) {
        return [op](const std::vector<Array>& v) { return op(v[0], {}); };
    };
    const float t = 2e-3f;
    // tan and erfinv take a step of 1e-3 because their higher derivatives are large enough for
    // truncation to matter. The remainder operands keep the dividend below the divisor (at most
    // 0.9 against at least 1.1), so no shift crosses a jump of the quotient.
    return {
        {"add (broadcast)", {a, b}, bin(add), {0, 1}, t},
        {"subtract", {a, b}, bin(subtract), {0, 1}, t},
        {"multiply", {a, b}, bin(multiply), {0, 1}, t},
        {"divide", {a, pb}, bin(divide), {0, 1}, t},
        {"power", {pa, b}, bin(power), {0, 1}, t},
        {"maximum with ties", {tied, tiedOther}, bin(maximum), {0, 1}, t},
        {"minimum with ties", {tied, tiedOther}, bin(minimum), {0, 1}, t},
        {"logaddexp", {a, b}, bin(logaddexp), {0, 1}, t},
        {"arctan2", {pa, pb}, bin(arctan2), {0, 1}, t},
        {"remainder",
         {uniformArray({3, 4}, 7, 0.1f, 0.9f), uniformArray({3, 4}, 8, 1.1f, 1.9f)},
         bin(remainder),
         {0, 1},
         t},
        {"scalar operand", {x}, [](const std::vector<Array>& v) { return v[0] * 3.0 - 1.0; }, {0}, t},
        {"negative", {x}, un(negative), {0}, t},
        {"abs", {kinked}, un(abs), {0}, t},
        {"sign", {kinked}, un(sign), {0}, t},
        {"floor", {kinked}, un(floor), {0}, t},
        {"ceil", {kinked}, un(ceil), {0}, t},
        {"round", {kinked}, un(round), {0}, t},
        {"square", {x}, un(square), {0}, t},
        {"sqrt", {px}, un(sqrt), {0}, t},
        {"rsqrt", {px}, un(rsqrt), {0}, t},
        {"reciprocal", {px}, un(reciprocal), {0}, t},
        {"exp", {x}, un(exp), {0}, t},
        {"expm1", {x}, un(expm1), {0}, t},
        {"log", {px}, un(log), {0}, t},
        {"log1p", {px}, un(log1p), {0}, t},
        {"log2", {px}, un(log2), {0}, t},
        {"log10", {px}, un(log10), {0}, t},
        {"sin", {x}, un(sin), {0}, t},
        {"cos", {x}, un(cos), {0}, t},
        {"tan", {x}, un(tan), {0}, t, 1e-3f},
        {"tanh", {x}, un(tanh), {0}, t},
        {"sigmoid", {x}, un(sigmoid), {0}, t},
        {"erf", {x}, un(erf), {0}, t},
        {"erfinv", {uniformArray({3, 5}, 9, -0.7f, 0.7f)}, un(erfinv), {0}, t, 1e-3f},
        {"silu", {x}, un(silu), {0}, t},
        {"gelu", {x}, un(gelu), {0}, t},
        {"geluApprox", {x}, un(geluApprox), {0}, t},
        {"relu", {kinked}, un(relu), {0}, t},
        {"relu2", {kinked}, un(relu2), {0}, t},
        {"softplus", {x}, un(softplus), {0}, t},
        {"clip", {kinked}, [](const std::vector<Array>& v) { return clip(v[0], Array(-1.0f), Array(1.0f)); }, {0}, t},
        {"where (no gradient to the condition)",
         {x, uniformArray({1, 5}, 10)},
         [](const std::vector<Array>& v) { return where(greater(v[0], Array(0.0f)), v[0], v[1]); },
         {0, 1},
         t},
        {"astype",
         {x},
         [](const std::vector<Array>& v) { return astype(square(astype(v[0], float64)), float32); },
         {0},
         t},
    };
}

std::vector<Case> reductionCases() {
    const Array x = uniformArray({3, 4, 5}, 11);
    // Positive values near 1 keep products of several factors away from zero and of moderate size.
    const Array px = uniformArray({2, 3, 5}, 12, 0.5f, 1.5f);
    // Row 0 ties its maximum, row 1 its minimum.
    const Array ties = values({1.0f, 3.0f, 3.0f, 0.5f, -1.0f, 2.0f, -1.0f, 0.0f}, {2, 4});
    // Each row holds at least one finite entry, so its logsumexp is finite. The −inf entries carry
    // zero weight and must receive zero gradient.
    const Array withInf = values({0.5f, -kInf, 1.0f, -0.3f, -kInf, -kInf, 0.2f, 0.1f, 0.4f, -0.6f, 0.9f, 1.1f}, {3, 4});
    // Row 0 is entirely −inf. The loss adds up the whole output, so a NaN from that row would also
    // ruin the differences for the finite entries of rows 1 and 2.
    const Array softRows = values({-kInf, -kInf, -kInf, 0.3f, -kInf, 1.0f, 0.2f, 0.5f, -0.4f}, {3, 3});
    const float t = 2e-3f;
    // Two cases defeat shortcuts. Two equal maxima must share the gradient in halves. For the
    // product of 0, 2 and 3 the gradient at the zero is 2 · 3 = 6 and elsewhere 0, which dividing
    // the product by each element could not give, as it would form 0 / 0.
    return {
        {"sum over an axis", {x}, [](const std::vector<Array>& v) { return sum(v[0], 1); }, {0}, t},
        {"sum keepdims",
         {x},
         [](const std::vector<Array>& v) {
             // Keeping the reduced axes gives a {1, 4, 1} result, which broadcasts straight back
             // to the input; without them the gradient has to get those axes back first.
             return sum(v[0], Axes{0, 2}, true);
         },
         {0},
         t},
        {"mean", {x}, [](const std::vector<Array>& v) { return mean(v[0], Axes{-1}); }, {0}, t},
        {"prod",
         {px},
         [](const std::vector<Array>& v) {
             // Reducing axes 0 and 2 of {2, 3, 5} leaves 3 products of 10 factors each, taken
             // across axes that are not adjacent.
             return prod(v[0], Axes{0, 2});
         },
         {0},
         t},
        {"prod with a zero",
         {values({0.0f, 2.0f, 3.0f, 1.5f, 0.5f, 2.0f}, {2, 3})},
         [](const std::vector<Array>& v) { return prod(v[0], -1); },
         {0},
         t},
        {"max with ties", {ties}, [](const std::vector<Array>& v) { return max(v[0], -1); }, {0}, t},
        {"min with ties", {ties}, [](const std::vector<Array>& v) { return min(v[0], -1, true); }, {0}, t},
        {"var", {x}, [](const std::vector<Array>& v) { return var(v[0], Axes{1}, false, 1); }, {0}, t},
        {"stdDev", {x}, [](const std::vector<Array>& v) { return stdDev(v[0], Axes{2}); }, {0}, t},
        {"logsumexp with -inf", {withInf}, [](const std::vector<Array>& v) { return logsumexp(v[0], -1); }, {0}, t},
        {"softmax with -inf rows", {softRows}, [](const std::vector<Array>& v) { return softmax(v[0], -1); }, {0}, t},
        {"softmax", {x}, [](const std::vector<Array>& v) { return softmax(v[0], Axes{1}); }, {0}, t},
        {"cumsum", {x}, [](const std::vector<Array>& v) { return cumsum(v[0], 1); }, {0}, t},
        {"cumsum reverse exclusive",
         {x},
         [](const std::vector<Array>& v) { return cumsum(v[0], -1, true, false); },
         {0},
         t},
        {"cumprod", {px}, [](const std::vector<Array>& v) { return cumprod(v[0], 2); }, {0}, t},
        {"cumprod reverse", {px}, [](const std::vector<Array>& v) { return cumprod(v[0], 0, true); }, {0}, t},
        {"cumprod through zeros, both ways and exclusive",
         {values({0.0f, 2.0f, -1.5f, 0.0f, 0.5f, 3.0f, 1.2f, 0.0f, -0.7f, 1.1f}, {2, 5})},
         [](const std::vector<Array>& v) {
             // Four {2, 5} scans are joined into {8, 5}, so one loss covers them. Row 0 has zeros
             // at positions 0 and 3: a running product over one zero has a gradient only at that
             // zero, and one over both has none at all.
             return concatenate({cumprod(v[0], 1), cumprod(v[0], 1, true), cumprod(v[0], -1, false, false),
                                 cumprod(v[0], 0, true, false)},
                                0);
         },
         {0},
         t},
        {"cummax", {x}, [](const std::vector<Array>& v) { return cummax(v[0], -1); }, {0}, t},
        {"norm", {x}, [](const std::vector<Array>& v) { return linalg::norm(v[0], Axes{1}); }, {0}, t},
    };
}

std::vector<Case> shapeAndIndexCases() {
    const Array x = uniformArray({3, 4, 5}, 21);
    const Array u = uniformArray({2, 1, 5}, 22);
    const Array rows = uniformArray({5, 3}, 23);
    const float t = 2e-3f;
    return {
        {"reshape",
         {x},
         [](const std::vector<Array>& v) {
             // The −1 is inferred as 15, from 60 elements over 4 rows.
             return reshape(v[0], {4, -1});
         },
         {0},
         t},
        {"transpose",
         {x},
         [](const std::vector<Array>& v) {
             // This permutation is not its own inverse. The gradient, shaped {5, 3, 4}, needs {1,
             // 2, 0} to return to {3, 4, 5}; applying {2, 0, 1} again would give {4, 5, 3}.
             return transpose(v[0], {2, 0, 1});
         },
         {0},
         t},
        {"squeeze and expandDims",
         {u},
         [](const std::vector<Array>& v) { return expandDims(squeeze(v[0], 1), 0); },
         {0},
         t},
        {"broadcastTo",
         {u},
         [](const std::vector<Array>& v) {
             // The new leading axis of 3 and the stretched axis of 4 put each input element into
             // 12 outputs, whose gradients must be summed.
             return broadcastTo(v[0], {3, 2, 4, 5});
         },
         {0},
         t},
        {"slice with a stride",
         {x},
         [](const std::vector<Array>& v) {
             // Picks 0, 2 on the first axis, 3, 2, 1 on the second (stop 0 is excluded) and 1, 3
             // on the third. The gradient must write these 12 elements back in reversed order on
             // the second axis and leave the other 48 at zero.
             return slice(v[0], {0, 3, 1}, {3, 0, 5}, {2, -1, 2});
         },
         {0},
         t},
        {"index",
         {x},
         [](const std::vector<Array>& v) {
             // The integer removes the first axis, the slice keeps positions 1 and 2, and the new
             // axis goes before the last one: {2, 1, 5}.
             return index(v[0], {1, Slice{1, 3}, newAxis});
         },
         {0},
         t},
        {"sliceUpdate",
         {x, u},
         [](const std::vector<Array>& v) {
             // The target covers rows 1 and 2 and columns 0 and 3, a {2, 2, 5} region, while the
             // update is {2, 1, 5} and is stretched over both columns. Its gradient therefore sums
             // two columns, and the destination's gradient is zero over the 20 replaced elements.
             return sliceUpdate(v[0], v[1], {1, 0, 0}, {3, 4, 5}, {1, 3, 1});
         },
         {0, 1},
         t},
        {"pad",
         {u},
         [](const std::vector<Array>& v) {
             // The border is a constant, so the gradient is the inner block of the output's
             // gradient with the border dropped.
             return pad(v[0], {{1, 2}, {0, 1}}, Array(0.5f));
         },
         {0},
         t},
        {"concatenate",
         {x, uniformArray({3, 2, 5}, 24)},
         [](const std::vector<Array>& v) {
             // The first input appears twice, at positions 0 to 3 and 6 to 9 of the joined axis,
             // so its gradient is the sum of two separate slices.
             return concatenate({v[0], v[1], v[0]}, 1);
         },
         {0, 1},
         t},
        {"split",
         {x},
         [](const std::vector<Array>& v) {
             // Only the second piece is used. The elements of the other pieces must come back as
             // zeros, not as a gradient of smaller shape.
             return split(v[0], Shape{1, 3}, 1)[1] * 2.0;
         },
         {0},
         t},
        {"stack",
         {u},
         [](const std::vector<Array>& v) {
             // The input reaches the output both directly and squared, so with weights r and s its
             // gradient is r + 2x·s.
             return stack({v[0], square(v[0])}, 1);
         },
         {0},
         t},
        {"repeat and tile",
         {u},
         [](const std::vector<Array>& v) {
             // Repeating and then tiling turns {2, 1, 5} into {2, 2, 10}; each element appears
             // four times and collects four contributions.
             return tile(repeat(v[0], 2, 1), {1, 1, 2});
         },
         {0},
         t},
        {"take with repeated indices",
         {rows},
         [](const std::vector<Array>& v) {
             // The −1 counts from the end and means row 4. Row 4 is thus read three times, row 1
             // twice, row 0 once and rows 2 and 3 not at all, so the gradient has to accumulate by
             // row, not assign.
             return take(v[0], Array({4, 1, 4, -1, 0, 1}, {2, 3}), 0);
         },
         {0},
         t},
        {"takeAlongAxis",
         {rows},
         [](const std::vector<Array>& v) {
             // Each row picks two different columns; the gradient goes back to those two, and the
             // third gets zero.
             return takeAlongAxis(v[0], Array({2, 0, 2, 1, 1, 0, 0, 2, 2, 1}, {5, 2}), 1);
         },
         {0},
         t},
        {"putAlongAxis",
         {rows, uniformArray({5, 1}, 25)},
         [](const std::vector<Array>& v) {
             // One column per row is replaced, so the destination loses its gradient there and the
             // update receives it.
             return putAlongAxis(v[0], Array({2, 0, 1, 1, 0}, {5, 1}), v[1], 1);
         },
         {0, 1},
         t},
        {"scatter",
         {rows, uniformArray({2, 3}, 26)},
         [](const std::vector<Array>& v) {
             // The indices are distinct, so which update lands in a row does not depend on write
             // order. Rows 3 and 0 of the destination get zero gradient.
             return scatter(v[0], Array({3, 0}, {2}), v[1], 0);
         },
         {0, 1},
         t},
        {"scatterAdd with repeated indices",
         {rows, uniformArray({3, 3}, 27)},
         [](const std::vector<Array>& v) {
             // Updates 0 and 2 both land in row 1. Adding keeps the destination's gradient whole,
             // and both updates read the same output row for theirs.
             return scatterAdd(v[0], Array({1, 4, 1}, {3}), v[1], 0);
         },
         {0, 1},
         t},
    };
}

std::vector<Case> productCases() {
    const float t = 2e-3f;
    // The transposed quantized product rounds its input rows (an error near 1e-4, or near 1e-2 where 4-bit
    // products round them to bytes, on AVX2): the function is linear in x, so a long step keeps that rounding
    // out of the differences. The untransposed product's gradient is such a product of the output's rows.
    const bool byteRows = kernels::internal::lowBitByteActivations(kernels::activeIsa(), 4);
    // Rounding of size e in the loss becomes e / 0.02 = 50e with the default step but only e / 1
    // with 0.5. For a linear function the long step costs no truncation error.
    const float qt = byteRows ? 3e-2f : 5e-3f, qStep = 0.5f;
    // The ternary product rounds each input row to 8 bits (up to max|x| / 254 per column); with the long
    // step that rounding stays within this share of the differences.
    const float ternaryT = 2e-2f;
    // With groups of 32 the 64 columns make two groups per row, so scales and biases have shape
    // {8, 2}.
    const Array w = uniformArray({8, 64}, 31);
    auto [wq, scales, biases] = quantize(w, 32, 4);
    auto qT = quantize(uniformArray({64, 32}, 32), 32, 4);
    // Three quantized matrices in one batch, from which the gather case selects by index.
    auto batched = quantize(uniformArray({3, 8, 64}, 33), 32, 4);
    return {
        {"matmul with batch broadcasting",
         {uniformArray({2, 1, 3, 4}, 34), uniformArray({3, 4, 5}, 35)},
         [](const std::vector<Array>& v) { return matmul(v[0], v[1]); },
         {0, 1},
         t},
        {"matmul vector operands",
         {uniformArray({4}, 36), uniformArray({2, 4, 3}, 37)},
         [](const std::vector<Array>& v) {
             // The vector is once the left operand, giving {2, 3}, and once the right one, giving
             // {2, 4}; flattening joins the 6 and 8 elements into one output. The right-hand
             // vector is rebuilt on each call from a fixed seed, so it stays constant.
             return concatenate(
                 {reshape(matmul(v[0], v[1]), {-1}), reshape(matmul(v[1], uniformArray({3}, 38)), {-1})});
         },
         {0, 1},
         t},
        {"addmm",
         {uniformArray({5}, 39), uniformArray({3, 4}, 40), uniformArray({4, 5}, 41)},
         [](const std::vector<Array>& v) { return addmm(v[0], v[1], v[2], 0.5f, 2.0f); },
         {0, 1, 2},
         t},
        {"gatherMM",
         {uniformArray({3, 2, 4}, 42), uniformArray({2, 4, 5}, 43)},
         [](const std::vector<Array>& v) {
             // The pairs are (0,1), (2,1), (2,0) and (1,1). Left matrix 2 is used twice and right
             // matrix 1 three times, so both gradients must add up over repeated selections.
             return gatherMM(v[0], v[1], Array({0, 2, 2, 1}, {4}), Array({1, 1, 0, 1}, {4}));
         },
         {0, 1},
         t},
        {"quantizedMatmul 4-bit (input)",
         {uniformArray({2, 3, 64}, 44)},
         [wq, scales, biases](const std::vector<Array>& v) {
             // The quantized weights are captured rather than passed in, so only the input is
             // differentiated.
             return quantizedMatmul(v[0], wq, scales, biases, true, 32, 4);
         },
         {0},
         qt,
         qStep},
        {"quantizedMatmul untransposed (input)",
         {uniformArray({3, 64}, 45)},
         [qT](const std::vector<Array>& v) {
             // Untransposed, the {3, 64} input meets the 64 rows of the quantized matrix and gives
             // {3, 32}; its gradient is a product with the transpose.
             return quantizedMatmul(v[0], std::get<0>(qT), std::get<1>(qT), std::get<2>(qT), false, 32, 4);
         },
         {0},
         byteRows ? qt : t},
        {"gatherQMM (input)",
         {uniformArray({2, 2, 64}, 46)},
         [batched](const std::vector<Array>& v) {
             // Input matrix 1 is paired with quantized matrices 2 and 0, and input matrix 0 with
             // quantized matrix 0. The gradient of input matrix 1 sums two products; quantized
             // matrix 1 is not selected.
             return gatherQMM(v[0], std::get<0>(batched), std::get<1>(batched), std::get<2>(batched),
                              Array({1, 0, 1}, {3}), Array({2, 0, 0}, {3}), true, 32, 4);
         },
         {0},
         qt,
         qStep},
        {"dequantize (scales and biases)",
         {scales, *biases},
         [wq](const std::vector<Array>& v) { return dequantize(wq, v[0], v[1], 32, 4); },
         {0, 1},
         t},
        {"bitLinearMatmul (input)",
         {uniformArray({3, 8}, 62)},
         [](const std::vector<Array>& v) {
             // Codes 0 to 3 (weights -1 to 2) for 8 outputs over 8 inputs.
             const Array packed = Array(std::vector<uint8_t>{0x1B, 0xE4, 0x72, 0x8D, 0x36, 0xC9, 0x5A, 0xA5, 0x0F, 0xF0,
                                                             0x33, 0xCC, 0x55, 0xAA, 0x99, 0x66},
                                        {2, 8});
             // With the invert flag set the scale divides, so 0.5 doubles the product, and the
             // gradient must be doubled too.
             return fast::bitLinearMatmul(v[0], packed, Array(0.5f), true, 8, 8);
         },
         {0},
         ternaryT,
         qStep},
        {"conv1d with groups",
         {uniformArray({2, 7, 4}, 47), uniformArray({6, 3, 2}, 48)},
         [](const std::vector<Array>& v) { return conv1d(v[0], v[1], 2, 1, 1, 2); },
         {0, 1},
         t},
        {"conv1d depthwise dilated",
         {uniformArray({1, 9, 3}, 49), uniformArray({3, 2, 1}, 50)},
         [](const std::vector<Array>& v) { return conv1d(v[0], v[1], 1, 2, 2, 3); },
         {0, 1},
         t},
    };
}

std::vector<Case> fastCases() {
    const float t = 3e-3f;
    const Array x = uniformArray({2, 3, 7}, 51);
    // Four query heads share two key and value heads, so the gradients of k and v must be summed
    // over the two query heads each one serves. The value width of 6 differs from the key width of
    // 8.
    const Array q = uniformArray({1, 4, 3, 8}, 52);
    const Array k = uniformArray({1, 2, 5, 8}, 53);
    const Array v = uniformArray({1, 2, 5, 6}, 54);
    // The rows keep 3, 4 and 2 keys, so no query is fully masked and each softmax has something to
    // normalise.
    const Array keep = Array(std::vector<bool>{true, false, true, true, false, false, true, true, true, true, true,
                                               false, false, true, false},
                             {3, 5});
    // One bias per query head, query and key. It is passed as an input because the additive mask
    // is differentiated too.
    const Array additive = uniformArray({1, 4, 3, 5}, 55);
    // Builds the attention function for a fixed mask. The sinks flag decides whether a[3] is read,
    // so a case that sets it must supply a fourth input.
    auto sdpa = [](fast::MaskMode mask, bool sinks) {
        return [mask, sinks](const std::vector<Array>& a) {
            std::optional<Array> s;
            if (sinks) s = a[3];
            return fast::scaledDotProductAttention(a[0], a[1], a[2], 0.4f, mask, s);
        };
    };
    // Rotating 6 features makes 3 pairs, with one period each. Angles are the position divided by
    // the period, so the lower bound of 1 keeps them moderate.
    const Array freqs = uniformArray({3}, 56, 1.0f, 20.0f);
    const Array ropeX = uniformArray({2, 2, 4, 8}, 57);
    return {
        {"rmsNorm with weight",
         {x, uniformArray({7}, 58)},
         [](const std::vector<Array>& a) { return fast::rmsNorm(a[0], a[1], 1e-5f); },
         {0, 1},
         t},
        {"rmsNorm without weight",
         {x},
         [](const std::vector<Array>& a) { return fast::rmsNorm(a[0], std::nullopt, 1e-5f); },
         {0},
         t},
        {"layerNorm with weight and bias",
         {x, uniformArray({7}, 59), uniformArray({7}, 60)},
         [](const std::vector<Array>& a) { return fast::layerNorm(a[0], a[1], a[2], 1e-5f); },
         {0, 1, 2},
         t},
        {"layerNorm without weight",
         {x},
         [](const std::vector<Array>& a) { return fast::layerNorm(a[0], std::nullopt, std::nullopt, 1e-5f); },
         {0},
         t},
        {"rope with an offset",
         {ropeX},
         [](const std::vector<Array>& a) { return fast::rope(a[0], 6, false, 10000.0f, 1.0f, 3); },
         {0},
         t},
        {"rope traditional",
         {ropeX},
         [](const std::vector<Array>& a) { return fast::rope(a[0], 8, true, 500.0f, 0.5f, 1); },
         {0},
         t},
        {"rope with frequencies and offsets per row",
         {ropeX},
         [freqs](const std::vector<Array>& a) {
             // The base is absent because it excludes explicit frequencies. The batch rows start
             // at positions 2 and 7, and features 6 and 7 pass through unrotated, so their
             // gradient passes through as well.
             return fast::rope(a[0], 6, false, std::nullopt, 1.0f, Array({2, 7}, {2}), freqs);
         },
         {0},
         t},
        {"attention without a mask, 4 query heads over 2",
         {q, k, v},
         sdpa(fast::MaskMode::none(), false),
         {0, 1, 2},
         t},
        {"attention causal", {q, k, v}, sdpa(fast::MaskMode::causal(), false), {0, 1, 2}, t},
        {"attention boolean mask", {q, k, v}, sdpa(fast::MaskMode::array(keep), false), {0, 1, 2}, t},
        {"attention additive mask",
         {q, k, v, additive},
         [](const std::vector<Array>& a) {
             // The mask is built from a[3] inside the function, so it holds the array that the
             // tape tracks or that the differences shift; a captured mask would stay constant.
             return fast::scaledDotProductAttention(a[0], a[1], a[2], 0.4f, fast::MaskMode::array(a[3]));
         },
         {0, 1, 2, 3},
         t},
        {"attention with sinks",
         {q, k, v, uniformArray({4}, 61)},
         sdpa(fast::MaskMode::causal(), true),
         {0, 1, 2, 3},
         t},
    };
}

TEST(GradCheck, ElementwiseOps) {
    for (const Case& c : elementwiseCases()) checkCase(c);
}
TEST(GradCheck, Reductions) {
    for (const Case& c : reductionCases()) checkCase(c);
}
TEST(GradCheck, ShapeAndIndexingOps) {
    for (const Case& c : shapeAndIndexCases()) checkCase(c);
}
TEST(GradCheck, ProductsAndConvolution) {
    for (const Case& c : productCases()) checkCase(c);
}
TEST(GradCheck, FusedKernels) {
    for (const Case& c : fastCases()) checkCase(c);
}

// Follows reports from the tracked inputs; an op that does not report breaks the chain.
struct Reach : OpRecorder {
    // Arrays are identified by the address of their implementation, not by value, so handles to
    // the same implementation count as one array.
    std::unordered_set<const detail::ArrayImpl*> live;
    void record(OpRecord r) override {
        for (const Array& in : r.inputs) {
            // Operands may be invalid handles, so validity is tested before the implementation is
            // looked up. One live input is enough to make the output live.
            if (in.valid() && live.count(in.impl().get()) != 0) {
                live.insert(r.output.impl().get());
                return;
            }
        }
    }
};

TEST(GradTape, EveryPublicOpIsReachableFromItsArrayInputs) {
    // Kept within 0.5 to 1.5 so that logs, roots and division have ordinary values.
    const Array x = uniformArray({2, 4, 64}, 70, 0.5f, 1.5f);
    const Array y = uniformArray({2, 4, 64}, 71);
    const Array ids = Array({1, 0, 3}, {3});
    auto q = quantize(uniformArray({8, 64}, 72), 32, 4);
    // The biases come as an optional, hence the dereference.
    const Array wq = std::get<0>(q), qs = std::get<1>(q), qb = *std::get<2>(q);
    using F = std::function<Array(const Array&, const Array&)>;
    struct Row {
        const char* name;
        F f;
    };
    // Only reporting is tested here, so ops without a gradient rule, such as quantize, belong in
    // the table too. Each function combines its ops into a single array, the one looked up after
    // the run.
    const std::vector<Row> rows = {
        {"full", [](const Array& a, const Array&) { return full({3}, sum(a)); }},
        {"copy", [](const Array& a, const Array&) { return copy(a); }},
        {"astype", [](const Array& a, const Array&) { return astype(a, bfloat16); }},
        {"contiguous", [](const Array& a, const Array&) { return contiguous(transpose(a)); }},
        {"stopGradient", [](const Array& a, const Array&) { return stopGradient(a); }},
        {"tril", [](const Array& a, const Array&) { return tril(a); }},
        {"triu", [](const Array& a, const Array&) { return triu(a, 1); }},
        {"add", [](const Array& a, const Array& b) { return add(a, b); }},
        {"subtract", [](const Array& a, const Array& b) { return subtract(b, a); }},
        {"multiply", [](const Array& a, const Array& b) { return a * b; }},
        {"divide", [](const Array& a, const Array& b) { return b / a; }},
        {"floorDivide", [](const Array& a, const Array& b) { return floorDivide(a, b); }},
        {"remainder", [](const Array& a, const Array& b) { return remainder(a, b); }},
        {"power", [](const Array& a, const Array& b) { return power(a, b); }},
        {"maximum", [](const Array& a, const Array& b) { return maximum(a, b); }},
        {"minimum", [](const Array& a, const Array& b) { return minimum(a, b); }},
        {"logaddexp", [](const Array& a, const Array& b) { return logaddexp(a, b); }},
        {"arctan2", [](const Array& a, const Array& b) { return arctan2(a, b); }},
        {"comparisons", [](const Array& a, const Array& b) { return logicalOr(a < b, a >= b) && (a != b); }},
        {"where", [](const Array& a, const Array& b) { return where(a > b, a, b); }},
        {"clip", [](const Array& a, const Array&) { return clip(a, Array(0.7f), Array(1.2f)); }},
        {"unary",
         [](const Array& a, const Array&) {
             // The first term is one long chain: a step that failed to report would cut off
             // everything computed from it.
             return erfinv(tanh(sigmoid(erf(abs(sign(floor(ceil(round(negative(a)))))))))) +
                    reciprocal(rsqrt(sqrt(square(a)))) + expm1(exp(a)) + log(a) + log1p(a) + log2(a) + log10(a) +
                    sin(a) + cos(a) + tan(a);
         }},
        {"predicates", [](const Array& a, const Array&) { return isnan(a) || isinf(a) || !isfinite(a); }},
        {"activations",
         [](const Array& a, const Array&) {
             return silu(a) + gelu(a) + geluApprox(a) + relu(a) + relu2(a) + softplus(a);
         }},
        {"reductions",
         [](const Array& a, const Array&) {
             return sum(a, 0) + mean(a, 0) + prod(a, 0) + max(a, 0) + min(a, 0) + var(a, {0}) + stdDev(a, {0}) +
                    logsumexp(a, 0) + linalg::norm(a, Axes{0});
         }},
        {"all and any", [](const Array& a, const Array&) { return all(a > 0.0) || any(a < 0.0); }},
        {"arg reductions", [](const Array& a, const Array&) { return argmax(a, 1) + argmin(a, 1); }},
        {"scans", [](const Array& a, const Array&) { return cumsum(a, 1) + cumprod(a, 1) + cummax(a, 1); }},
        {"softmax", [](const Array& a, const Array&) { return softmax(a, -1); }},
        {"shape ops",
         [](const Array& a, const Array&) {
             // Goes from {8, 64} to a flat 512 and back, then adds and drops an axis and swaps the
             // two axes twice. Each call takes the previous result, so the final array is live
             // only if each new array in between was reported.
             return moveaxis(
                 swapaxes(squeeze(expandDims(unflatten(flatten(reshape(a, {8, 64})), 0, {8, 64}), 0), 0), 0, 1), 0, 1);
         }},
        {"broadcast",
         [](const Array& a, const Array& b) {
             return broadcastArrays({a, b})[0] + broadcastTo(a, {3, 2, 4, 64});
         }},
        {"concatenate, stack and split",
         [](const Array& a, const Array& b) {
             return split(stack({concatenate({a, b}, 1), concatenate({b, a}, 1)}), 2, 2)[1];
         }},
        {"repeat, tile, pad and roll",
         [](const Array& a, const Array&) {
             return roll(pad(tile(repeat(a, 2, 0), {1, 2, 1}), {{1, 1}}), 3, 1);
         }},
        {"slice and index",
         [](const Array& a, const Array&) {
             return index(slice(a, {0, 1, 0}, {2, 3, 64}), {1});
         }},
        {"sliceUpdate",
         [](const Array& a, const Array& b) {
             return sliceUpdate(b, a, {0, 0, 0}, {2, 4, 64});
         }},
        {"sliceUpdate in place",
         [](const Array& a, const Array&) {
             // The destination is a temporary that no other handle refers to and is not live
             // itself. The output can be reached only if the update is reported as an input.
             return sliceUpdate(zeros({3, 4, 64}), a, {1, 0, 0}, {3, 4, 64});
         }},
        {"take",
         [ids](const Array& a, const Array&) { return sum(take(a, ids, 1)) + sum(take(a, 1, 1)) + sum(take(a, ids)); }},
        {"takeAlongAxis and putAlongAxis",
         [](const Array& a, const Array& b) {
             // The index array is not live; the path runs through the values taken from a and
             // through b.
             Array i = zeros({2, 4, 1}, int32);
             return putAlongAxis(b, i, takeAlongAxis(a, i, 2), 2);
         }},
        {"scatter",
         [ids](const Array& a, const Array& b) {
             return scatter(b, ids, slice(a, {0, 0, 0}, {2, 3, 64}), 1) +
                    scatterAdd(b, ids, slice(a, {0, 0, 0}, {2, 3, 64}), 1);
         }},
        {"sorting",
         [](const Array& a, const Array&) {
             // Taking the top 64 of 64 keeps the full shape, so the result can be added to the
             // others.
             return sort(a) + partition(a, 3) + topk(a, 64) + argsort(a) + argpartition(a, 2);
         }},
        {"matmul, addmm and gatherMM",
         [](const Array& a, const Array& b) {
             Array p = matmul(a, swapaxes(b, -1, -2));
             return addmm(p, a, swapaxes(b, -1, -2)) +
                    gatherMM(a, swapaxes(b, -1, -2), Array({0, 1}, {2}), std::nullopt);
         }},
        {"rmsNorm and layerNorm",
         [](const Array& a, const Array& b) {
             // Indexing two axes of b leaves a vector of 64, the length a weight or bias needs for
             // the last axis.
             return fast::rmsNorm(a, index(b, {0, 0}), 1e-5f) +
                    fast::layerNorm(a, std::nullopt, index(b, {0, 1}), 1e-5f);
         }},
        {"rope",
         [](const Array& a, const Array&) {
             // Covers both forms of the offset, an integer and an array.
             return fast::rope(a, 8, false, 10000.0f, 1.0f, 2) + fast::rope(a, 8, true, 10000.0f, 1.0f, Array(1));
         }},
        {"scaledDotProductAttention",
         [](const Array& a, const Array& b) {
             // The added leading axis makes the arrays {1, 2, 4, 64}: batch, heads, positions,
             // width.
             return fast::scaledDotProductAttention(expandDims(a, 0), expandDims(b, 0), expandDims(b, 0), 0.1f,
                                                    fast::MaskMode::causal());
         }},
        {"bitLinearMatmul",
         [](const Array& a, const Array&) {
             // One packed row carries four outputs, so {1, 64} bytes describe 4 outputs over 64
             // inputs.
             return fast::bitLinearMatmul(reshape(a, {8, 64}), ones({1, 64}, uint8), Array(1.0f), false, 64, 4);
         }},
        {"quantize", [](const Array& a, const Array&) { return std::get<1>(quantize(a, 32, 4)); }},
        {"dequantize",
         [wq](const Array& a, const Array&) {
             // Here a supplies the scales: {2, 4, 2} elements reshaped to 8 rows of 2 groups,
             // matching the quantized {8, 64} matrix.
             return dequantize(wq, reshape(slice(a, {0, 0, 0}, {2, 4, 2}), {8, 2}), zeros({8, 2}), 32, 4);
         }},
        {"quantizedMatmul",
         [wq, qs, qb](const Array& a, const Array&) { return quantizedMatmul(a, wq, qs, qb, true, 32, 4); }},
        {"quantizedMatmulShared",
         [wq, qs, qb](const Array& a, const Array&) {
             // Looks at the second product, so a report covering just the first output would not
             // be enough.
             return quantizedMatmulShared(a, {{wq, qs, qb}, {wq, qs, qb}}, 32, 4)[1];
         }},
        {"gatherQMM",
         [wq, qs, qb](const Array& a, const Array&) {
             return gatherQMM(a, wq, qs, qb, std::nullopt, std::nullopt, true, 32, 4);
         }},
        {"conv1d",
         [](const Array& a, const Array&) {
             // Three filters of length 2 over 64 channels, in the channels-last layout.
             return conv1d(a, ones({3, 2, 64}));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh recorder per row, so nothing marked live by one row carries over to the next.
        Reach reach;
        reach.live = {x.impl().get(), y.impl().get()};
        // Declared outside the recording scope so that the result is still alive when its address
        // is looked up.
        Array out;
        {
            // Recording ends with this block, before the check.
            ScopedOpRecorder on(reach);
            out = row.f(x, y);
        }
        EXPECT_TRUE(reach.live.count(out.impl().get()) != 0) << row.name << " is not reachable";
    }
}

TEST(GradTape, MissingRulesFailByNameAndPathsAreCutOrAbsent) {
    const Array x = uniformArray({4, 64}, 80);
    const Array w = uniformArray({4, 64}, 81);
    // Turns a function of one array into a scalar loss in the form grad expects.
    auto through = [](Array (*f)(const Array&)) {
        return [f](const std::vector<Array>& a) { return std::vector<Array>{sum(f(a[0]))}; };
    };
    // An op on the path without a rule names itself.
    try {
        // The scales depend on x, so the backward pass has to go through quantize. A try block is
        // used because the message is inspected, not just the exception type.
        grad(through([](const Array& a) { return std::get<1>(quantize(a, 32, 4)); }), {x});
        // Reached only when grad returns without throwing.
        ADD_FAILURE() << "expected a GradError";
    } catch (const GradError& e) {
        EXPECT_NE(std::string(e.what()).find("'quantize'"), std::string::npos) << e.what();
    }
    // The ternary weights and their scale are frozen.
    EXPECT_THROW(grad(
                     [](const std::vector<Array>& a) {
                         // The input is a constant and the scale is the tracked argument, so the
                         // scale is the only path back.
                         return std::vector<Array>{
                             sum(fast::bitLinearMatmul(ones({1, 64}), ones({1, 64}, uint8), a[0], false, 64, 4))};
                     },
                     {Array(1.0f)}),
                 GradError);

    // stopGradient: nothing reaches x through it; only the direct use counts.
    auto g = grad([](const std::vector<Array>& a) { return std::vector<Array>{sum(stopGradient(a[0]) * a[0])}; }, {x});
    // With one factor stopped, d/dx gives x; without the stop it would be 2x. At x = 0.5 that is
    // 0.5 against 1. The comparison is exact.
    EXPECT_EQ(max(abs(g[0] - x)).item<float>(), 0.0f);
    // A parameter off the path gets zeros of its shape and dtype; integer results end a path.
    auto both = grad(
        [](const std::vector<Array>& a) {
            // The indices are integers, so the cast back to float32 does not reconnect a[1] to the
            // loss.
            Array idx = argmax(a[1], -1);
            return std::vector<Array>{sum(square(a[0])) + sum(astype(idx, float32))};
        },
        {x, w}, {0, 1});
    EXPECT_EQ(max(abs(both[0] - x * 2.0)).item<float>(), 0.0f);
    EXPECT_EQ(both[1].shape(), w.shape());
    EXPECT_EQ(max(abs(both[1])).item<float>(), 0.0f);
    // vjp with a cotangent per output, and the same input used twice.
    auto [outs, cot] = vjp(
        [](const std::vector<Array>& a) {
            // With cotangents 1 and 2 the result is 2x · 1 + 3 · 2 = 2x + 6, so x = 0.5 gives 7.
            // The first output uses x as both factors, which contributes x twice.
            return std::vector<Array>{a[0] * a[0], a[0] * 3.0};
        },
        {x}, {ones(x.shape()), full(x.shape(), Array(2.0f))});
    EXPECT_LE(max(abs(cot[0] - (x * 2.0 + 6.0))).item<float>(), 1e-6f);
}

// Counts what it is told about.
struct Counter : OpRecorder {
    // Atomic, so the count stays well defined even if ops on more than one thread were reported to
    // it.
    std::atomic<int> seen{0};
    void record(OpRecord) override { ++seen; }
};

TEST(GradTape, ATapeOnOneThreadLeavesOtherThreadsUnrecorded) {
    const Array x = uniformArray({8, 64}, 90);
    const Array w = uniformArray({64, 64}, 91);
    // A two-way handshake: the other thread waits until recording is on, and this one keeps it on
    // until the other has finished, so the two certainly overlap.
    std::atomic<bool> tapeActive{false}, otherDone{false};
    Array otherResult;
    std::thread other([&] {
        while (!tapeActive.load()) std::this_thread::yield();
        // Forward work on this thread while the tape records on the other.
        Array h = x;
        // Two ops per turn, 100 in total. If the recorder applied to the whole process, the count
        // would be 101 instead of 1.
        for (int i = 0; i < 50; ++i) h = tanh(matmul(h, w));
        otherResult = h;
        otherDone.store(true);
    });
    Counter counter;
    int recorded = 0;
    {
        ScopedOpRecorder on(counter);
        // Set only after the recorder is installed; set earlier, the other thread could finish its
        // work before recording began.
        tapeActive.store(true);
        Array y = matmul(x, w);  // one op of this thread
        while (!otherDone.load()) std::this_thread::yield();
        // Read once the other thread's ops are finished, so a stray report from them would already
        // be counted.
        recorded = counter.seen.load();
        (void)y;
    }
    // A std::thread still joinable at destruction terminates the program, so it is joined before
    // the function goes on.
    other.join();
    EXPECT_EQ(recorded, 1);

    // And gradients taken while another thread computes are those of the function alone.
    std::atomic<bool> stop{false};
    // Keeps computing on the same x and w until told to stop, so its ops can run during both the
    // forward and the backward pass of grad below.
    std::thread busy([&] {
        while (!stop.load()) (void)tanh(matmul(x, w));
    });
    auto g = grad([&](const std::vector<Array>& a) { return std::vector<Array>{sum(matmul(a[0], w))}; }, {x});
    // Comes after grad has returned; the join below would wait forever without it.
    stop.store(true);
    busy.join();
    // The derivative of sum(x·w) by x[i][j] is the sum of row j of w, whatever i is: 64 row sums
    // repeated over the 8 rows of x.
    Array want = broadcastTo(reshape(sum(w, 1), {1, 64}), {8, 64});
    // Not exact, because the gradient and the row sums may add the 64 terms in a different order.
    EXPECT_LE(max(abs(g[0] - want)).item<float>(), 1e-4f);
}

}  // namespace
}  // namespace tensor
