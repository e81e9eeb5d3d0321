/*
 * Checks that equal name pairs share one spdlog logger, even when threads race to create it, and
 * that the run-time level governs what reaches stderr.
 */
#include "support/logging/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <thread>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;

TEST(LoggingTest, OneLoggerPerNameEvenWhenCreatedConcurrently) {
    std::vector<std::shared_ptr<spdlog::logger>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes only its own element of a vector sized beforehand, so no lock is
        // needed. The joins must finish before the results are compared.
        threads.emplace_back([&seen, i] { seen[i] = brevon::logging::logger("com.brevonai.vantrel", "Retrieval"); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& logger : seen) EXPECT_EQ(logger, seen[0]);
    EXPECT_EQ(seen[0]->name(), "com.brevonai.vantrel/Retrieval");
    // A dotted category gets a logger of its own, not its parent's.
    EXPECT_NE(brevon::logging::logger("com.brevonai.vantrel", "Retrieval.Embed"), seen[0]);
}

TEST(LoggingTest, WritesToStderrAtTheRunTimeLevel) {
    const auto retrieval = brevon::logging::logger("com.brevonai.vantrel", "Retrieval");
    // Set between the two lookups, so the level must reach a logger made earlier and one asked for
    // later.
    brevon::logging::setLevel(spdlog::level::warn);
    const auto later = brevon::logging::logger("com.brevonai.server", "Gateway");
    EXPECT_EQ(later->level(), spdlog::level::warn);

    testing::internal::CaptureStderr();
    retrieval->info("[RAG] hidden below warning");
    retrieval->warn("[RAG] shown");
    brevon::logging::setLevel(spdlog::level::info);
    later->info("now shown");
    const std::string output = testing::internal::GetCapturedStderr();

    EXPECT_THAT(output, HasSubstr("[com.brevonai.vantrel/Retrieval] warning: [RAG] shown"));
    EXPECT_THAT(output, HasSubstr("[com.brevonai.server/Gateway] info: now shown"));
    EXPECT_THAT(output, Not(HasSubstr("hidden")));
}

}  // namespace
