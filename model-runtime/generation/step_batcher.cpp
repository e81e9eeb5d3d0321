#include "model-runtime/generation/step_batcher.h"

#include <algorithm>
#include <map>
#include <vector>

namespace brevon::generation {

namespace {

using Clock = std::chrono::steady_clock;

// Steps per batch: below the row count at which products switch to tiled GEMMs, whose sums round
// differently, so each generation's logits stay those of its solo run.
constexpr size_t kMaxBatch = 15;

std::mutex registryMutex;
std::map<const LanguageModel*, std::weak_ptr<StepBatcher>>& registry() {
    static auto* batchers = new std::map<const LanguageModel*, std::weak_ptr<StepBatcher>>();
    return *batchers;
}

}  // namespace

std::shared_ptr<StepBatcher> StepBatcher::of(const std::shared_ptr<LanguageModel>& model) {
    std::lock_guard lock(registryMutex);
    auto& map = registry();
    // Drop batchers whose members are all gone (their model may since have been freed).
    for (auto it = map.begin(); it != map.end();) it = it->second.expired() ? map.erase(it) : std::next(it);
    auto& slot = map[model.get()];
    auto batcher = slot.lock();
    if (!batcher) {
        batcher = std::make_shared<StepBatcher>(*model);
        slot = batcher;
    }
    return batcher;
}

StepBatcher::Member StepBatcher::join(std::shared_ptr<StepBatcher> batcher) {
    {
        std::lock_guard lock(batcher->mutex_);
        ++batcher->members_;
    }
    return Member(std::move(batcher));
}

StepBatcher::Member& StepBatcher::Member::operator=(Member&& other) noexcept {
    if (this != &other) {
        if (batcher_) batcher_->leave();
        batcher_ = std::move(other.batcher_);
    }
    return *this;
}

StepBatcher::Member::~Member() {
    if (batcher_) batcher_->leave();
}

void StepBatcher::leave() {
    std::lock_guard lock(mutex_);
    --members_;
    changed_.notify_all();  // a gathering leader no longer waits for this member
}

int StepBatcher::largestBatch() const {
    std::lock_guard lock(mutex_);
    return largestBatch_;
}

Clock::duration StepBatcher::gatherWait() const {
    // A quarter of the last batch: the other members' host work between steps (sampling, streaming) is
    // far shorter than a step, and nobody waits longer than one.
    return std::clamp<Clock::duration>(lastBatch_ / 4, std::chrono::microseconds(200), std::chrono::milliseconds(20));
}

void StepBatcher::run(const std::vector<Request*>& batch) {
    try {
        if (batch.size() == 1) {
            Request& r = *batch.front();
            r.result = model_.forwardLast(*r.input, *r.cache, *r.state);
            return;
        }
        std::vector<runtime::StepInput> steps;
        steps.reserve(batch.size());
        for (const Request* r : batch) steps.push_back({r->input, r->cache, r->state});
        std::vector<LMOutput> outputs = model_.forwardSteps(steps);
        for (size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(outputs[i]);
    } catch (...) {
        for (Request* r : batch) r->error = std::current_exception();
    }
}

LMOutput StepBatcher::step(const LMInput::Text& input, const KVCacheList& cache,
                           const std::optional<LMOutput::State>& state) {
    Request request{&input, &cache, &state, std::nullopt, nullptr, false};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    changed_.notify_all();
    while (!request.done) {
        if (leading_) {
            changed_.wait(lock);
            continue;
        }
        leading_ = true;
        changed_.wait_until(lock, Clock::now() + gatherWait(),
                            [&] { return static_cast<int>(queue_.size()) >= members_ || queue_.size() >= kMaxBatch; });
        const size_t n = std::min(queue_.size(), kMaxBatch);
        std::vector<Request*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        largestBatch_ = std::max(largestBatch_, static_cast<int>(batch.size()));
        lock.unlock();
        const auto start = Clock::now();
        run(batch);
        const auto took = Clock::now() - start;
        lock.lock();
        lastBatch_ = took;
        for (Request* r : batch) r->done = true;
        leading_ = false;
        changed_.notify_all();
    }
    if (request.error) std::rethrow_exception(request.error);
    return std::move(*request.result);
}

}  // namespace brevon::generation
