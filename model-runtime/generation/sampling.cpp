#include "model-runtime/generation/sampling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "tensor/op_record.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace brevon::generation {

namespace {

Array scalar(float value) { return Array(value, tensor::float32); }

// The window as [batch, n] indices into the last axis of `logits`.
Array windowIndices(const Array& window, const Array& logits) {
    const int n = static_cast<int>(window.size());
    return tensor::broadcastTo(tensor::reshape(window, {1, n}), {logits.shape(0), n});
}

// Whether the one-row draws below take these scores: one [1, n] or [n] row of float32 or bfloat16, not under
// a tape (otherwise the array ops draw).
bool oneRow(const Array& logits) {
    return !tensor::detail::recording() && (logits.ndim() == 1 || (logits.ndim() == 2 && logits.shape(0) == 1)) &&
           logits.size() > 0 && (logits.dtype() == tensor::float32 || logits.dtype() == tensor::bfloat16);
}

// n values f(i), filled over spans in parallel.
template <class F>
std::vector<float> rowOf(int64_t n, F f) {
    std::vector<float> x(static_cast<size_t>(n));
    tensor::parallelFor(0, n, 16384, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) x[static_cast<size_t>(i)] = f(i);
    });
    return x;
}

// The draw's index as the array ops give it: uint32, the last axis removed.
Array drawn(const Array& logits, int64_t index) {
    const auto i = static_cast<uint32_t>(index);
    return logits.ndim() == 1 ? Array(i, tensor::uint32) : Array(std::vector<uint32_t>{i}, {1}, tensor::uint32);
}

// The m largest of the values at the given indices (all n where none are given), largest first, the lower
// index first among equal ones.
std::vector<int64_t> largestAmong(const float* v, int64_t n, const std::vector<int64_t>* among, int64_t m) {
    const auto before = [&](int64_t a, int64_t b) { return v[a] > v[b] || (v[a] == v[b] && a < b); };
    std::vector<int64_t> heap;  // the best m so far, the worst of them on top
    const int64_t count = among ? static_cast<int64_t>(among->size()) : n;
    heap.reserve(static_cast<size_t>(std::min(m, count)));
    for (int64_t k = 0; k < count && m > 0; ++k) {
        const int64_t i = among ? (*among)[static_cast<size_t>(k)] : k;
        if (static_cast<int64_t>(heap.size()) < m) {
            heap.push_back(i);
            std::push_heap(heap.begin(), heap.end(), before);
        } else if (before(i, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), before);
            heap.back() = i;
            std::push_heap(heap.begin(), heap.end(), before);
        }
    }
    std::sort(heap.begin(), heap.end(), before);
    return heap;
}
// Over all n, the spans' own m largest in parallel, then the m largest of those.
std::vector<int64_t> largest(const float* v, int64_t n, int64_t m) {
    constexpr int64_t kSpan = 16384;
    const int64_t spans = (n + kSpan - 1) / kSpan;
    if (spans <= 1 || m * 4 > kSpan) return largestAmong(v, n, nullptr, m);
    std::vector<std::vector<int64_t>> parts(static_cast<size_t>(spans));
    tensor::parallelFor(0, spans, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t sp = lo; sp < hi; ++sp) {
            const int64_t i0 = sp * kSpan;
            std::vector<int64_t> part = largestAmong(v + i0, std::min(n, i0 + kSpan) - i0, nullptr, m);
            for (int64_t& i : part) i += i0;
            parts[static_cast<size_t>(sp)] = std::move(part);
        }
    });
    std::vector<int64_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return largestAmong(v, 0, &all, m);
}
std::vector<int64_t> largest(const float* v, const std::vector<int64_t>& among, int64_t m) {
    return largestAmong(v, 0, &among, m);
}

