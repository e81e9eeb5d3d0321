#include "tensor/random.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "tensor/internal/array_impl.h"
#include "tensor/internal/convert.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor::random {
namespace {

inline uint64_t splitmix64(uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

inline uint64_t bitsAt(uint64_t key, uint64_t counter) { return splitmix64(key ^ splitmix64(counter)); }

// Uniform in [0, 1) with 53 random bits; open variant in (0, 1).
inline double unit(uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }
inline double openUnit(uint64_t bits) { return (static_cast<double>(bits >> 11) + 0.5) * 0x1.0p-53; }

thread_local State* tCurrent = nullptr;

State& resolve(State* state) {
    if (state) return *state;
    if (tCurrent) return *tCurrent;
    return globalState();
}

// Fills a fresh array with f(bits of element i), in parallel for large draws.
template <class F>
Array generate(const Shape& shape, Dtype dtype, State* state, F f) {
    Array out = detail::makeArray(shape, dtype);
    const int64_t n = static_cast<int64_t>(out.size());
    // Named variables rather than a structured binding: the lambdas below capture them.
    const auto taken = resolve(state).take(static_cast<uint64_t>(n));
    const uint64_t key = taken.first;
    const uint64_t base = taken.second;
    dispatchDtype(dtype, [&]<class T>() {
        T* p = detail::outData<T>(out);
        parallelFor(0, n, 1 << 14, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i) p[i] = detail::convertValue<T>(f(key, base + static_cast<uint64_t>(i)));
        });
    });
    return out;
}

}  // namespace

State::State(uint64_t seed) : key_(splitmix64(seed)) {}

void State::reseed(uint64_t seed) {
    std::lock_guard lock(mutex_);
    key_ = splitmix64(seed);
    counter_ = 0;
}

std::pair<uint64_t, uint64_t> State::take(uint64_t count) {
    std::lock_guard lock(mutex_);
    const uint64_t first = counter_;
    counter_ += count + 1;  // +1 keeps empty draws advancing too
    return {key_, first};
}

