/*
 * Exercises a container that guards one model context behind asynchronous calls. Reads and actions
 * go through perform, which hands the action a copy, while update hands it the stored context by
 * reference. The tests block on each task with syncWait, so a result or an exception arrives in
 * the calling thread. The last test drives one container from several threads to show that actions
 * exclude one another even across a suspension.
 */
#include "model-loading/model_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "model-runtime/language_model.h"

namespace brevon::loading {
namespace {

// The other three parts are null because these tests use the configuration alone; the prompt
// serves as a marker that shows which context was changed.
ModelContext contextNamed(const std::string& prompt) {
    return ModelContext(ModelConfiguration::fromId("org/m", "main", std::nullopt, prompt), nullptr, nullptr, nullptr);
}

TEST(ModelContainer, PerformWorksOnACopyAndUpdateOnTheStoredContext) {
    ModelContainer container(contextNamed("old"));
    async::syncWait(container.perform([](ModelContext context) { context.configuration.defaultPrompt = "copy"; }));
    EXPECT_EQ(async::syncWait(container.configuration()).defaultPrompt, "old");
    async::syncWait(container.update([](ModelContext& context) { context.configuration.defaultPrompt = "stored"; }));
    EXPECT_EQ(async::syncWait(container.configuration()).defaultPrompt, "stored");

    // Values passed through, and moved values taken out once.
    auto sum = async::syncWait(container.perform(40, [](ModelContext, int& v) { return v + 2; }));
    // The passed value reaches the action as a modifiable int, and 40 + 2 comes back as the task's
    // result.
    EXPECT_EQ(sum, 42);
    auto owned = std::make_unique<int>(7);
    // Taken before the move, so the action can compare addresses and show that the very same
    // object arrived.
    int* raw = owned.get();
    auto same = async::syncWait(container.performNonSendable(
        std::move(owned), [raw](ModelContext, std::unique_ptr<int> p) { return p.get() == raw; }));
    EXPECT_TRUE(same);

    try {
        async::syncWait(container.modelDirectory());
        ADD_FAILURE();
    } catch (const ModelConfiguration::DirectoryError& e) {
        EXPECT_EQ(e.kind(), ModelConfiguration::DirectoryError::Kind::unresolvedModelDirectory);
        EXPECT_EQ(e.identifier(), "org/m");
    }
    // With no separate tokenizer source, both accessors give the model directory.
    ModelContainer local(ModelContext(ModelConfiguration::fromDirectory("/models/a"), nullptr, nullptr, nullptr));
    EXPECT_EQ(async::syncWait(local.modelDirectory()), "/models/a");
    EXPECT_EQ(async::syncWait(local.tokenizerDirectory()), "/models/a");
}

TEST(ModelContainer, HoldersRunOneAtATimeAndAFailureReleasesTheLock) {
    ModelContainer container(contextNamed("p"));
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                try {
                    async::syncWait(container.perform([&](ModelContext) -> async::Task<void> {
                        // The count goes up before the suspension and down after it, so a second
                        // action let in meanwhile would bring it to 2.
                        maxInside = std::max(maxInside.load(), ++inside);
                        // Suspends in the middle of the action; the lock has to stay held until
                        // the whole task ends, not just until its first suspension.
                        co_await async::Executor::shared().schedule();
                        --inside;
                        // Throws after the decrement, so a failure leaves the count balanced. Over
                        // 20 consecutive values of i, each t meets a multiple of 5 four times,
                        // giving 4 * 4 = 16 failures.
                        if ((t + i) % 5 == 0) throw std::runtime_error("action failed");
                    }));
                } catch (const std::runtime_error&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(maxInside.load(), 1);
    EXPECT_EQ(failures.load(), 16);
    // One more call after the failures shows that the container still answers and that its context
    // is unchanged.
    EXPECT_EQ(async::syncWait(container.configuration()).defaultPrompt, "p");
}

}  // namespace
}  // namespace brevon::loading