// The tokens top-p keeps from log-probabilities lp: each while the probability of the more likely ones stays
// below `reach` (counted from the least likely, itself included, above 1 - p). The few most likely are
// enough where the distribution is peaked; otherwise the tokens are binned by log-probability and only the
// bin where the count reaches p is ordered.
std::vector<int64_t> nucleus(const float* lp, int64_t n, double reach) {
    constexpr int64_t kFirst = 256;
    std::vector<int64_t> order = largest(lp, n, std::min(n, kFirst));
    double mass = 0.0;
    size_t j = 0;
    while (j < order.size() && mass < reach) mass += std::exp(static_cast<double>(lp[order[j++]]));
    if (mass >= reach || static_cast<int64_t>(order.size()) == n) {
        order.resize(j);
        return order;
    }
    // Bins of 1/64 of a unit of log-probability below the best; beyond 60 units a token's probability
    // (below 1e-26) is left out of the counts.
    constexpr int64_t kBins = 4096, kPerUnit = 64;
    const float top = lp[order[0]];
    const auto bin = [&](float v) {
        const double d = (static_cast<double>(top) - v) * kPerUnit;
        return d < kBins - 1 ? static_cast<int64_t>(d) : kBins - 1;
    };
    std::vector<double> binMass(kBins, 0.0);
    for (int64_t i = 0; i < n; ++i)
        if (lp[i] > top - 60.0f) binMass[static_cast<size_t>(bin(lp[i]))] += std::exp(static_cast<double>(lp[i]));
    int64_t last = 0;
    double before = 0.0;
    while (last < kBins - 1 && before + binMass[static_cast<size_t>(last)] < reach)
        before += binMass[static_cast<size_t>(last++)];
    std::vector<int64_t> kept, edge;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t b = bin(lp[i]);
        if (b < last)
            kept.push_back(i);
        else if (b == last)
            edge.push_back(i);
    }
    std::sort(edge.begin(), edge.end(),
              [&](int64_t a, int64_t b) { return lp[a] > lp[b] || (lp[a] == lp[b] && a < b); });
    for (size_t k = 0; k < edge.size() && before < reach; ++k) {
        kept.push_back(edge[k]);
        before += std::exp(static_cast<double>(lp[edge[k]]));
    }
    return kept;
}

// The log-probabilities of one row of scores (s - logsumexp(s)), the sums taken over fixed spans in parallel
// and joined in order (the same bits at any thread count); nullopt where a score is NaN or none is finite,
// which the array ops handle. Their logsumexp and subtraction were most of the 2.2 ms that a 151,936-token
// row took with no filter acting.
std::optional<std::vector<float>> logProbabilities(const Array& logits) {
    const Array scores = tensor::contiguous(logits);
    const auto n = static_cast<int64_t>(scores.size());
    std::vector<float> l(static_cast<size_t>(n));
    const bool half = scores.dtype() == tensor::bfloat16;
    const float* f32 = half ? nullptr : scores.data<float>();
    const tensor::bfloat16_t* bf16 = half ? scores.data<tensor::bfloat16_t>() : nullptr;
    constexpr int64_t kSpan = 16384;
    const int64_t spans = (n + kSpan - 1) / kSpan;
    std::vector<float> top(static_cast<size_t>(spans), -std::numeric_limits<float>::infinity());
    std::vector<double> mass(static_cast<size_t>(spans), 0.0);
    std::vector<uint8_t> nan(static_cast<size_t>(spans), 0);
    const auto eachSpan = [&](auto&& body) {
        tensor::parallelFor(0, spans, 1, [&](int64_t lo, int64_t hi) {
            for (int64_t sp = lo; sp < hi; ++sp) body(sp, sp * kSpan, std::min(n, (sp + 1) * kSpan));
        });
    };
    eachSpan([&](int64_t sp, int64_t i0, int64_t i1) {
        float m = -std::numeric_limits<float>::infinity();
        bool bad = false;
        for (int64_t i = i0; i < i1; ++i) {
            const float v = half ? static_cast<float>(bf16[i]) : f32[i];
            l[static_cast<size_t>(i)] = v;
            bad = bad || v != v;
            m = std::max(m, v);
        }
        top[static_cast<size_t>(sp)] = m, nan[static_cast<size_t>(sp)] = bad;
    });
    float best = -std::numeric_limits<float>::infinity();
    for (int64_t sp = 0; sp < spans; ++sp) {
        if (nan[static_cast<size_t>(sp)]) return std::nullopt;
        best = std::max(best, top[static_cast<size_t>(sp)]);
    }
    if (!(best > -std::numeric_limits<float>::infinity()) || !std::isfinite(best)) return std::nullopt;
    eachSpan([&](int64_t sp, int64_t i0, int64_t i1) {
        double sum = 0.0;
        for (int64_t i = i0; i < i1; ++i) sum += std::exp(l[static_cast<size_t>(i)] - best);
        mass[static_cast<size_t>(sp)] = sum;
    });
    double sum = 0.0;
    for (double m : mass) sum += m;
    const auto lse = static_cast<float>(static_cast<double>(best) + std::log(sum));
    eachSpan([&](int64_t, int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) l[static_cast<size_t>(i)] -= lse;
    });
    return l;
}

}  // namespace

