/*
 * Evaluates the layers of an embedding model one scalar at a time and measures how far a tensor
 * result lies from that. Inputs and weights enter through fromArray or vec; the layer functions
 * take matrices by const reference and return new ones, so steps can be chained freely, and
 * maxDifference compares the last matrix with the tensor. The functions keep no state. The layer
 * functions don't check shapes, so callers must pass matching sizes.
 */
#pragma once

// Plain-loop reference math for the embedding-model tests: row-major matrices of floats computed in
// double, independent of the tensor core's kernels.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tensor/array.h"
#include "tests/testing/embedder_fixtures.h"

namespace brevon::embedders::reference {

// rows × cols, row-major.
struct Matrix {
    int rows = 0;
    int cols = 0;
    std::vector<double> v;

    Matrix() = default;
    Matrix(int r, int c) : rows(r), cols(c), v(static_cast<size_t>(r) * c, 0.0) {}
    // The row index is widened before the multiplication, so a large matrix does not overflow int.
    // Indices are not range-checked.
    double& at(int r, int c) { return v[static_cast<size_t>(r) * cols + c]; }
    double at(int r, int c) const { return v[static_cast<size_t>(r) * cols + c]; }
};

// Folds every axis but the last into rows: shape [2, 3, 8] gives 6 rows of 8, while a 1-D array of
// 8 becomes a single row. The last axis must not be zero, because the row count divides by it.
inline Matrix fromArray(const tensor::Array& a) {
    const int cols = a.ndim() == 1 ? a.shape(0) : a.shape(-1);
    const int rows = static_cast<int>(a.size()) / cols;
    Matrix m(rows, cols);
    const auto values = a.astype(tensor::float32).toVector<float>();
    for (size_t i = 0; i < values.size(); ++i) m.v[i] = values[i];
    return m;
}

inline std::vector<double> vec(const testing::WeightTable& w, const std::string& key) { return fromArray(w.at(key)).v; }

// x [L, in] · Wᵀ + b, W [out, in].
inline Matrix linear(const Matrix& x, const Matrix& w, const std::vector<double>* bias = nullptr) {
    Matrix y(x.rows, w.rows);
    for (int r = 0; r < x.rows; ++r) {
        for (int o = 0; o < w.rows; ++o) {
            // The bias is indexed by output feature, so it needs w.rows entries.
            double s = bias ? (*bias)[o] : 0.0;
            for (int i = 0; i < x.cols; ++i) s += x.at(r, i) * w.at(o, i);
            y.at(r, o) = s;
        }
    }
    return y;
}

inline Matrix linear(const Matrix& x, const testing::WeightTable& w, const std::string& path, bool bias) {
    if (!bias) return linear(x, fromArray(w.at(path + ".weight")));
    // Kept in a named local because linear receives only its address.
    const auto b = vec(w, path + ".bias");
    return linear(x, fromArray(w.at(path + ".weight")), &b);
}

inline Matrix add(const Matrix& a, const Matrix& b) {
    Matrix y = a;
    // No broadcasting: b must hold at least as many elements as a.
    for (size_t i = 0; i < y.v.size(); ++i) y.v[i] += b.v[i];
    return y;
}

template <class F>
Matrix map(const Matrix& a, F f) {
    Matrix y = a;
    for (auto& x : y.v) x = f(x);
    return y;
}

inline Matrix hadamard(const Matrix& a, const Matrix& b) {
    Matrix y = a;
    for (size_t i = 0; i < y.v.size(); ++i) y.v[i] *= b.v[i];
    return y;
}

inline double geluExact(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
// Approximates geluExact with a cubic inside tanh. The results are close but not equal, about
// 0.84119 against 0.84134 at x = 1, so use the form the tested model uses.
inline double geluTanh(double x) {
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}
inline double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Over each row; weight and bias optional (empty).
inline Matrix layerNorm(const Matrix& x, const std::vector<double>& weight, const std::vector<double>& bias,
                        double eps) {
    Matrix y(x.rows, x.cols);
    for (int r = 0; r < x.rows; ++r) {
        double mean = 0, var = 0;
        for (int c = 0; c < x.cols; ++c) mean += x.at(r, c);
        mean /= x.cols;
        for (int c = 0; c < x.cols; ++c) var += (x.at(r, c) - mean) * (x.at(r, c) - mean);
        // Population variance: it divides by the column count, not by one less. The row [1, 3] has
        // mean 2 and variance 1, so it becomes about [-1, 1]. A positive eps keeps a constant row
        // from dividing zero by zero.
        var /= x.cols;
        for (int c = 0; c < x.cols; ++c) {
            double v = (x.at(r, c) - mean) / std::sqrt(var + eps);
            if (!weight.empty()) v *= weight[c];
            if (!bias.empty()) v += bias[c];
            y.at(r, c) = v;
        }
    }
    return y;
}

// x · rsqrt(mean(x²) + eps) · scale over each row.
inline Matrix rmsNorm(const Matrix& x, const std::vector<double>& scale, double eps) {
    Matrix y(x.rows, x.cols);
    for (int r = 0; r < x.rows; ++r) {
        double ms = 0;
        for (int c = 0; c < x.cols; ++c) ms += x.at(r, c) * x.at(r, c);
        ms /= x.cols;
        // Unlike layerNorm, no mean is subtracted. For the row [3, 4] the mean square is 12.5, so
        // both values are divided by about 3.54 and then scaled per column.
        for (int c = 0; c < x.cols; ++c) y.at(r, c) = x.at(r, c) / std::sqrt(ms + eps) * scale[c];
    }
    return y;
}

// Columns [start, start + count) of x.
inline Matrix columns(const Matrix& x, int start, int count) {
    Matrix y(x.rows, count);
    for (int r = 0; r < x.rows; ++r) {
        for (int c = 0; c < count; ++c) y.at(r, c) = x.at(r, start + c);
    }
    return y;
}

// The reverse of columns: overwrites x.cols columns of y from start on and leaves the others
// alone. y must already be wide enough.
inline void setColumns(Matrix& y, const Matrix& x, int start) {
    for (int r = 0; r < x.rows; ++r) {
        for (int c = 0; c < x.cols; ++c) y.at(r, start + c) = x.at(r, c);
    }
}

// Rotates the first `dims` features of each row (row = position p) by p · scale · base^(−2i/dims);
// halves pairing (i, i + dims/2), or adjacent pairs when traditional.
inline Matrix rope(const Matrix& x, int dims, double base, double scale = 1.0, bool traditional = false) {
    // Starting from a copy lets the features from dims onward pass through unrotated.
    Matrix y = x;
    const int half = dims / 2;
    for (int p = 0; p < x.rows; ++p) {
        for (int i = 0; i < half; ++i) {
            // With dims 4, base 10000 and scale 1, position 3 turns pair 0 by 3 radians and pair 1
            // by 3 · 10000^(−0.5) = 0.03. Position 0 is never rotated.
            const double angle = p * scale * std::pow(base, -2.0 * i / dims);
            const int a = traditional ? 2 * i : i, b = traditional ? 2 * i + 1 : i + half;
            // Both inputs are taken before either output is written, since each output needs both.
            const double x1 = x.at(p, a), x2 = x.at(p, b);
            y.at(p, a) = x1 * std::cos(angle) - x2 * std::sin(angle);
            y.at(p, b) = x1 * std::sin(angle) + x2 * std::cos(angle);
        }
    }
    return y;
}

// softmax(scale · q kᵀ + mask) v for one head: q [L, d], k [S, d], v [S, d]; visible(i, j) says whether
// query i sees key j.
template <class Visible>
Matrix attend(const Matrix& q, const Matrix& k, const Matrix& v, double scale, Visible visible) {
    Matrix o(q.rows, v.cols);
    for (int i = 0; i < q.rows; ++i) {
        std::vector<double> s(k.rows, -std::numeric_limits<double>::infinity());
        double best = -std::numeric_limits<double>::infinity();
        for (int j = 0; j < k.rows; ++j) {
            if (!visible(i, j)) continue;
            double dot = 0;
            for (int c = 0; c < q.cols; ++c) dot += q.at(i, c) * k.at(j, c);
            s[j] = dot * scale;
            best = std::max(best, s[j]);
        }
        double total = 0;
        // Subtracting the best score makes the largest exponent 0, so exp can't overflow: scores
        // 1000 and 999 give 1 and 0.368, hence weights 0.731 and 0.269. Hidden keys still hold
        // minus infinity and get weight 0. Each query must see at least one key, or total is 0 and
        // the division has no meaning.
        for (int j = 0; j < k.rows; ++j) total += (s[j] = std::isinf(s[j]) ? 0.0 : std::exp(s[j] - best));
        for (int j = 0; j < k.rows; ++j) {
            for (int c = 0; c < v.cols; ++c) o.at(i, c) += s[j] / total * v.at(j, c);
        }
    }
    return o;
}

// Copies table row ids[r] into output row r, so repeated ids give equal rows. Ids must lie within
// the table.
inline Matrix embed(const testing::WeightTable& w, const std::string& key, const std::vector<int>& ids) {
    const Matrix table = fromArray(w.at(key));
    Matrix y(static_cast<int>(ids.size()), table.cols);
    for (size_t r = 0; r < ids.size(); ++r) {
        for (int c = 0; c < table.cols; ++c) y.at(static_cast<int>(r), c) = table.at(ids[r], c);
    }
    return y;
}

// The largest absolute difference between a tensor result and a reference.
inline double maxDifference(const tensor::Array& actual, const Matrix& expected) {
    const auto a = actual.astype(tensor::float32).toVector<float>();
    // A differing element count yields infinity, which fails any finite tolerance. Only the counts
    // are compared, not the shapes.
    if (a.size() != expected.v.size()) return std::numeric_limits<double>::infinity();
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - expected.v[i]));
    return worst;
}

}  // namespace brevon::embedders::reference
