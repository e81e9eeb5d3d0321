#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <utility>

#include "tensor/array.h"

namespace tensor::random {

// A random key behind a lock. Every draw takes a fresh block of counter values under the lock, so draws
// from one state never repeat and concurrent draws never race; values are a hash of (key, counter), so the
// same seed gives the same sequence of draws.
//
// Thread safety: all members may be called from any thread.
class State {
public:
    explicit State(uint64_t seed);
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void reseed(uint64_t seed);
    // Reserves `count` counter values: returns (key, first counter).
    std::pair<uint64_t, uint64_t> take(uint64_t count);

private:
    std::mutex mutex_;
    uint64_t key_;
    uint64_t counter_ = 0;
};

// The process-wide generator. It is seeded from the clock at start; seed() resets it and only it: a State
// a sampler owns is never affected.
State& globalState();
void seed(uint64_t value);

// Binds a state as the calling thread's current state for the binding's lifetime (nestable). Draws
// without an explicit state use the current state, else the global generator.
class ScopedState {
public:
    explicit ScopedState(State& state);
    ~ScopedState();
    ScopedState(const ScopedState&) = delete;
    ScopedState& operator=(const ScopedState&) = delete;

private:
    State* previous_;
};

State* currentState();  // the innermost binding of this thread, or nullptr

template <class F>
decltype(auto) withState(State& state, F&& f) {
    ScopedState bind(state);
    return std::forward<F>(f)();
}

// Uniform in [low, high).
Array uniform(double low, double high, const Shape& shape, Dtype dtype = float32, State* state = nullptr,
              StreamOrDevice s = {});
Array normal(const Shape& shape, Dtype dtype = float32, double loc = 0.0, double scale = 1.0, State* state = nullptr,
             StreamOrDevice s = {});
// Integers uniform in [low, high).
Array randint(int64_t low, int64_t high, const Shape& shape, Dtype dtype = int32, State* state = nullptr,
              StreamOrDevice s = {});
// True with probability p (broadcast to shape; shape {} means p's shape).
Array bernoulli(const Array& p, const Shape& shape = {}, State* state = nullptr, StreamOrDevice s = {});
// Standard Gumbel noise.
Array gumbel(const Shape& shape, Dtype dtype = float32, State* state = nullptr, StreamOrDevice s = {});
// The draw categorical() makes from one row of n float32 logits, each finite or -inf: the first index of the
// largest x[i] + g[i], g the noise gumbel({n}) would draw (the same counters, taken from the state the same
// way). With `at` empty, x holds all n logits; otherwise x[j] is the logit of index at[j] (ascending), and the
// others count as -inf. Entries that cannot reach the best are passed over without their noise.
int64_t gumbelArgmax(std::span<const float> x, std::span<const int64_t> at, int64_t n, State* state = nullptr);
// One index per row along axis, drawn with probabilities softmax(logits): uint32 with the axis removed.
// Entries of -inf are never drawn (unless the whole row is -inf, which gives index 0).
Array categorical(const Array& logits, int axis = -1, State* state = nullptr, StreamOrDevice s = {});

}  // namespace tensor::random