uint64_t monotonicSeed() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

Array ArgMaxSampler::sample(const Array& logits) { return tensor::argmax(logits, -1); }

TopPSampler::TopPSampler(float temperature, float topP, int topK, float minP)
    : TopPSampler(temperature, topP, topK, minP, monotonicSeed()) {}

TopPSampler::TopPSampler(float temperature, float topP, int topK, float minP, uint64_t seed)
    : temp_(scalar(temperature)), negInf_(scalar(-std::numeric_limits<float>::infinity())), randomState_(seed) {
    if (topP > 0.0f && topP < 1.0f) topP_ = scalar(topP);
    if (topK > 0) topK_ = topK;
    if (minP > 0.0f) minP_ = scalar(minP);
}

// One row is filtered and drawn without sorting or masking the whole vocabulary: every filter keeps the most
// likely tokens down to a bound (top-p the fewest whose probabilities reach p, min-p those within the fraction
// of the best, top-k the k most likely), so only the candidates above the bounds are ordered, and the draw
// looks at the kept ones alone, each with the noise the whole row would have drawn. A 151,936-token row took
// 8.7 ms (top-p), 5.6 ms (top-k) and 11.3 ms (both) through the array ops.
std::optional<Array> TopPSampler::sampleRow(const Array& logits) {
    if (!oneRow(logits)) return std::nullopt;
    const std::optional<std::vector<float>> logProbs = logProbabilities(logits);
    if (!logProbs) return std::nullopt;
    const float* lp = logProbs->data();
    const auto n = static_cast<int64_t>(logProbs->size());
    const float inverse = tensor::reciprocal(temp_).item<float>();
    if (!topP_ && !topK_ && !minP_) {
        const std::vector<float> x = rowOf(n, [&](int64_t i) { return lp[i] * inverse; });
        return drawn(logits, tensor::random::gumbelArgmax(x, {}, n, &randomState_));
    }
    std::vector<int64_t> kept;
    if (topP_) {
        kept = nucleus(lp, n, 1.0 - static_cast<double>(1.0f - topP_->item<float>()));
    } else if (topK_) {
        kept = largest(lp, n, std::min<int64_t>(n, *topK_));
    } else {
        // Min-p alone: the tokens within the fraction of the best.
        const float bound = *std::max_element(lp, lp + n) + std::log(minP_->item<float>());
        for (int64_t i = 0; i < n; ++i)
            if (lp[i] >= bound) kept.push_back(i);
    }
    if (minP_ && (topP_ || topK_) && !kept.empty()) {
        float best = lp[kept[0]];
        for (int64_t i : kept) best = std::max(best, lp[i]);
        const float bound = best + std::log(minP_->item<float>());
        std::erase_if(kept, [&](int64_t i) { return !(lp[i] >= bound); });
    }
    if (topK_ && static_cast<int64_t>(kept.size()) > *topK_) kept = largest(lp, kept, *topK_);
    std::sort(kept.begin(), kept.end());
    std::vector<float> x(kept.size());
    for (size_t j = 0; j < kept.size(); ++j) x[j] = lp[kept[j]] * inverse;
    return drawn(logits, tensor::random::gumbelArgmax(x, kept, n, &randomState_));
}

