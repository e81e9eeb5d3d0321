#include "BrevonEval/gateway/internal/soft_prompt_phases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace brevon::gateway::internal {
namespace {

using namespace std::chrono_literals;

// Many threads of both settings, some of whose clients leave while they wait: two settings never run at
// once, every admitted request runs, and withdrawn ones leave nothing behind. (Also run under
// ThreadSanitizer by scripts/tsan.)
TEST(SoftPromptPhasesTest, ManyThreadsNeverOverlapSettingsAndWithdrawnWaitersHoldNothing) {
    SoftPromptPhases phases;
    std::atomic<int> running[2] = {0, 0};
    std::atomic<int> overlaps{0}, ran{0}, withdrawn{0};
    constexpr int kThreads = 12;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const bool setting = (t + round / 3) % 2 == 0;
                auto flag = std::make_shared<http::CancellationFlag>();
                std::thread leaver;
                if (round % 5 == 4) {  // this client goes away soon
                    leaver = std::thread([flag] {
                        std::this_thread::sleep_for(1ms);
                        flag->cancel();
                    });
                }
                if (phases.enter(setting, flag.get())) {
                    const int mine = setting ? 1 : 0;
                    ++running[mine];
                    if (running[1 - mine].load() != 0) ++overlaps;
                    std::this_thread::sleep_for(100us);
                    --running[mine];
                    ++ran;
                    phases.leave();
                } else {
                    ++withdrawn;
                }
                if (leaver.joinable()) leaver.join();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(ran.load() + withdrawn.load(), kThreads * kRounds);
    EXPECT_GT(ran.load(), kThreads * kRounds * 4 / 5 - 1);  // only the leaving clients may be withdrawn
    EXPECT_EQ(phases.phase(), std::nullopt);
    EXPECT_EQ(phases.waiting(), 0u);
}

}  // namespace
}  // namespace brevon::gateway::internal
