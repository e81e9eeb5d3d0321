#pragma once

// Gathers the decode steps of generations that run at once on one shared model into one batched forward
// call (LanguageModel::forwardSteps), so every weight is read once per step for all of them.
//
// A generation joins after its prefill and leaves when its token iterator goes away. A step that finds
// a batch running waits for it (at most one step), then the first waiting step leads the next batch: it
// waits a short moment for the other members' steps (a fraction of the previous batch's time, so nobody
// waits longer than one step), takes every waiting step and runs them together. Each generation keeps
// its own caches, state, sampler and stop conditions; a member that stops stepping (finished, cancelled
// or failed) only leaves the count. A failing batch hands its error to each of its steps.
//
// Thread safety: the members of one batcher may call step at once from different threads.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "model-runtime/language_model.h"

namespace brevon::generation {

using runtime::KVCacheList;
using runtime::LanguageModel;
using runtime::LMInput;
using runtime::LMOutput;

class StepBatcher {
public:
    // The batcher of a model instance (shared by everyone that uses the model while any member exists).
    static std::shared_ptr<StepBatcher> of(const std::shared_ptr<LanguageModel>& model);

    explicit StepBatcher(LanguageModel& model) : model_(model) {}

    // One generation's membership: counted from join until the handle is destroyed.
    class Member {
    public:
        Member() = default;
        Member(Member&& other) noexcept : batcher_(std::move(other.batcher_)) {}
        Member& operator=(Member&& other) noexcept;
        ~Member();
        explicit operator bool() const { return static_cast<bool>(batcher_); }
        StepBatcher& batcher() const { return *batcher_; }

    private:
        friend class StepBatcher;
        explicit Member(std::shared_ptr<StepBatcher> batcher) : batcher_(std::move(batcher)) {}
        std::shared_ptr<StepBatcher> batcher_;
    };
    static Member join(std::shared_ptr<StepBatcher> batcher);

    // One decode step of a member: the logits forwardLast gives for it alone ([1, 1, vocabulary]).
    LMOutput step(const LMInput::Text& input, const KVCacheList& cache, const std::optional<LMOutput::State>& state);

    // The largest number of steps run in one batch so far.
    int largestBatch() const;

private:
    struct Request {
        const LMInput::Text* input;
        const KVCacheList* cache;
        const std::optional<LMOutput::State>* state;
        std::optional<LMOutput> result;
        std::exception_ptr error;
        bool done = false;
    };

    void leave();
    void run(const std::vector<Request*>& batch);
    std::chrono::steady_clock::duration gatherWait() const;

    LanguageModel& model_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Request*> queue_;
    int members_ = 0;
    bool leading_ = false;
    int largestBatch_ = 0;
    std::chrono::steady_clock::duration lastBatch_{};
};

}  // namespace brevon::generation