Array TopPSampler::sample(const Array& logits) {
    if (auto row = sampleRow(logits)) return *row;
    return tensor::random::withState(randomState_, [&] {
        Array scores = logits.dtype() == tensor::bfloat16 ? logits.astype(tensor::float32) : logits;
        Array l = scores - tensor::logsumexp(scores, -1, true);
        if (topP_) {
            Array order = tensor::argsort(l, -1);
            Array sorted = tensor::takeAlongAxis(l, order, -1);
            Array cumulative = tensor::cumsum(tensor::exp(sorted), -1);
            Array keep = cumulative > (scalar(1.0f) - *topP_);
            l = tensor::putAlongAxis(l, order, tensor::where(keep, sorted, negInf_), -1);
        }
        if (minP_) {
            Array threshold = tensor::max(l, -1, true) + tensor::log(*minP_);
            l = tensor::where(l >= threshold, l, negInf_);
        }
        if (topK_) {
            const int vocabulary = l.shape(-1);
            const int k = *topK_;
            if (k < vocabulary) {
                Array order = tensor::argpartition(-l, k - 1, -1);
                Array dropped = tensor::slice(order, {0, k}, {order.shape(0), vocabulary});
                l = tensor::putAlongAxis(l, dropped, negInf_, -1);
            }
        }
        l = l * tensor::reciprocal(temp_);
        return tensor::random::categorical(l, -1);
    });
}

CategoricalSampler::CategoricalSampler(float temperature) : CategoricalSampler(temperature, monotonicSeed()) {}

CategoricalSampler::CategoricalSampler(float temperature, uint64_t seed)
    : temp_(scalar(temperature)), randomState_(seed) {}

Array CategoricalSampler::sample(const Array& logits) {
    // One row: the draw from the scaled scores, with no noise drawn for the entries that cannot win.
    if (oneRow(logits)) {
        const float inverse = tensor::reciprocal(temp_).item<float>();
        const Array scores = tensor::contiguous(logits);
        const auto n = static_cast<int64_t>(scores.size());
        const bool half = scores.dtype() == tensor::bfloat16;
        const float* f32 = half ? nullptr : scores.data<float>();
        const tensor::bfloat16_t* bf16 = half ? scores.data<tensor::bfloat16_t>() : nullptr;
        const std::vector<float> x =
            rowOf(n, [&](int64_t i) { return (half ? static_cast<float>(bf16[i]) : f32[i]) * inverse; });
        return drawn(logits, tensor::random::gumbelArgmax(x, {}, n, &randomState_));
    }
    return tensor::random::withState(
        randomState_, [&] { return tensor::random::categorical(logits * tensor::reciprocal(temp_), -1); });
}

TokenRing::TokenRing(int capacity)
    : buffer_(tensor::zeros({std::max(capacity, 1)}, tensor::int32)),
      capacity_(std::max(capacity, 1)),
      positions_(tensor::arange(std::max(capacity, 1), tensor::int32)) {}

void TokenRing::loadPrompt(const Array& prompt) {
    Array tokens = tensor::flatten(prompt).astype(tensor::int32);
    const int m = static_cast<int>(tokens.size());
    if (m > capacity_) {
        buffer_ = tensor::contiguous(tensor::slice(tokens, {m - capacity_}, {m}));
        count_ = capacity_;
        writeIndex_ = 0;
    } else if (m < capacity_) {
        buffer_ = tensor::concatenate({tokens, tensor::zeros({capacity_ - m}, tensor::int32)});
        count_ = m;
        writeIndex_ = m;
    } else {
        buffer_ = tensor::contiguous(tokens);
        count_ = capacity_;
        writeIndex_ = 0;
    }
}

void TokenRing::append(const Array& token) {
    buffer_ = tensor::where(positions_ == Array(writeIndex_, tensor::int32), token.astype(tensor::int32), buffer_);
    writeIndex_ = (writeIndex_ + 1) % capacity_;
    count_ = std::min(capacity_, count_ + 1);
}

std::optional<Array> TokenRing::activeWindow() const {
    if (count_ == 0) return std::nullopt;
    if (count_ < capacity_) return tensor::slice(buffer_, {0}, {count_});
    return buffer_;
}

RepetitionContext::RepetitionContext(float repetitionPenalty, int repetitionContextSize)
    : ring_(repetitionContextSize), repetitionPenalty_(repetitionPenalty) {}

Array RepetitionContext::process(const Array& logits) {
    auto window = ring_.activeWindow();
    if (!window) return logits;
    Array indices = windowIndices(*window, logits);
    Array g = tensor::takeAlongAxis(logits, indices, -1);
    Array penalized = tensor::where(g < 0, g * repetitionPenalty_, g / repetitionPenalty_);
    return tensor::putAlongAxis(logits, indices, penalized, -1);
}