State& globalState() {
    static State* g = new State(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    return *g;
}

void seed(uint64_t value) { globalState().reseed(value); }

ScopedState::ScopedState(State& state) : previous_(tCurrent) { tCurrent = &state; }
ScopedState::~ScopedState() { tCurrent = previous_; }
State* currentState() { return tCurrent; }

Array uniform(double low, double high, const Shape& shape, Dtype dtype, State* state, StreamOrDevice) {
    if (!isFloating(dtype)) detail::fail("uniform: needs a floating-point dtype");
    const double span = high - low;
    return generate(shape, dtype, state, [&](uint64_t key, uint64_t c) {
        double v = low + span * unit(bitsAt(key, c));
        return v < high ? v : low;  // rounding may reach high
    });
}

Array normal(const Shape& shape, Dtype dtype, double loc, double scale, State* state, StreamOrDevice) {
    if (!isFloating(dtype)) detail::fail("normal: needs a floating-point dtype");
    return generate(shape, dtype, state, [&](uint64_t key, uint64_t c) {
        const uint64_t b = bitsAt(key, c);
        const double u1 = openUnit(b);
        const double u2 = unit(splitmix64(b));
        return loc + scale * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    });
}

Array randint(int64_t low, int64_t high, const Shape& shape, Dtype dtype, State* state, StreamOrDevice) {
    if (high <= low) detail::fail("randint: high must exceed low");
    const uint64_t span = static_cast<uint64_t>(high - low);
    return generate(shape, dtype, state, [&](uint64_t key, uint64_t c) {
        return static_cast<int64_t>(low + static_cast<int64_t>(bitsAt(key, c) % span));
    });
}

Array gumbel(const Shape& shape, Dtype dtype, State* state, StreamOrDevice) {
    return generate(shape, dtype, state,
                    [&](uint64_t key, uint64_t c) { return -std::log(-std::log(openUnit(bitsAt(key, c)))); });
}

Array bernoulli(const Array& p, const Shape& shape, State* state, StreamOrDevice) {
    const Shape& target = shape.empty() ? p.shape() : shape;
    Array u = uniform(0.0, 1.0, target, Dtype::float32, state);
    return less(u, astype(p, Dtype::float32));
}

int64_t gumbelArgmax(std::span<const float> x, std::span<const int64_t> at, int64_t n, State* state) {
    const auto taken = resolve(state).take(static_cast<uint64_t>(n));
    const uint64_t key = taken.first, base = taken.second;
    const auto index = [&](size_t j) { return at.empty() ? static_cast<int64_t>(j) : at[j]; };
    const auto noise = [&](int64_t i) {
        return static_cast<float>(-std::log(-std::log(openUnit(bitsAt(key, base + static_cast<uint64_t>(i))))));
    };
    // The best value so far starts from the largest logit's; an entry d below it can win only if its noise
    // reaches d, that is u >= exp(-exp(-d)) >= 1 - exp(-d) for its uniform u. That bound, taken at whole steps
    // of d less a margin for the float sums, turns most entries away with a hash and a comparison.
    // No noise but the largest uniform's reaches 37.5 (the next, 1 - 2^-52, gives 36.04).
    constexpr double kMostNoise = 37.5;
    static const auto kBelow = [] {
        std::array<double, 40> t{};
        for (size_t k = 0; k < t.size(); ++k) t[k] = 1.0 - std::exp(-static_cast<double>(k));
        return t;
    }();
    constexpr int64_t kSpan = 16384;
    const auto count = static_cast<int64_t>(x.size());
    const int64_t spans = (count + kSpan - 1) / kSpan;
    // The largest logit (the first of equal ones), over the spans in parallel.
    std::vector<size_t> tops(static_cast<size_t>(spans), 0);
    parallelFor(0, spans, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t sp = lo; sp < hi; ++sp) {
            auto t = static_cast<size_t>(sp * kSpan);
            for (auto j = t + 1; j < static_cast<size_t>(std::min(count, (sp + 1) * kSpan)); ++j)
                if (x[j] > x[t]) t = j;
            tops[static_cast<size_t>(sp)] = t;
        }
    });
    size_t top = 0;
    for (size_t t : tops)
        if (x[t] > x[top]) top = t;
    if (x.empty() || !(x[top] > -std::numeric_limits<float>::infinity())) {
        // No finite logit: the first NaN, else the first entry (every sum is -inf).
        for (size_t j = 0; j < x.size(); ++j)
            if (x[j] != x[j]) return index(j);
        return 0;
    }
    const float reach = x[top] + noise(index(top));
    // Room for the float sums' rounding: a step, and more for large logits (a tiny temperature's).
    const double margin = 1.0 + std::abs(static_cast<double>(reach)) * 1e-6;
    // Spans of the row in parallel, each with its first NaN or its best (the first of equal ones), joined in
    // order: the same choice whatever the number of threads.
    struct Part {
        int64_t nan = -1, chosen = -1;
        float best = -std::numeric_limits<float>::infinity();
    };
    std::vector<Part> parts(static_cast<size_t>(spans));
    parallelFor(0, spans, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t sp = lo; sp < hi; ++sp) {
            Part& part = parts[static_cast<size_t>(sp)];
            for (int64_t j = sp * kSpan; j < std::min(count, (sp + 1) * kSpan); ++j) {
                const float v = x[static_cast<size_t>(j)];
                const int64_t i = index(static_cast<size_t>(j));
                if (v != v) {  // a NaN wins, the first of them
                    part.nan = i;
                    break;
                }
                const double d = static_cast<double>(reach) - static_cast<double>(v) - margin;
                if (d >= 1.0) {
                    const uint64_t bits = bitsAt(key, base + static_cast<uint64_t>(i));
                    // The largest uniform rounds to 1 and its noise to +inf; any other stays below 37.5.
                    if (bits >> 11 != (uint64_t{1} << 53) - 1 &&
                        (d >= kMostNoise || openUnit(bits) < kBelow[static_cast<size_t>(d)]))
                        continue;
                }
                const float sum = v + noise(i);
                if (sum > part.best) part.best = sum, part.chosen = i;
            }
        }
    });
    int64_t chosen = index(top);
    float best = -std::numeric_limits<float>::infinity();
    for (const Part& part : parts) {
        if (part.nan >= 0) return part.nan;
        if (part.chosen >= 0 && part.best > best) best = part.best, chosen = part.chosen;
    }
    return chosen;
}

Array categorical(const Array& logits, int axis, State* state, StreamOrDevice) {
    detail::checkValid(logits, "categorical");
    Array x = astype(logits, Dtype::float32);
    Array g = gumbel(x.shape(), Dtype::float32, state);
    // -inf + finite noise stays -inf, so masked entries never win.
    return argmax(x + g, axis);
}

}  // namespace tensor::random