PresencePenaltyContext::PresencePenaltyContext(float presencePenalty, int presenceContextSize)
    : ring_(presenceContextSize), presencePenalty_(presencePenalty) {}

Array PresencePenaltyContext::process(const Array& logits) {
    auto window = ring_.activeWindow();
    if (!window) return logits;
    Array indices = windowIndices(*window, logits);
    Array g = tensor::takeAlongAxis(logits, indices, -1);
    return tensor::putAlongAxis(logits, indices, g - presencePenalty_, -1);
}

FrequencyPenaltyContext::FrequencyPenaltyContext(float frequencyPenalty, int frequencyContextSize)
    : ring_(frequencyContextSize), frequencyPenalty_(frequencyPenalty) {}

Array FrequencyPenaltyContext::process(const Array& logits) {
    auto window = ring_.activeWindow();
    if (!window) return logits;
    const int vocabulary = logits.shape(-1);
    Array counts = tensor::scatterAdd(tensor::zeros({vocabulary}, tensor::float32), *window,
                                      tensor::ones({static_cast<int>(window->size())}, tensor::float32), 0);
    Array penalty = tensor::reshape(counts * frequencyPenalty_, {1, vocabulary}).astype(logits.dtype());
    return logits - penalty;
}

PenaltyProcessor::PenaltyProcessor(std::optional<RepetitionContext> repetitionContext,
                                   std::optional<PresencePenaltyContext> presenceContext,
                                   std::optional<FrequencyPenaltyContext> frequencyContext)
    : repetitionContext_(std::move(repetitionContext)),
      presenceContext_(std::move(presenceContext)),
      frequencyContext_(std::move(frequencyContext)) {}

void PenaltyProcessor::prompt(const Array& prompt) {
    if (repetitionContext_) repetitionContext_->prompt(prompt);
    if (presenceContext_) presenceContext_->prompt(prompt);
    if (frequencyContext_) frequencyContext_->prompt(prompt);
}

Array PenaltyProcessor::process(const Array& logits) {
    Array l = logits;
    if (repetitionContext_) l = repetitionContext_->process(l);
    if (presenceContext_) l = presenceContext_->process(l);
    if (frequencyContext_) l = frequencyContext_->process(l);
    return l;
}

void PenaltyProcessor::didSample(const Array& token) {
    if (repetitionContext_) repetitionContext_->didSample(token);
    if (presenceContext_) presenceContext_->didSample(token);
    if (frequencyContext_) frequencyContext_->didSample(token);
}

}  // namespace brevon::generation

namespace brevon::runtime {

std::unique_ptr<generation::LogitSampler> GenerateParameters::sampler() const {
    if (temperature == 0.0f) return std::make_unique<generation::ArgMaxSampler>();
    if ((topP > 0.0f && topP < 1.0f) || topK > 0 || minP > 0.0f) {
        if (seed) return std::make_unique<generation::TopPSampler>(temperature, topP, topK, minP, *seed);
        return std::make_unique<generation::TopPSampler>(temperature, topP, topK, minP);
    }
    if (seed) return std::make_unique<generation::CategoricalSampler>(temperature, *seed);
    return std::make_unique<generation::CategoricalSampler>(temperature);
}

std::unique_ptr<generation::LogitProcessor> GenerateParameters::processor() const {
    auto wanted = [](const std::optional<float>& penalty, int size) {
        return penalty && *penalty != 0.0f && size >= 1;
    };
    std::optional<generation::RepetitionContext> repetition;
    std::optional<generation::PresencePenaltyContext> presence;
    std::optional<generation::FrequencyPenaltyContext> frequency;
    if (wanted(repetitionPenalty, repetitionContextSize)) repetition.emplace(*repetitionPenalty, repetitionContextSize);
    if (wanted(presencePenalty, presenceContextSize)) presence.emplace(*presencePenalty, presenceContextSize);
    if (wanted(frequencyPenalty, frequencyContextSize)) frequency.emplace(*frequencyPenalty, frequencyContextSize);
    if (!repetition && !presence && !frequency) return nullptr;
    return std::make_unique<generation::PenaltyProcessor>(std::move(repetition), std::move(presence),
                                                          std::move(frequency));
}

}  // namespace brevon::runtime
